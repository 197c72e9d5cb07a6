"""The command line, ``kestrava-convert`` (also ``python -m
kestrava_bxn.convert``): its argument parser and :func:`main`.

Run as the program (``main()`` without arguments, as the console script
and ``python -m`` run it), Ctrl-C ends it with ``kestrava-convert:
interrupted`` and exit status 130, whatever it was doing, and leaves no file
behind; SIGTERM and SIGHUP alike (``interrupted by SIGTERM``, 143; ``by
SIGHUP``, 129). A signal that comes once the output is in place says so, and
the status is 0. So that this holds from the start, this module loads
nothing at import: :func:`main` answers the signals from its first step on,
and loads the rest itself. ``main([...])``, called by a program with its
arguments, is a function of the API: it leaves the program's signals alone.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any, Dict, List, Optional, Sequence

# The signals that end a conversion, by the numbers POSIX gives them (this
# module loads nothing at import: the signal module loads enum, a moment in
# which Ctrl-C would go unanswered): the name told on standard error. The
# exit status is 128 + the number, as shells report a program that the
# signal ended (130 for Ctrl-C).
SIGHUP, SIGINT, SIGTERM = 1, 2, 15
SIGNAL_NAMES = {SIGINT: "SIGINT", SIGTERM: "SIGTERM", SIGHUP: "SIGHUP"}
INTERRUPTED = 128 + SIGINT


class Stopped(KeyboardInterrupt):
    """A signal that ends the command (SIGINT, SIGTERM, SIGHUP): raised as
    Ctrl-C's KeyboardInterrupt is, so that every step treats it alike."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class Interrupts:
    """While active (a ``with`` block), SIGINT, SIGTERM and SIGHUP raise
    :class:`Stopped` and are also recorded, so that a signal that some step
    turned into an error of its own, or let pass, is still told for what it
    is. Only handlers left as they were at start are replaced (Python's
    KeyboardInterrupt for SIGINT, the default action for the others: a
    SIGHUP ignored under nohup stays ignored), and only in the main thread
    (the one that runs signal handlers)."""

    def __init__(self, program: bool = False) -> None:
        self.seen = 0      # the first signal that came
        self.program = program  # the process ends with the command
        self.output: "Any" = None  # the output (kestrava_bxn.output.Output), once checked
        self.notices: "Any" = None  # what the conversion said on standard error, until it is shown

    @property
    def done(self) -> bool:
        """Whether the output file is in place: a signal from then on stops
        only the summary, and the command says that the file was written.
        Told by the file itself, whenever the signal came."""
        return self.output is not None and self.output.in_place()

    # While true, a signal is recorded only (see _program).
    deferring = False

    def _handler(self, signum: int, frame: "Any") -> None:
        self.seen = self.seen or signum
        if not self.deferring:
            raise Stopped(signum)

    def __enter__(self) -> "Interrupts":
        # (loaded here, by the command's first step: a Ctrl-C while it loads
        # is Python's KeyboardInterrupt, which the command answers too)
        import signal

        self._previous: "Dict[int, Any]" = {}
        for signum in SIGNAL_NAMES:
            current = signal.getsignal(signum)
            if current == (signal.default_int_handler if signum == SIGINT else signal.SIG_DFL):
                try:
                    signal.signal(signum, self._handler)
                except ValueError:  # not the main thread
                    break
                self._previous[signum] = current
        # A signal whose exception comes where Python cannot raise it (in a
        # weak reference's callback, a finaliser) is recorded all the same
        # and told in the command's own line: Python's "Exception ignored"
        # report of it is not printed.
        self._unraisable = sys.unraisablehook
        sys.unraisablehook = self._unraisable_hook
        return self

    def _unraisable_hook(self, unraisable: "Any") -> None:
        if not isinstance(unraisable.exc_value, Stopped):
            self._unraisable(unraisable)

    def __exit__(self, *exc: "Any") -> None:
        import signal

        for signum, previous in self._previous.items():
            # The command run as the program ends the process next: a signal
            # in the moment left has nothing to stop, and would end it with
            # no word after the file was written.
            signal.signal(signum, signal.SIG_IGN if self.program else previous)
        self._previous = {}
        sys.unraisablehook = self._unraisable


