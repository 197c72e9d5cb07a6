import struct

import numpy as np
import pytest
from flatbuffers.builder import IsNestedError, IsNotNestedError

from kestrava import bxnx
from kestrava_bxn.gastrel import BetterBuilder


def finished_model(b, name="m"):
    n = b.CreateString(name)
    bxnx.ModelStart(b)
    bxnx.ModelAddName(b, n)
    root = b.EndObject()
    b.FinishWithFileIdentifierx(root, "BXNx")
    return b.Output()


def test_identifier_follows_root_offset():
    data = finished_model(BetterBuilder(0))
    assert data[4:8] == b"BXNx"
    root = struct.unpack_from("<I", data, 0)[0]
    m = bxnx.Model.GetRootAs(data, 0)
    assert m.Name() == b"m"
    assert 8 <= root < len(data)
    assert len(data) % 4 == 0


@pytest.mark.parametrize("fid", [None, "BXN", "BXNxx", "", "BXé1"])
def test_bad_identifier_is_refused_and_builder_stays_open(fid):
    b = BetterBuilder(0)
    n = b.CreateString("m")
    bxnx.ModelStart(b)
    bxnx.ModelAddName(b, n)
    root = b.EndObject()
    with pytest.raises(ValueError, match="fid must be 4 chars"):
        b.FinishWithFileIdentifierx(root, fid)
    assert not b.finished
    b.FinishWithFileIdentifierx(root, "BXNx")
    assert b.Output()[4:8] == b"BXNx"


def test_no_padding_when_already_aligned():
    b = BetterBuilder(0)
    b.StartObject(1)
    root = b.EndObject()
    before = b.Offset()
    b.FinishWithFileIdentifierx(root, "BXNx")
    out = b.Output()
    assert len(out) == before + 8


@pytest.mark.parametrize("method, value, error", [
    ("PrependInt16", 40000, OverflowError),
    ("PrependInt16", -40000, OverflowError),
    ("PrependUint32", -1, OverflowError),
    ("PrependInt8", 128, OverflowError),
    ("PrependInt32", 2**31, OverflowError),
    ("PrependFloat32", 1e39, OverflowError),
    ("PrependInt32", 1.5, TypeError),
    ("PrependInt32", "3", TypeError),
])
def test_values_that_do_not_fit_are_refused_not_wrapped(method, value, error):
    b = BetterBuilder(0)
    with pytest.raises(error):
        getattr(b, method)(value)


def test_float32_accepts_infinities_and_nan():
    b = BetterBuilder(0)
    b.PrependFloat32(float("inf"))
    b.PrependFloat32(float("nan"))
    b.PrependFloat32(np.float32(2.5))
    assert b.Offset() == 12


def test_nesting_errors_are_the_flatbuffers_ones():
    b = BetterBuilder(0)
    b.StartObject(2)
    with pytest.raises(IsNestedError):
        b.CreateString("x")
    with pytest.raises(IsNestedError):
        b.StartVector(4, 1, 4)
    b.EndObject()
    with pytest.raises(IsNotNestedError):
        b.EndObject()
    with pytest.raises(IsNotNestedError):
        b.Slot(0)


def test_bogus_offsets_do_not_crash():
    b = BetterBuilder(0)
    with pytest.raises(ValueError):
        b.PrependUOffsetTRelative(10**6)
    b.StartObject(1)
    with pytest.raises(ValueError):
        b.PrependUOffsetTRelativeSlot(0, 999, 0)


def test_generated_functions_build_a_full_layer_on_it():
    b = BetterBuilder(0)
    name = b.CreateString("relu1")
    bxnx.LayerStartShapeVector(b, 2)
    b.PrependInt32(4)
    b.PrependInt32(1)
    shape = b.EndVector(2)
    bxnx.LayerStartInputsVector(b, 1)
    b.PrependUint32(0)
    inputs = b.EndVector(1)
    bxnx.LayerStart(b)
    bxnx.LayerAddType(b, bxnx.Op.relu)
    bxnx.LayerAddName(b, name)
    bxnx.LayerAddShape(b, shape)
    bxnx.LayerAddInputs(b, inputs)
    bxnx.LayerAddBlock(b, 0)  # optional field: a value equal to 0 is still written
    layer = bxnx.LayerEnd(b)
    bxnx.ModelStartLayersVector(b, 1)
    b.PrependUOffsetTRelative(layer)
    layers = b.EndVector(1)
    bxnx.ModelStart(b)
    bxnx.ModelAddLayers(b, layers)
    b.FinishWithFileIdentifierx(bxnx.ModelEnd(b), "BXNx")
    m = bxnx.Model.GetRootAs(b.Output(), 0)
    L = m.Layers(0)
    assert (L.Type(), L.Name(), L.ShapeAsNumpy().tolist(), L.InputsAsNumpy().tolist(), L.Block()) == \
        (bxnx.Op.relu, b"relu1", [1, 4], [0], 0)
    assert L.Datatype() is None


def test_end_vector_without_count_uses_the_started_count():
    b = BetterBuilder(0)
    bxnx.LayerStartShapeVector(b, 3)
    for v in (3, 2, 1):
        b.PrependInt32(v)
    shape = b.EndVector()
    bxnx.LayerStart(b)
    bxnx.LayerAddShape(b, shape)
    b.Finish(bxnx.LayerEnd(b))
    assert bxnx.Layer.GetRootAs(b.Output(), 0).ShapeAsNumpy().tolist() == [1, 2, 3]


def test_numpy_and_byte_vectors():
    b = BetterBuilder(0)
    v = b.CreateNumpyVector(np.arange(6, dtype=np.int16).reshape(2, 3))
    r = b.CreateByteVector(b"\x01\x02")
    bxnx.TensorStart(b)
    bxnx.TensorAddDataI16(b, v)
    bxnx.TensorAddDataRaw(b, r)
    t = bxnx.TensorEnd(b)
    b.Finish(t)
    out = b.Output()
    tensor = bxnx.Tensor.GetRootAs(out, 0)
    assert tensor.DataI16AsNumpy().tolist() == [0, 1, 2, 3, 4, 5]
    assert tensor.DataRawAsNumpy().tolist() == [1, 2]
    with pytest.raises(TypeError):
        BetterBuilder(0).CreateNumpyVector(np.zeros(2, dtype=bool))
