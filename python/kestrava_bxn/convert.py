"""Front end and command line: import a model, wrap it into a ModelGraph,
write a bxn file.

    kestrava-convert MODEL OUTPUT.bxn [options]
    python -m kestrava_bxn.convert MODEL OUTPUT.bxn [options]

The model format is chosen from the path: a ``.tflite`` file (TensorFlow
Lite), a ``.onnx`` file (ONNX), a directory or a ``.nnef`` graph file (NNEF),
a ``.pb`` graph file or its prefix (MMdnn IR, weights in the ``.npy`` beside
it), a ``.bxn`` file (read back and written again). Which of them this build
converts depends on which importers it holds: :func:`formats` lists them,
and so does ``kestrava-convert --help``.

The output is written atomically: to a temporary file in the directory of
the file it replaces, then renamed over it, so a failed conversion leaves no
file behind and an existing output stays as it was. A symbolic link as output
keeps pointing where it did: its target is replaced. An output that exists
and is not a regular file (a directory, a FIFO, a device) or that is the
input model itself is refused.
"""
from __future__ import annotations

import argparse
import collections
import contextlib
import importlib
import io
import os
import stat
import sys
import tempfile
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

__all__ = ["ModelGraph", "ConversionError", "convert", "formats", "importer_for", "main", "summary"]


class ConversionError(ValueError):
    """A conversion that cannot be done, with the one-line reason."""


class ModelGraph:
    """What the writer is given: the graph, its inputs and outputs, and the
    data of every constant and variable node.

    ``jz_nx_graph`` is the importer's graph, ``orig_inputs`` and
    ``orig_outputs`` the names of its input and output nodes, and
    ``tensor_dict`` maps the name of each constant or variable node to its
    ``np_tensor`` array (taken from the graph when not given).
    """

    def __init__(self, graph: Any, inputs: Iterable[str], outputs: Iterable[str],
                 tensor_dict: Optional[Dict[str, Any]] = None) -> None:
        self.jz_nx_graph = graph
        self.orig_inputs = list(inputs)
        self.orig_outputs = list(outputs)
        if tensor_dict is None:
            tensor_dict = {}
            for name, node in graph.nodes(data=True):
                if node.get("op") in ("constant", "variable") and "np_tensor" in node:
                    tensor_dict[name] = node["np_tensor"]
        self.tensor_dict = tensor_dict

    def optimize(self) -> None:
        """Graph-level clean-up before writing; the importers leave graphs
        that need none, so this changes nothing."""
        return None


# ---------------------------------------------------------------------------
# Model formats

class _Format(NamedTuple):
    name: str        # what users call the format
    inputs: str      # how a model of it is given, for the help text
    module: str      # importer module and class
    cls: str
    make: Callable[[Any, str, Dict[str, Any]], Any]  # (class, source, options) -> importer


_TFLITE = _Format("TensorFlow Lite", ".tflite file", "kestrava_bxn.wenlor", "TFLiteImporter",
                  lambda cls, src, opt: cls(src))
_ONNX = _Format("ONNX", ".onnx file", "kestrava_bxn.pilvane", "ONNXImporter", lambda cls, src, opt: cls(src))
_NNEF = _Format("NNEF", "directory with graph.nnef and weights, or a .nnef graph file", "kestrava_bxn.dulmark",
                "NNEFImporter", lambda cls, src, opt: cls(src, opt.get("nnef_format", "nchw")))
_MMDNN = _Format("MMdnn IR", ".pb graph file (weights in the .npy beside it) or the path without .pb",
                 "kestrava_bxn.corvish", "MMdnnImporter", lambda cls, src, opt: cls(src))
_BXN = _Format("bxn", ".bxn file, read back and written again", "kestrava_bxn.felquin", "BXNImporter",
               lambda cls, src, opt: cls(src))
_FORMATS = (_TFLITE, _ONNX, _NNEF, _MMDNN, _BXN)
_BY_EXTENSION = {".tflite": _TFLITE, ".onnx": _ONNX, ".nnef": _NNEF, ".pb": _MMDNN, ".bxn": _BXN}