# The argument parser, made by the first call that needs it and kept: a
# parser is a web of objects that refer to each other, which one made per
# call would leave to the collector.
_parser: "List[argparse.ArgumentParser]" = []


def parser() -> "argparse.ArgumentParser":
    """The parser, made by the first call that needs it."""
    if not _parser:
        _parser.append(_new_parser())
    return _parser[0]


def _new_parser() -> "argparse.ArgumentParser":
    import argparse
    import copy

    from kestrava_bxn import __version__
    from kestrava_bxn.formats import format_status

    class Parser(argparse.ArgumentParser):
        """The help text lists the formats this installation converts (and
        those it does not, with what to install); finding them loads the
        importers, so it is done only when the help is shown."""

        def format_help(self) -> str:
            found, missing = format_status()
            # (on a copy: the parser is shared by every call)
            shown = copy.copy(self)
            shown.epilog = "Model formats this installation converts: " + ("; ".join(found) or "none") + "."
            if missing:
                shown.epilog += " Not available here: " + "; ".join(missing) + "."
            return argparse.ArgumentParser.format_help(shown)

        def _get_value(self, action: "Any", arg_string: str) -> "Any":
            # Every argument is a text, taken as it is (no option has a
            # type): argparse's own conversion takes any TypeError or
            # ValueError that comes in it, an exception of the program's
            # among them, for a bad argument.
            return arg_string

    p = Parser(prog="kestrava-convert", description="Convert a trained model into a bxn model file.")
    p.add_argument("model", help="the model: a file, an NNEF directory, or an MMdnn IR prefix")
    p.add_argument("output", help="bxn file to write (replaced atomically; an existing file that is not a bxn "
                                  "file is refused; '-' is refused: the output is a file path)")
    p.add_argument("--name", help="model name (default: the name a bxn input holds, else the output file's "
                                  "stem)")
    p.add_argument("--no-mem-map", action="store_true", help="write no activation memory plan")
    p.add_argument("--labels", metavar="FILE", help="UTF-8 text file with one class label per line")
    p.add_argument("--normalization", help="image normalisation text recorded in the file (default: what a "
                                           "bxn input holds, else 'none')")
    p.add_argument("--nnef-format", choices=("nchw", "nhwc"), default="nchw",
                   help="the order in which an NNEF model's 4-D inputs are declared: nchw (the default, NNEF's "
                        "own), and the converted file takes them in NHWC, the runtime's order; nhwc for a model "
                        "whose inputs already hold NHWC values (it transposes them itself), and the file takes "
                        "them as declared; the outputs are not changed by it")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="print no progress or statistics of the importer and writer, only the summary; "
                        "warnings that the converted model computes differently still go to standard error")
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return p


def read_labels(path: str) -> "List[str]":
    """One label per line (a UTF-8 byte-order mark at the start is not part
    of the first); the empty lines at the end are not labels."""
    import os

    from kestrava_bxn.boundary import is_own
    from kestrava_bxn.errors import ConversionError
    from kestrava_bxn.utils import _calls, shown_path

    bom = b"\xef\xbb\xbf"
    shown = shown_path(path)
    try:
        # Read as open() reads it: a pipe (--labels <(...)) is a way to give them.
        with _calls().open_file(path, os.O_RDONLY) as f:
            raw = f.read()
    except OSError as exc:
        if not is_own(exc):  # (the program's: a handler's TimeoutError)
            raise
        raise ConversionError(f"cannot read labels '{shown}': {exc.strerror or exc}") from None
    start = len(bom) if raw.startswith(bom) else 0
    # (a byte that is not UTF-8 is read as a lone surrogate, and refused)
    text = raw[start:].decode("utf-8", "surrogateescape")
    bad = _surrogate(text)
    if bad is not None:
        offset = start + len(text[:bad.start()].encode("utf-8", "surrogateescape"))
        raise ConversionError(f"cannot read labels '{shown}': not UTF-8 text (byte 0x{raw[offset]:02x} "
                              f"at offset {offset})")
    labels = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    while labels and labels[-1] == "":
        labels.pop()
    return labels


