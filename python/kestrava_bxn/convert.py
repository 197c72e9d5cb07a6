"""Front end and command line: import a model, check that it converts, write
a bxn file.

    kestrava-convert MODEL OUTPUT.bxn [options]
    python -m kestrava_bxn.convert MODEL OUTPUT.bxn [options]

From Python, :func:`convert` writes the file and :func:`convert_to_bytes`
returns its bytes; both take a model path or a :class:`ModelGraph` and run
the command line's checks, raising :class:`ConversionError` whose text is
the command line's one line (without its ``kestrava-convert: error:``).

The model format is chosen from the path: a ``.tflite`` file (TensorFlow
Lite), a ``.onnx`` file (ONNX), a directory or a ``.nnef`` graph file (NNEF),
a ``.pb`` graph file or its prefix (MMdnn IR, weights in the ``.npy`` beside
it), a ``.bxn`` file (read back and written again, keeping the name, labels,
normalisation text, inputs, outputs and element types the file holds).
Which of them this installation converts depends on which importers load:
:func:`formats` lists them, and so does ``kestrava-convert --help``.

The model and every file it is read from must be a regular file: a FIFO,
a device, a directory (other than an NNEF model's), a socket, a link that
loops or leads nowhere is refused by what it is, and nothing is read from
it (see :func:`kestrava_bxn.utils.open_regular`). Paths may be str, bytes or
os.PathLike, and need not be UTF-8; messages show them escaped, on one line
(:func:`kestrava_bxn.utils.shown_path`).

A conversion is refused, before anything is written, when the importer
reports operations it does not convert, when the graph holds an operation
without a layer writer, when the model is empty, and whenever the importer
or the writer fails.

Every argument of :func:`convert` and :func:`convert_to_bytes` is checked
before the model is read (TypeError, ValueError naming the parameter). Their
results carry ``layouts``: the order (NHWC or the model's own) of each 4-D
input and output.

The package runs inside programs it does not own, and leaves the process
as it found it (see :mod:`kestrava_bxn.boundary`): a conversion installs no
signal handler, replaces no builtin, changes neither the umask, nor NumPy's
global generator or error state, nor the program's logging (the importers'
log file has a handler of the package's own), nor the standard streams.
The exception the program is handling when it calls is never the call's.
Importing this module loads what every conversion uses (the front end,
NumPy and the writer) and the NNEF package; the first conversion of each
format loads its importer (an ONNX conversion loads no other importer), and the first that draws the memory-map image (``save_map=``)
matplotlib, in the caller's thread, as an import statement would: the
package starts no thread. An exception that a handler of
the program's raises meanwhile (Ctrl-C's KeyboardInterrupt, a time limit),
and whatever else the program's code raises during the call (its log
handler, its ``sys.exit()``), reaches the caller as itself, with the output
file as it was and no temporary file left (a module whose loading it cut
short is left as Python's import system leaves it: see the README). A
handler that returns lets the conversion go on. What a call opens (files, descriptors) it
releases on every way out, without waiting for the garbage collector.
Conversions may run in several threads at once, in a forked child, and in a
signal handler while another runs.

The output is written atomically: to a temporary file in the directory of
the file it replaces, then renamed over it, so a failed conversion leaves no
file behind and an existing output stays as it was. A symbolic link as output
keeps pointing where it did: its target is replaced. Refused outputs: one
that exists and is not a regular file (a directory, a FIFO, a device), one
that is a file the input model is read from, and an existing file that is
not a bxn file (told by its content; an empty file may be replaced).
"""
import sys

if __name__ == "__main__":
    # Run as a program: the command line, which answers Ctrl-C from its
    # first step on, before this module's own imports below.
    try:
        from kestrava_bxn import cli as _cli

        _cli.run()
    except KeyboardInterrupt:
        from kestrava_bxn import cli as _cli

        sys.exit(_cli.interrupted())

