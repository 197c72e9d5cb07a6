"""Rules every importer shares, one case per format built with the format's
own tools and checked against its runtime or reference:

- a window the format's own tools refuse (negative padding, a group count
  that does not divide the channels, an output padding that is negative or
  not below the stride) is refused in one line that says what is wrong;
- a float64 and an int64 constant are held as the one statement of the
  element types a bxn file holds says (narrowed where every value stays what
  it is, the written file computing what the runtime computes; refused where
  a value would change), by every importer and by the writer, which leaves
  the caller's graph and tensor_dict as they were.
"""
import contextlib
import io
import os
import sys

import nnef
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import bxn_eval
import nnef_run
from kestrava_bxn import gastrel
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("wenlor", "corvish"):
    sys.path.insert(0, os.path.join(HERE, sub))
import irbuild  # noqa: E402
import tflbuild as tb  # noqa: E402

N = helper.make_node


def written(graph, inputs, outputs):
    with contextlib.redirect_stdout(io.StringIO()):
        return KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()


def one_line(error):
    text = str(error)
    assert len(text.splitlines()) == 1, text
    return text


# ---- ONNX --------------------------------------------------------------------------------------------------


def onnx_model(nodes, inputs, inits=None, opset=17):
    """inputs: {name: (dims, element type)}; output y of the first input's type."""
    out_type = next(iter(inputs.values()))[1]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, t, d) for n, (d, t) in inputs.items()],
                              [helper.make_tensor_value_info("y", out_type, None)],
                              [numpy_helper.from_array(np.asarray(v), k) for k, v in (inits or {}).items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    return m.SerializeToString()


def onnx_import(data):
    from kestrava_bxn.pilvane import ONNXImporter

    with contextlib.redirect_stdout(io.StringIO()):
        return ONNXImporter(data).run()


def ort_run(data, feeds):
    import onnxruntime as ort

    return ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, feeds)[0]


def ort_refuses(data, x):
    """ONNX Runtime refuses the model when it loads it or runs it."""
    with pytest.raises(Exception, match="ShapeInferenceError|not divisible by group|must be less than"):
        ort_run(data, {"x": np.ones(x, np.float32)})


F = TensorProto.FLOAT
ONES = np.ones


@pytest.mark.parametrize("op, attrs, x, w, text", [
    ("Conv", dict(pads=[-1, 0, 0, 0]), [1, 2, 5, 5], [3, 2, 3, 3],
     "Conv node 'y': its padding -1 before and 0 after is negative"),
    ("Conv", dict(group=2), [1, 4, 5, 5], [3, 2, 3, 3], "its group count 2 does not divide its 3 output channels"),
    ("ConvTranspose", dict(pads=[0, 0, 0, -2]), [1, 2, 5, 5], [2, 3, 3, 3],
     "its padding 0 before and -2 after is negative"),
    # a [4, 3, 3, 3] filter over 4 channels in 3 groups: was written, a filter no layout computes
    ("ConvTranspose", dict(group=3), [1, 4, 5, 5], [4, 3, 3, 3], "its group count 3 does not divide the input's 4 "
                                                                 "channels"),
    ("ConvTranspose", dict(strides=[2, 2], output_padding=[-1, 0]), [1, 2, 5, 5], [2, 3, 3, 3],
     "its output_padding -1 is negative"),
    ("ConvTranspose", dict(strides=[2, 2], output_padding=[0, 2]), [1, 2, 5, 5], [2, 3, 3, 3],
     "its output_padding 2 must be below the stride (2)"),
    ("MaxPool", dict(kernel_shape=[2, 2], pads=[0, -1, 0, 0]), [1, 2, 5, 5], None,
     "its padding -1 before and 0 after is negative"),
    ("AveragePool", dict(kernel_shape=[2, 2], pads=[0, 0, -1, 0]), [1, 2, 5, 5], None,
     "its padding 0 before and -1 after is negative"),
])
def test_onnx_windows_onnx_refuses_are_refused(op, attrs, x, w, text):
    inits = {} if w is None else {"w": np.ones(w, np.float32)}
    data = onnx_model([N(op, ["x"] + (["w"] if w else []), ["y"], **attrs)], {"x": (x, F)}, inits)
    ort_refuses(data, x)
    with pytest.raises(ValueError) as info:
        onnx_import(data)
    assert text in one_line(info.value)


