"""The front end's failures: every error of a conversion's own (see
:mod:`kestrava_bxn.boundary`) becomes one :class:`ConversionError` whose
text is the command line's one line; every other exception is the
program's, and passes as itself.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

from typing import Any, Callable, Optional

from kestrava_bxn.boundary import importer_exit, is_own, own
from kestrava_bxn.utils import escaped, shown_path

__all__ = ["ConversionError", "Unavailable", "is_own", "own", "reason", "failures_of"]


class ConversionError(ValueError):
    """A conversion that cannot be done. Its text is the command line's
    failure line without the ``kestrava-convert: error:`` in front: ``cannot
    convert 'MODEL': what is wrong`` or ``cannot write 'OUTPUT': why``.

    One the package makes is the refusal of the call that makes it (it
    carries the call's mark, see :mod:`kestrava_bxn.boundary`); one of a
    class the program derives from it is the program's, and reaches it as
    itself."""

    def __init__(self, *args: object) -> None:
        super().__init__(*args)
        if type(self) is ConversionError:
            own(self)


class Unavailable(Exception):
    """Why a format's importer cannot be used here (the text reads after
    "cannot convert 'PATH': "). Made by the package alone: each is the
    call's own as it is made."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        own(self)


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


class failures_of:
    """``with failures_of(where):`` every error of the call's own inside (see
    :mod:`kestrava_bxn.boundary`) becomes ConversionError("cannot convert
    WHERE: ..."); any other exception is raised as itself. ``as_given``
    shows the paths in its text as the call was given them. (A class, not a
    generator: a generator left suspended by an exception that comes as it
    is entered would run again when it is collected, in the middle of some
    later work.)"""

    __slots__ = ("where", "as_given")

    def __init__(self, where: str, as_given: Callable[[str], str] = str) -> None:
        self.where = where
        self.as_given = as_given

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind: Optional[type], exc: Optional[BaseException], traceback: Any) -> None:
        if exc is None or not is_own(exc) or isinstance(exc, ConversionError):
            return
        where = self.where
        if isinstance(exc, Unavailable):
            raise ConversionError(f"cannot convert {where}: {exc}") from None
        if isinstance(exc, SystemExit):
            if not importer_exit(exc):
                return
            # The MMdnn importer ends the process on a graph that holds
            # variables, after printing why; here that ends the conversion only.
            raise ConversionError(f"cannot convert {where}: the importer stopped (exit status {exc.code}): a graph "
                                  "that holds variables (VariableV2) cannot be converted; export a trained, frozen "
                                  "graph or turn its variables into constants") from None
        if isinstance(exc, Exception):
            raise ConversionError(f"cannot convert {where}: {_once(self.as_given(reason(exc)), where)}") from exc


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