def _importer_class(fmt: _Format) -> type:
    """The importer class of a format, looked up when it is needed, so that
    an importer added to the package is used as soon as it is there."""
    try:
        module = importlib.import_module(fmt.module)
    except ImportError as exc:
        raise ConversionError(f"{fmt.name} models cannot be converted: {fmt.module} does not load ({exc})") from None
    cls = getattr(module, fmt.cls, None)
    if cls is None:
        raise ConversionError(f"{fmt.name} models cannot be converted yet: this build has no {fmt.name} importer")
    return cls


def formats() -> List[str]:
    """Descriptions of the model formats this build converts, one each."""
    found = []
    for fmt in _FORMATS:
        try:
            _importer_class(fmt)
        except ConversionError:
            continue
        found.append(f"{fmt.name} ({fmt.inputs})")
    return found


def _resolve(model_path: str) -> Tuple[_Format, str, List[str]]:
    """(format, what its importer is given, the input files) for a model path."""
    path = os.fspath(model_path)
    if os.path.isdir(path):
        return _NNEF, path, [path]
    ext = os.path.splitext(path)[1].lower()
    fmt = _BY_EXTENSION.get(ext)
    if fmt is _MMDNN:
        prefix = path[: -len(ext)]
        if not os.path.isfile(path):
            raise ConversionError(f"model file '{path}' not found")
        return _MMDNN, prefix, [path, prefix + ".npy"]
    if fmt is not None:
        if not os.path.exists(path):
            raise ConversionError(f"model file '{path}' not found")
        return fmt, path, [path]
    if not os.path.exists(path) and os.path.isfile(path + ".pb"):
        return _MMDNN, path, [path + ".pb", path + ".npy"]
    if not os.path.exists(path):
        raise ConversionError(f"model file '{path}' not found")
    known = "; ".join(formats()) or "none"
    raise ConversionError(f"Unknown model format '{ext or path}': this build converts {known}")


def importer_for(model_path: str) -> type:
    """The importer class for a model path (see the module's description of
    how the format is told from the path)."""
    return _importer_class(_resolve(model_path)[0])


def _count(names: Iterable[str]) -> str:
    return ", ".join(f"{name} ({n})" for name, n in collections.Counter(names).items())


def _import(model_path: str, nnef_format: str = "nchw") -> ModelGraph:
    """Run the importer of the model's format; the graph it returns, checked
    to hold only operations that have a bxn layer."""
    fmt, source, _ = _resolve(model_path)
    cls = _importer_class(fmt)
    importer = None
    try:
        importer = fmt.make(cls, source, {"nnef_format": nnef_format})
        result = importer.run()
    except SystemExit as exc:
        # The MMdnn importer ends the process on a graph that holds variables,
        # after printing why; here that ends the conversion only.
        raise ConversionError(f"the {fmt.name} importer stopped on '{model_path}' (exit status {exc.code}): "
                              "a graph that holds variables (VariableV2) cannot be converted; export a trained, "
                              "frozen graph or turn its variables into constants") from None
    except Exception as exc:
        # Operators the importer reported as not supported are the cause to
        # name, also when the import then failed on the graph that lost them.
        _check_unsupported(importer, model_path, exc)
        # A reader error that carries a note naming where it happened (the
        # layer of a bxn file, say) reads best as that note.
        notes = getattr(exc, "__notes__", None)
        if not notes:
            raise
        raise ConversionError(f"cannot read '{model_path}': " + " ".join(map(str, notes))) from exc
    _check_unsupported(importer, model_path)
    if isinstance(result, tuple):
        graph, inputs, outputs = result
    else:  # the bxn reader returns the graph alone
        graph = result
        inputs = [n for n, d in graph.nodes(data=True) if d.get("op") == "external"]
        outputs = [n for n in graph.nodes if graph.out_degree(n) == 0]
    _check_writable_ops(graph, model_path)
    return ModelGraph(graph, inputs, outputs)


def _check_unsupported(importer: Any, model_path: str, cause: Optional[BaseException] = None) -> None:
    unsupported = list(getattr(importer, "unsupported_ops", None) or ())
    if unsupported:
        raise ConversionError(f"cannot convert '{model_path}': operators without a bxn layer: "
                              f"{_count(unsupported)}") from cause


