"""The summary the command line prints of a written bxn file.

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

from typing import Optional

DATATYPE_NAMES = {0: "int8", 1: "uint8", 2: "int16", 3: "uint16", 4: "int32", 5: "uint32", 6: "int64",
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
            dtype = DATATYPE_NAMES.get(layer.Datatype(), "unknown type") if layer.Datatype() is not None \
                else "no element type"
            lines.append(f"{role:<6} {(layer.Name() or b'').decode(errors='replace')}  {shape}  {dtype}")
    return "\n".join(lines)
