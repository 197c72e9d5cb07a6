"""The checks of the Python functions' arguments (:func:`convert`,
:func:`convert_to_bytes`), made before the model is read or anything is
printed: an argument of the wrong type raises TypeError, one of a wrong
value ValueError, each naming the parameter; a keyword the writer does not
take raises TypeError.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import collections.abc
import os
import re
from typing import Any, Dict, Optional, Tuple

from kestrava_bxn import utils as paths
from kestrava_bxn.utils import escaped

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


def _kind(value: Any) -> str:
    return type(value).__name__


# How much of a value a message quotes, in characters as shown: a model's
# bytes given where a path goes are megabytes.
_QUOTED = 80


def _quoted(value: str) -> str:
    """The value as a message quotes it: escaped, in quotes, at most its
    start."""
    shown = escaped(value)
    if len(shown) <= _QUOTED:
        return f"'{shown}'"
    start, length = [], 0
    for ch in value:
        part = escaped(ch)
        if length + len(part) > _QUOTED:
            break
        start.append(part)
        length += len(part)
    return f"'{''.join(start)}...' ({len(value):,} characters in all)"


def _shown(value: Any) -> str:
    """Any value as a message shows it: a text quoted once, anything else
    by its repr, at most its start."""
    if isinstance(value, str):
        return _quoted(value)
    if isinstance(value, (bytes, bytearray)) and len(value) > _QUOTED:
        return f"{value[:_QUOTED]!r}... ({len(value):,} bytes in all)"
    shown = repr(value)
    return shown if len(shown) <= _QUOTED else f"{shown[:_QUOTED]}... ({len(shown):,} characters in all)"


# The file signatures by which a file's content, given where a path goes,
# is told apart from a path: (what it is, offset, bytes).
_SIGNATURES = (("a bxn file", 4, b"BXNx"), ("a TensorFlow Lite model", 4, b"TFL3"))
# The fields an ONNX model's protobuf holds after its leading ir_version
# (field 1): producer name and version, domain, model version, doc string,
# graph, operator sets, metadata, training info, functions (their tags).
_ONNX_SECOND_FIELDS = b"\x12\x1a\x22\x28\x32\x3a\x42\x72\x7a\x82"
# Content this long with a NUL in it is taken for a file's bytes, not a
# mistyped path: no path holds a NUL, and Linux's longest is 4096 bytes.
_LONG_CONTENT = 4096


def content_kind(data: bytes) -> Optional[str]:
    """What bytes are, told by their start: a bxn file, a TensorFlow Lite
    or an ONNX model; None when it is none of those."""
    for kind, at, signature in _SIGNATURES:
        if data[at:at + len(signature)] == signature:
            return kind
    if len(data) > 3 and data[0] == 0x08 and data[1] < 0x80 and data[2] in _ONNX_SECOND_FIELDS:
        return "an ONNX model"
    return None


def _content_given(raw: Any, what: str) -> Optional[str]:
    """The message for a file's content given as path ``what``, or None
    when ``raw`` does not look like one."""
    data = raw.encode("utf-8", "surrogateescape") if isinstance(raw, str) else bytes(raw)
    kind = content_kind(data)
    if kind is None and len(data) <= _LONG_CONTENT:
        return None
    held = f"the {len(data):,} bytes of {kind}" if kind else f"{len(data):,} bytes holding NUL characters"
    return (f"{what} must be a path, and was given {held}: write the bytes to a file and pass its path "
            "(a path holds no NUL character)")


def path_text(value: Any, what: str, none: bool = False) -> Optional[str]:
    """A path argument as text: a str, bytes or an os.PathLike giving one,
    not empty (or None where ``none``). Bytes are the system's own (a name
    need not be UTF-8): they are decoded as os.fsdecode does, and reach the
    system again unchanged. A model's bytes (or a file's) given where the
    path goes are refused saying so."""
    if value is None and none:
        return None
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    raw = value
    if isinstance(value, bytes):
        value = os.fsdecode(value)
    if not isinstance(value, str):
        if isinstance(value, (bytearray, memoryview)) and _content_given(value, what):
            raise TypeError(_content_given(value, what))
        raise TypeError(f"{what} must be a path (str, bytes or os.PathLike){' or None' if none else ''}, "
                        f"not {_kind(value)}")
    if not value:
        raise ValueError(f"{what} must not be an empty path")
    if "\0" in value:
        raise ValueError(_content_given(raw, what) or f"{what} must not hold a NUL character: {_quoted(value)}")
    if not paths._calls().encodable_path(value):
        # (a lone surrogate that no byte of a name stands for: os.fsdecode
        # gives those of \udc80-\udcff alone)
        bad = re.search("[\ud800-\udc7f\udd00-\udfff]", value)
        which = (f"a lone surrogate ('\\u{ord(value[bad.start()]):04x}' at index {bad.start()})" if bad is not None
                 else "a character the file system's encoding cannot hold")
        raise ValueError(f"{what} is no file name: it holds {which}, in {_quoted(value)}")
    return value


class Nowhere:
    """A stream that takes every line and keeps none: where the progress
    goes for ``progress=None`` (and the command line's --quiet)."""

    def write(self, text: str) -> int:
        return len(text)

    def flush(self) -> None:
        pass


class _StandardOutput:
    """The default of ``progress``: ``sys.stdout`` as it is at each line."""

    def __repr__(self) -> str:
        return "<standard output>"


STANDARD_OUTPUT = _StandardOutput()


def check_progress(value: Any) -> Any:
    """Where a call's progress lines go: for the default, None (standard
    output as it is at each line, the record's own default); for None, a
    Nowhere; else the caller's stream, which must have a write method."""
    if value is STANDARD_OUTPUT:
        return None
    if value is None:
        return Nowhere()
    if isinstance(value, (str, bytes, os.PathLike)) or not callable(getattr(value, "write", None)):
        raise TypeError(f"progress must be a text stream (an object with a write method, such as "
                        f"io.StringIO() or sys.stderr) or None, not {_kind(value)} ({_shown(value)})")
    return value


def check_flag(value: Any, what: str) -> bool:
    """A truth-value option: True or False (NumPy's booleans too)."""
    if isinstance(value, bool):
        return value
    import numpy as np

    if isinstance(value, np.bool_):
        return bool(value)
    raise TypeError(f"{what} must be True or False, not {_kind(value)} ({value!r})")


def check_text(value: Any, what: str) -> str:
    """A string the file can hold: UTF-8 text, so no lone surrogate (what
    Python makes of bytes that are not UTF-8)."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a string, not {_kind(value)} ({value!r})")
    bad = re.search("[\ud800-\udfff]", value)  # (the only characters UTF-8 does not encode)
    if bad is not None:
        raise ValueError(f"{what} is not text the file can hold: it has a lone surrogate "
                         f"('\\u{ord(value[bad.start()]):04x}' at index {bad.start()}, in {_quoted(value)})")
    return value


def check_name(value: Any, what: str) -> str:
    """A name (of the model, of a node): text without a NUL character,
    which would end it for a reader of the file."""
    check_text(value, what)
    if "\0" in value:
        raise ValueError(f"{what} must not hold a NUL character: {_quoted(value)}")
    return value


def check_node_name(value: Any, what: str) -> str:
    check_name(value, what)
    if not value:
        raise ValueError(f"{what} must not be empty: it names a node")
    return value


def _listed(value: Any, what: str, expected: str, check_item: Any) -> Any:
    """None, or a list (a tuple is given on as a list) each of whose items
    passes ``check_item(item, "what[i]")``. A list is given on as it is:
    the writer adds to some (``save_layers``)."""
    if value is None:
        return None
    if not isinstance(value, (list, tuple)):
        raise TypeError(f"{what} must be {expected} or None, not {_kind(value)}")
    for i, item in enumerate(value):
        check_item(item, f"{what}[{i}]")
    return value if isinstance(value, list) else list(value)


def check_names(value: Any, what: str) -> Any:
    """None, or a list of node names (strings, not empty)."""
    return _listed(value, what, "a list of strings", check_node_name)


def check_new_names(value: Any, what: str) -> Any:
    """None, or a list of names for the model's inputs or outputs: node
    names, no two alike."""
    names = check_names(value, what)
    seen: Dict[str, int] = {}
    for i, item in enumerate(names or ()):
        if item in seen:
            raise ValueError(f"{what}[{i}] '{escaped(item)}' is {what}[{seen[item]}] again: each name is given once")
        seen[item] = i
    return names


def _check_pair(pair: Any, what: str) -> None:
    if not isinstance(pair, (list, tuple)):
        raise TypeError(f"{what} must be a (source, target) pair of node names, not {_kind(pair)}")
    if len(pair) != 2:
        raise ValueError(f"{what} must be a (source, target) pair of node names, not {len(pair)} items")
    for item in pair:
        if not isinstance(item, str):
            raise TypeError(f"{what} must hold two strings, not {_kind(item)} ({item!r})")
    for k, item in enumerate(pair):
        check_node_name(item, f"{what}[{k}]")


def check_pairs(value: Any, what: str) -> Any:
    """None, or a list of (source, target) pairs of strings."""
    return _listed(value, what, "a list of (source, target) pairs of node names", _check_pair)


def check_constants(value: Any, what: str) -> Any:
    """None, or a dict from layer name to NumPy array."""
    if value is None:
        return None
    if not isinstance(value, collections.abc.Mapping):
        raise TypeError(f"{what} must be a dict from layer name to NumPy array or None, not {_kind(value)}")
    import numpy as np

    for key, array in value.items():
        if not isinstance(key, str):
            raise TypeError(f"{what} keys must be strings, not {_kind(key)} ({key!r})")
        check_node_name(key, f"{what} key")
        if not isinstance(array, np.ndarray):
            raise TypeError(f"{what}[{key!r}] must be a NumPy array, not {_kind(array)}")
    return value


def check_plugins(value: Any, what: str) -> Any:
    """A list of the writer's plug-ins: objects whose KestravaExporter
    attribute makes the plug-in (the writer passes over anything else)."""
    if not isinstance(value, (list, tuple)):
        raise TypeError(f"{what} must be a list of plug-in objects, not {_kind(value)}")
    for i, plugin in enumerate(value):
        if not callable(getattr(plugin, "KestravaExporter", None)):
            raise TypeError(f"{what}[{i}] must be a plug-in object (one whose KestravaExporter attribute makes the "
                            f"writer's plug-in), not {_kind(plugin)}" + (f" ({plugin!r})" if _short(plugin) else ""))
    return value


def _short(value: Any) -> bool:
    return isinstance(value, (int, float, str, bytes, type(None))) and len(repr(value)) <= 40


def check_save_map(value: Any, what: str) -> Optional[str]:
    """None, or where the memory-map image goes: a directory, or a file in
    an existing directory."""
    path = path_text(value, what, none=True)
    if path is not None and not paths.isdir(path) and not paths.isdir(os.path.dirname(os.path.abspath(path))):
        raise ValueError(f"{what} '{path}': directory '{os.path.dirname(path)}' does not exist")
    return path


def check_map_format(path: str, what: str) -> None:
    """The memory-map image's path names a kind of image the drawing saves
    (by its extension; a directory, or a path without one, takes PNG). The
    drawing's modules are loaded (formats.load_drawing) before this check."""
    if paths.isdir(path):
        return
    kind = os.path.splitext(path)[1][1:].lower()
    if not kind:
        return
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    kinds = FigureCanvasAgg.get_supported_filetypes()
    if kind not in kinds:
        raise ValueError(f"{what} '{path}': the memory-map image cannot be saved as a '.{kind}' file; it is saved "
                         f"as {', '.join(sorted(kinds))} (told by the extension), or in a directory as mem_map.png")


def check_svm(value: Any, what: str) -> Optional[str]:
    """None, or the directory of the classifier head's files."""
    path = path_text(value, what, none=True)
    if path is not None and not paths.isdir(path):
        raise ValueError(f"{what} '{path}' is not a directory (it must hold the SVM head's kld.json and .bin files)")
    return path


NNEF_FORMATS = ("nchw", "nhwc")


def check_call(model: Any, output_path: Any, name: Any, nnef_format: Any, model_graph: type,
               output: bool = True) -> None:
    """The arguments of :func:`convert` and :func:`convert_to_bytes` besides
    the writer's keywords (``output`` False for the latter, which has no
    output path)."""
    if not isinstance(model, model_graph):
        if isinstance(model, (str, bytes, os.PathLike)):
            path_text(model, "model")
        else:
            raise TypeError(f"model must be a path (str, bytes or os.PathLike) or a ModelGraph, not {_kind(model)}")
    if output_path is not None or output:
        path_text(output_path, "output_path")
    if name is not None:
        check_name(name, "name")
    check_text(nnef_format, "nnef_format")
    if nnef_format not in NNEF_FORMATS:
        raise ValueError(f"nnef_format must be 'nchw' or 'nhwc', not {nnef_format!r}")


# Each writer keyword's check (the writer's own defaults stand for the others).
_OPTION_CHECKS = {
    "mem_map": check_flag, "opt_map": check_flag, "save_map": check_save_map, "save_layers": check_names,
    "copy_layers": check_pairs, "svm": check_svm, "ext_constants": check_constants, "input_names": check_new_names,
    "output_names": check_new_names, "user_ops": check_plugins, "normalization": check_text,
}


def check_writer_options(writer: type, options: Dict[str, Any]) -> Dict[str, Any]:
    """The keyword arguments for the writer, checked: each one a parameter
    of its constructor, of the type and value it takes; ``labels`` a
    sequence of strings (given on as a list)."""
    known = writer_parameters(writer)
    if known is not None:
        for key in options:
            if key not in known:
                raise TypeError(f"unknown keyword argument '{key}': the writer takes {', '.join(known)}")
    options = {key: _OPTION_CHECKS[key](value, key) if key in _OPTION_CHECKS else value
               for key, value in options.items()}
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
        check_text(label, f"labels[{i}]")
    return {**options, "labels": [str(label) for label in labels]}


def check_node_options(graph: Any, options: Dict[str, Any]) -> Optional[str]:
    """The writer's keywords that name nodes, checked against the model
    once it is read (the writer would pass over a name it does not find,
    with a notice, and write the file without it): what is wrong, or None.
    ``graph`` is the ModelGraph to be written."""
    nodes = graph.jz_nx_graph
    for i, node in enumerate(options.get("save_layers") or ()):
        if not nodes.has_node(node):
            return f"save_layers[{i}] '{escaped(node)}' is not a node of the model"
    for i, (source, target) in enumerate(options.get("copy_layers") or ()):
        for k, node in enumerate((source, target)):
            if not nodes.has_node(node):
                return f"copy_layers[{i}][{k}] '{escaped(node)}' is not a node of the model"
        op = nodes.nodes[target].get("op")
        if op not in ("constant", "external"):
            return (f"copy_layers[{i}]: the target '{escaped(target)}' is a node of operation '{op}'; the target of "
                    "a copy is a constant or an input of the model")
        shapes = [list(nodes.nodes[n].get("output_shape") or []) for n in (source, target)]
        if shapes[0] != shapes[1]:
            return (f"copy_layers[{i}]: the source '{escaped(source)}' has shape {shapes[0]} and the target "
                    f"'{escaped(target)}' shape {shapes[1]}; a copy needs the same shape")
    for key in options.get("ext_constants") or {}:
        if nodes.has_node(key):
            return (f"ext_constants['{escaped(key)}']: the model has a node of that name; a constant added to the "
                    "file needs a name of its own")
    for key, role, ends in (("input_names", "input", graph.orig_inputs), ("output_names", "output", graph.orig_outputs)):
        names = options.get(key)
        if not names:
            continue
        if len(names) != len(ends):
            return (f"{key} has {len(names)} name{'s' if len(names) != 1 else ''} and the model "
                    f"{len(ends)} {role}{'s' if len(ends) != 1 else ''}: give one name for each {role}")
        for i, (new, old) in enumerate(zip(names, ends)):
            if new != old and nodes.has_node(new):
                return (f"{key}[{i}] '{escaped(new)}' (for the {role} '{escaped(old)}') is the name of another node "
                        "of the model")
    return None
