"""The front end's failures: every failure of a conversion becomes one
:class:`ConversionError` whose text is the command line's one line.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import contextlib
from typing import Iterator, Optional

from kestrava_bxn.utils import escaped, shown_path


class ConversionError(ValueError):
    """A conversion that cannot be done. Its text is the command line's
    failure line without the ``kestrava-convert: error:`` in front: ``cannot
    convert 'MODEL': what is wrong`` or ``cannot write 'OUTPUT': why``."""


class Unavailable(Exception):
    """Why a format's importer cannot be used here (the text reads after
    "cannot convert 'PATH': ")."""


def interrupt_in(exc: BaseException) -> Optional[KeyboardInterrupt]:
    """The KeyboardInterrupt that caused exc, if one did: exc itself, or
    one in the chain of its causes. An extension module whose loading is
    interrupted raises ImportError("initialization failed") caused by the
    KeyboardInterrupt, and a C++ step can give its own error in its place:
    the interrupt is what happened."""
    seen = set()
    current: Optional[BaseException] = exc
    while current is not None and id(current) not in seen:
        if isinstance(current, KeyboardInterrupt):
            return current
        seen.add(id(current))
        current = current.__cause__ or current.__context__
    return None


def raise_interrupt(exc: BaseException) -> None:
    """Raise the KeyboardInterrupt that caused exc, if one did."""
    interrupt = interrupt_in(exc)
    if interrupt is not None:
        raise interrupt from None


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
def failures_of(where: str) -> Iterator[None]:
    """Any failure inside becomes ConversionError("cannot convert WHERE: ...")."""
    try:
        yield
    except ConversionError:
        raise
    except Unavailable as exc:
        raise ConversionError(f"cannot convert {where}: {exc}") from None
    except SystemExit as exc:
        # The MMdnn importer ends the process on a graph that holds variables,
        # after printing why; here that ends the conversion only.
        raise ConversionError(f"cannot convert {where}: the importer stopped (exit status {exc.code}): a graph that "
                              "holds variables (VariableV2) cannot be converted; export a trained, frozen graph or "
                              "turn its variables into constants") from None
    except Exception as exc:
        raise_interrupt(exc)
        raise ConversionError(f"cannot convert {where}: {_once(reason(exc), where)}") from exc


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
