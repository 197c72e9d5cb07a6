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

A conversion is refused, before anything is written, when the importer
reports operations it does not convert, when the graph holds an operation
without a layer writer, when the model is empty, and whenever the importer
or the writer fails.

The output is written atomically: to a temporary file in the directory of
the file it replaces, then renamed over it, so a failed conversion leaves no
file behind and an existing output stays as it was. A symbolic link as output
keeps pointing where it did: its target is replaced. Refused outputs: one
that exists and is not a regular file (a directory, a FIFO, a device), one
that is a file the input model is read from, and an existing file that is
not a bxn file (told by its content; an empty file may be replaced).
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
from typing import Any, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from kestrava_bxn import _core

__all__ = ["ModelGraph", "ConversionError", "convert", "convert_to_bytes", "formats", "importer_for", "main",
           "summary"]

ModelSource = Union[str, "os.PathLike[str]", "ModelGraph"]


class ConversionError(ValueError):
    """A conversion that cannot be done. Its text is the command line's
    failure line without the ``kestrava-convert: error:`` in front: ``cannot
    convert 'MODEL': what is wrong`` or ``cannot write 'OUTPUT': why``."""


class ModelGraph:
    """What the writer is given: the graph, its inputs and outputs, and the
    data of every constant and variable node.

    ``graph`` is the importer's graph (kept as the attribute
    ``jz_nx_graph``), ``inputs`` and ``outputs`` the names of its input and
    output nodes (kept as ``orig_inputs`` and ``orig_outputs``), and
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
    needs: Tuple[Tuple[str, str], ...] = ()  # outside Python packages the importer loads: (module, pip name)


_TFLITE = _Format("TensorFlow Lite", ".tflite file", "kestrava_bxn.wenlor", "TFLiteImporter",
                  lambda cls, src, opt: cls(src))
_ONNX = _Format("ONNX", ".onnx file", "kestrava_bxn.pilvane", "ONNXImporter", lambda cls, src, opt: cls(src))
_NNEF = _Format("NNEF", "directory with graph.nnef and weights, or a .nnef graph file", "kestrava_bxn.dulmark",
                "NNEFImporter", lambda cls, src, opt: cls(src, opt.get("nnef_format", "nchw")),
                needs=(("nnef", "nnef"),))
_MMDNN = _Format("MMdnn IR", ".pb graph file (weights in the .npy beside it) or the path without .pb",
                 "kestrava_bxn.corvish", "MMdnnImporter", lambda cls, src, opt: cls(src))
_BXN = _Format("bxn", ".bxn file, read back and written again", "kestrava_bxn.felquin", "BXNImporter",
               lambda cls, src, opt: cls(src))
_FORMATS = (_TFLITE, _ONNX, _NNEF, _MMDNN, _BXN)
_BY_EXTENSION = {".tflite": _TFLITE, ".onnx": _ONNX, ".nnef": _NNEF, ".pb": _MMDNN, ".bxn": _BXN}


class _Unavailable(Exception):
    """Why a format's importer cannot be used here (the text reads after
    "cannot convert 'PATH': ")."""


def _load_failure(fmt: _Format, exc: ImportError) -> str:
    """The real cause of an importer module that does not load, and what to
    install: a missing outside package is told by importing it alone, since
    an extension module's own error can hide it."""
    for module, package in fmt.needs:
        try:
            importlib.import_module(module)
        except ImportError as missing:
            return (f"{fmt.name} models need the Python package '{package}', which does not load ({missing}): "
                    f"install it with 'pip install {package}'")
    return f"{fmt.name} models cannot be converted: the importer module {fmt.module} does not load ({exc})"


def _importer_class(fmt: _Format) -> type:
    """The importer class of a format, looked up when it is needed, so that
    an importer added to the package is used as soon as it is there."""
    try:
        module = importlib.import_module(fmt.module)
    except ImportError as exc:
        raise _Unavailable(_load_failure(fmt, exc)) from None
    cls = getattr(module, fmt.cls, None)
    if cls is None:
        raise _Unavailable(f"{fmt.name} models cannot be converted yet: this build has no {fmt.name} importer")
    return cls


