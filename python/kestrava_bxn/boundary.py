"""The API call's boundary: a conversion takes the program's state at the
call as given and leaves it as it found it.

Each call of the API (:func:`kestrava_bxn.convert.convert`,
:func:`~kestrava_bxn.convert.convert_to_bytes`, the command line's
:func:`~kestrava_bxn.convert.main`) runs through :func:`run` (an importer's
or the writer's constructor and ``run()`` called directly have a record of
their own, made by the core as they start), which

- gives the call a record of its own (:class:`Call`), by which the errors
  the package raises during the call are told from every other exception;
- runs the conversion in the caller's own context (what the program's code
  that the call runs sets there, a context variable, a decimal context,
  stays set), with the converter's arithmetic under an error state of its
  own: NumPy's error state is the converter's only while the importers' and
  the writer's own code runs (each outermost call of theirs puts it in
  force, see :func:`arithmetic_state`), and the program's again around each
  call into the program's code (its output stream, its log handler, a
  plug-in): the arithmetic whose inf or nan the converter expects is quiet
  whatever the program set, and the program's code computes under the
  program's state;
- sends the conversion's progress and notices to the streams of the call
  (standard output and standard error as they are at each line, unless the
  command line gives its own); a stream that is missing or closed takes no
  line, and the conversion goes on.

Whose exception it is: the package marks the errors it raises where it
raises them (:func:`own`): its refusals (the core's raise helpers, the front
end's ConversionError), the OS errors of its own system calls (made in C++
by kestrava_bxn._core, which marks the OSError it makes from the call's
errno), the errors a function of Python's C API sets on a value the package
gave it from C++ (no Python code runs there). An exception so marked by the
call running now is the call's (:func:`is_own`); any other that arrives,
whatever its class, whoever raised it and wherever (a signal handler
installed before or during the call, an exception the program was handling
at the call and raises again, one injected into the thread, a log
handler's, a stream's, one raised by a third-party package's Python code),
is the program's: it reaches the program as itself, the same object with
its own traceback, and no check, catch or clean-up of the package takes it
for an answer or a failure of the conversion. Nothing is judged by an
exception's class or by the frames it came through: where the package must
know whether a third-party function fails on what it gives it, it checks
that itself first, or reads the format itself.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import contextvars
import itertools
import sys
from typing import Any, Callable, Optional, TextIO, TypeVar

from kestrava_bxn.internals import numpy_error_state

T = TypeVar("T")
E = TypeVar("E", bound=BaseException)

# The attribute by which an exception the package raised names the call
# that raised it (its serial; 0 outside any call).
MARK = "_kestrava_bxn_call"
# (BaseException's own __dict__, read without any attribute lookup of the
# exception's class, which may be the program's)
_exception_dict = BaseException.__dict__["__dict__"].__get__
_serials = itertools.count(1)


class Call:
    """One API call: its serial, which marks the errors it raises, and where
    its lines go."""

    __slots__ = ("serial", "progress", "notices", "outer", "loading")

    def __init__(self, progress: Optional[TextIO] = None, notices: Optional[TextIO] = None,
                 outer: "Optional[Call]" = None) -> None:
        self.serial = next(_serials)
        self.progress = progress
        self.notices = notices
        # The call this one runs inside (its program's code converting: a log
        # handler's conversion during a conversion), and the modules this
        # call is importing now (see kestrava_bxn.formats.load): what the
        # call leaves there goes with it.
        self.outer = outer
        self.loading: list = []

    def importing(self, module: str) -> bool:
        """Whether this call, or one it runs inside, is importing module now."""
        record: Optional[Call] = self
        depth = 0
        while record is not None and depth < 1000:
            if module in record.loading:
                return True
            record, depth = record.outer, depth + 1
        return False


# (The core reads and sets it too, for an importer or the writer called
# directly: see Busy in kestrava/pyhelpers.hpp.)
_call: "contextvars.ContextVar[Optional[Call]]" = contextvars.ContextVar("kestrava_bxn_call", default=None)


def current() -> Optional[Call]:
    """The record of the API call running in this context, if any."""
    return _call.get()


# How many times in a row the record is set back in the program's context
# when the mapping cannot be made for want of memory.
_SET_TRIES = 3


def run(call: Callable[[], T], progress: Optional[TextIO] = None, notices: Optional[TextIO] = None) -> T:
    """call() as one API call (see the module's description): its result,
    or its failure; any exception that ends it is raised as itself."""
    before = _call.get()
    record = Call(progress, notices, before)
    token = None
    try:
        token = _call.set(record)
        return call()
    finally:
        # The program's record back in place, also when an exception of the
        # program's (a signal handler's, one injected into the thread) comes
        # as it is put back: that one is raised once it is. It is put back
        # by the token of the set, which makes nothing new but the context's
        # mapping (a new set also makes a token, and CPython fails that with
        # no memory left in a way that may crash the interpreter). Making
        # the mapping can fail for want of memory: that is tried again a few
        # times, then raised (the record stays: nothing else would put it
        # back).
        del call  # (no reference cycle through a traceback that holds this frame; and its memory let go)
        late = None
        short = 0
        while True:
            try:
                if token is not None:
                    used, token = token, None
                    _call.reset(used)
                else:
                    _call.set(before)
                break
            except BaseException as exc:  # noqa: BLE001  (the program's, raised below)
                late = exc
                short = short + 1 if isinstance(exc, MemoryError) else 0
                if short == _SET_TRIES:
                    break
        if late is not None:
            raise late


# The program's NumPy error state while the converter's is in force in the
# current context (set by the importers' and the writer's outermost call,
# kestrava::Busy), else None.
_program_arithmetic: "contextvars.ContextVar[Any]" = contextvars.ContextVar("kestrava_bxn_program_arithmetic",
                                                                            default=None)


class _ErrorState:
    """NumPy's error state through its public functions, where NumPy keeps
    it in no context variable of its own (NumPy 1.x keeps it per thread)."""

    def get(self) -> tuple:
        import numpy

        return numpy.geterr(), numpy.geterrcall(), numpy.getbufsize()

    def set(self, state: tuple) -> None:
        import numpy

        errors, call, size = state
        numpy.seterr(**errors)
        numpy.seterrcall(call)
        numpy.setbufsize(size)


def arithmetic_state() -> tuple:
    """What the importers' and the writer's calls (kestrava::Busy) work the
    converter's arithmetic state with: (the variable that holds the
    program's NumPy error state while the converter's is in force, NumPy's
    error state (its context variable, or an object with get() and set()),
    the converter's own state: every floating-point error ignored, inf and
    nan being values).

    NumPy 2 keeps its error state in a context variable, set and reset in
    one step of C, which no exception of the program's can cut in two,
    where its public functions set the state in several steps of Python
    code (see :mod:`kestrava_bxn.internals`). Where it keeps it otherwise
    (NumPy 1), the public functions are used."""
    import numpy

    found = numpy_error_state()
    if found is None:
        return _program_arithmetic, _ErrorState(), ({key: "ignore" for key in numpy.geterr()}, None,
                                                    getattr(numpy, "UFUNC_BUFSIZE_DEFAULT", 8192))
    return (_program_arithmetic, *found)


# ---------------------------------------------------------------------------
# Whose exception: the call's own errors are marked where they are raised

def _serial() -> int:
    record = _call.get()
    return 0 if record is None else record.serial


def own(exc: E) -> E:
    """Marks exc as raised by the package in the call running now, and
    gives it back: ``raise own(ValueError(...))``."""
    _exception_dict(exc)[MARK] = _serial()
    return exc


def is_own(exc: Optional[BaseException]) -> bool:
    """Whether exc was raised by the package in the call running now (see
    the module's description); never for an exception of the program's,
    nor for one the package raised in another call (which the program may
    raise again)."""
    if not isinstance(exc, BaseException):
        return False
    mark = _exception_dict(exc).get(MARK)
    return type(mark) is int and mark == _serial()


def importer_exit(exc: BaseException) -> bool:
    """Whether exc is the SystemExit by which the MMdnn importer ends on a
    graph that holds variables (marked as the call's own, and so named)."""
    return isinstance(exc, SystemExit) and is_own(exc) and _exception_dict(exc).get("kestrava_importer_exit") is True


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
    to_stream(stream, "write", text + "\n")


def to_stream(stream: Any, method: str, *args: Any) -> bool:
    """stream.method(*args) (write, flush) on a stream of the program's:
    False, and nothing done, where the stream takes nothing (there is none,
    it is closed, or it has no such method); else True once the method has
    returned. The stream is the program's: what its method raises (a broken
    pipe, its own failure, an exception of a signal handler that runs while
    it writes) reaches the program as itself."""
    if stream is None or getattr(stream, "closed", False) is True:
        return False
    call = getattr(stream, method, None)
    if call is None:
        return False
    call(*args)
    return True
