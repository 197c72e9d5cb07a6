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
input and output. No signal cuts a module's loading short (see
:mod:`kestrava_bxn.signals`).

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
    except KeyboardInterrupt:
        from kestrava_bxn import cli as _cli

        sys.exit(_cli.interrupted())
    sys.exit(_cli.main())

import os  # noqa: E402
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Union

from kestrava_bxn import signals
from kestrava_bxn.arguments import check_call, check_node_options, check_writer_options, path_text
from kestrava_bxn.checks import (check_graph, check_labels, check_mmdnn_weights, check_nnef_weights,
                                  check_unsupported)
from kestrava_bxn.errors import ConversionError, Unavailable, failures_of, interrupt_in, raise_interrupt
from kestrava_bxn.formats import BXN, MMDNN, NNEF, Source, formats, importer_class, importer_for, resolve
from kestrava_bxn.output import Output, check_output_path
from kestrava_bxn.summary import DATATYPE_NAMES, Converted, WrittenSize, layouts, summary
from kestrava_bxn.utils import escaped, read_regular, shown_path

__all__ = ["ModelGraph", "ConversionError", "Converted", "WrittenSize", "convert", "convert_to_bytes", "formats",
           "importer_for", "main", "summary"]

ModelSource = Union[str, bytes, "os.PathLike[str]", "ModelGraph"]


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
# Import

class _Imported(NamedTuple):
    graph: ModelGraph
    settings: Dict[str, Any]  # what a bxn input file holds: name, labels, normalization


def _import(src: Source, where: str, nnef_format: str) -> _Imported:
    """Run the importer of the model's format; the graph it returns, checked
    to hold no operation the importer reported as not converted."""
    cls = importer_class(src.fmt)
    importer = None
    try:
        importer = src.fmt.make(cls, src.source, {"nnef_format": nnef_format})
        result = importer.run()
    except Exception as exc:
        # Operators the importer reported as not supported are the cause to
        # name, also when the import then failed on the graph that lost them.
        check_unsupported(importer, where, exc)
        raise
    check_unsupported(importer, where)
    if src.fmt is NNEF:
        check_nnef_weights(importer, where)
    if src.fmt is MMDNN:
        check_mmdnn_weights(importer, where, src.files[1])
    if src.fmt is BXN:
        return _bxn_input(result, src.source)
    graph, inputs, outputs = result
    return _Imported(ModelGraph(graph, inputs, outputs), {})


# Layer types the reader reads as no node, by their code in the file.
_NOT_READ_BACK = {110: "an image standardisation layer", 120: "a layer of an SVM head", 121: "a layer of an SVM head",
                  122: "a layer of an SVM head", 123: "a layer of an SVM head", 124: "the final layer of an SVM head"}


def _bxn_input(graph: Any, path: str) -> _Imported:
    """The graph the bxn reader returns, with what the file holds besides
    its layers: inputs and outputs in the file's order, each layer's element
    type, the name, labels and normalisation text."""
    import numpy as np
    from kestrava.bxnx import Model

    model = Model.GetRootAs(read_regular(path), 0)

    def text(raw: Optional[bytes]) -> str:
        return (raw or b"").decode("utf-8", errors="replace")

    layer_names = [text(model.Layers(i).Name()) for i in range(model.LayersLength())]
    # The reader makes no node of these layers: a file written again from
    # the graph would silently lose them (an SVM head, an image
    # standardisation step).
    lost = [(i, name, _NOT_READ_BACK[model.Layers(i).Type()]) for i, name in enumerate(layer_names)
            if model.Layers(i).Type() in _NOT_READ_BACK]
    if lost:
        i, name, kind = lost[0]
        more = f" and {len(lost) - 1} more such layers" if len(lost) > 1 else ""
        raise ValueError(f"layer {i} ('{name}') is {kind}{more}, which the reader does not read back: a file written "
                         "again from it would lose them; convert the source model instead")
    for i, name in enumerate(layer_names):
        code = model.Layers(i).Datatype()
        if code is not None and code in DATATYPE_NAMES and graph.has_node(name) \
                and "datatype" not in graph.nodes[name]:
            graph.nodes[name]["datatype"] = np.dtype(DATATYPE_NAMES[code])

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


# ---------------------------------------------------------------------------
# Conversion

