"""The front end's failures: every failure of a conversion becomes one
:class:`ConversionError` whose text is the command line's one line.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import contextlib
import functools
import signal
import types
from typing import Iterator, Optional

from kestrava_bxn.utils import escaped, shown_path


class ConversionError(ValueError):
    """A conversion that cannot be done. Its text is the command line's
    failure line without the ``kestrava-convert: error:`` in front: ``cannot
    convert 'MODEL': what is wrong`` or ``cannot write 'OUTPUT': why``."""


class Unavailable(Exception):
    """Why a format's importer cannot be used here (the text reads after
    "cannot convert 'PATH': ")."""


def handler_codes() -> set:
    """The code of every Python-level signal handler the program has
    installed now: a frame running one of them is a handler at work."""
    codes = set()
    for signum in signal.valid_signals():
        try:
            handler = signal.getsignal(signum)
        except (ValueError, OSError):
            continue
        for _ in range(8):  # a partial of a bound method of ...
            if isinstance(handler, functools.partial):
                handler = handler.func
            elif isinstance(handler, types.MethodType):
                handler = handler.__func__
            else:
                break
        code = getattr(handler, "__code__", None)
        if code is None and handler is not None and not isinstance(handler, (int, types.BuiltinFunctionType)):
            code = getattr(getattr(type(handler), "__call__", None), "__code__", None)  # an object with __call__
        if isinstance(code, types.CodeType):
            codes.add(code)
    return codes


def program_exception(exc: BaseException, traceback: Optional[types.TracebackType] = None) \
        -> Optional[BaseException]:
    """The exception of the program's own that exc is, or was caused by:
    Ctrl-C's KeyboardInterrupt, or one that a signal handler the program
    installed raised (a time limit, a cancellation). A conversion never
    takes such an exception for a failure of its own: it reaches the caller
    as itself. An extension module whose loading is interrupted raises
    ImportError("initialization failed") caused by it, and a step can give
    an error of its own in its place: the program's exception is what
    happened. ``traceback`` is exc's own where exc does not hold it yet (an
    error C++ code has caught)."""
    chain = []
    seen = set()
    current: Optional[BaseException] = exc
    while current is not None and id(current) not in seen and len(chain) < 64:
        if isinstance(current, KeyboardInterrupt):
            return current
        seen.add(id(current))
        chain.append(current)
        current = current.__cause__ or current.__context__
    codes = None
    for candidate in chain:
        tb = candidate.__traceback__
        if tb is None and candidate is exc:
            tb = traceback
        depth = 0
        while tb is not None and depth < 1000:
            if codes is None:
                codes = handler_codes()
                if not codes:
                    return None
            if tb.tb_frame.f_code in codes:
                return candidate
            tb = tb.tb_next
            depth += 1
    return None


def raised_as_itself(call):
    """call(), with the program's exception behind a failure (see
    :func:`program_exception`) raised as itself: the same object, with its
    own traceback and context, not a failure of the conversion's that it
    caused."""
    try:
        return call()
    except BaseException as exc:
        found = program_exception(exc)
        if found is None or found is exc:
            raise
    # Outside the except block, so that raising it gives it no context.
    raise found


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
        if program_exception(exc) is not None:  # the program's own sys.exit(), in a signal handler
            raise
        # The MMdnn importer ends the process on a graph that holds variables,
        # after printing why; here that ends the conversion only.
        raise ConversionError(f"cannot convert {where}: the importer stopped (exit status {exc.code}): a graph that "
                              "holds variables (VariableV2) cannot be converted; export a trained, frozen graph or "
                              "turn its variables into constants") from None
    except Exception as exc:
        if program_exception(exc) is not None:
            raise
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