def _format_status() -> Tuple[List[str], List[str]]:
    """(the formats this installation converts, those it does not with why)."""
    found, missing = [], []
    for fmt in _FORMATS:
        try:
            _importer_class(fmt)
        except _Unavailable as exc:
            missing.append(str(exc))
            continue
        found.append(f"{fmt.name} ({fmt.inputs})")
    return found, missing


def formats() -> List[str]:
    """Descriptions of the model formats this installation converts, one
    each."""
    return _format_status()[0]


class _Source(NamedTuple):
    fmt: _Format
    source: str               # what the importer is given
    files: Tuple[str, ...]    # files the model is read from
    directory: Optional[str]  # an NNEF model's directory: its graph and .dat files are read


def _resolve(model_path: str) -> _Source:
    path = os.fspath(model_path)
    if os.path.isdir(path):
        return _Source(_NNEF, path, (os.path.join(path, "graph.nnef"),), path)
    ext = os.path.splitext(path)[1].lower()
    fmt = _BY_EXTENSION.get(ext)
    if fmt is _MMDNN:
        prefix = path[: -len(ext)]
        if not os.path.isfile(path):
            raise _Unavailable("no such file")
        return _Source(_MMDNN, prefix, (path, prefix + ".npy"), None)
    if fmt is not None:
        if not os.path.exists(path):
            raise _Unavailable("no such file")
        return _Source(fmt, path, (path,), os.path.dirname(os.path.abspath(path)) if fmt is _NNEF else None)
    if not os.path.exists(path) and os.path.isfile(path + ".pb"):
        return _Source(_MMDNN, path, (path + ".pb", path + ".npy"), None)
    if not os.path.exists(path):
        raise _Unavailable("no such file or directory")
    known = "; ".join(formats()) or "none"
    raise _Unavailable(f"unknown model format '{ext or os.path.basename(path)}': this installation converts {known}")


def importer_for(model_path: str) -> type:
    """The importer class for a model path (see the module's description of
    how the format is told from the path)."""
    try:
        return _importer_class(_resolve(model_path).fmt)
    except _Unavailable as exc:
        raise ConversionError(f"cannot convert '{os.fspath(model_path)}': {exc}") from None


def _count(names: Iterable[str]) -> str:
    return ", ".join(f"{name} ({n})" for name, n in collections.Counter(names).items())


# ---------------------------------------------------------------------------
# Failures in one line

def _reason(exc: BaseException) -> str:
    """What an importer's or the writer's exception says is wrong, as one
    line without the exception's class name; its notes (where it happened)
    are kept."""
    notes = [str(n) for n in getattr(exc, "__notes__", None) or ()]
    args = exc.args
    if isinstance(exc, KeyError) and type(exc).__str__ is KeyError.__str__:  # else its text says what is wrong
        text = f"{args[0]!r} not found" if args else "a lookup failed"
    elif isinstance(exc, OSError) and exc.strerror:
        text = exc.strerror + (f": '{exc.filename}'" if exc.filename else "")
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
    return " ".join(text.splitlines())


@contextlib.contextmanager
def _failures_of(where: str) -> Iterator[None]:
    """Any failure inside becomes ConversionError("cannot convert WHERE: ...")."""
    try:
        yield
    except ConversionError:
        raise
    except _Unavailable as exc:
        raise ConversionError(f"cannot convert {where}: {exc}") from None
    except SystemExit as exc:
        # The MMdnn importer ends the process on a graph that holds variables,
        # after printing why; here that ends the conversion only.
        raise ConversionError(f"cannot convert {where}: the importer stopped (exit status {exc.code}): a graph that "
                              "holds variables (VariableV2) cannot be converted; export a trained, frozen graph or "
                              "turn its variables into constants") from None
    except Exception as exc:
        raise ConversionError(f"cannot convert {where}: {_reason(exc)}") from exc


# ---------------------------------------------------------------------------
# Import and checks

class _Imported(NamedTuple):
    graph: ModelGraph
    settings: Dict[str, Any]  # what a bxn input file holds: name, labels, normalization