def convert(model: ModelSource, output_path: Union[str, bytes, "os.PathLike[str]"], name: Optional[str] = None,
            nnef_format: str = "nchw", **writer_options: Any) -> WrittenSize:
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
    Ctrl-C raises KeyboardInterrupt, never while a module is being loaded
    (it takes effect once the module is in place)."""
    done = _convert(model, output_path, name, nnef_format, writer_options)
    return WrittenSize(len(done.data), done.layouts)


def convert_to_bytes(model: ModelSource, name: Optional[str] = None, nnef_format: str = "nchw",
                     **writer_options: Any) -> Converted:
    """Convert a model (a file or directory path, or a ModelGraph) and
    return the bytes of the bxn file (bytes whose ``layouts`` tells the
    order of each 4-D input and output, see :class:`Converted`), with the
    checks and failures of :func:`convert`. ``name`` defaults to the name a
    bxn input holds, else the model file's stem, else "model"."""
    done = _convert(model, None, name, nnef_format, writer_options, output=False)
    return Converted(done.data, done.layouts)


def _convert(model: ModelSource, output_path: Optional[Union[str, "os.PathLike[str]"]], name: Optional[str],
             nnef_format: str, writer_options: Dict[str, Any],
             interrupted: Optional[Callable[[], bool]] = None,
             written: Optional[Callable[[], None]] = None, output: bool = True) -> "_Done":
    """The conversion of :func:`convert` and the command line. The output
    is checked before the model is read, and written only once converted.
    ``interrupted`` tells whether Ctrl-C was pressed (the command line
    records it): nothing is written then; ``written`` is called once the
    output file is in place."""
    check_call(model, output_path, name, nnef_format, ModelGraph, output)
    # Paths go on as str (bytes decoded as os.fsdecode does: a name that is
    # not UTF-8 reaches the system unchanged).
    if not isinstance(model, ModelGraph):
        model = path_text(model, "model")
    if output_path is not None:
        output_path = path_text(output_path, "output_path")
        check_output_path(output_path)
    # No signal cuts a module's loading short: a module that loads on first
    # use (the importer, the writer, numpy, the NNEF parser ...) would stay
    # broken for the rest of the process.
    with signals.held():
        try:
            from kestrava_bxn.gastrel import KestravaExporter
        except ImportError as exc:
            raise_interrupt(exc)
            raise
        writer_options = check_writer_options(KestravaExporter, writer_options)
        try:
            return _run(model, output_path, name, nnef_format, writer_options, KestravaExporter, interrupted,
                        written)
        except Exception as exc:
            # An interrupt that a step took for an error of its own.
            if signals.raised() and interrupt_in(exc) is None:
                raise KeyboardInterrupt from exc
            raise


class _Done(NamedTuple):
    """What a conversion gives: the writer's bytes, kept as they are (a
    Converted is a copy, made only for convert_to_bytes), and the order of
    each 4-D input and output."""
    data: bytes
    layouts: Dict[str, str]


def _run(model: ModelSource, output_path: Optional[Union[str, "os.PathLike[str]"]], name: Optional[str],
         nnef_format: str, writer_options: Dict[str, Any], writer_class: type,
         interrupted: Optional[Callable[[], bool]], written: Optional[Callable[[], None]]) -> "_Done":
    from_graph = isinstance(model, ModelGraph)
    where = "the ModelGraph" if from_graph else f"'{shown_path(model)}'"
    src = None
    if not from_graph:
        try:
            src = resolve(os.fspath(model))
        except Unavailable as exc:
            raise ConversionError(f"cannot convert {where}: {exc}") from None
    if name is not None and not name:
        raise ConversionError(f"cannot convert {where}: the model name is empty")
    out = Output(os.fspath(output_path), src) if output_path is not None else None
    with failures_of(where):
        imported = _Imported(model, {}) if src is None else _import(src, where, nnef_format)
        options = {**imported.settings, **writer_options}
        default_name = options.pop("name", None)
        if name is None:
            name = default_name
        if name is None:
            stem_of = output_path if output_path is not None else (None if from_graph else model)
            # A file name need not be text the file can hold (not UTF-8, a
            # newline): the name is the stem as messages show it.
            name = escaped(os.path.splitext(os.path.basename(os.fspath(stem_of)))[0]) if stem_of is not None \
                else "model"
        wrong = check_node_options(imported.graph, options)
        if wrong is not None:
            raise ConversionError(f"cannot convert {where}: {wrong}")
        writer = writer_class(imported.graph, name, **options)
        check_graph(imported.graph, writer, where)
        data = writer.run()
        result = _Done(data, layouts(data, imported.graph))
    check_labels(data)
    if interrupted is not None and interrupted():
        # An interrupt that a step took for an error of its own and went on.
        raise KeyboardInterrupt
    if out is not None:
        out.commit(data, written)
    return result


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line (see :mod:`kestrava_bxn.cli`); returns the exit
    status (0 done, 1 failed)."""
    from kestrava_bxn.cli import main as cli_main

    return cli_main(argv)
