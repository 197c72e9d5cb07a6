"""The API call's boundary: a conversion takes the program's state at the
call as given and leaves it as it found it.

Each call of the API (:func:`kestrava_bxn.convert.convert`,
:func:`~kestrava_bxn.convert.convert_to_bytes`, the command line's
:func:`~kestrava_bxn.convert.main`) runs through :func:`run`, which
(an importer's or the writer's constructor and ``run()`` called directly
keep the first of these through :func:`enter` and :func:`leave`)

- records what the program's state is at entry: the exception the program
  is handling (never the call's: the call may run inside an ``except`` or a
  ``finally`` block of the program's), and the signal handlers it has
  installed (an exception their code raises is the program's, also when the
  handler resets itself before raising);
- runs the conversion in a copy of the caller's context, so that NumPy's
  error state (a context variable) is the conversion's own there: the
  arithmetic whose inf or nan the converter expects is quiet whatever the
  program set, and nothing the conversion sets, or that an interrupt leaves
  set, reaches the program;
- sends the conversion's progress and notices to the streams of the call
  (standard output and standard error as they are at each line, unless the
  command line gives its own), and never fails a conversion because a
  stream cannot take a line;
- raises an exception of the program's own that ended the call as itself
  (the same object, with its own traceback), never as a failure of the
  conversion's, and keeps no reference to it or to the call's frames once
  it has left.

An exception is the program's own when it was raised during the call by the
program's code: Ctrl-C's KeyboardInterrupt, one its signal handler raised,
one its log handler or its output stream raised while the conversion logged
or printed (:func:`mark_programs`), or its own ``sys.exit()``. Everything else
is the conversion's, and becomes a failure of the conversion.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import _signal  # (the signal module's own core: its getsignal does not wrap each handler in an enum)
import contextvars
import functools
import sys
import types
from typing import Any, Callable, Dict, List, Optional, TextIO, TypeVar

T = TypeVar("T")


class Call:
    """What one API call knows of the program's state at its entry, and what
    it learns of the program's exceptions while it runs."""

    __slots__ = ("in_flight", "handlers", "programs", "progress", "notices", "lost")

    def __init__(self, progress: Optional[TextIO] = None, notices: Optional[TextIO] = None) -> None:
        # The exceptions the program is handling at the call (by id; kept,
        # so that no id is reused while the call runs), and their causes.
        self.in_flight: Dict[int, BaseException] = {}
        current = sys.exc_info()[1]
        while current is not None and id(current) not in self.in_flight and len(self.in_flight) < 64:
            self.in_flight[id(current)] = current
            current = current.__cause__ or current.__context__
        self.handlers = installed_handlers()
        # Exceptions the program's code raised during the call.
        self.programs: List[BaseException] = []
        self.progress = progress
        self.notices = notices
        # The streams that failed to take a line: the call prints no more on them.
        self.lost: List[Any] = []

    def release(self) -> None:
        """Lets go of every exception the record holds."""
        self.in_flight = {}
        self.programs = []
        self.lost = []


_call: "contextvars.ContextVar[Optional[Call]]" = contextvars.ContextVar("kestrava_bxn_call", default=None)


def current() -> Optional[Call]:
    """The record of the API call running in this context, if any."""
    return _call.get()


def run(call: Callable[[], T], progress: Optional[TextIO] = None, notices: Optional[TextIO] = None) -> T:
    """call() as one API call (see the module's description): its result,
    or its failure; an exception of the program's own that ended it is
    raised as itself."""
    context = contextvars.copy_context()
    try:
        return context.run(_run, call, progress, notices)
    finally:
        # The context holds the record; a traceback through this frame must
        # not keep it, nor what it holds, alive.
        del context, call


def _run(call: Callable[[], T], progress: Optional[TextIO], notices: Optional[TextIO]) -> T:
    record = Call(progress, notices)
    _call.set(record)
    found = None
    try:
        # (NumPy's error state is set by the conversion, once it has loaded
        # NumPy: no import is made here, where another thread may be
        # loading it.)
        try:
            return call()
        except BaseException as exc:  # noqa: BLE001  (told apart below)
            found = program_exception(exc)
            if found is None or found is exc:
                raise
        # Outside the except block, so that raising it gives it no context.
        raise found
    finally:
        # Neither the exception nor the record stays referenced from this
        # frame, which its traceback holds: no cycle for the collector.
        found = None
        record.release()
        del call, record


def quiet_arithmetic() -> None:
    """NumPy's error state in the call's context (a copy of the caller's):
    inf and nan are values, not warnings (which a program's warning filter
    could turn into errors)."""
    import numpy

    numpy.seterr(all="ignore")


