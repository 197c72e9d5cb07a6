"""Builds bxn model files for the reader tests with the FlatBuffers Python
builder and the generated kestrava.bxnx functions (no code shared with the
writer).

A layer is described as ``L(type, name, shape, inputs, params)`` and a
parameter as ``P(name, shape=..., text=..., i16=..., f32=..., ...)``.
"""
import flatbuffers
import numpy as np

from kestrava import bxnx


def P(name=None, shape=None, text=None, raw=None, i8=None, i16=None, i32=None, f32=None):
    """One parameter tensor; `text` is a list of strings (or bytes)."""
    return dict(name=name, shape=shape, text=text, raw=raw, i8=i8, i16=i16, i32=i32, f32=f32)


def L(type, name, shape=(), inputs=None, params=None, **fields):
    """One layer; `name` may be bytes (for names that are not UTF-8) or None.
    `fields`: any of datatype, scale, zero, axis, panel (Datatype, Scale,
    Zero, Axis, PanelSize)."""
    return dict(type=type, name=name, shape=shape, inputs=inputs, params=params, **fields)


def _string(b, s):
    return b.CreateString(s if isinstance(s, bytes) else s.encode("utf-8"))


def _tensor(b, p):
    name = _string(b, p["name"]) if p["name"] is not None else None
    shape = b.CreateNumpyVector(np.asarray(p["shape"], dtype="<i4")) if p["shape"] is not None else None
    text = None
    if p["text"] is not None:
        offs = [_string(b, s) for s in p["text"]]
        bxnx.TensorStartDataStrVector(b, len(offs))
        for o in reversed(offs):
            b.PrependUOffsetTRelative(o)
        text = b.EndVector()
    vecs = {}
    for key, dt in (("raw", "u1"), ("i8", "i1"), ("i16", "<i2"), ("i32", "<i4"), ("f32", "<f4")):
        if p[key] is not None:
            vecs[key] = b.CreateNumpyVector(np.asarray(p[key], dtype=dt))
    bxnx.TensorStart(b)
    if name is not None:
        bxnx.TensorAddName(b, name)
    if shape is not None:
        bxnx.TensorAddShape(b, shape)
    if text is not None:
        bxnx.TensorAddDataStr(b, text)
    adders = dict(raw=bxnx.TensorAddDataRaw, i8=bxnx.TensorAddDataI8, i16=bxnx.TensorAddDataI16,
                  i32=bxnx.TensorAddDataI32, f32=bxnx.TensorAddDataF32)
    for key, off in vecs.items():
        adders[key](b, off)
    return bxnx.TensorEnd(b)


def _offsets(b, offs):
    b.StartVector(4, len(offs), 4)
    for o in reversed(offs):
        b.PrependUOffsetTRelative(o)
    return b.EndVector()


def _layer(b, layer):
    name = _string(b, layer["name"]) if layer["name"] is not None else None
    shape = b.CreateNumpyVector(np.asarray(layer["shape"], dtype="<i4")) if layer["shape"] is not None else None
    inputs = None
    if layer["inputs"] is not None:
        inputs = b.CreateNumpyVector(np.asarray(layer["inputs"], dtype="<u4"))
    params = None
    if layer["params"] is not None:
        params = _offsets(b, [_tensor(b, p) for p in layer["params"]])
    scale = b.CreateNumpyVector(np.asarray(layer["scale"], "<f4")) if layer.get("scale") is not None else None
    zero = b.CreateNumpyVector(np.asarray(layer["zero"], "<i4")) if layer.get("zero") is not None else None
    bxnx.LayerStart(b)
    bxnx.LayerAddType(b, layer["type"])
    if name is not None:
        bxnx.LayerAddName(b, name)
    if shape is not None:
        bxnx.LayerAddShape(b, shape)
    if inputs is not None:
        bxnx.LayerAddInputs(b, inputs)
    if params is not None:
        bxnx.LayerAddParams(b, params)
    if layer.get("datatype") is not None:
        bxnx.LayerAddDatatype(b, layer["datatype"])
    if scale is not None:
        bxnx.LayerAddScale(b, scale)
    if zero is not None:
        bxnx.LayerAddZero(b, zero)
    if layer.get("axis") is not None:
        bxnx.LayerAddAxis(b, layer["axis"])
    if layer.get("panel") is not None:
        bxnx.LayerAddPanelSize(b, layer["panel"])
    return bxnx.LayerEnd(b)


def model_bytes(layers, identifier=True, inputs=None, outputs=None, name=None):
    """The file of `layers`; `inputs` and `outputs` (layer indices) and the
    model's `name` when given."""
    b = flatbuffers.Builder(0)
    offs = [_layer(b, layer) for layer in layers]
    vec = _offsets(b, offs)
    ends = {k: b.CreateNumpyVector(np.asarray(v, dtype="<u4")) for k, v in (("in", inputs), ("out", outputs))
            if v is not None}
    name_off = _string(b, name) if name is not None else None
    bxnx.ModelStart(b)
    bxnx.ModelAddLayers(b, vec)
    if name_off is not None:
        bxnx.ModelAddName(b, name_off)
    if "in" in ends:
        bxnx.ModelAddInputs(b, ends["in"])
    if "out" in ends:
        bxnx.ModelAddOutputs(b, ends["out"])
    root = bxnx.ModelEnd(b)
    b.Finish(root, file_identifier=b"BXNx" if identifier else None)
    return bytes(b.Output())


def write_model(path, layers, identifier=True):
    path.write_bytes(model_bytes(layers, identifier))
    return str(path)


_FIELDS = {"DataStr": "text", "DataRaw": "raw", "DataI8": "i8", "DataI16": "i16", "DataI32": "i32", "DataF32": "f32"}


def from_written(buf):
    """A written file as ``(layers, inputs, outputs, name)`` in the form
    model_bytes takes, to be changed and built again (block numbers, which
    the reader does not read, are left out)."""
    import bxnfile

    m = bxnfile.model(buf)
    layers = []
    for layer in bxnfile.layers(buf):
        params = None
        if "params" in layer:
            params = []
            for t in layer["params"]:
                data = {}
                if "field" in t:
                    values = t["data"]
                    data[_FIELDS[t["field"]]] = list(values) if t["field"] == "DataStr" else values.tolist()
                params.append(P(t["name"], t["shape"], **data))
        fields = {k: layer[k] for k in ("datatype", "scale", "zero", "axis", "panel") if k in layer}
        layers.append(L(layer["type"], layer["name"], layer["shape"], layer.get("inputs"), params, **fields))
    inputs = [m.Inputs(i) for i in range(m.InputsLength())]
    outputs = [m.Outputs(i) for i in range(m.OutputsLength())]
    return layers, inputs, outputs, (m.Name() or b"").decode()