def main(argv: "Optional[Sequence[str]]" = None) -> int:
    """The command line; returns the exit status (0 done, 1 failed, 2 a
    usage error, through argparse's SystemExit).

    ``argv`` None runs it as the program: the arguments are sys.argv's, and
    SIGINT, SIGTERM and SIGHUP end it with 128 + the signal's number when
    they come before the output is written (see the module's description),
    from this function's first step on.
    Called from a program with its arguments, it is one call of the API
    (see :mod:`kestrava_bxn.boundary`): it installs no signal handler, the
    program's own exceptions reach it as themselves, and its standard
    streams are written to, never replaced."""
    if argv is None:
        return _program()
    from kestrava_bxn import boundary

    return boundary.run(lambda: _called(argv))


def _called(argv: "Sequence[str]") -> int:
    # A function of the program's: its signals are its own.
    try:
        return _main(argv, Interrupts())
    finally:
        Progress(sys.stdout).flush()


def run() -> None:
    """The command as the program (``kestrava-convert``, ``python -m
    kestrava_bxn.convert``): main(), then the interpreter's own exit with
    its status (the exit functions run, every file still open is flushed
    and closed, a file the user's start-up code keeps open among them)."""
    try:
        status = main()
    except KeyboardInterrupt:
        # Ctrl-C in the command's first moments, before main() has its
        # handlers in place (main() answers every later one itself): the
        # same line and status.
        status = interrupted()
    except MemoryError as exc:
        # Not even room to make the line that says so: the line made when
        # the command started (what the traceback holds let go first).
        import os

        exc.__traceback__ = exc.__context__ = None
        del exc
        status = 1
        try:
            os.write(2, _NO_MEMORY)
        except OSError:
            pass
    sys.exit(status)


_NO_MEMORY = b"kestrava-convert: error: there is not enough memory\n"


def _program() -> int:
    """main() as the program: the signals answered before anything else is
    done (the front end's own imports included)."""
    interrupts = Interrupts(program=True)
    try:
        with interrupts:
            # What the command uses is loaded while a signal is only
            # recorded: an outside extension module whose initialisation an
            # exception cuts short raises one of its own, or prints it.
            interrupts.deferring = True
            _one_arithmetic_thread()
            _young_collections_only()
            from kestrava_bxn import _core, boundary, conversion  # noqa: F401

            # (at the end of a limited address space, the interpreter's
            # arenas the system refused are not asked for again for every
            # new object until one is given back: see _core's arenas)
            _core.keep_refused_arenas()
            interrupts.deferring = False
            if interrupts.seen:
                raise Stopped(interrupts.seen)
            return boundary.run(lambda: _main(None, interrupts))
    except BaseException as exc:
        if not (interrupts.seen or _interrupt_in(exc)):
            raise
        signum = interrupts.seen or getattr(exc, "signum", SIGINT)
        if interrupts.done:
            # The file is in place: what it computes is said first.
            if interrupts.notices is not None:
                tell(interrupts.notices.getvalue())
            return interrupted(signum, written=interrupts.output.path)
    return interrupted(signum)


# The thread pools of NumPy's arithmetic libraries, by the variables that
# size them. A conversion shares out no arithmetic among threads: theirs
# would only start and spin, and a small model's command then takes two CPU
# seconds for every one of wall time.
ARITHMETIC_THREADS = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")


def _one_arithmetic_thread() -> None:
    """The command run as the program, in its own process: NumPy's
    arithmetic libraries start no threads of their own, unless the user
    sized a pool (the variables are read once, when NumPy loads). Called
    from a program, main([...]) changes nothing of the process."""
    import os

    if "numpy" in sys.modules or any(name in os.environ for name in ARITHMETIC_THREADS):
        return
    for name in ARITHMETIC_THREADS:
        os.environ[name] = "1"


