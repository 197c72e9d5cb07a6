"""ONNXImporter construction, the type table and the tensor data of
initializers."""
import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from kestrava_bxn.pilvane import ONNXImporter, onnx_type_map

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_core_util import model, run_importer  # noqa: E402


def relu_model():
    return model([helper.make_node("Relu", ["x"], ["y"])], [("x", [1, 3, 2, 2])], [("y", [1, 3, 2, 2])])


def test_path_and_bytes_give_the_same_import(tmp_path, capsys):
    m = relu_model()
    path = tmp_path / "m.onnx"
    path.write_bytes(m.SerializeToString())
    results = []
    for source in (str(path), m.SerializeToString(), bytearray(m.SerializeToString())):
        imp, g, ins, outs = run_importer(source)
        results.append((ins, outs, list(g.nodes(data=True)), imp.onnx_nodes, imp.orig_nodes, imp.opt_nodes))
    assert results[0] == results[1] == results[2]
    assert results[0][:2] == (["x"], ["y"]) and results[0][3:] == (2, 2, 2)


def test_fields_after_construction():
    a = ONNXImporter(b"")
    b = ONNXImporter(b"", "nchw", 4, None, [["i"], ["o"]], np.dtype("int8"))
    assert a.default_shape == [1, 224, 224, 3] and a.default_shape is not ONNXImporter(b"").default_shape
    assert (a.input_format, a.batch, a.trim_input_names, a.trim_output_names) == ("none", 1, [], [])
    assert a.model_input_type == np.dtype("float32") and a.unsupported_ops == []
    assert (b.input_format, b.batch, b.trim_input_names, b.trim_output_names) == ("nchw", 4, ["i"], ["o"])
    names = [["i"], ["o"]]
    c = ONNXImporter(b"", subgraph_names=names)
    assert c.trim_input_names is names[0]  # the caller's own lists
    with pytest.raises(IndexError):
        ONNXImporter(b"", subgraph_names=[["i"]])


def test_empty_bytes_are_refused(capsys):
    # They parse as a model without a graph, which computes nothing.
    with pytest.raises(ValueError, match="^the ONNX model given holds no ONNX graph: there is no graph to convert$"):
        run_importer(b"")


@pytest.mark.parametrize("data", [b"\x08", b"\xff" * 20, b"not an onnx model at all", b"\x12\x05abc"])
def test_bytes_that_do_not_parse(data):
    with pytest.raises(ValueError, match="could not be parsed"):
        ONNXImporter(data)


def test_missing_file_and_wrong_argument(tmp_path):
    with pytest.raises(FileNotFoundError):
        ONNXImporter(str(tmp_path / "missing.onnx"))
    with pytest.raises(TypeError, match="path"):
        ONNXImporter(3)


def test_type_table():
    assert list(onnx_type_map) == [1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 14, 15, 12, 13, 8]
    assert onnx_type_map[1] == np.float32 and onnx_type_map[10] == np.float16 and onnx_type_map[9] == np.bool_
    assert 16 not in onnx_type_map  # bfloat16 has no numpy type


# ---- initializer data -----------------------------------------------------------------------------


def imported_constants(m):
    """The importer after its input and initializer stages (run() refuses a
    model without a node: it computes nothing)."""
    imp = ONNXImporter(m.SerializeToString() if hasattr(m, "SerializeToString") else m)
    imp.generate_import_graph()
    imp.import_inputs()
    imp.import_constants()
    return imp, imp.nxgraph


def import_initializer(t):
    m = model([], [], [], [(t.name, t)])
    m.graph.output.append(helper.make_tensor_value_info(t.name, t.data_type, None))
    imp, g = imported_constants(m)
    return g.nodes[t.name]