def _check_writable_ops(graph: Any, model_path: str) -> None:
    """Every node's op must have a layer writer: the writer skips the others
    and would write a model that lost them."""
    from kestrava_bxn.gastrel import KestravaExporter

    missing = []
    for _, node in graph.nodes(data=True):
        op = node.get("op")
        if not isinstance(op, str) or not callable(getattr(KestravaExporter, "export_" + op, None)):
            missing.append(str(op))
    if missing:
        raise ConversionError(f"cannot convert '{model_path}': operations without a bxn layer writer: "
                              f"{_count(missing)}")


# ---------------------------------------------------------------------------
# Output file

class _Output:
    """The output file, checked and opened before any conversion work: a
    temporary file in the directory of the file that it will replace."""

    def __init__(self, path: str, inputs: Sequence[str] = ()) -> None:
        self.path = os.fspath(path)
        shown = f"'{self.path}'"
        target = self.path
        if os.path.islink(target):
            target = os.path.realpath(target)
            shown = f"'{self.path}' (a link to '{target}')"
        try:
            st: Optional[os.stat_result] = os.stat(target)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise ConversionError(f"cannot write {shown}: {exc.strerror}") from None
        if st is not None:
            if not stat.S_ISREG(st.st_mode):
                kind = "a directory" if stat.S_ISDIR(st.st_mode) else "not a regular file"
                raise ConversionError(f"cannot write {shown}: it is {kind}, and is left as it is")
            for source in inputs:
                with contextlib.suppress(OSError):
                    if os.path.samefile(target, source):
                        raise ConversionError(f"cannot write {shown}: it is the input model")
            self.mode = stat.S_IMODE(st.st_mode)
        else:
            umask = os.umask(0)
            os.umask(umask)
            self.mode = 0o666 & ~umask
        directory = os.path.dirname(os.path.abspath(target))
        if not os.path.isdir(directory):
            raise ConversionError(f"cannot write {shown}: directory '{os.path.dirname(self.path) or directory}' "
                                  "does not exist")
        self.target = target
        try:
            self._fd, self._tmp = tempfile.mkstemp(prefix=".kestrava-", suffix=".tmp", dir=directory)
        except OSError as exc:
            raise ConversionError(f"cannot write {shown}: {exc.strerror} (directory "
                                  f"'{os.path.dirname(self.path) or '.'}')") from None

    def commit(self, data: bytes) -> None:
        """Write the data and put the file in place."""
        with os.fdopen(self._fd, "wb") as f:
            self._fd = -1
            # mkstemp makes the file private; the result gets the permissions
            # of the file it replaces, or those an ordinary open() would give.
            os.fchmod(f.fileno(), self.mode)
            f.write(data)
        os.replace(self._tmp, self.target)
        self._tmp = None

    def discard(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
        if self._tmp is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self._tmp)
            self._tmp = None


def convert(model: Union[str, os.PathLike, ModelGraph], output_path: Union[str, os.PathLike],
            name: Optional[str] = None, nnef_format: str = "nchw", **writer_options: Any) -> int:
    """Convert a model file (or a ModelGraph) and write the bxn file.

    ``name`` is the model's name in the file (default: the output file's
    stem); ``nnef_format`` the layout an NNEF model is written in ("nchw" or
    "nhwc"); the other keywords go to ``KestravaExporter``. The output is
    checked (see the module's description) before the model is read.
    Failures that are the input's or the output's raise ConversionError.
    Returns the number of bytes written."""
    return len(_convert(model, output_path, name, nnef_format, writer_options))


def _convert(model: Union[str, os.PathLike, ModelGraph], output_path: Union[str, os.PathLike],
             name: Optional[str], nnef_format: str, writer_options: Dict[str, Any]) -> bytes:
    from kestrava_bxn.gastrel import KestravaExporter

    output_path = os.fspath(output_path)
    inputs = [] if isinstance(model, ModelGraph) else _resolve(os.fspath(model))[2]
    out = _Output(output_path, inputs)
    try:
        graph = model if isinstance(model, ModelGraph) else _import(os.fspath(model), nnef_format)
        if name is None:
            name = os.path.splitext(os.path.basename(output_path))[0]
        data = KestravaExporter(graph, name, **writer_options).run()
        out.commit(data)
    finally:
        out.discard()
    return data


# ---------------------------------------------------------------------------
# Summary and command line

