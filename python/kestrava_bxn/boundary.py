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
  command line gives its own), and never fails a conversion because a
  stream cannot take a line.

Whose exception it is: the package marks the errors it raises where it
raises them (:func:`own`): its refusals (the core's raise helpers, the front
end's ConversionError), the OS errors of its own system calls
(:func:`system`), the errors of the third-party parsers it wraps. An
exception so marked by the call running now is the call's (:func:`is_own`);
any other that arrives, whatever its class and whoever raised it (a signal
handler installed before or during the call, an exception the program was
handling at the call and raises again, one injected into the thread, a log
handler's, a stream's), is the program's: it reaches the program as itself,
the same object with its own traceback, and no check, catch or clean-up of
the package takes it for an answer or a failure of the conversion.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import contextvars
import importlib
import itertools
import sys
from typing import Any, Callable, List, Optional, TextIO, TypeVar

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

    __slots__ = ("serial", "progress", "notices", "lost")

    def __init__(self, progress: Optional[TextIO] = None, notices: Optional[TextIO] = None) -> None:
        self.serial = next(_serials)
        self.progress = progress
        self.notices = notices
        # The streams that failed to take a line: the call prints no more on them.
        self.lost: List[Any] = []


# (The core reads and sets it too, for an importer or the writer called
# directly: see Busy in kestrava/pyhelpers.hpp.)
_call: "contextvars.ContextVar[Optional[Call]]" = contextvars.ContextVar("kestrava_bxn_call", default=None)


def current() -> Optional[Call]:
    """The record of the API call running in this context, if any."""
    return _call.get()


def run(call: Callable[[], T], progress: Optional[TextIO] = None, notices: Optional[TextIO] = None) -> T:
    """call() as one API call (see the module's description): its result,
    or its failure; any exception that ends it is raised as itself."""
    record, before = Call(progress, notices), _call.get()
    found: List[BaseException] = []
    try:
        _call.set(record)
        return call()
    except ImportError as exc:
        # A module's load that an exception of the program's cut short: the
        # ImportError made in its place is not what happened.
        if cut_short_by(exc) is exc or is_own(cut_short_by(exc)):
            raise
        found.append(cut_short_by(exc))
    finally:
        # The program's record back in place, also when an exception of the
        # program's (a signal handler's, one injected into the thread) comes
        # as it is put back: that one is raised once it is.
        late = None
        while True:
            try:
                _call.set(before)
                break
            except BaseException as exc:  # noqa: BLE001  (the program's, raised below)
                late = exc
        del call  # (no reference cycle through a traceback that holds this frame)
        if late is not None:
            raise late
    raise_as_itself(found)
    raise AssertionError("not reached")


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
    nan being values)."""
    try:
        config = importlib.import_module("numpy._core._ufunc_config")
    except ModuleNotFoundError as exc:
        if exc.name not in ("numpy._core", "numpy._core._ufunc_config"):
            raise
        config = None
    numpy_state = getattr(config, "_extobj_contextvar", None)
    make = getattr(config, "_make_extobj", None)
    if not isinstance(numpy_state, contextvars.ContextVar) or make is None:
        import numpy

        return _program_arithmetic, _ErrorState(), ({key: "ignore" for key in numpy.geterr()}, None,
                                                    getattr(numpy, "UFUNC_BUFSIZE_DEFAULT", 8192))
    # (made in an empty context: NumPy's defaults but for the errors)
    return _program_arithmetic, numpy_state, contextvars.Context().run(make, all="ignore")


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


def import_answer(exc: ImportError) -> bool:
    """Whether an ImportError is the import system's answer that a module
    cannot be loaded here (it is missing, or a library it needs), rather
    than a load that an exception of the program's cut short (an extension
    module then raises "initialization failed" caused by it), or an
    ImportError of the program's own (of a class of its own)."""
    if type(exc) not in (ImportError, ModuleNotFoundError):
        return False
    return cut_short_by(exc) is exc


def cut_short_by(exc: BaseException) -> BaseException:
    """The exception that cut a module's load short: the first in exc's
    chain (its causes and contexts) that is no ImportError; exc itself when
    there is none."""
    current: Optional[BaseException] = exc
    seen = 0
    while current is not None and seen < 64:
        if not isinstance(current, ImportError):
            return current
        current = current.__cause__ or current.__context__
        seen += 1
    return exc


def raise_as_itself(found: List[BaseException]) -> None:
    """Raises the exception found holds, if any, as it was raised (the
    program's: called outside the except block that caught it, it gets no
    context); found is emptied, so that no frame keeps it."""
    if not found:
        return
    exc = found.pop()
    try:
        raise exc
    finally:
        exc = None  # type: ignore[assignment]  (no reference cycle through this frame)


