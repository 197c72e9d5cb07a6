"""The command line, ``kestrava-convert`` (also ``python -m
kestrava_bxn.convert``): its argument parser and :func:`main`.

Ctrl-C ends it with ``kestrava-convert: interrupted`` and exit status 130,
whatever it was doing, and leaves no file behind. So that this holds from
the start, this module loads nothing at import: :func:`main` answers Ctrl-C
from its first step on, and loads the rest itself.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
# The signal module's own core, loaded with the interpreter: the signal
# module would first load enum, a moment in which Ctrl-C would go unanswered.
import _signal
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any, Dict, List, Optional, Sequence

# The exit status of a conversion ended by Ctrl-C (128 + SIGINT), as shells
# report a program that SIGINT ended.
INTERRUPTED = 130


class Interrupts:
    """While active (a ``with`` block), Ctrl-C raises KeyboardInterrupt as
    usual and is also recorded, so that an interrupt that some step turned
    into an error of its own, or let pass, is still told for what it is.
    Only Python's own handler is replaced, and only in the main thread (the
    one that runs signal handlers)."""

    def __init__(self) -> None:
        self.seen = False
        self.done = False  # the output file is in place: what is left is the summary
        self._previous: "Any" = None

    def finish(self) -> None:
        """The conversion is done: from now on Ctrl-C stops nothing."""
        self.done = True

    def _handler(self, signum: int, frame: "Any") -> None:
        if not self.done:
            self.seen = True
            raise KeyboardInterrupt

    def __enter__(self) -> "Interrupts":
        if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
            try:
                self._previous = _signal.signal(_signal.SIGINT, self._handler)
            except ValueError:  # not the main thread
                pass
        return self

    def __exit__(self, *exc: "Any") -> None:
        if self._previous is not None:
            _signal.signal(_signal.SIGINT, self._previous)
            self._previous = None


def parser() -> "argparse.ArgumentParser":
    import argparse

    from kestrava_bxn import __version__
    from kestrava_bxn.formats import format_status

    class Parser(argparse.ArgumentParser):
        """The help text lists the formats this installation converts (and
        those it does not, with what to install); finding them loads the
        importers, so it is done only when the help is shown."""

        def format_help(self) -> str:
            found, missing = format_status()
            self.epilog = "Model formats this installation converts: " + ("; ".join(found) or "none") + "."
            if missing:
                self.epilog += " Not available here: " + "; ".join(missing) + "."
            return super().format_help()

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
                   help="layout an NNEF model is written in (default: nchw)")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="print no progress or statistics of the importer and writer, only the summary; "
                        "warnings that the converted model computes differently still go to standard error")
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return p


def read_labels(path: str) -> "List[str]":
    """One label per line (a UTF-8 byte-order mark at the start is not part
    of the first); the empty lines at the end are not labels."""
    from kestrava_bxn.errors import ConversionError

    bom = b"\xef\xbb\xbf"
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as exc:
        raise ConversionError(f"cannot read labels '{path}': {exc.strerror or exc}") from None
    start = len(bom) if raw.startswith(bom) else 0
    try:
        text = raw[start:].decode("utf-8")
    except UnicodeDecodeError as exc:
        offset = start + exc.start
        raise ConversionError(f"cannot read labels '{path}': not UTF-8 text (byte 0x{raw[offset]:02x} "
                              f"at offset {offset})") from None
    labels = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    while labels and labels[-1] == "":
        labels.pop()
    return labels


def main(argv: "Optional[Sequence[str]]" = None) -> int:
    """The command line; returns the exit status (0 done, 1 failed, 2 a
    usage error, through argparse's SystemExit, 130 interrupted)."""
    interrupts = None
    try:
        interrupts = Interrupts()
        with interrupts:
            return _main(argv, interrupts)
    except BaseException as exc:
        if not ((interrupts is not None and interrupts.seen) or isinstance(exc, KeyboardInterrupt)):
            from kestrava_bxn.errors import interrupt_in

            if interrupt_in(exc) is None:
                raise
    return interrupted()


def interrupted() -> int:
    """Say that Ctrl-C ended the command; its exit status."""
    # A KeyboardInterrupt that passed through an eval() or exec() of a text
    # (namedtuple and dataclass definitions run some while modules load)
    # leaves a mark by which the interpreter would end the process by SIGINT
    # at exit, in place of the status returned here; evaluating a text
    # clears it.
    eval("None")
    sys.stderr.write("kestrava-convert: interrupted\n")
    sys.stderr.flush()
    return INTERRUPTED


def _main(argv: "Optional[Sequence[str]]", interrupts: Interrupts) -> int:
    import contextlib
    import io

    from kestrava_bxn import _core
    from kestrava_bxn import convert as conversion
    from kestrava_bxn.errors import ConversionError, raise_interrupt, reason
    from kestrava_bxn.summary import summary

    args = parser().parse_args(argv)
    options: "Dict[str, Any]" = {"mem_map": not args.no_mem_map}
    if args.normalization is not None:
        options["normalization"] = args.normalization
    try:
        if args.output == "-":
            raise ConversionError("cannot write '-': the output must be a file path (standard output is not "
                                  "written to; give ./- for a file named '-')")
        if args.labels is not None:
            options["labels"] = read_labels(args.labels)
        # What the conversion writes to standard error (notices that the
        # written model computes something else, sizes it chose) is shown
        # once it has succeeded: a failure ends in its one line alone.
        notices = io.StringIO()
        quiet = contextlib.redirect_stdout(io.StringIO()) if args.quiet else contextlib.nullcontext()
        with quiet, contextlib.redirect_stderr(notices):
            data = conversion._convert(args.model, args.output, args.name, args.nnef_format, options,
                                       interrupted=lambda: interrupts.seen, written=interrupts.finish)
        sys.stderr.write(notices.getvalue())
        _core.print_line(summary(data, args.output))
    except Exception as exc:
        if interrupts.seen:  # an interrupt that a step reported as its own error
            raise
        if isinstance(exc, ConversionError):  # every failure ends with one clear line
            _core.warn_line(f"kestrava-convert: error: {exc}")
            return 1
        raise_interrupt(exc)
        # A failure outside the conversion's own checks.
        _core.warn_line(f"kestrava-convert: error: cannot convert '{args.model}': {reason(exc)}")
        return 1
    return 0
