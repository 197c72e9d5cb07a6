"""The summary the command line prints of a written bxn file, and the
order in which the converted model takes and gives its 4-D values.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import os
import sys
from typing import Any, Dict, Optional

DATATYPE_NAMES = {0: "int8", 1: "uint8", 2: "int16", 3: "uint16", 4: "int32", 5: "uint32", 6: "int64",
                  7: "uint64", 8: "float32", 9: "float64"}


# The order of a 4-D input or output of the converted model, against the
# model's own. One rule for every format: NHWC when the converter chose it,
# the file then taking or giving the model's NCHW value with its channels
# moved last (transpose the model's value by (0, 2, 3, 1) to feed it, the
# file's by (0, 3, 1, 2) to read it as the model gives it); MODEL when the
# file takes or gives the value exactly as the model declares it, whatever
# the letters of that order (a model's own NHWC input or output is MODEL).
NHWC = "NHWC"
MODEL = "model"

LAYOUT_TEXTS = {NHWC: "NHWC", MODEL: "the model's own order"}

# The graph-record key by which the importers mark an input or output whose
# order they chose (kestrava::records::kChosenLayout).
CHOSEN_LAYOUT = "chosen_layout"


def layouts(data: bytes, graph: Any) -> Dict[str, str]:
    """The order of each 4-D input and output of the written file, by the
    name of its layer: NHWC or MODEL. It is read from the graph the file
    was written from, and only from it, so a graph converted directly (a
    ModelGraph) and one converted by path give the same: an input or output
    node that an importer marked as laid out in NHWC in place of the
    model's NCHW is NHWC, every other one keeps the model's order. The ONNX
    importer marks an input whose NCHW-to-NHWC transposes it folded into
    the input, and an output node it converted to NHWC; the NNEF importer
    every 4-D input of a model written in NCHW and every output it computes
    in NHWC (not a variable, a constant or a copy of one, nor the result of
    the model's own transpose to NHWC). TensorFlow Lite and MMdnn models
    are NHWC themselves, and a bxn file is taken as it is: nothing marked."""
    from kestrava.bxnx import Model

    model = Model.GetRootAs(data, 0)
    nodes = graph.jz_nx_graph.nodes
    found: Dict[str, str] = {}
    for names, count, index in ((graph.orig_inputs, model.InputsLength(), model.Inputs),
                                (graph.orig_outputs, model.OutputsLength(), model.Outputs)):
        for i, node in zip(range(count), names):
            layer = model.Layers(index(i))
            if layer.ShapeLength() != 4:
                continue
            attrs = nodes[node] if node in nodes else {}
            found[(layer.Name() or b"").decode(errors="replace")] = \
                NHWC if attrs.get(CHOSEN_LAYOUT) == "nhwc" else MODEL
    return found


class Converted(bytes):
    """The bytes of a bxn file, with ``layouts``: for each 4-D input and
    output (by name) "NHWC" when the converter chose that order, the file
    taking or giving in NHWC order a value the source model has in NCHW,
    "model" when it takes or gives the value in the model's own order, as
    the model declares it (NHWC included, where the model has it so)."""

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
    data = _bxn_bytes(data)
    # (checked whole before it is read: the reading then meets nothing it
    # cannot read, and raises nothing of its own)
    from kestrava_bxn.utils import _calls

    why = None if _calls().verify_bxn(data) else "the FlatBuffers verifier of the bxn schema refuses it"
    if why is None:
        why = _misplaced(data)
    if why is not None:
        raise ValueError(f"summary() was given {len(data):,} bytes with the bxn file identifier 'BXNx' that do not "
                         f"hold a whole bxn file (a damaged or cut short file: {why})")
    return _summary(data, path, layouts)


def _misplaced(data: bytes) -> Optional[str]:
    """What of a verified bxn file's inputs and outputs names no layer it
    holds, or None."""
    from kestrava.bxnx import Model

    model = Model.GetRootAs(data, 0)
    count = model.LayersLength()
    for role, length, index in (("input", model.InputsLength(), model.Inputs),
                                ("output", model.OutputsLength(), model.Outputs)):
        for i in range(length):
            if not 0 <= index(i) < count:
                return f"{role} {i} refers to layer {index(i)}, but the file has {count} layers"
    return None


def _bxn_bytes(data: Any) -> bytes:
    """``data`` as the bytes of a bxn file: TypeError for what is not bytes
    (a path, text), ValueError for bytes that are not a bxn file, each naming
    what was given."""
    if isinstance(data, (str, os.PathLike)):
        raise TypeError(f"summary() takes the bytes of a bxn file (as convert_to_bytes returns them, or as read from "
                        f"a .bxn file), not a {type(data).__name__}: to summarise a file, read it first, e.g. "
                        "summary(open(path, 'rb').read())")
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"summary() takes the bytes of a bxn file, not {type(data).__name__}")
    if not _unchangeable(data):
        data = bytes(data)  # (read as it stands now: nothing changes it while it is read)
    from kestrava_bxn.arguments import content_kind

    kind = content_kind(data)
    if kind != "a bxn file" or len(data) < 12:
        what = f"the bytes of {kind}" if kind else f"bytes beginning {data[:8]!r}"
        raise ValueError(f"summary() was given {len(data):,} bytes that are not a bxn file ({what}; a bxn file holds "
                         "the identifier 'BXNx' at byte 4)")
    return data


def _unchangeable(data: Any) -> bool:
    """Whether nothing can change data while it is read: bytes, or a
    read-only view of bytes or of a file the package wrote (whose tables
    alone are read; its constant arrays are not in it)."""
    if isinstance(data, bytes):
        return True
    if not isinstance(data, memoryview) or not data.readonly or not data.c_contiguous or data.itemsize != 1:
        return False
    if type(data.obj) is bytes:
        return True
    writer = sys.modules.get("kestrava_bxn.gastrel")  # (no image of a file without the writer)
    return writer is not None and type(data.obj) is writer._FileImage


def _summary(data: bytes, path: Optional[str], layouts: Dict[str, str]) -> str:
    from kestrava.bxnx import Model

    from kestrava_bxn.utils import escaped  # (every name on one line, printable)

    model = Model.GetRootAs(data, 0)
    where = f" in {path}" if path else ""
    lines = [f"model '{escaped(model.Name().decode(errors='replace'))}': {model.LayersLength()} layers, "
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
            lines.append(f"{role:<6} {escaped(name)}  {shape}  {dtype}{order}")
    return "\n".join(lines)