VALUES = {
    TensorProto.FLOAT: np.array([[1.5, -2.0], [3.25, 0.0]], np.float32),
    TensorProto.DOUBLE: np.array([1e300, -2.5], np.float64),
    TensorProto.FLOAT16: np.array([1.5, -65504.0, 0.0], np.float16),
    TensorProto.INT8: np.array([-128, 127, 0], np.int8),
    TensorProto.UINT8: np.array([0, 255, 7], np.uint8),
    TensorProto.INT16: np.array([-32768, 32767], np.int16),
    TensorProto.UINT16: np.array([0, 65535], np.uint16),
    TensorProto.INT32: np.array([-(2**31), 2**31 - 1], np.int32),
    TensorProto.INT64: np.array([[-(2**63), 2**63 - 1]], np.int64),
    TensorProto.UINT32: np.array([0, 2**32 - 1], np.uint32),
    TensorProto.UINT64: np.array([2**64 - 1], np.uint64),
    TensorProto.BOOL: np.array([True, False, True]),
    TensorProto.COMPLEX64: np.array([1 + 2j, -3j], np.complex64),
    TensorProto.COMPLEX128: np.array([1 + 2j], np.complex128),
}


@pytest.mark.parametrize("code", list(VALUES))
@pytest.mark.parametrize("raw", [True, False])
def test_every_stored_form_decodes(code, raw):
    """numpy_helper writes raw_data; helper.make_tensor writes the typed
    lists (float16 as bit patterns in int32_data, small integers and bools in
    int32_data, uint32 in uint64_data)."""
    want = VALUES[code]
    if raw:
        t = numpy_helper.from_array(want, "t")
    else:
        t = helper.make_tensor("t", code, want.shape, want.flatten().tolist())
    rec = import_initializer(t)
    assert rec["op"] == "constant" and rec["format"] == "none"
    assert rec["output_shape"] == list(want.shape) and rec["datatype"] == want.dtype
    np.testing.assert_array_equal(rec["np_tensor"], want)
    assert rec["np_tensor"].dtype == want.dtype


def test_bfloat16_is_widened_to_float32():
    bits = [0x3FC0, 0xC000, 0x7F80]  # 1.5, -2.0, inf
    for t in (tensor(TensorProto.BFLOAT16, [3], int32_data=bits),
              helper.make_tensor("t", TensorProto.BFLOAT16, [3], np.array(bits, np.uint16).tobytes(), raw=True)):
        rec = import_initializer(t)
        assert rec["datatype"] == np.float32
        np.testing.assert_array_equal(rec["np_tensor"], np.array([1.5, -2.0, np.inf], np.float32))


def test_raw_data_is_a_read_only_view_that_outlives_the_importer():
    w = np.arange(64 * 3 * 7 * 7, dtype=np.float32).reshape(64, 3, 7, 7)
    m = model([], [], [], {"w": w})
    m.graph.output.append(helper.make_tensor_value_info("w", TensorProto.FLOAT, None))
    imp, g = imported_constants(m)
    arr = g.nodes["w"]["np_tensor"]
    assert not arr.flags.writeable and not arr.flags.owndata and arr.shape == (64, 3, 7, 7)
    del imp, g
    np.testing.assert_array_equal(arr, w)


def _varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


def _field(number, payload):
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def test_initializers_are_views_over_the_file_and_the_bytes_given(tmp_path):
    # The weights are read where the file (mapped) or the bytes object holds
    # them: no array of its own, no copy inside the parsed model.
    w = np.random.default_rng(0).standard_normal((16, 3, 3, 3)).astype(np.float32)
    m = model([], [], [], {"w": w})
    m.graph.output.append(helper.make_tensor_value_info("w", TensorProto.FLOAT, None))
    data = m.SerializeToString()
    path = tmp_path / "m.onnx"
    path.write_bytes(data)
    for source in (str(path), data):
        imp, g = imported_constants(source)
        arr = g.nodes["w"]["np_tensor"]
        assert not arr.flags.writeable and not arr.flags.owndata
        base = arr
        while getattr(base, "base", None) is not None:
            base = base.base
        assert isinstance(base, memoryview) and base.nbytes == len(data)
        if isinstance(source, bytes):
            assert base.obj is source
        del imp, g
        np.testing.assert_array_equal(arr, w)
    # A buffer that can change (also through a read-only view of it) is
    # parsed whole: later changes do not reach the imported values.
    for make in (bytearray, lambda d: memoryview(bytearray(d)).toreadonly()):
        buf = make(data)
        _, g = imported_constants(buf)
        (buf.obj if isinstance(buf, memoryview) else buf)[:] = bytes(len(data))
        np.testing.assert_array_equal(g.nodes["w"]["np_tensor"], w)


