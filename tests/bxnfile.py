"""Reading written bxn files back, independently of the writer.

The FlatBuffers verifier checks the buffer; the generated ``kestrava.bxnx``
accessors decode it. Neither shares code with the writer.
"""
from kestrava.bxnx import Model

from kestrava_bxn._core import verify_bxn


def verify(buf):
    """Assert that `buf` is a well-formed bxn buffer with identifier BXNx."""
    assert bytes(buf[4:8]) == b"BXNx"
    assert verify_bxn(buf), "FlatBuffers verifier refused the buffer"


def model(buf):
    """Verify, then return the root Model accessor."""
    verify(buf)
    return Model.GetRootAs(buf, 0)


def _text(b):
    return None if b is None else b.decode("utf-8")


def tensor(t):
    """A Tensor table as a dict: name, shape and its one data field (if any)."""
    out = {"name": _text(t.Name()), "shape": None if t.ShapeIsNone() else t.ShapeAsNumpy().tolist()}
    for field in ("DataRaw", "DataI8", "DataI16", "DataI32", "DataF32"):
        if not getattr(t, field + "IsNone")():
            out["field"] = field
            out["data"] = getattr(t, field + "AsNumpy")()
            if not hasattr(out["data"], "tolist"):  # empty vector
                import numpy as np

                out["data"] = np.zeros(0)
    if not t.DataStrIsNone():
        out["field"] = "DataStr"
        out["data"] = [_text(t.DataStr(i)) for i in range(t.DataStrLength())]
    return out


def layer(L):
    """A Layer table as a dict of the fields present."""
    out = {"type": L.Type(), "name": _text(L.Name()),
           "shape": None if L.ShapeIsNone() else L.ShapeAsNumpy().tolist()}
    if not L.InputsIsNone():
        out["inputs"] = [L.Inputs(i) for i in range(L.InputsLength())]
    if not L.ParamsIsNone():
        out["params"] = [tensor(L.Params(i)) for i in range(L.ParamsLength())]
    if L.Block() is not None:
        out["block"] = L.Block()
    if L.Datatype() is not None:
        out["datatype"] = L.Datatype()
    if not L.ScaleIsNone():
        out["scale"] = [L.Scale(i) for i in range(L.ScaleLength())]
    if not L.ZeroIsNone():
        out["zero"] = [L.Zero(i) for i in range(L.ZeroLength())]
    if L.Axis() is not None:
        out["axis"] = L.Axis()
    if L.PanelSize() is not None:
        out["panel"] = L.PanelSize()
    return out


def layers(buf):
    """All layers of a buffer as dicts, in file order."""
    m = model(buf)
    return [layer(m.Layers(i)) for i in range(m.LayersLength())]


def meta(buf):
    """The Meta resources as (name, text or bytes) pairs, in order."""
    m = model(buf)
    out = []
    for i in range(m.MetaLength()):
        r = m.Meta(i)
        payload = _text(r.Meta()) if r.Meta() is not None else bytes(r.DataAsNumpy().tolist())
        out.append((_text(r.Name()), payload))
    return out


def none_layers(buf):
    """(index, name) of every layer of type none: a layer that computes
    nothing, which no runtime can run."""
    from kestrava.bxnx import Op

    m = model(buf)
    out = []
    for i in range(m.LayersLength()):
        layer = m.Layers(i)
        if layer.Type() == Op.none:
            out.append((i, _text(layer.Name())))
    return out