def _young_collections_only() -> None:
    """The command run as the program, in its own process: the interpreter's
    collector of cycles looks at young objects only, never sweeps the whole
    heap. What a conversion makes lives until its end (a record per node,
    the NNEF reader's objects): a sweep over them finds nothing to free and
    holds every signal while it runs (0.4 s among a million ONNX nodes' records,
    1.2 s among the NNEF reader's objects), and all the sweeps together took
    a quarter of such a conversion's time. Cycles that die young are freed as
    before, and the process ends with the command. Called from a program,
    main([...]) leaves its collector as it is."""
    import gc

    young, middle, _ = gc.get_threshold()
    gc.set_threshold(young, middle, 2**31 - 1)


def _interrupt_in(exc: BaseException) -> bool:
    """Whether a KeyboardInterrupt ended the command, also one that a step
    turned into an error of its own (an extension module's load raises
    ImportError caused by it)."""
    seen = 0
    current: "Optional[BaseException]" = exc
    while current is not None and seen < 64:
        if isinstance(current, KeyboardInterrupt):
            return True
        current = current.__cause__ or current.__context__
        seen += 1
    return False


def tell(text: str, program: bool = True) -> None:
    """Text on standard error. The command as the program writes it to its
    descriptor 2 itself, as far as the system takes it: one that is closed
    (2>&-) or full (2>/dev/full) changes no exit status. Called by a
    program (main([...])), it goes to the program's sys.stderr (see
    kestrava_bxn.boundary.to_stream)."""
    if program:
        _write_out(2, sys.stderr, text)
        return
    from kestrava_bxn.boundary import to_stream

    if to_stream(sys.stderr, "write", text):
        to_stream(sys.stderr, "flush")


def _write_out(fd: int, stream: "Any", text: str) -> bool:
    """text written whole to the command's own descriptor fd (1 or 2),
    encoded as its stream (sys.stdout, sys.stderr) would encode it, after
    what the stream holds: whether the system took it. The system's answer
    (a closed pipe, a full device, no such descriptor) is known where the
    write is made, in kestrava_bxn._core; a signal handler's exception that
    comes meanwhile is raised as itself."""
    from kestrava_bxn.utils import _calls

    encoding = getattr(stream, "encoding", None) or "utf-8"
    return _calls().write_out(fd, text.encode(encoding, "backslashreplace"))


def interrupted(signum: int = SIGINT, written: "Optional[str]" = None) -> int:
    """Say that a signal ended the command; its exit status: 128 + the
    signal's number, or 0 when the output had been written already."""
    # A KeyboardInterrupt that passed through an eval() or exec() of a text
    # (namedtuple and dataclass definitions run some while modules load)
    # leaves a mark by which the interpreter would end the process by SIGINT
    # at exit, in place of the status returned here; evaluating a text
    # clears it.
    eval("None")
    by = "" if signum == SIGINT else f" by {SIGNAL_NAMES.get(signum, signum)}"
    if written is not None:
        from kestrava_bxn.utils import shown_path

        tell(f"kestrava-convert: interrupted{by} after '{shown_path(written)}' was written in full\n")
        return 0
    tell(f"kestrava-convert: interrupted{by}\n")
    return 128 + signum


