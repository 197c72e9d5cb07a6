"""The summary the command line prints of a written bxn file, and the
order in which the converted model takes and gives its 4-D values.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

from typing import Any, Dict, Optional

DATATYPE_NAMES = {0: "int8", 1: "uint8", 2: "int16", 3: "uint16", 4: "int32", 5: "uint32", 6: "int64",
                  7: "uint64", 8: "float32", 9: "float64"}


# The order of a 4-D input or output of the converted model.
NHWC = "NHWC"     # NHWC where the model has NCHW (or NHWC, as the model has it)
MODEL = "model"   # the model's own order, as the model declares it

LAYOUT_TEXTS = {NHWC: "NHWC", MODEL: "the model's own order"}


def layouts(data: bytes, graph: Any, fmt: Optional[str], nnef_format: str = "nchw") -> Dict[str, str]:
    """The order of each 4-D input and output of the written file, by the
    name of its layer: NHWC or MODEL. It is read from the graph the file
    was written from: an ONNX node tagged "nhwc" holds its values in NHWC
    order (the importer converted it from NCHW, or the model has it so);
    every other ONNX node keeps the model's order (an output that joins a
    converted value with an input the importer did not convert stays
    NCHW). The NNEF importer computes in NHWC whatever the layout the model
    is written in: its outputs are NHWC, its inputs too unless the model is
    written in NHWC, when they keep their declared order. TensorFlow Lite
    and MMdnn models are NHWC themselves, and a bxn file or a ModelGraph is
    taken as it is."""
    from kestrava.bxnx import Model

    model = Model.GetRootAs(data, 0)
    nodes = graph.jz_nx_graph.nodes
    found: Dict[str, str] = {}
    for role, names, count, index in (("input", graph.orig_inputs, model.InputsLength(), model.Inputs),
                                      ("output", graph.orig_outputs, model.OutputsLength(), model.Outputs)):
        for i, node in zip(range(count), names):
            layer = model.Layers(index(i))
            if layer.ShapeLength() != 4:
                continue
            attrs = nodes[node] if node in nodes else {}
            if fmt == "ONNX":
                # An output whose node computes in one order but gives the
                # model's output in another carries that order of its own.
                tag = attrs.get("output_format", attrs.get("format")) if role == "output" else attrs.get("format")
                layout = NHWC if tag == "nhwc" else MODEL
            elif fmt == "NNEF":
                layout = NHWC if role == "output" or nnef_format == "nchw" else MODEL
            else:
                layout = MODEL
            found[(layer.Name() or b"").decode(errors="replace")] = layout
    return found


class Converted(bytes):
    """The bytes of a bxn file, with ``layouts``: for each 4-D input and
    output (by name) "NHWC" when the converted model takes or gives it in
    NHWC order where the source model has NCHW, "model" when it keeps the
    model's own order."""

    layouts: Dict[str, str]

    def __new__(cls, data: bytes, layouts: Optional[Dict[str, str]] = None) -> "Converted":
        self = super().__new__(cls, data)
        self.layouts = layouts or {}
        return self


class WrittenSize(int):
    """The number of bytes written, with the ``layouts`` of :class:`Converted`."""

    layouts: Dict[str, str]

    def __new__(cls, size: int, layouts: Optional[Dict[str, str]] = None) -> "WrittenSize":
        self = super().__new__(cls, size)
        self.layouts = layouts or {}
        return self


def summary(data: bytes, path: Optional[str] = None, layouts: Optional[Dict[str, str]] = None) -> str:
    """Short description of a bxn file's content: layers, size, activation
    arena, and the model's inputs and outputs (name, shape, element type,
    and for a 4-D one its order: ``layouts``, by default those the
    conversion that made data recorded, see :class:`Converted`)."""
    if layouts is None:
        layouts = getattr(data, "layouts", None) or {}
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
            dtype = DATATYPE_NAMES.get(layer.Datatype(), "unknown type") if layer.Datatype() is not None \
                else "no element type"
            name = (layer.Name() or b'').decode(errors='replace')
            order = f"  {LAYOUT_TEXTS[layouts[name]]}" if len(shape) == 4 and name in layouts else ""
            lines.append(f"{role:<6} {name}  {shape}  {dtype}{order}")
    return "\n".join(lines)
