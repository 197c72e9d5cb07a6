"""The conversion itself, as :mod:`kestrava_bxn.convert` (the Python API)
and the command line (:mod:`kestrava_bxn.cli`) run it: import a model, check
that it converts, write a bxn file.

What every conversion uses (NumPy, the core, the writer) and the NNEF
package are loaded with this module; an importer by the first conversion of its format, the
plotting library by the first that draws the memory-map image, each in the
caller's thread (see :func:`kestrava_bxn.formats.load`).

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
import os
import re
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Tuple, Union

from kestrava_bxn.arguments import check_call, check_map_format, check_node_options, check_writer_options, path_text
from kestrava_bxn.checks import (check_graph, check_labels, check_mmdnn_weights, check_nnef_weights,
                                  check_unsupported)
from kestrava_bxn.errors import ConversionError, Unavailable, failures_of, is_own, own
from kestrava_bxn.formats import (BXN, MMDNN, NNEF, ONNX, WITH_THE_API, Source, importer_class, load,
                                  load_drawing, load_writer, resolve)
from kestrava_bxn.output import Output, check_output_path
from kestrava_bxn.summary import DATATYPE_NAMES, layouts
from kestrava_bxn.utils import _calls, escaped, shown_path


# What every conversion uses, loaded with the API, as a library's imports
# are (see formats.WITH_THE_API); one that cannot be loaded here is told by
# the first conversion that needs it, as a refusal of it.
for _modules in WITH_THE_API:
    try:
        load(_modules, str)
    except Unavailable as _exc:
        if not is_own(_exc):
            raise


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


# What a conversion converts: a path to the model, or the ModelGraph itself.
ModelSource = Union[str, bytes, os.PathLike, ModelGraph]


# ---------------------------------------------------------------------------
# Import

class _Imported(NamedTuple):
    graph: ModelGraph
    settings: Dict[str, Any]  # what a bxn input file holds: name, labels, normalization
    files: Tuple[str, ...] = ()  # files the model was read from beyond those its path names (ONNX external data)


def _import(src: Source, where: str, nnef_format: str, as_given: Callable[[str], str] = str) -> _Imported:
    """Run the importer of the model's format; the graph it returns, checked
    to hold no operation the importer reported as not converted."""
    cls = importer_class(src.fmt)
    importer = None
    try:
        importer = src.fmt.make(cls, src.source, {"nnef_format": nnef_format})
        if src.fmt is NNEF:
            check_nnef_weights(importer, where)  # before run() draws placeholder values and says so
        result = importer.run()
    except Exception as exc:
        # Operators the importer reported as not supported are the cause to
        # name, also when the import then failed on the graph that lost them
        # (an exception of the program's that ended it is raised as itself).
        if is_own(exc):
            check_unsupported(importer, where, exc)
        # What the importer made is let go before the error goes on (the
        # traceback holds this frame): an import that ran out of memory
        # leaves the memory to what tells it.
        importer = None
        if isinstance(exc, MemoryError) and is_own(exc) and not getattr(exc, "__notes__", None):
            exc.add_note(f"while importing the {src.fmt.name} model")
        raise
    check_unsupported(importer, where)
    if src.fmt is MMDNN:
        check_mmdnn_weights(importer, where, src.files[1], as_given)
    if src.fmt is BXN:
        return _bxn_input(result, importer.model)
    graph, inputs, outputs = result
    listed = getattr(importer, "external_data_files", None) if src.fmt is ONNX else None  # (a plug-in's may not)
    files = tuple(listed()) if listed is not None else ()
    _let_go(importer)
    return _Imported(ModelGraph(graph, inputs, outputs), {}, files)


def _let_go(importer: Any) -> None:
    """What an importer of the package's holds, freed a piece at a time
    before it is dropped, a pending signal's handler let in between the
    pieces (its let_go); a class of the program's lets go as it does."""
    let_go = type(importer).__dict__.get("let_go")
    if let_go is not None:
        let_go(importer)


# Layer types the reader reads as no node, by their code in the file.
_NOT_READ_BACK = {110: "an image standardisation layer", 120: "a layer of an SVM head", 121: "a layer of an SVM head",
                  122: "a layer of an SVM head", 123: "a layer of an SVM head", 124: "the final layer of an SVM head"}


