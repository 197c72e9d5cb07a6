"""Signals during a conversion: no signal cuts a module's loading short, and
none takes effect while the temporary output file exists.

A module whose loading is cut short cannot be loaded again in the same
process: an extension module stays "initialization failed" (or registers
its types twice), a package such as numpy stays half made. A conversion
loads modules on first use (the importer, the writer, numpy, onnx, the NNEF
parser ...), also from C++ while it runs, so a Ctrl-C in the first seconds
would break that format for the rest of a long-lived interpreter.

While :class:`held` is active in the main thread, the Python-level handler
of SIGINT, SIGTERM and SIGHUP (Python's own KeyboardInterrupt for SIGINT,
or one the program installed) is called as usual, except while a module is
being loaded or a :func:`hold` block runs: then the signal is recorded and
its handler is called as soon as the loading (the block) is over. A signal
whose action is not a Python function (the default action of SIGTERM and
SIGHUP, or ignoring it) is left alone, except within :class:`hold`.

Only the main thread runs signal handlers; in another thread ``held`` does
nothing, and nothing there is interrupted.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
import _signal
import _thread
import builtins
import sys

# The signals that end a conversion.
ENDING = (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP)

# The code of Python's import machinery: a frame of it on the stack means a
# module is being loaded.
_IMPORT_FILES = frozenset(("<frozen importlib._bootstrap>", "<frozen importlib._bootstrap_external>"))


class _State:
    active = 0        # nesting of `held` blocks (in the main thread)
    holding = 0       # nesting of `hold` blocks
    main = -1         # the main thread's identity
    pending = []      # held signals, in order of arrival, each once
    previous = {}     # signal number -> the handler `held` stands in front of
    raised = 0        # a signal whose handler raised
    original_import = None


_state = _State()


def loading(frame=None):
    """Whether a module is being loaded by the code running in frame (by
    default the caller's): an import machinery frame is on its stack."""
    if frame is None:
        frame = sys._getframe(1)
    while frame is not None:
        if frame.f_code.co_filename in _IMPORT_FILES:
            return True
        frame = frame.f_back
    return False


def _handler(signum, frame):
    if _state.holding or loading(frame):
        if signum not in _state.pending:
            _state.pending.append(signum)
        return
    _call(signum, frame)


def _call(signum, frame):
    handler = _state.previous.get(signum, _signal.getsignal(signum))
    if callable(handler) and handler is not _handler:
        try:
            handler(signum, frame)
        except BaseException:
            _state.raised = signum
            raise


def raised():
    """The signal whose handler raised (Ctrl-C's KeyboardInterrupt) in the
    outermost `held` block so far, else 0: what a step that turned the
    exception into an error of its own hides."""
    return _state.raised


def deliver():
    """Call the handlers of the signals held so far, unless a module is
    still being loaded or a `hold` block still runs (they are called when
    that is over). Called by the front end at the points where a module it
    loaded itself is in place."""
    if not _state.pending or _state.holding or _thread.get_ident() != _state.main:
        return
    frame = sys._getframe(1)
    if loading(frame):
        return
    while _state.pending:
        _call(_state.pending.pop(0), frame)


def _import(name, globals=None, locals=None, fromlist=(), level=0):
    # Every import statement, and every import made from C++, passes here
    # while `held` is active: once the outermost load is over, the signals
    # held meanwhile take effect.
    try:
        return _state.original_import(name, globals, locals, fromlist, level)
    finally:
        if _state.pending:
            deliver()


class held:
    """Within the block, no signal that ends a conversion cuts a module's
    loading short (see the module's description). Blocks nest; the signals
    held when the outermost one ends take effect then."""

    def __enter__(self):
        self._active = False
        if _state.active:
            if _thread.get_ident() == _state.main:
                _state.active += 1
                self._active = True
            return self
        handlers = {}
        for signum in ENDING:
            handler = _signal.getsignal(signum)
            if callable(handler) and handler is not _handler:
                handlers[signum] = handler
        if not handlers:
            return self
        try:
            for signum in handlers:
                _signal.signal(signum, _handler)
        except ValueError:  # not the main thread: signals are never run here
            for signum, handler in handlers.items():
                if _signal.getsignal(signum) is _handler:
                    _signal.signal(signum, handler)
            return self
        _state.active = 1
        _state.main = _thread.get_ident()
        _state.previous = handlers
        _state.pending = []
        _state.raised = 0
        _state.original_import = builtins.__import__
        builtins.__import__ = _import
        self._active = True
        return self

    def __exit__(self, *exc):
        if not self._active:
            return
        _state.active -= 1
        if _state.active:
            return
        if builtins.__import__ is _import:
            builtins.__import__ = _state.original_import
        for signum, handler in _state.previous.items():
            if _signal.getsignal(signum) is _handler:
                _signal.signal(signum, handler)
        pending, _state.pending = _state.pending, []
        frame = sys._getframe(1)
        for signum in pending:
            handler = _state.previous.get(signum)
            if callable(handler):
                handler(signum, frame)
        _state.previous = {}


class hold:
    """Within the block, the signals that end a conversion are recorded, not
    acted on: ``pending`` tells whether one came. Used while the temporary
    output file exists, so that it is always removed first. A signal with a
    Python handler (inside a `held` block) takes effect when the block
    ends; one left to its default action (SIGTERM and SIGHUP in a program
    that installed no handler for them) is raised again when the block
    ends, with that action restored: the process still ends by it, once
    the block has cleaned up. In a thread other than the main one nothing
    is held."""

    def __enter__(self):
        self._active = _state.active > 0 and _thread.get_ident() == _state.main
        if self._active:
            _state.holding += 1
        self._defaults = []
        self._came = []
        if self._active or not _state.active:
            for signum in ENDING:
                if _signal.getsignal(signum) == _signal.SIG_DFL:
                    try:
                        _signal.signal(signum, self._record)
                    except ValueError:  # not the main thread
                        break
                    self._defaults.append(signum)
        return self

    def _record(self, signum, frame):
        if signum not in self._came:
            self._came.append(signum)

    @property
    def pending(self):
        return bool(self._came) or (self._active and bool(_state.pending))

    def __exit__(self, *exc):
        for signum in self._defaults:
            if _signal.getsignal(signum) == self._record:
                _signal.signal(signum, _signal.SIG_DFL)
        if self._came:
            _signal.raise_signal(self._came[0])
        if not self._active:
            return
        _state.holding -= 1
        if not _state.holding:
            deliver()