def _import(src: _Source, where: str, nnef_format: str) -> _Imported:
    """Run the importer of the model's format; the graph it returns, checked
    to hold no operation the importer reported as not converted."""
    cls = _importer_class(src.fmt)
    importer = None
    try:
        importer = src.fmt.make(cls, src.source, {"nnef_format": nnef_format})
        result = importer.run()
    except Exception as exc:
        # Operators the importer reported as not supported are the cause to
        # name, also when the import then failed on the graph that lost them.
        _check_unsupported(importer, where, exc)
        raise
    _check_unsupported(importer, where)
    if src.fmt is _NNEF:
        _check_nnef_weights(importer, where)
    if src.fmt is _BXN:
        return _bxn_input(result, src.source)
    graph, inputs, outputs = result
    return _Imported(ModelGraph(graph, inputs, outputs), {})


def _bxn_input(graph: Any, path: str) -> _Imported:
    """The graph the bxn reader returns, with what the file holds besides
    its layers: inputs and outputs in the file's order, each layer's element
    type, the name, labels and normalisation text."""
    import numpy as np
    from kestrava.bxnx import Model

    with open(path, "rb") as f:
        model = Model.GetRootAs(f.read(), 0)

    def text(raw: Optional[bytes]) -> str:
        return (raw or b"").decode("utf-8", errors="replace")

    layer_names = [text(model.Layers(i).Name()) for i in range(model.LayersLength())]
    for i, name in enumerate(layer_names):
        code = model.Layers(i).Datatype()
        if code is not None and code in _DATATYPE_NAMES and graph.has_node(name) \
                and "datatype" not in graph.nodes[name]:
            graph.nodes[name]["datatype"] = np.dtype(_DATATYPE_NAMES[code])

    def ends(role: str, count: int, index: Callable[[int], int]) -> List[str]:
        names = []
        for i in range(count):
            k = index(i)
            if not 0 <= k < len(layer_names):
                raise ValueError(f"model {role} {i} refers to layer {k}, but the file has {len(layer_names)} layers")
            names.append(layer_names[k])
        return names

    inputs = ends("input", model.InputsLength(), model.Inputs)
    outputs = ends("output", model.OutputsLength(), model.Outputs)
    settings: Dict[str, Any] = {}
    if model.Name():
        settings["name"] = text(model.Name())
    if not model.LabelsIsNone():
        settings["labels"] = [text(model.Labels(i)) for i in range(model.LabelsLength())]
    for i in range(model.MetaLength()):
        resource = model.Meta(i)
        if text(resource.Name()) == "image_normalization" and resource.Meta() is not None:
            settings["normalization"] = text(resource.Meta())
    return _Imported(ModelGraph(graph, inputs, outputs), settings)


def _check_unsupported(importer: Any, where: str, cause: Optional[BaseException] = None) -> None:
    unsupported = list(getattr(importer, "unsupported_ops", None) or ())
    if unsupported:
        raise ConversionError(f"cannot convert {where}: operators this converter does not convert: "
                              f"{_count(unsupported)}") from cause


def _check_nnef_weights(importer: Any, where: str) -> None:
    """An NNEF graph file is imported without its weights (they are read
    only from a model directory), and its variables get values of the
    importer's own: a file written from them computes something else."""
    if getattr(importer, "with_weights", True):
        return
    labels = [str(op.attribs.get("label", op.outputs.get("output")))
              for op in getattr(getattr(importer, "graph", None), "operations", ()) if op.name == "variable"]
    if labels:
        raise ConversionError(f"cannot convert {where}: the graph file has variables ({', '.join(labels)}) whose "
                              "weights are read only from the model's directory: give the directory that holds "
                              "graph.nnef and its .dat files")


def _check_graph(model: ModelGraph, writer: Any, where: str) -> None:
    """The graph is not empty and every node's op has a layer writer (the
    writer's own or a plug-in's): the writer skips the others and would
    write a model that lost them."""
    graph = model.jz_nx_graph
    if graph.number_of_nodes() == 0:
        raise ConversionError(f"cannot convert {where}: the model is empty (it holds no operations)")
    if not model.orig_outputs:
        raise ConversionError(f"cannot convert {where}: the model has no outputs")
    writers = [type(writer)] + list(getattr(writer, "user_ops", None) or ())
    missing = []
    for _, node in graph.nodes(data=True):
        op = node.get("op")
        if not isinstance(op, str) or not any(callable(getattr(w, "export_" + op, None)) for w in writers):
            missing.append(str(op))
    if missing:
        raise ConversionError(f"cannot convert {where}: operations without a bxn layer writer: {_count(missing)}")


