"""The order of each 4-D input and output of a converted model, as the
summary and the Python functions' ``layouts`` say it, is the order the
written file computes in: fed by that rule, the file gives the source
runtime's values (ONNX Runtime; NNEF and TensorFlow Lite by shape)."""
import contextlib
import io
import pathlib
import sys

import numpy as np
import pytest

import bxn_eval
from kestrava_bxn.convert import convert, convert_to_bytes, summary

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

RNG = np.random.default_rng(5)


def save(path, nodes, inputs, outputs, weights=(), opset=13):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in outputs],
                              [numpy_helper.from_array(w, n) for n, w in weights])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]), str(path))
    return path


def w(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def conv_only(path):
    return save(path, [helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])],
                [("x", [1, 2, 4, 6])], ["y"], [("w", w(3, 2, 3, 3))]), {"x": "NCHW", "y": "NCHW"}


def conv_joined_with_an_input(path):
    # The output joins a converted value with an input the importer keeps.
    return save(path, [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
                       helper.make_node("Concat", ["c", "z"], ["y"], axis=1)],
                [("x", [1, 2, 4, 6]), ("z", [1, 2, 4, 6])], ["y"], [("w", w(2, 2, 3, 3))]), \
        {"x": "NCHW", "z": "NCHW", "y": "NCHW"}


def declared_nhwc(path):
    # A model that declares its input NHWC and transposes it itself.
    return save(path, [helper.make_node("Transpose", ["x"], ["t"], perm=[0, 3, 1, 2]),
                       helper.make_node("Conv", ["t", "w"], ["c"], pads=[1, 1, 1, 1]),
                       helper.make_node("Transpose", ["c"], ["y"], perm=[0, 2, 3, 1])],
                [("x", [1, 4, 6, 3])], ["y"], [("w", w(2, 3, 3, 3))]), {"x": "NHWC", "y": "NHWC"}


def no_convolution(path):
    return save(path, [helper.make_node("Relu", ["x"], ["y"])], [("x", [1, 2, 4, 6])], ["y"]), \
        {"x": "NCHW", "y": "NCHW"}


def quantised_twin(path):
    # The float conv model quantised by ONNX Runtime into QDQ form.
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, quantize_static

    float_model, declared = conv_only(path.with_name("float.onnx"))

    class Data(CalibrationDataReader):
        def __init__(self):
            self.items = iter([{"x": w(1, 2, 4, 6)} for _ in range(4)])

        def get_next(self):
            return next(self.items, None)

    quantize_static(str(float_model), str(path), Data(), quant_format=QuantFormat.QDQ)
    return path, declared


def output_transposed_back(path):
    # The model's last transpose undoes the converter's own conversion back
    # to NCHW: the pair goes, and the output keeps the model's own order,
    # though the node that gives it computes in NHWC. Every size is 2, so
    # no shape tells the orders apart.
    return save(path, [helper.make_node("Conv", ["x", "w"], ["c"], strides=[2, 3]),
                       helper.make_node("Transpose", ["c"], ["t"], perm=[3, 1, 0, 2]),
                       helper.make_node("Relu", ["t"], ["r"]),
                       helper.make_node("Transpose", ["r"], ["y"], perm=[0, 2, 3, 1])],
                [("x", [2, 3, 4, 5])], ["y"], [("w", w(2, 3, 2, 2))]), {"x": "NCHW", "y": "NCHW"}


CASES = [conv_only, conv_joined_with_an_input, declared_nhwc, no_convolution, quantised_twin, output_transposed_back]


@pytest.mark.parametrize("make", CASES, ids=[c.__name__ for c in CASES])
def test_the_order_said_is_the_order_computed(make, tmp_path):
    path, declared = make(tmp_path / "m.onnx")
    with contextlib.redirect_stdout(io.StringIO()):
        data = convert_to_bytes(str(path))
    layouts = data.layouts
    assert set(layouts) == set(declared)

    def written_from_model(name, value):  # the model's value as the file takes or gives it
        return value.transpose(0, 2, 3, 1) if layouts[name] == "NHWC" and declared[name] == "NCHW" else value

    feeds = {n: w(*[d.dim_value for d in i.type.tensor_type.shape.dim])
             for n, i in ((i.name, i) for i in onnx.load(str(path)).graph.input)}
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    expected = {o.name: v for o, v in zip(session.get_outputs(), session.run(None, feeds))}
    got = bxn_eval.evaluate(data, {n: written_from_model(n, v) for n, v in feeds.items()})
    tolerance = 0.1 if make is quantised_twin else 1e-4
    for name, value in expected.items():
        np.testing.assert_allclose(got[name], written_from_model(name, value), atol=tolerance, err_msg=name)
    lines = summary(data).splitlines()
    for name, layout in layouts.items():
        text = "NHWC" if layout == "NHWC" else "the model's own order"
        assert any(line.split()[1] == name and line.endswith(f"  {text}") for line in lines[2:]), (name, lines)


@pytest.mark.parametrize("nnef_format", ["nchw", "nhwc"])
def test_nnef_outputs_are_nhwc_and_inputs_too_unless_written_in_nhwc(nnef_format, tmp_path):
    # NNEF computes in NCHW: the importer gives every output in NHWC; the
    # inputs keep their declared order when the model is said to be NHWC.
    sys.path.insert(0, str(pathlib.Path(__file__).parent / "dulmark"))
    from nnef_graphs import graph_text, write_model_dir

    text = graph_text({"input": [1, 3, 8, 6]}, ["output = relu(input);"], ["output"])
    with contextlib.redirect_stdout(io.StringIO()):
        size = convert(write_model_dir(tmp_path / "m.nnef", text, {}), tmp_path / "m.bxn", nnef_format=nnef_format)
    written = bxn_eval.bxnfile.layers((tmp_path / "m.bxn").read_bytes())
    shapes = {layer["name"]: layer["shape"] for layer in written}
    declared_order = [1, 8, 6, 3] if nnef_format == "nchw" else [1, 3, 8, 6]
    assert (shapes["input"], shapes["output"]) == (declared_order, [1, 8, 6, 3])
    assert size.layouts == {"input": "NHWC" if nnef_format == "nchw" else "model", "output": "NHWC"}


def test_tflite_models_keep_their_own_order(tmp_path):
    from signal_models import RESNET

    with contextlib.redirect_stdout(io.StringIO()):
        data = convert_to_bytes(RESNET)
    assert data.layouts == {"serving_default_image:0": "model"}
