"""The command line, ``kestrava-convert`` (also ``python -m
kestrava_bxn.convert``): its argument parser and :func:`main`.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import argparse
import contextlib
import io
from typing import Any, Dict, List, Optional, Sequence

from kestrava_bxn import _core
from kestrava_bxn import convert as conversion
from kestrava_bxn.errors import ConversionError, reason
from kestrava_bxn.formats import format_status
from kestrava_bxn.summary import summary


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


def parser() -> argparse.ArgumentParser:
    from kestrava_bxn import __version__

    p = Parser(prog="kestrava-convert", description="Convert a trained model into a bxn model file.")
    p.add_argument("model", help="the model: a file, an NNEF directory, or an MMdnn IR prefix")
    p.add_argument("output", help="bxn file to write (replaced atomically; an existing file that is not a bxn "
                                       "file is refused)")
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


def read_labels(path: str) -> List[str]:
    """One label per line; the empty lines at the end are not labels."""
    try:
        with open(path, encoding="utf-8") as f:
            labels = [line.rstrip("\r\n") for line in f]
    except UnicodeDecodeError as exc:
        raise ConversionError(f"cannot read labels '{path}': not UTF-8 text (byte 0x{exc.object[exc.start]:02x} "
                              f"at offset {exc.start})") from None
    except OSError as exc:
        raise ConversionError(f"cannot read labels '{path}': {exc.strerror or exc}") from None
    while labels and labels[-1] == "":
        labels.pop()
    return labels


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line; returns the exit status (0 done, 1 failed)."""
    args = parser().parse_args(argv)
    options: Dict[str, Any] = {"mem_map": not args.no_mem_map}
    if args.normalization is not None:
        options["normalization"] = args.normalization
    try:
        if args.labels is not None:
            options["labels"] = read_labels(args.labels)
        quiet = contextlib.redirect_stdout(io.StringIO()) if args.quiet else contextlib.nullcontext()
        with quiet:
            data = conversion._convert(args.model, args.output, args.name, args.nnef_format, options)
        _core.print_line(summary(data, args.output))
    except ConversionError as exc:  # every failure ends with one clear line
        _core.warn_line(f"kestrava-convert: error: {exc}")
        return 1
    except Exception as exc:  # a failure outside the conversion's own checks
        _core.warn_line(f"kestrava-convert: error: cannot convert '{args.model}': {reason(exc)}")
        return 1
    return 0
