"""The checks of an imported graph before and after it is written: no
operation the importer reported as not converted, no NNEF variable without
its weights, no operation without a layer writer, labels that fit.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Iterable, Optional, Sequence

from kestrava_bxn.errors import ConversionError
from kestrava_bxn import utils as paths
from kestrava_bxn.utils import shown_path

if TYPE_CHECKING:
    from kestrava_bxn.convert import ModelGraph


def count(names: Iterable[str]) -> str:
    """"Tile (2), Gather (1)": each name once, with its count, in the order
    they first come; a long name cut, and past the first eight the rest
    counted (a refusal is one short line whatever the model)."""
    from kestrava_bxn import _core

    return _core.counted_names(names)


def first_few(names: Sequence[str], shown: int = 5, cut: bool = True) -> str:
    """The first names of a list (each cut short, unless `cut` is false: texts
    made of names already cut), and "..." when there are more."""
    from kestrava_bxn import _core

    return ", ".join([_core.cut_name(str(name)) if cut else name for name in names[:shown]] +
                     (["..."] if len(names) > shown else []))


def _quoted(name: Any) -> str:
    """A name of the model's between quotes, cut short as every refusal cuts
    it: 'aaaa...' (1000000 characters)."""
    from kestrava_bxn import _core

    return _core.quoted_name(str(name))


def check_unsupported(importer: Any, where: str, cause: Optional[BaseException] = None) -> None:
    unsupported = list(getattr(importer, "unsupported_ops", None) or ())
    if unsupported:
        raise ConversionError(f"cannot convert {where}: operators this converter does not convert: "
                              f"{count(unsupported)}") from cause


def check_nnef_weights(importer: Any, where: str) -> None:
    """An NNEF graph file is imported without its weights (they are read
    only from a model directory), and its variables get values of the
    importer's own: a file written from them computes something else. Asked
    of the constructed importer before its run(), which would draw those
    values and say so: nothing is drawn or printed for a model refused."""
    if getattr(importer, "with_weights", True):
        return
    labels = [str(op.attribs.get("label", op.outputs.get("output")))
              for op in getattr(getattr(importer, "graph", None), "operations", ()) if op.name == "variable"]
    if labels:
        raise ConversionError(f"cannot convert {where}: the graph file has {len(labels)} "
                              f"variable{'s' if len(labels) != 1 else ''} ({first_few(labels)}) whose weights are "
                              "read only from the model's directory: give the directory that holds graph.nnef and "
                              "its .dat files")


def check_mmdnn_weights(importer: Any, where: str, weights_path: str, as_given: Callable[[str], str] = str) -> None:
    """An MMdnn IR whose weight file was not there: the importer gives the
    nodes that need weights values of its own (``missing_weights`` names
    them), and a file written from them computes something else."""
    missing = list(getattr(importer, "missing_weights", None) or ())
    if not missing:
        return
    path = getattr(importer, "weights_path", None) or weights_path
    one = len(missing) == 1
    nodes = f"{len(missing)} node{'' if one else 's'} that need{'s' if one else ''} weights"
    shown = as_given(shown_path(path))
    if paths.exists(path):
        raise ConversionError(f"cannot convert {where}: the weight file '{shown}' holds no weights for {nodes} "
                              f"({first_few(missing)})")
    raise ConversionError(f"cannot convert {where}: the weight file '{shown}' is missing, and the graph has {nodes} "
                          f"({first_few(missing)})")


def check_graph(model: "ModelGraph", writer: Any, where: str) -> None:
    """The graph is not empty and every node's op has a layer writer (the
    writer's own or a plug-in's): the writer skips the others and would
    write a model that lost them."""
    graph = model.jz_nx_graph
    if graph.number_of_nodes() == 0:
        raise ConversionError(f"cannot convert {where}: the model is empty (it holds no operations)")
    if not model.orig_outputs:
        raise ConversionError(f"cannot convert {where}: the model has no outputs")
    writers = [type(writer)] + list(getattr(writer, "user_ops", None) or ())
    missing: dict = {}
    for name, node in graph.nodes(data=True):
        op = node.get("op")
        # (lists, not generators: one left unfinished would be closed when
        # it is dropped, where an exception that comes is lost)
        if not isinstance(op, str) or True not in [callable(getattr(w, "export_" + op, None)) for w in writers]:
            missing.setdefault(str(op), []).append(name)
    if missing:
        kinds = [f"{first_few([op])} ({len(names)}: "
                 f"{first_few([_unwritable(model, graph, n) for n in names[:4]], 3, cut=False)})"
                 for op, names in list(missing.items())[:8]]
        if len(missing) > 8:
            kinds.append(f"and {len(missing) - 8} more")
        kinds = "; ".join(kinds)
        raise ConversionError(f"cannot convert {where}: operations without a bxn layer writer, which no bxn layer "
                              f"computes as they stand: {kinds}")


def _element_type(record: Any) -> str:
    dtype = record.get("datatype") if isinstance(record, dict) else None
    return str(getattr(dtype, "name", dtype)) if dtype is not None else "an element type not recorded"


def _bound(model: "ModelGraph", graph: Any, name: Any) -> str:
    """A clip bound as the node names it: its value when it is a constant of
    one element, else what computes it."""
    if not isinstance(name, str) or not graph.has_node(name):
        return _quoted(name) if isinstance(name, str) else repr(name)
    value = (getattr(model, "tensor_dict", None) or {}).get(name)
    if graph.nodes[name].get("op") == "constant" and value is not None and getattr(value, "size", 0) == 1:
        return repr(float(value.reshape(-1)[0]))
    return f"{_quoted(name)} (computed at run time)"


def _unwritable(model: "ModelGraph", graph: Any, name: str) -> str:
    """Node `name` as a refusal shows it: its name and what makes it what
    it is (a clip's bounds, a cast's element types)."""
    node = graph.nodes[name]
    op = node.get("op")
    if op == "clip":
        return (f"{_quoted(name)} with min {_bound(model, graph, node.get('min'))} "
                f"and max {_bound(model, graph, node.get('max'))}")
    if op == "cast":
        source = node.get("x", node.get("input"))
        before = _element_type(graph.nodes[source]) if isinstance(source, str) and graph.has_node(source) else \
            "an unknown element type"
        return f"{_quoted(name)} from {before} to {_element_type(node)}"
    if op is None:
        return f"{_quoted(name)} (it has no op)"
    return _quoted(name)


def check_labels(data: bytes) -> None:
    """A warning when the labels do not fit the last dimension of any of the
    model's outputs."""
    from kestrava.bxnx import Model

    model = Model.GetRootAs(data, 0)
    if model.LabelsIsNone():
        return
    n = model.LabelsLength()
    sizes = []
    for i in range(model.OutputsLength()):
        layer = model.Layers(model.Outputs(i))
        if layer.ShapeLength():
            sizes.append(int(layer.Shape(layer.ShapeLength() - 1)))
    if sizes and n not in sizes:
        shown = " or ".join(str(s) for s in dict.fromkeys(sizes))
        paths._calls().warn_line(f"warning: {n} labels for a model output of {shown} classes (the size of its last "
                        "dimension)")