def _bxn_input(graph: Any, model: Any) -> _Imported:
    """The graph the bxn reader returns, with what the file holds besides
    its layers: inputs and outputs in the file's order, each layer's element
    type, the name, labels and normalisation text, all from the bytes the
    reader read (the model, its Model table: the file is not read again,
    which another version may have replaced since)."""
    import numpy as np

    def text(raw: Optional[bytes], what: str = "") -> str:
        # (a byte that is not UTF-8 is read as a lone surrogate, and refused:
        # written again, it would be another text)
        decoded = (raw or b"").decode("utf-8", "surrogateescape")
        if re.search("[\udc80-\udcff]", decoded) is not None:
            raise own(ValueError(f"the file's {what or 'text'} is not UTF-8 text (a damaged file: this converter "
                                 "writes UTF-8)"))
        return decoded

    layer_names = [text(model.Layers(i).Name(), f"name of layer {i}") for i in range(model.LayersLength())]
    # The reader makes no node of these layers: a file written again from
    # the graph would silently lose them (an SVM head, an image
    # standardisation step).
    lost = [(i, name, _NOT_READ_BACK[model.Layers(i).Type()]) for i, name in enumerate(layer_names)
            if model.Layers(i).Type() in _NOT_READ_BACK]
    if lost:
        i, name, kind = lost[0]
        more = f" and {len(lost) - 1} more such layers" if len(lost) > 1 else ""
        from kestrava_bxn import _core
        raise own(ValueError(f"layer {i} ({_core.quoted_name(name)}) is {kind}{more}, which the reader does not "
                             "read back: a file written again from it would lose them; convert the source model instead"))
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
                raise own(ValueError(f"model {role} {i} refers to layer {k}, but the file has {len(layer_names)} "
                                     "layers"))
            names.append(layer_names[k])
        return names

    inputs = ends("input", model.InputsLength(), model.Inputs)
    outputs = ends("output", model.OutputsLength(), model.Outputs)
    settings: Dict[str, Any] = {}
    if model.Name():
        settings["name"] = text(model.Name(), "model name")
    if not model.LabelsIsNone():
        settings["labels"] = [text(model.Labels(i), f"label {i}") for i in range(model.LabelsLength())]
    for i in range(model.MetaLength()):
        resource = model.Meta(i)
        if text(resource.Name(), f"name of resource {i}") == "image_normalization" and resource.Meta() is not None:
            settings["normalization"] = text(resource.Meta(), "image normalisation text")
    return _Imported(ModelGraph(graph, inputs, outputs), settings)


# ---------------------------------------------------------------------------
# Conversion

def _convert(model: ModelSource, output_path: Optional[Union[str, "os.PathLike[str]"]], name: Optional[str],
             nnef_format: str, writer_options: Dict[str, Any],
             interrupted: Optional[Callable[[], bool]] = None,
             output_made: Optional[Callable[[Output], None]] = None, output: bool = True,
             name_option: str = "name=") -> "_Done":
    """The conversion of :func:`kestrava_bxn.convert.convert` and the
    command line. The output is checked before the model is read, and
    written only once converted. ``interrupted`` tells whether a signal
    ended the command (the command line records it): nothing is written
    then; ``output_made`` is given the output once it is checked (the
    command line asks it whether the file is in place); ``name_option`` is
    how the caller gave the name, for the message that says it is empty."""
    check_call(model, output_path, name, nnef_format, ModelGraph, output)
    # Paths go on as str (bytes decoded as os.fsdecode does: a name that is
    # not UTF-8 reaches the system unchanged).
    if not isinstance(model, ModelGraph):
        model = path_text(model, "model")
    if output_path is not None:
        output_path = path_text(output_path, "output_path")
        check_output_path(output_path)
    with failures_of(_where(model)):
        exporter = load_writer()
    writer_options = check_writer_options(exporter, writer_options)
    if writer_options.get("save_map") is not None:
        # (the only conversions that load a module; the image's kind is
        # checked with the other arguments, before the model is read)
        with failures_of(_where(model)):
            load_drawing()
        check_map_format(writer_options["save_map"], "save_map")
    return _run(model, output_path, name, nnef_format, writer_options, exporter, interrupted, output_made,
                name_option)


class _Done(NamedTuple):
    """What a conversion gives: the writer's bytes, kept as they are (a
    Converted is a copy, made only for convert_to_bytes; for a file written,
    a view of the file's image whose tables alone are read), and the order
    of each 4-D input and output."""
    data: Union[bytes, memoryview]
    layouts: Dict[str, str]