_DATATYPE_NAMES = {0: "int8", 1: "uint8", 2: "int16", 3: "uint16", 4: "int32", 5: "uint32", 6: "int64",
                   7: "uint64", 8: "float32", 9: "float64"}


def summary(data: bytes, path: Optional[str] = None) -> str:
    """Short description of a bxn file's content: layers, size, activation
    arena, and the model's inputs and outputs (name, shape, element type)."""
    from kestrava.bxnx import Model

    model = Model.GetRootAs(data, 0)
    where = f" in {path}" if path else ""
    lines = [f"model '{model.Name().decode(errors='replace')}': {model.LayersLength()} layers, "
             f"{len(data)} bytes{where}"]
    if model.BlockCount() is not None:
        arena = model.BlockCount() * model.BlockSize()
        lines.append(f"activation arena: {model.BlockCount()} blocks of {model.BlockSize()} bytes ({arena} bytes)")
    else:
        lines.append("activation arena: none (no memory plan)")
    for role, length, index in (("input", model.InputsLength(), model.Inputs),
                                ("output", model.OutputsLength(), model.Outputs)):
        for i in range(length):
            layer = model.Layers(index(i))
            shape = [int(v) for v in layer.ShapeAsNumpy()] if layer.ShapeLength() else []
            dtype = _DATATYPE_NAMES.get(layer.Datatype(), "unknown type") if layer.Datatype() is not None \
                else "no element type"
            lines.append(f"{role:<6} {(layer.Name() or b'').decode(errors='replace')}  {shape}  {dtype}")
    return "\n".join(lines)


class _Parser(argparse.ArgumentParser):
    """The help text lists the formats this build converts; finding them
    loads the importers, so it is done only when the help is shown."""

    def format_help(self) -> str:
        self.epilog = "Model formats this build converts: " + ("; ".join(formats()) or "none") + "."
        return super().format_help()


def _parser() -> argparse.ArgumentParser:
    from kestrava_bxn import __version__

    parser = _Parser(prog="kestrava-convert", description="Convert a trained model into a bxn model file.")
    parser.add_argument("model", help="the model: a file, an NNEF directory, or an MMdnn IR prefix")
    parser.add_argument("output", help="bxn file to write (replaced atomically)")
    parser.add_argument("--name", help="model name (default: the output file's stem)")
    parser.add_argument("--no-mem-map", action="store_true", help="write no activation memory plan")
    parser.add_argument("--labels", metavar="FILE", help="UTF-8 text file with one class label per line")
    parser.add_argument("--normalization", default="none", help="image normalisation text recorded in the file")
    parser.add_argument("--nnef-format", choices=("nchw", "nhwc"), default="nchw",
                        help="layout an NNEF model is written in (default: nchw)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print no diagnostics of the importer and writer, only the summary")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def _read_labels(path: str) -> List[str]:
    try:
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\r\n") for line in f]
    except UnicodeDecodeError as exc:
        raise ConversionError(f"cannot read labels '{path}': not UTF-8 text (byte 0x{exc.object[exc.start]:02x} "
                              f"at offset {exc.start})") from None
    except OSError as exc:
        raise ConversionError(f"cannot read labels '{path}': {exc.strerror or exc}") from None


def _one_line(exc: BaseException) -> str:
    if isinstance(exc, ConversionError):
        text = str(exc)
    else:
        text = f"{type(exc).__name__}: {exc}"
        # A note says where the error arose (the node or layer a bare key
        # belongs to); the one line keeps it.
        notes = getattr(exc, "__notes__", None)
        if notes:
            text += " (" + "; ".join(map(str, notes)) + ")"
    return " ".join(text.splitlines())


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line; returns the exit status (0 done, 1 failed)."""
    args = _parser().parse_args(argv)
    options: Dict[str, Any] = {"mem_map": not args.no_mem_map, "normalization": args.normalization}
    try:
        if args.labels is not None:
            options["labels"] = _read_labels(args.labels)
        quiet = contextlib.redirect_stdout(io.StringIO()) if args.quiet else contextlib.nullcontext()
        with quiet:
            data = _convert(args.model, args.output, args.name, args.nnef_format, options)
        print(summary(data, args.output))
    except Exception as exc:  # every failure ends with one clear line
        print(f"kestrava-convert: error: {_one_line(exc)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