import os  # noqa: E402
from typing import Any, Optional, Sequence, TextIO, Union  # noqa: E402

from kestrava_bxn.arguments import STANDARD_OUTPUT, check_progress  # noqa: E402
from kestrava_bxn.conversion import ModelGraph, ModelSource, _convert  # noqa: E402
from kestrava_bxn import boundary as _boundary  # noqa: E402
from kestrava_bxn.errors import ConversionError  # noqa: E402
from kestrava_bxn.formats import formats, importer_for  # noqa: E402
from kestrava_bxn.summary import Converted, WrittenSize, summary  # noqa: E402

__all__ = ["ModelGraph", "ConversionError", "Converted", "WrittenSize", "convert", "convert_to_bytes", "formats",
           "importer_for", "main", "summary"]


def convert(model: ModelSource, output_path: Union[str, bytes, os.PathLike], name: Optional[str] = None,
            nnef_format: str = "nchw", progress: Optional[TextIO] = STANDARD_OUTPUT,  # type: ignore[assignment]
            **writer_options: Any) -> WrittenSize:
    """Convert a model (a file or directory path, or a ModelGraph) and
    write the bxn file; returns the number of bytes written (an int whose
    ``layouts`` tells the order of each 4-D input and output, see
    :class:`Converted`).

    ``name`` is the model's name in the file (default: the name a bxn input
    holds, else the output file's stem); ``nnef_format`` the order of an
    NNEF model's 4-D inputs ("nchw": taken in NHWC; "nhwc": the order the
    model declares); the other keywords go to
    ``KestravaExporter`` (``labels``, ``normalization``, ``mem_map`` ...).
    Every argument is checked before the model is read or anything is
    printed: one of a wrong type raises TypeError, one of a wrong value
    ValueError, each naming the parameter. The output is checked (see the
    module's description) before the model is read. Every failure raises
    ConversionError with the command line's text; nothing is written then.

    The importer's and the writer's progress and statistics go to
    ``progress``: by default standard output (``sys.stdout`` as it is at
    each line), else the stream given (an object with a ``write`` method),
    or nowhere for ``progress=None``; for this call alone, so that calls in
    other threads or tasks keep their own. A notice that the file computes
    something other than the source model, or of a size the converter
    chose, goes to standard error whatever ``progress`` is. A stream that
    cannot take a line (closed, a broken pipe) never fails the conversion.
    It returns once the file is in place. An exception that a signal
    handler of the program raises meanwhile (Ctrl-C's KeyboardInterrupt
    among them) reaches the caller as itself, with the old output file as
    it was and no temporary file left (unless it comes in the moment
    between the file's being put in place and the return: the file is then
    the new one, whole)."""
    stream = check_progress(progress)
    done = _boundary.run(lambda: _convert(model, output_path, name, nnef_format, writer_options), progress=stream)
    return WrittenSize(len(done.data), done.layouts)


def convert_to_bytes(model: ModelSource, name: Optional[str] = None, nnef_format: str = "nchw",
                     progress: Optional[TextIO] = STANDARD_OUTPUT,  # type: ignore[assignment]
                     **writer_options: Any) -> Converted:
    """Convert a model (a file or directory path, or a ModelGraph) and
    return the bytes of the bxn file (bytes whose ``layouts`` tells the
    order of each 4-D input and output, see :class:`Converted`), with the
    checks, failures and ``progress`` of :func:`convert`. ``name`` defaults
    to the name a bxn input holds, else the model file's stem, else
    "model"."""
    stream = check_progress(progress)
    done = _boundary.run(lambda: _convert(model, None, name, nnef_format, writer_options, output=False),
                         progress=stream)
    return Converted(done.data, done.layouts)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line (see :mod:`kestrava_bxn.cli`); returns the exit
    status (0 done, 1 failed)."""
    from kestrava_bxn.cli import main as cli_main

    return cli_main(argv)