def enter() -> Optional["contextvars.Token[Optional[Call]]"]:
    """The entry of a call into an importer or the writer that the program
    makes directly (their constructors and run()): the record of the
    program's state at it, unless an API call has one already; what
    :func:`leave` is given at the call's end."""
    if _call.get() is not None:
        return None
    return _call.set(Call())


def leave(token: "contextvars.Token[Optional[Call]]") -> None:
    record = _call.get()
    _call.reset(token)
    if record is not None:
        record.release()


def mark_programs(exc: BaseException) -> None:
    """Records exc, raised by the program's own code that the conversion
    called (a log handler, an output stream), as the program's exception."""
    record = _call.get()
    if record is not None and not any(known is exc for known in record.programs):
        record.programs.append(exc)


# ---------------------------------------------------------------------------
# The program's exception

def installed_handlers() -> tuple:
    """The signal handlers the program has installed now, as they are (a
    few microseconds: every call records them at its entry)."""
    found = []
    for signum in _signal.valid_signals():
        try:
            found.append(_signal.getsignal(signum))
        except (ValueError, OSError):
            continue
    return tuple(found)


def handler_codes(handlers: tuple) -> set:
    """The code of each Python-level signal handler among handlers: a frame
    running one of them is a handler at work."""
    codes = set()
    for handler in handlers:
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


def importer_exit(exc: BaseException) -> bool:
    """Whether exc is the SystemExit by which the MMdnn importer ends on a
    graph that holds variables (it carries the mark the importer gives it)."""
    return isinstance(exc, SystemExit) and getattr(exc, "kestrava_importer_exit", False) is True


def program_exception(exc: BaseException, traceback: Optional[types.TracebackType] = None) \
        -> Optional[BaseException]:
    """The exception of the program's own that exc is, or was caused by
    (see the module's description), or None where exc is the conversion's.
    An extension module whose loading is interrupted raises
    ImportError("initialization failed") caused by it, and a step can give
    an error of its own in its place: the program's exception is what
    happened. ``traceback`` is exc's own where exc does not hold it yet (an
    error C++ code has caught).

    Within an API call, the exceptions the program was handling when the
    call began are not followed, and never count. Outside one (an importer
    used on its own), every exception in the chain is looked at."""
    record = _call.get()
    in_flight = record.in_flight if record is not None else {}
    chain: List[BaseException] = []
    seen = set()
    current_exc: Optional[BaseException] = exc
    while current_exc is not None and id(current_exc) not in seen and len(chain) < 64:
        if in_flight.get(id(current_exc)) is current_exc:
            break  # the program's, from before the call: not this call's doing
        seen.add(id(current_exc))
        chain.append(current_exc)
        current_exc = current_exc.__cause__ or current_exc.__context__
    for candidate in chain:
        if isinstance(candidate, KeyboardInterrupt):
            return candidate
        if record is not None and any(known is candidate for known in record.programs):
            return candidate
        if not isinstance(candidate, Exception) and not importer_exit(candidate):
            return candidate  # the program's sys.exit(), a cancellation ...
    codes = None
    for candidate in chain:
        tb = candidate.__traceback__
        if tb is None and candidate is exc:
            tb = traceback
        depth = 0
        while tb is not None and depth < 1000:
            if codes is None:
                # The handlers installed at the call, and those installed now.
                codes = handler_codes(installed_handlers() + (record.handlers if record is not None else ()))
                if not codes:
                    return None
            if tb.tb_frame.f_code in codes:
                return candidate
            tb = tb.tb_next
            depth += 1
    return None


# ---------------------------------------------------------------------------
# What a conversion says: progress on standard output, notices on standard error

def say(text: str) -> None:
    """One line of progress or statistics."""
    _line(text, notice=False)


def notice(text: str) -> None:
    """One line that the converted model computes something other than the
    source model, or of a size the converter chose."""
    _line(text, notice=True)


def _line(text: str, notice: bool) -> None:
    record = _call.get()
    stream = None
    if record is not None:
        stream = record.notices if notice else record.progress
    if stream is None:
        stream = sys.stderr if notice else sys.stdout
    if stream is None or (record is not None and any(lost is stream for lost in record.lost)):
        return
    try:
        print(text, file=stream)
    except Exception as exc:  # noqa: BLE001  (a stream that cannot take the line)
        if program_exception(exc) is not None:
            raise
        # The line is lost, and so is the rest of the call's on that
        # stream; the conversion goes on.
        if record is not None:
            record.lost.append(stream)
    except BaseException as exc:
        mark_programs(exc)
        raise