# The classes of Python's own errors that a parser written in Python (NumPy's
# header reader, the unpickler) raises on what it reads.
PARSER_ERRORS = frozenset({AssertionError, ValueError, IndexError, KeyError, TypeError, AttributeError,
                           ZeroDivisionError, OverflowError, RecursionError, UnicodeDecodeError, EOFError,
                           SyntaxError})


def parser_answer(exc: BaseException, modules: tuple, classes: tuple = ()) -> bool:
    """Whether exc is the answer of a third-party parser about what the
    package gave it, which the package wraps as its own: an exception of a
    class such code raises (one of Python's own, or of the parser's among
    classes; an OSError of reading the file, with an error number), raised
    in the code of modules alone (each frame of its traceback is theirs). A
    program's exception is of a class of its own, or comes from a frame of
    its own (a signal handler's), or is of a class no parser raises (a
    TimeoutError, which an injected one has no error number for)."""
    kind = type(exc)
    if not (kind in PARSER_ERRORS or kind in classes or (isinstance(exc, OSError) and exc.errno is not None)):
        return False
    tb = exc.__traceback__
    while tb is not None:
        if not _within(tb.tb_frame.f_globals.get("__name__") or "", modules):
            return False
        tb = tb.tb_next
    return True


def _within(name: str, modules: tuple) -> bool:
    """Whether module name is one of modules or inside one of them."""
    for module in modules:
        if name == module or name.startswith(module + "."):
            return True
    return False


# The modules whose Python code stands between a system call of the
# package's and the C function that makes it (os.makedirs, a log file's
# rotation ...).
SYSTEM_MODULES = frozenset({"os", "posixpath", "genericpath", "io", "_pyio", "logging", "logging.handlers",
                            "kestrava_bxn.boundary", "kestrava_bxn.utils"})


def system_answer(exc: BaseException) -> bool:
    """Whether exc is the system's answer to a call the package made: an
    OSError with an error number, raised by the C function that made the
    call, with nothing but the package's and the standard library's file
    handling on the way (a handler of the program's that raised an OSError
    meanwhile, a TimeoutError, has its own frame there; one injected into
    the thread has no error number)."""
    if not isinstance(exc, OSError) or exc.errno is None:
        return False
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_globals.get("__name__") not in SYSTEM_MODULES:
            return False
        tb = tb.tb_next
    return True


def system(function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
    """function(*args, **kwargs), a system call of the package's (os.stat,
    opening a file ...): the OSError it answers with is marked as the
    call's own (see :func:`system_answer`); any other exception is raised
    as it is."""
    try:
        return function(*args, **kwargs)
    except OSError as exc:
        if system_answer(exc):
            own(exc)
        raise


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
    if stream is None or (record is not None and [lost for lost in record.lost if lost is stream]):
        return
    if not to_stream(stream, "write", text + "\n") and record is not None:
        # The line is lost, and so is the rest of the call's on that
        # stream; the conversion goes on.
        record.lost.append(stream)


def to_stream(stream: Any, method: str, *args: Any) -> bool:
    """stream.method(*args) (write, flush) on a stream of the program's:
    True when it took it, False when the stream answered that it cannot (it
    is closed, a broken pipe, a full device, or its method raised). An
    exception that came while it wrote, rather than from the stream itself
    (a signal handler's, one injected into the thread), is raised as
    itself."""
    if stream is None or getattr(stream, "closed", False) is True:
        return False
    call = getattr(stream, method, None)
    if call is None:
        return False
    try:
        call(*args)
    except Exception as exc:  # noqa: BLE001  (told apart below)
        if not _streams_answer(exc, type(stream), method):
            raise
        return False
    return True


def _streams_answer(exc: BaseException, kind: type, method: str) -> bool:
    """Whether exc, caught in the frame that called the stream's method, is
    the stream's own: raised by that method's Python code itself, or, for a
    stream of C code (a file's text wrapper), an OSError of its system call.
    Another exception has another frame below (the handler's) or no error
    number (one injected)."""
    below = exc.__traceback__.tb_next if exc.__traceback__ is not None else None
    if below is None:
        # (a UnicodeEncodeError, of a text the stream's encoding cannot
        # hold, is made with the text: none is injected by its class)
        return (isinstance(exc, OSError) and exc.errno is not None) or isinstance(exc, UnicodeEncodeError)
    code = getattr(getattr(kind, method, None), "__code__", None)
    return below.tb_next is None and below.tb_frame.f_code is code