def _where(model: ModelSource) -> str:
    """The model as messages name it."""
    return "the ModelGraph" if isinstance(model, ModelGraph) else f"'{shown_path(model)}'"


class _AtTheCall:
    """The working directory at the call: a relative path names what it
    names there, whatever another thread's os.chdir() does while the call
    runs. Each path is made absolute once, by joining it to the directory,
    and the system resolves the rest ('..' included) as it does for the
    path given; messages show the paths as given."""

    def __init__(self) -> None:
        self._directory: Optional[str] = None

    def directory(self, failure: str) -> str:
        if self._directory is None:
            try:
                self._directory = _calls().getcwd()
            except FileNotFoundError as exc:
                if not is_own(exc):
                    raise  # (the program's: a handler's)
                raise ConversionError(f"{failure}: the working directory has been removed, so that a relative path "
                                      "names nothing") from None
        return self._directory

    def absolute(self, path: str, failure: str) -> str:
        return path if os.path.isabs(path) else os.path.join(self.directory(failure), path)


def _as_given(directory: str) -> Callable[[str], str]:
    """An importer's text with the paths under directory (the working
    directory at the call, which a relative model path was joined to)
    shown relative to it again, as the model's path was given: where a
    path begins (the text's start, or after a space, a quote, a
    parenthesis, '=' or ':')."""
    if os.path.dirname(directory) == directory:
        return str  # (the root: every absolute path would lose its '/')
    start = re.compile(r"(?<![^\s'\"(=:])" + re.escape(shown_path(os.path.join(directory, ""))))
    return lambda text: start.sub("", text)


def _run(model: ModelSource, output_path: Optional[Union[str, "os.PathLike[str]"]], name: Optional[str],
         nnef_format: str, writer_options: Dict[str, Any], writer_class: type,
         interrupted: Optional[Callable[[], bool]], output_made: Optional[Callable[[Output], None]],
         name_option: str) -> "_Done":
    from_graph = isinstance(model, ModelGraph)
    where = _where(model)
    at_call = _AtTheCall()
    src = None
    as_given: Callable[[str], str] = str
    if not from_graph:
        given = os.fspath(model)
        path = at_call.absolute(given, f"cannot convert {where}")
        if not os.path.isabs(given):
            as_given = _as_given(at_call.directory(f"cannot convert {where}"))
        try:
            src = resolve(path)
        except Unavailable as exc:
            if not is_own(exc):
                raise
            raise ConversionError(f"cannot convert {where}: {exc}") from None
    if name is not None and not name:
        raise ConversionError(f"cannot convert {where}: the model name is empty ({name_option} ''): leave it out for "
                              "the default")
    out = None
    if output_path is not None:
        given_output = os.fspath(output_path)
        out = Output(given_output, src,
                     at_call.absolute(given_output, f"cannot write '{shown_path(given_output)}'"))
    if out is not None and output_made is not None:
        output_made(out)
    with failures_of(where, as_given):
        imported = _Imported(model, {}) if src is None else _import(src, where, nnef_format, as_given)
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
        if out is None:
            image = None
            data = writer.run()
        else:
            # The file's image: its large constant arrays are copied from
            # the model's memory only as the file is written, never into a
            # second area the size of the model first.
            image = writer._run_to_file()
            data = memoryview(image)
        # What the conversion gives, every reader of the package reads: the
        # writer's own tables always pass the check they make first, but a
        # plug-in's layer writer can build any bytes. None are given or
        # written that they would refuse.
        if not _calls().verify_bxn(data):
            raise ConversionError(f"cannot convert {where}: the bxn file made does not pass the FlatBuffers verifier "
                                  "of the bxn schema, which the package's readers run before they read a file (a "
                                  "table a plug-in's layer writer built may be damaged); nothing is written")
        result = _Done(data, layouts(data, imported.graph))
    check_labels(data)
    if interrupted is not None and interrupted():
        # A signal that a step took for an error of its own and went on.
        raise KeyboardInterrupt
    if out is not None:
        out.check_not_read_from(imported.files)
        out.commit(data if image is None else image.pieces())
    if src is not None and type(imported.graph.jz_nx_graph) is _calls().OpGraph:
        # The graph the import made, let go a piece at a time (the end of
        # the call is no stretch without a signal's handler); a graph the
        # program gave, or a plug-in importer's, is the program's.
        imported.graph.jz_nx_graph.let_go()
    return result