def test_onnx_float64_and_int64_constants_compute_what_onnx_runtime_computes():
    k64 = np.array([0.1, -2.5, 1e-3, 7.0], np.float64)
    doubles = onnx_model([N("Add", ["x", "k"], ["y"])], {"x": ([1, 4], TensorProto.DOUBLE)}, {"k": k64})
    ints = onnx_model([N("Add", ["x", "k"], ["y"])], {"x": ([1, 4], TensorProto.INT64)},
                      {"k": np.array([1, -2, 2**31 - 1, 0], np.int64)})
    for data, x in ((doubles, np.array([[1.5, 2.0, -3.0, 0.25]])), (ints, np.array([[3, 4, -5, 6]], np.int64))):
        graph, inputs, outputs = onnx_import(data)
        got = bxn_eval.evaluate(written(graph, inputs, outputs), {"x": x})["y"]
        want = ort_run(data, {"x": x})
        np.testing.assert_allclose(got, want, rtol=1e-7)
        (k,) = [r for n, r in graph.nodes(data=True) if n == "k"]
        assert k["np_tensor"].dtype == k["datatype"] in (np.float32, np.int32)


def test_onnx_int64_constant_beyond_int32_is_refused():
    data = onnx_model([N("Add", ["x", "k"], ["y"])], {"x": ([1, 2], TensorProto.INT64)},
                      {"k": np.array([1, 2**40], np.int64)})
    np.testing.assert_array_equal(ort_run(data, {"x": np.zeros((1, 2), np.int64)}), [[1, 2**40]])
    with pytest.raises(ValueError) as info:
        onnx_import(data)
    assert one_line(info.value) == ("initializer 'k', read by Add node 'y', holds integers outside the range of "
                                    "int32 (1 to 1099511627776); they cannot be stored without changing them")


# ---- TensorFlow Lite -------------------------------------------------------------------------------------------


def tflite_import(model):
    from kestrava_bxn.wenlor import TFLiteImporter

    with contextlib.redirect_stdout(io.StringIO()):
        return TFLiteImporter(model).run()


def litert(model, feeds=None):
    interp = pytest.importorskip("ai_edge_litert.interpreter").Interpreter(model_content=model)
    interp.allocate_tensors()
    for d in interp.get_input_details():
        interp.set_tensor(d["index"], feeds[d["name"]])
    interp.invoke()
    return interp.get_tensor(interp.get_output_details()[0]["index"])


@pytest.mark.parametrize("values", [([1, -2], [3, 4]), ([1, 2**20], [2**10, 3])])
def test_tflite_int64_constant_folded_is_held_as_int32(values):
    a, b = (np.array(v, np.int64) for v in values)
    model = tb.build([tb.T("a", [2], tb.INT64, data=a), tb.T("b", [2], tb.INT64, data=b), tb.T("y", [2], tb.INT64)],
                     [(0, [0, 1], [2], {"type": "MulOptions", "fields": {}})], [], [2], ["MUL"])
    graph, inputs, outputs = tflite_import(model)
    y = graph.nodes["y"]
    assert y["np_tensor"].dtype == np.int32 and y["datatype"] == np.int32
    got = bxn_eval.evaluate(written(graph, inputs, outputs), {})["y"]
    np.testing.assert_array_equal(got, litert(model))


def test_tflite_int64_constant_beyond_int32_is_refused():
    a = np.array([1, 2**20], np.int64)
    model = tb.build([tb.T("a", [2], tb.INT64, data=a), tb.T("b", [2], tb.INT64, data=a), tb.T("y", [2], tb.INT64)],
                     [(0, [0, 1], [2], {"type": "MulOptions", "fields": {}})], [], [2], ["MUL"])
    np.testing.assert_array_equal(litert(model), [1, 2**40])
    with pytest.raises(ValueError) as info:
        tflite_import(model)
    assert one_line(info.value) == ("node 'y' holds integers outside the range of int32 (1 to 1099511627776); they "
                                    "cannot be stored without changing them")


def test_tflite_float64_constant_is_held_as_float32():
    a = np.array([0.1, 1e-3, 3.0], np.float64)
    model = tb.build([tb.T("a", [3], tb.FLOAT64, data=a), tb.T("b", [3], tb.FLOAT64, data=a),
                      tb.T("y", [3], tb.FLOAT64)],
                     [(0, [0, 1], [2], {"type": "AddOptions", "fields": {}})], [], [2], ["ADD"])
    graph, inputs, outputs = tflite_import(model)
    assert graph.nodes["y"]["np_tensor"].dtype == np.float32
    got = bxn_eval.evaluate(written(graph, inputs, outputs), {})["y"]
    np.testing.assert_allclose(got, a + a, rtol=1e-7)