def test_wire_forms_read_as_onnx_reads_them():
    # raw_data written twice in one initializer (the last counts), the graph
    # field split in two (merged), fields in an unusual order: the values are
    # those ONNX's own parser reads from the same bytes.
    import onnx

    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.arange(4, dtype=np.int64) * 3
    t1 = numpy_helper.from_array(a, "a").SerializeToString() + _field(9, (a * 10).tobytes())
    t2 = _field(9, b.tobytes()) + numpy_helper.from_array(np.zeros(4, np.int64), "b").SerializeToString()
    m = model([], [], [])
    for name, dtype in (("a", TensorProto.FLOAT), ("b", TensorProto.INT64)):
        m.graph.output.append(helper.make_tensor_value_info(name, dtype, None))
    g = m.graph.SerializeToString()
    m.ClearField("graph")
    data = m.SerializeToString() + _field(7, g + _field(5, t1)) + _field(7, _field(5, t2))
    want = {t.name: numpy_helper.to_array(t) for t in onnx.load_from_string(data).graph.initializer}
    _, graph = imported_constants(data)
    assert set(want) == {"a", "b"}
    for name, value in want.items():
        np.testing.assert_array_equal(graph.nodes[name]["np_tensor"], value)
        assert graph.nodes[name]["np_tensor"].dtype == value.dtype


def test_raw_data_wins_over_value_lists_and_scalars_are_one_element():
    t = numpy_helper.from_array(np.array([1, 2], np.int64), "t")
    t.int64_data.extend([7, 8, 9])
    np.testing.assert_array_equal(import_initializer(t)["np_tensor"], [1, 2])
    s = helper.make_tensor("s", TensorProto.FLOAT, [], [2.5])
    rec = import_initializer(s)
    assert rec["output_shape"] == [1] and rec["np_tensor"].tolist() == [2.5]


def tensor(code, dims, **fields):
    """A TensorProto as a damaged or hand-written file may hold it (the
    onnx helpers refuse to build most of these)."""
    t = TensorProto(name="t", data_type=code, dims=dims)
    for key, values in fields.items():
        if key == "raw_data":
            t.raw_data = values
        else:
            getattr(t, key).extend(values)
    return t


@pytest.mark.parametrize("make, message", [
    (lambda: tensor(TensorProto.FLOAT, [2, 3], float_data=[1.0] * 5), "holds 5 values where its dims give 6"),
    (lambda: tensor(TensorProto.FLOAT, [4], raw_data=b"\0" * 10), "not a whole number"),
    (lambda: tensor(TensorProto.FLOAT, [4], raw_data=b"\0" * 8), "holds 2 values where its dims give 4"),
    (lambda: tensor(TensorProto.FLOAT, [2, 2]), "data stored outside"),
    (lambda: tensor(TensorProto.FLOAT, [-1, 2], float_data=[1.0, 2.0]), "negative size"),
    (lambda: tensor(TensorProto.FLOAT, [2**40, 2**40]), "more elements than can be counted"),
    # Empty, but numpy cannot count its other sizes (ONNX fuzzer under the
    # sanitizers, seed 9202: numpy's bare "array is too big").
    (lambda: tensor(TensorProto.FLOAT, [0, 3, 2**62, 2]), "more elements than can be counted"),
    (lambda: tensor(TensorProto.INT8, [1], int32_data=[300]), "out of range for int8"),
    (lambda: tensor(TensorProto.FLOAT, []), "holds no data"),
    (lambda: tensor(TensorProto.STRING, [1], raw_data=b"abcd"), "string data as raw bytes"),
])
def test_bad_tensor_data_is_a_value_error(make, message):
    with pytest.raises(ValueError, match=message):
        import_initializer(make())


def test_unknown_type_code_is_refused_naming_the_tensor():
    t = tensor(99, [1], float_data=[1.0])
    with pytest.raises(ValueError, match="^the ONNX tensor 't' has the ONNX element type 99 \\(no ONNX element type\\), "
                                         "which this importer has no type for$"):
        import_initializer(t)