def _main(argv: "Optional[Sequence[str]]", interrupts: Interrupts) -> int:
    import io

    from kestrava_bxn import boundary
    from kestrava_bxn import conversion
    from kestrava_bxn.arguments import Nowhere
    from kestrava_bxn.errors import ConversionError, is_own, reason
    from kestrava_bxn.output import check_output_path
    from kestrava_bxn.summary import summary
    from kestrava_bxn.utils import escaped, shown_path

    args = parser().parse_args(argv)
    options: "Dict[str, Any]" = {"mem_map": not args.no_mem_map}
    if args.normalization is not None:
        options["normalization"] = args.normalization
    call = boundary.current()
    try:
        check_output_path(args.output)
        for option, value in (("--name", args.name), ("--normalization", args.normalization)):
            if value is not None and not _is_utf8(value):
                raise ConversionError(f"cannot convert '{shown_path(args.model)}': {option} '{escaped(value)}' is not "
                                      "UTF-8 text, which the file holds")
        if args.labels is not None:
            options["labels"] = read_labels(args.labels)
        # What the conversion writes to standard error (notices that the
        # written model computes something else, sizes it chose) is shown
        # once it has succeeded: a failure ends in its one line alone.
        notices = interrupts.notices = io.StringIO()
        # Progress and the summary go to standard output as far as it takes
        # them: one closed (| head) or full (> /dev/full) never fails the
        # conversion, whose exit status says whether the file is in place.
        progress = Progress(sys.stdout, program=interrupts.program)

        def output_made(output: "Any") -> None:
            interrupts.output = output

        call.progress, call.notices = (Nowhere() if args.quiet else progress), notices
        try:
            done = conversion._convert(args.model, args.output, args.name, args.nnef_format, options,
                                       interrupted=lambda: interrupts.seen, output_made=output_made,
                                       name_option="--name")
        finally:
            call.progress = call.notices = None
        tell(notices.getvalue(), interrupts.program)
        interrupts.notices = None
        progress.write(summary(done.data, shown_path(args.output), done.layouts) + "\n")
        progress.flush()
    except Exception as exc:
        if interrupts.seen:  # an interrupt that a step reported as its own error
            raise
        if interrupts.program and isinstance(exc, MemoryError) and not is_own(exc):
            # The command in its own process: whatever step ran out of
            # memory, and wherever (the front end's own Python code too), it
            # ran out for the conversion. What the conversion made is let go
            # first (its frames, which the traceback holds), for the line.
            exc.__traceback__ = exc.__context__ = exc.__cause__ = None
            del exc
            tell(f"kestrava-convert: error: cannot convert '{shown_path(args.model)}': there is not enough memory\n")
            return 1
        if not is_own(exc):  # the program's exception, or no failure of the conversion's
            raise
        if isinstance(exc, ConversionError):  # every failure ends with one clear line
            tell(escaped(f"kestrava-convert: error: {exc}") + "\n", interrupts.program)
            return 1
        # A failure outside the conversion's own checks.
        tell(escaped(f"kestrava-convert: error: cannot convert '{shown_path(args.model)}': {reason(exc)}") + "\n",
             interrupts.program)
        return 1
    return 0


def _is_utf8(text: str) -> bool:
    """Whether an argument is UTF-8 text (Python holds bytes that are not
    as lone surrogates, the only characters UTF-8 does not encode)."""
    return _surrogate(text) is None


def _surrogate(text: str) -> "Any":
    """The first lone surrogate of text (a match), or None. (re is loaded
    when it is first asked: the command line loads nothing it does not need
    at its start.)"""
    import re

    return re.search("[\ud800-\udfff]", text)


class Progress:
    """Standard output as the command writes progress and the summary to
    it. The command as the program writes to its descriptor 1 itself (see
    _write_out): a closed pipe or a full device ends the output, never the
    command, and then /dev/null is put in place of the descriptor, so that
    what is left in sys.stdout's buffer goes nowhere at exit, silently.
    Called by a program (main([...])), it writes to the program's
    sys.stdout (see kestrava_bxn.boundary.to_stream)."""

    def __init__(self, stream: "Any", program: bool = False) -> None:
        self.stream = stream
        self.program = program
        # No standard output at all (the command started with it closed,
        # `>&-`): nothing is written.
        self.closed_by_reader = stream is None

    def write(self, text: str) -> int:
        if self.closed_by_reader:
            return len(text)
        if not self.program:
            from kestrava_bxn.boundary import to_stream

            to_stream(self.stream, "write", text)
        elif not _write_out(1, self.stream, text):
            self._lost()
        return len(text)

    def flush(self) -> None:
        if self.closed_by_reader:
            return
        if not self.program:
            from kestrava_bxn.boundary import to_stream

            to_stream(self.stream, "flush")

    def _lost(self) -> None:
        self.closed_by_reader = True
        import os

        # (the command's own process: no exception here is a program's)
        try:
            null = os.open(os.devnull, os.O_WRONLY)
        except OSError:
            return
        try:
            os.dup2(null, 1)
        finally:
            os.close(null)

    def __getattr__(self, name: str) -> "Any":
        return getattr(self.stream, name)
