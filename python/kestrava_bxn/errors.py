"""The front end's failures: every failure of a conversion becomes one
:class:`ConversionError` whose text is the command line's one line.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import contextlib
from typing import Callable, Iterator

from kestrava_bxn.boundary import importer_exit, program_exception
from kestrava_bxn.utils import escaped, shown_path

__all__ = ["ConversionError", "Unavailable", "program_exception", "reason", "failures_of"]


class ConversionError(ValueError):
    """A conversion that cannot be done. Its text is the command line's
    failure line without the ``kestrava-convert: error:`` in front: ``cannot
    convert 'MODEL': what is wrong`` or ``cannot write 'OUTPUT': why``."""


class Unavailable(Exception):
    """Why a format's importer cannot be used here (the text reads after
    "cannot convert 'PATH': ")."""


def reason(exc: BaseException) -> str:
    """What an importer's or the writer's exception says is wrong, as one
    line without the exception's class name; its notes (where it happened)
    are kept."""
    notes = [str(n) for n in getattr(exc, "__notes__", None) or ()]
    args = exc.args
    if isinstance(exc, KeyError) and type(exc).__str__ is KeyError.__str__:  # else its text says what is wrong
        text = f"{args[0]!r} not found" if args else "a lookup failed"
    elif isinstance(exc, OSError) and exc.strerror:
        text = exc.strerror + (f": '{shown_path(exc.filename)}'" if exc.filename else "")
    elif isinstance(exc, MemoryError):
        text = "there is not enough memory"
    elif isinstance(exc, RecursionError):
        text = "the model is nested too deeply to be read"
    elif len(args) == 2 and isinstance(args[0], str):
        text = f"{args[0]} {args[1]}"  # the writer's ("Unsupported data type:", value) form
    else:
        text = str(exc) or "it failed without saying why"
    if notes:
        text += " (" + "; ".join(notes) + ")"
    return escaped(" ".join(text.splitlines()))


@contextlib.contextmanager
def failures_of(where: str, as_given: Callable[[str], str] = str) -> Iterator[None]:
    """Any failure inside becomes ConversionError("cannot convert WHERE: ...");
    ``as_given`` shows the paths in its text as the call was given them."""
    try:
        yield
    except ConversionError:
        raise
    except Unavailable as exc:
        raise ConversionError(f"cannot convert {where}: {exc}") from None
    except SystemExit as exc:
        if not importer_exit(exc):  # the program's own sys.exit()
            raise
        # The MMdnn importer ends the process on a graph that holds variables,
        # after printing why; here that ends the conversion only.
        raise ConversionError(f"cannot convert {where}: the importer stopped (exit status {exc.code}): a graph that "
                              "holds variables (VariableV2) cannot be converted; export a trained, frozen graph or "
                              "turn its variables into constants") from None
    except Exception as exc:
        if program_exception(exc) is not None:
            raise
        raise ConversionError(f"cannot convert {where}: {_once(as_given(reason(exc)), where)}") from exc


def _once(text: str, where: str) -> str:
    """An importer's text without the model's path in front: used on its
    own, an importer names the file it read ("'m.onnx' holds no operator",
    "m.tflite: the TFLite model ..."); the line names it already."""
    if not (len(where) > 2 and where[0] == where[-1] == "'"):
        return text
    path = where[1:-1]
    if text.startswith(f"{path}: "):
        return text[len(path) + 2:]
    if text.startswith(f"{where} "):
        return "the model " + text[len(where) + 1:]
    return text