def _check_labels(data: bytes) -> None:
    """A warning when the labels do not fit the last dimension of any of the
    model's outputs."""
    from kestrava.bxnx import Model

    model = Model.GetRootAs(data, 0)
    if model.LabelsIsNone():
        return
    count = model.LabelsLength()
    sizes = []
    for i in range(model.OutputsLength()):
        layer = model.Layers(model.Outputs(i))
        if layer.ShapeLength():
            sizes.append(int(layer.Shape(layer.ShapeLength() - 1)))
    if sizes and count not in sizes:
        shown = " or ".join(str(s) for s in dict.fromkeys(sizes))
        _core.warn_line(f"warning: {count} labels for a model output of {shown} classes (the size of its last "
                        "dimension)")


# ---------------------------------------------------------------------------
# Output file

class _Output:
    """The output file, checked and opened before any conversion work: a
    temporary file in the directory of the file that it will replace."""

    def __init__(self, path: str, src: Optional[_Source] = None) -> None:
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
            if src is not None and _reads_from(src, target):
                raise ConversionError(f"cannot write {shown}: it is a file the input model is read from")
            _check_replaceable(target, shown)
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
        try:
            with os.fdopen(self._fd, "wb") as f:
                self._fd = -1
                # mkstemp makes the file private; the result gets the
                # permissions of the file it replaces, or those an ordinary
                # open() would give.
                os.fchmod(f.fileno(), self.mode)
                f.write(data)
            os.replace(self._tmp, self.target)
        except OSError as exc:
            raise ConversionError(f"cannot write '{self.path}': {exc.strerror or exc}") from None
        self._tmp = None

    def discard(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
        if self._tmp is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self._tmp)
            self._tmp = None


def _reads_from(src: _Source, target: str) -> bool:
    """Whether the existing file target is one the input model is read
    from: one of its files, or an NNEF model's graph, quantisation or tensor
    (.dat) file anywhere under its directory."""
    for path in src.files:
        with contextlib.suppress(OSError):
            if os.path.samefile(target, path):
                return True
    if src.directory is not None:
        directory = os.path.realpath(src.directory)
        inside = os.path.commonpath([directory, os.path.realpath(target)]) == directory
        name = os.path.basename(target)
        if inside and (name in ("graph.nnef", "graph.quant") or name.lower().endswith((".dat", ".nnef"))):
            return True
    return False


# A bxn file carries its FlatBuffers file identifier at bytes 4 to 8.
_BXN_IDENTIFIER = b"BXNx"


def _check_replaceable(target: str, shown: str) -> None:
    """Only a bxn file (or an empty file) is replaced: any other file may be
    a model or data that a mistyped output path would destroy."""
    try:
        with open(target, "rb") as f:
            head = f.read(8)
    except OSError as exc:
        raise ConversionError(f"cannot write {shown}: it cannot be read to tell whether it is a bxn file "
                              f"({exc.strerror}), and is left as it is") from None
    if head and head[4:8] != _BXN_IDENTIFIER:
        raise ConversionError(f"cannot write {shown}: it exists and is not a bxn file, and is left as it is")


# ---------------------------------------------------------------------------
# Conversion

def convert(model: ModelSource, output_path: Union[str, "os.PathLike[str]"], name: Optional[str] = None,
            nnef_format: str = "nchw", **writer_options: Any) -> int:
    """Convert a model (a file or directory path, or a ModelGraph) and
    write the bxn file; returns the number of bytes written.

    ``name`` is the model's name in the file (default: the name a bxn input
    holds, else the output file's stem); ``nnef_format`` the layout an NNEF
    model is written in ("nchw" or "nhwc"); the other keywords go to
    ``KestravaExporter`` (``labels``, ``normalization``, ``mem_map`` ...).
    The output is checked (see the module's description) before the model
    is read. Every failure raises ConversionError with the command line's
    text; nothing is written then."""
    return len(_convert(model, output_path, name, nnef_format, writer_options))