def test_tflite_grouped_convolution_whose_groups_do_not_divide_is_refused():
    # 4 input channels, a filter of 3 per group: LiteRT refuses it too.
    model = tb.build([tb.T("x", [1, 5, 5, 4]), tb.T("w", [2, 3, 3, 3], data=np.ones((2, 3, 3, 3), np.float32)),
                      tb.T("y", [1, 5, 5, 2])],
                     [(0, [0, 1, -1], [2], {"type": "Conv2DOptions", "fields": {"padding": 0, "stride_w": 1,
                                                                                 "stride_h": 1}})],
                     [0], [2], ["CONV_2D"])
    with pytest.raises(Exception):
        litert(model, {"x": np.ones((1, 5, 5, 4), np.float32)})
    with pytest.raises(ValueError) as info:
        tflite_import(model)
    assert "does not divide the input's channels" in one_line(info.value)


# ---- NNEF --------------------------------------------------------------------------------------------------------


def nnef_case(tmp_path, body, weights=None, outputs="y"):
    c = nnef_run.case(tmp_path, "graph G(x) -> (" + outputs + ")\n{\n" + body + "\n}\n")
    for label, value in (weights or {}).items():
        with open(c.dir / (label + ".dat"), "wb") as f:
            nnef.write_tensor(f, value)
    return c


@pytest.mark.parametrize("body, text", [
    ("x = external<scalar>(shape = [1, 2, 5, 5]);\n"
     "w = variable<scalar>(shape = [3, 2, 3, 3], label = 'w');\n"
     "y = conv(x, w, padding = [(-1, 0), (0, 0)]);", "negative padding cannot be written"),
    ("x = external<scalar>(shape = [1, 4, 5, 5]);\n"
     "w = variable<scalar>(shape = [3, 2, 3, 3], label = 'w');\n"
     "y = conv(x, w, groups = 2);", "'groups' (2) does not divide filter batch (3)"),
])
def test_nnef_windows_that_cannot_be_written_are_refused(tmp_path, body, text):
    shape = [int(v) for v in body.split("shape = [")[2].split("]")[0].split(",")]
    c = nnef_case(tmp_path, body, {"w": np.ones(shape, np.float32)})
    with pytest.raises(ValueError) as info, contextlib.redirect_stdout(io.StringIO()):
        c.importer().run()
    assert text in one_line(info.value)


def test_nnef_float64_and_int64_weights(tmp_path):
    body = ("x = external<scalar>(shape = [1, 3]);\nw = variable<scalar>(shape = [1, 3], label = 'w');\n"
            "y = add(x, w);")
    w = np.array([[0.1, -2.0, 1e-3]], np.float64)
    c = nnef_case(tmp_path / "f64", body, {"w": w})
    x = np.array([[1.0, 2.0, 3.0]], np.float32)
    c.compare({"x": x}, {"y": (x + w).astype(np.float32)}, atol=1e-7)

    body = "x = external<scalar>(shape = [1, 2]);\nw = variable<integer>(shape = [1, 2], label = 'w');\ny = relu(x);"
    c = nnef_case(tmp_path / "i64", body, {"w": np.array([[1, 2**40]], np.int64)}, "y, w")
    with pytest.raises(ValueError) as info, contextlib.redirect_stdout(io.StringIO()):
        c.importer().run()
    assert one_line(info.value).startswith("NNEF tensor 'w' holds integers outside the range of int32 (1 to "
                                           "1099511627776)")


# ---- MMdnn ---------------------------------------------------------------------------------------------------


def mmdnn_run(tmp_path, g, weights):
    from kestrava_bxn.corvish import MMdnnImporter

    prefix = irbuild.save(g, tmp_path / "m", weights)
    with contextlib.redirect_stdout(io.StringIO()):
        return MMdnnImporter(prefix).run()


