"""The checks of the Python functions' arguments (:func:`convert`,
:func:`convert_to_bytes`), made before the model is read: keywords the
writer does not take, and labels that are not a sequence of strings, are
the caller's mistakes and raise TypeError.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import collections.abc
import re
from typing import Any, Dict, Optional, Tuple

# What the front end gives the writer itself.
_GIVEN = ("self", "graph", "name")


def writer_parameters(writer: type) -> Optional[Tuple[str, ...]]:
    """The keywords the writer's constructor takes besides the graph and the
    name, read from its signature (pybind11 writes it on the first line of
    the docstring); None when it cannot be read."""
    doc = getattr(writer.__init__, "__doc__", None) or ""
    first = doc.split("\n", 1)[0]
    match = re.match(r"__init__\((.*)\)( -> .*)?$", first)
    if match is None:
        return None
    names = re.findall(r"(?:^|, )(\w+): ", match.group(1))
    return tuple(n for n in names if n not in _GIVEN) or None


def check_writer_options(writer: type, options: Dict[str, Any]) -> Dict[str, Any]:
    """The keyword arguments for the writer, checked: each one a parameter
    of its constructor, and ``labels`` a sequence of strings (given on as a
    list)."""
    known = writer_parameters(writer)
    if known is not None:
        for key in options:
            if key not in known:
                raise TypeError(f"unknown keyword argument '{key}': the writer takes {', '.join(known)}")
    labels = options.get("labels")
    if labels is None:
        return options
    if isinstance(labels, (str, bytes, bytearray)):
        raise TypeError(f"labels must be a list of strings, not {type(labels).__name__} (a string would give one "
                        "label per character); to use a labels file, read it yourself, e.g. "
                        "labels=open(path, encoding='utf-8').read().splitlines()")
    if not isinstance(labels, collections.abc.Sequence):
        raise TypeError(f"labels must be a list of strings, not {type(labels).__name__}")
    for i, label in enumerate(labels):
        if not isinstance(label, str):
            raise TypeError(f"labels[{i}] must be a string, not {type(label).__name__} ({label!r})")
    return {**options, "labels": [str(label) for label in labels]}