def convert_to_bytes(model: ModelSource, name: Optional[str] = None, nnef_format: str = "nchw",
                     **writer_options: Any) -> bytes:
    """Convert a model (a file or directory path, or a ModelGraph) and
    return the bytes of the bxn file, with the checks and failures of
    :func:`convert`. ``name`` defaults to the name a bxn input holds, else
    the model file's stem, else "model"."""
    return _convert(model, None, name, nnef_format, writer_options)


def _convert(model: ModelSource, output_path: Optional[Union[str, "os.PathLike[str]"]], name: Optional[str],
             nnef_format: str, writer_options: Dict[str, Any]) -> bytes:
    from kestrava_bxn.gastrel import KestravaExporter

    from_graph = isinstance(model, ModelGraph)
    where = "the ModelGraph" if from_graph else f"'{os.fspath(model)}'"
    src = None
    if not from_graph:
        try:
            src = _resolve(os.fspath(model))
        except _Unavailable as exc:
            raise ConversionError(f"cannot convert {where}: {exc}") from None
    if name is not None and not name:
        raise ConversionError(f"cannot convert {where}: the model name is empty")
    out = _Output(os.fspath(output_path), src) if output_path is not None else None
    try:
        with _failures_of(where):
            imported = _Imported(model, {}) if src is None else _import(src, where, nnef_format)
            options = {**imported.settings, **writer_options}
            default_name = options.pop("name", None)
            if name is None:
                name = default_name
            if name is None:
                stem_of = output_path if output_path is not None else (None if from_graph else model)
                name = os.path.splitext(os.path.basename(os.fspath(stem_of)))[0] if stem_of is not None else "model"
            writer = KestravaExporter(imported.graph, name, **options)
            _check_graph(imported.graph, writer, where)
            data = writer.run()
        _check_labels(data)
        if out is not None:
            out.commit(data)
    finally:
        if out is not None:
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
    """The help text lists the formats this installation converts (and
    those it does not, with what to install); finding them loads the
    importers, so it is done only when the help is shown."""

    def format_help(self) -> str:
        found, missing = _format_status()
        self.epilog = "Model formats this installation converts: " + ("; ".join(found) or "none") + "."
        if missing:
            self.epilog += " Not available here: " + "; ".join(missing) + "."
        return super().format_help()


def _parser() -> argparse.ArgumentParser:
    from kestrava_bxn import __version__

    parser = _Parser(prog="kestrava-convert", description="Convert a trained model into a bxn model file.")
    parser.add_argument("model", help="the model: a file, an NNEF directory, or an MMdnn IR prefix")
    parser.add_argument("output", help="bxn file to write (replaced atomically; an existing file that is not a bxn "
                                       "file is refused)")
    parser.add_argument("--name", help="model name (default: the name a bxn input holds, else the output file's "
                                       "stem)")
    parser.add_argument("--no-mem-map", action="store_true", help="write no activation memory plan")
    parser.add_argument("--labels", metavar="FILE", help="UTF-8 text file with one class label per line")
    parser.add_argument("--normalization", help="image normalisation text recorded in the file (default: what a "
                                                "bxn input holds, else 'none')")
    parser.add_argument("--nnef-format", choices=("nchw", "nhwc"), default="nchw",
                        help="layout an NNEF model is written in (default: nchw)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print no progress or statistics of the importer and writer, only the summary; "
                             "warnings that the converted model computes differently still go to standard error")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def _read_labels(path: str) -> List[str]:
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
    args = _parser().parse_args(argv)
    options: Dict[str, Any] = {"mem_map": not args.no_mem_map}
    if args.normalization is not None:
        options["normalization"] = args.normalization
    try:
        if args.labels is not None:
            options["labels"] = _read_labels(args.labels)
        quiet = contextlib.redirect_stdout(io.StringIO()) if args.quiet else contextlib.nullcontext()
        with quiet:
            data = _convert(args.model, args.output, args.name, args.nnef_format, options)
        _core.print_line(summary(data, args.output))
    except ConversionError as exc:  # every failure ends with one clear line
        _core.warn_line(f"kestrava-convert: error: {exc}")
        return 1
    except Exception as exc:  # a failure outside the conversion's own checks
        _core.warn_line(f"kestrava-convert: error: cannot convert '{args.model}': {_reason(exc)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