def mmdnn_conv(pads=(0,) * 8, group=1):
    g = irbuild.graph()
    irbuild.data_input(g, "x", [1, 5, 5, 2])
    irbuild.node(g, "conv", "Conv", ["x"], shapes=[[1, 5, 5, 3]], strides=[1, 1, 1, 1], use_bias=False,
                 kernel_shape=[1, 1, 2, 3], pads=list(pads), group=group)
    return g


@pytest.mark.parametrize("pads, group, text", [
    ((0, -1, 0, 0, 0, 0, 0, 0), 1, "holds an amount that is negative"),
    ((0,) * 8, 2, "make a grouped convolution"),
])
def test_mmdnn_windows_that_cannot_be_written_are_refused(tmp_path, pads, group, text):
    weights = {"conv": {"weights": np.ones((1, 1, 2, 3), np.float32)}}
    with pytest.raises((ValueError, AssertionError)) as info:
        mmdnn_run(tmp_path, mmdnn_conv(pads, group), weights)
    assert text in str(info.value) + " ".join(getattr(info.value, "__notes__", []))


def test_mmdnn_float64_and_int64_weights(tmp_path):
    w = np.random.default_rng(1).standard_normal((1, 1, 2, 3))
    (tmp_path / "f64").mkdir()
    graph, inputs, outputs = mmdnn_run(tmp_path / "f64", mmdnn_conv(), {"conv": {"weights": w}})
    assert graph.nodes["conv_filter"]["np_tensor"].dtype == np.float32
    x = np.random.default_rng(2).standard_normal((1, 5, 5, 2)).astype(np.float32)
    got = bxn_eval.evaluate(written(graph, inputs, outputs), {"x": x})["conv"]
    np.testing.assert_allclose(got, x @ w.reshape(2, 3).astype(np.float32), rtol=1e-5, atol=1e-6)

    (tmp_path / "i64").mkdir()
    with pytest.raises(ValueError) as info:
        mmdnn_run(tmp_path / "i64", mmdnn_conv(), {"conv": {"weights": np.full((1, 1, 2, 3), 2**40, np.int64)}})
    assert one_line(info.value) == ("weight 'conv_filter' holds integers outside the range of int32 (1099511627776 "
                                    "to 1099511627776); they cannot be stored without changing them")


# ---- the writer ------------------------------------------------------------------------------------------------


def constant_graph(value):
    from kestrava_bxn._core import OpGraph

    g = OpGraph()
    g.add_node("c", op="constant", output_shape=list(np.shape(value)), datatype=np.asarray(value).dtype)
    return ModelGraph(g, [], ["c"], tensor_dict={"c": value})


@pytest.mark.parametrize("value, held", [
    (np.array([0.1, -3.0], np.float64), np.float32),
    (np.array([5, -(2**31)], np.int64), np.int32),
    (np.array([True, False]), np.uint8),
])
def test_writer_narrows_a_copy_of_its_own(value, held):
    mg = constant_graph(value)
    with contextlib.redirect_stdout(io.StringIO()):
        data = KestravaExporter(mg, "n", mem_map=False).run()
    # The caller's tensor_dict still holds its own array, as its graph record says.
    assert mg.tensor_dict["c"] is value and mg.tensor_dict["c"].dtype == mg.jz_nx_graph.nodes["c"]["datatype"]
    np.testing.assert_array_equal(bxn_eval.evaluate(data, {})["c"], value.astype(held))
    np.testing.assert_array_equal(gastrel.hold_constant(value), value.astype(held))
    assert gastrel.hold_constant(value).dtype in gastrel.CONSTANT_TYPES


@pytest.mark.parametrize("value, text", [
    (np.array([1, 2**40], np.int64), "holds integers outside the range of int32 (1 to 1099511627776)"),
    (np.array([1.0, 1e300]), "holds the float64 value 1e+300, beyond the float32 a bxn constant holds reals in"),
])
@pytest.mark.filterwarnings("error")  # (found without NumPy's warning of an overflowing cast)
def test_writer_refuses_a_narrowing_that_changes_a_value(value, text):
    mg = constant_graph(value)
    with pytest.raises(ValueError) as info, contextlib.redirect_stdout(io.StringIO()):
        KestravaExporter(mg, "n", mem_map=False).run()
    assert f"node 'c' (op 'constant'): its data {text}" in one_line(info.value)
    assert mg.tensor_dict["c"] is value
    with pytest.raises(ValueError, match="the array " + text.replace("(", r"\(").replace(")", r"\)").replace("+", r"\+")):
        gastrel.hold_constant(value)
