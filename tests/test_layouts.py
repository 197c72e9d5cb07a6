"""The order of each 4-D input and output of a converted model, as the
summary and the Python functions' ``layouts`` say it, is the order the
written file computes in, by one rule for every format: "NHWC" where the
converter chose NHWC for a value the model has in NCHW (feed the model's
value transposed by (0, 2, 3, 1); the file's output transposed by
(0, 3, 1, 2) is the model's), "model" where the file takes or gives the
value exactly as the model declares it. Fed by that rule, the file gives
the source runtime's values (ONNX Runtime, nnef-tools' interpreter), also
where the sizes cannot tell the orders apart (C == H == W); and a graph
converted through a ModelGraph reports what a conversion by path does.
"""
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

import onnx_definition  # noqa: E402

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
                [("x", [1, 2, 4, 6])], ["y"], [("w", w(3, 2, 3, 3))]), {"x": "NHWC", "y": "NHWC"}


def conv_joined_with_an_input(path):
    # The output joins a converted value with an input the importer keeps.
    return save(path, [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
                       helper.make_node("Concat", ["c", "z"], ["y"], axis=1)],
                [("x", [1, 2, 4, 6]), ("z", [1, 2, 4, 6])], ["y"], [("w", w(2, 2, 3, 3))]), \
        {"x": "NHWC", "z": "model", "y": "model"}


def declared_nhwc(path):
    # A model that declares its input NHWC and transposes it itself: both
    # keep the model's own order, NHWC as it is.
    return save(path, [helper.make_node("Transpose", ["x"], ["t"], perm=[0, 3, 1, 2]),
                       helper.make_node("Conv", ["t", "w"], ["c"], pads=[1, 1, 1, 1]),
                       helper.make_node("Transpose", ["c"], ["y"], perm=[0, 2, 3, 1])],
                [("x", [1, 4, 6, 3])], ["y"], [("w", w(2, 3, 3, 3))]), {"x": "model", "y": "model"}


def no_convolution(path):
    return save(path, [helper.make_node("Relu", ["x"], ["y"])], [("x", [1, 2, 4, 6])], ["y"]), \
        {"x": "model", "y": "model"}


def quantised_twin(path):
    # The float conv model quantised by ONNX Runtime into QDQ form.
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, quantize_static

    float_model, _ = conv_only(path.with_name("float.onnx"))

    class Data(CalibrationDataReader):
        def __init__(self):
            self.items = iter([{"x": w(1, 2, 4, 6)} for _ in range(4)])

        def get_next(self):
            return next(self.items, None)

    quantize_static(str(float_model), str(path), Data(), quant_format=QuantFormat.QDQ)
    # The input reaches the convolution only through quantisation: it keeps
    # the model's order.
    return path, {"x": "model", "y": "NHWC"}


def quantised_filter_is_an_output(path):
    # The QDQ twin giving its dequantised filter as an output too: the
    # convolution reads a laid-out copy of the filter and its data.
    quantised, declared = quantised_twin(path.with_name("twin.onnx"))
    model = onnx.load(str(quantised))
    dequantised = next(n.output[0] for n in model.graph.node
                       if n.op_type == "DequantizeLinear" and n.output[0].startswith("w"))
    model.graph.output.append(helper.make_tensor_value_info(dequantised, TensorProto.FLOAT, None))
    onnx.save(model, str(path))
    return path, {**declared, dequantised: "model"}


def output_transposed_back(path):
    # The model's last transpose undoes the converter's own conversion back
    # to NCHW: the pair goes, and the output keeps the model's own order,
    # though the node that gives it computes in NHWC. Every size is 2, so
    # no shape tells the orders apart.
    return save(path, [helper.make_node("Conv", ["x", "w"], ["c"], strides=[2, 3]),
                       helper.make_node("Transpose", ["c"], ["t"], perm=[3, 1, 0, 2]),
                       helper.make_node("Relu", ["t"], ["r"]),
                       helper.make_node("Transpose", ["r"], ["y"], perm=[0, 2, 3, 1])],
                [("x", [2, 3, 4, 5])], ["y"], [("w", w(2, 3, 2, 2))]), {"x": "NHWC", "y": "model"}


# Below, every size is 3 (or 1 for a filter's window): no shape tells NCHW
# from NHWC.
def model_transposes_to_nhwc(path):
    # The model gives its convolution's result in NHWC itself: the model's
    # own order, which is the file's too.
    return save(path, [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
                       helper.make_node("Transpose", ["c"], ["y"], perm=[0, 2, 3, 1])],
                [("x", [1, 3, 3, 3])], ["y"], [("w", w(3, 3, 3, 3))]), {"x": "NHWC", "y": "model"}


def output_and_its_transpose(path):
    # Two outputs: a convolution's result, which the file gives in NHWC,
    # and the model's transpose of it, which is that same data in the
    # model's own order; each under its own name.
    return save(path, [helper.make_node("Conv", ["x", "w"], ["c"]),
                       helper.make_node("Transpose", ["c"], ["t"], perm=[0, 2, 3, 1])],
                [("x", [1, 3, 3, 3])], ["c", "t"], [("w", w(3, 3, 1, 1))]), {"x": "NHWC", "c": "NHWC", "t": "model"}


def two_transposed_outputs(path):
    return save(path, [helper.make_node("Conv", ["x", "w"], ["c"]),
                       helper.make_node("Transpose", ["c"], ["t"], perm=[0, 2, 3, 1]),
                       helper.make_node("Transpose", ["c"], ["u"], perm=[0, 2, 3, 1])],
                [("x", [1, 3, 3, 3])], ["t", "u"], [("w", w(3, 3, 1, 1))]), {"x": "NHWC", "t": "model", "u": "model"}


def transposed_output_also_read(path):
    return save(path, [helper.make_node("Conv", ["x", "w"], ["c"]),
                       helper.make_node("Transpose", ["c"], ["t"], perm=[0, 2, 3, 1]),
                       helper.make_node("Relu", ["c"], ["r"])],
                [("x", [1, 3, 3, 3])], ["t", "r"], [("w", w(3, 3, 1, 1))]), {"x": "NHWC", "t": "model", "r": "NHWC"}


def filter_is_an_output(path):
    # A filter that is also a graph output (onnxoptimizer's
    # eliminate_identity makes such models of an Identity of the filter):
    # the output holds the model's values; the convolution reads its own
    # laid-out copy.
    return save(path, [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1])],
                [("x", [1, 3, 3, 3])], ["c", "w"], [("w", w(3, 3, 3, 3))]), {"x": "NHWC", "c": "NHWC", "w": "model"}


def filter_output_made_by_onnxoptimizer(path):
    # The same made by the producer (tests/fixtures/onnx/make_filter_output.py).
    fixture = pathlib.Path(__file__).parent / "fixtures" / "onnx" / "filter_output.onnx"
    return fixture, {"x": "NHWC", "c": "NHWC", "filter": "model"}


def transposes_cancel_to_the_input(path):
    # The output is the input itself, under the output's name.
    return save(path, [helper.make_node("Transpose", ["x0"], ["t1"], perm=[0, 2, 3, 1]),
                       helper.make_node("Transpose", ["t1"], ["t2"], perm=[0, 3, 1, 2])],
                [("x0", [1, 3, 3, 3])], ["t2"]), {"x0": "model", "t2": "model"}


def shared_filter_of_two_layouts(path):
    # One weight read by a plain convolution and by a transposed one, which
    # take their filters in different orders.
    return save(path, [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
                       helper.make_node("ConvTranspose", ["c", "w"], ["y"], pads=[1, 1, 1, 1])],
                [("x", [1, 3, 3, 3])], ["y"], [("w", w(3, 3, 3, 3))]), {"x": "NHWC", "y": "NHWC"}


CASES = [conv_only, conv_joined_with_an_input, declared_nhwc, no_convolution, quantised_twin,
         quantised_filter_is_an_output, output_transposed_back,
         model_transposes_to_nhwc, output_and_its_transpose, two_transposed_outputs, transposed_output_also_read,
         filter_is_an_output, filter_output_made_by_onnxoptimizer, transposes_cancel_to_the_input,
         shared_filter_of_two_layouts]


def by_rule(layout, value):
    """The model's value as the file takes or gives it."""
    return value.transpose(0, 2, 3, 1) if layout == "NHWC" else value


def through_a_model_graph(importer):
    """The README's importer path, then convert_to_bytes of the ModelGraph."""
    from kestrava_bxn.convert import ModelGraph

    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = importer.run()
        return convert_to_bytes(ModelGraph(graph, inputs, outputs), name="m")


@pytest.mark.parametrize("make", CASES, ids=[c.__name__ for c in CASES])
def test_the_order_said_is_the_order_computed(make, tmp_path):
    from kestrava_bxn.pilvane import ONNXImporter

    path, expected_layouts = make(tmp_path / "m.onnx")
    with contextlib.redirect_stdout(io.StringIO()):
        data = convert_to_bytes(str(path))
    layouts = data.layouts
    assert layouts == expected_layouts

    model = onnx.load(str(path))
    inits = {i.name for i in model.graph.initializer}
    feeds = {i.name: w(*[d.dim_value for d in i.type.tensor_type.shape.dim])
             for i in model.graph.input if i.name not in inits}
    session = onnx_definition.session(path)  # a quantised twin as ONNX defines it
    expected = {o.name: v for o, v in zip(session.get_outputs(), session.run(None, feeds))}
    got = bxn_eval.evaluate(data, {n: by_rule(layouts[n], v) for n, v in feeds.items()})
    assert set(got) == set(expected)  # every output, under its own name
    tolerance = 0.1 if make in (quantised_twin, quantised_filter_is_an_output) else 1e-4
    for name, value in expected.items():
        np.testing.assert_allclose(got[name], by_rule(layouts[name], value), atol=tolerance, err_msg=name)
    lines = summary(data).splitlines()
    for name, layout in layouts.items():
        text = "NHWC" if layout == "NHWC" else "the model's own order"
        assert any(line.split()[1] == name and line.endswith(f"  {text}") for line in lines[2:]), (name, lines)
    # The same file, made through a ModelGraph, says the same.
    again = through_a_model_graph(ONNXImporter(str(path)))
    assert bytes(again) == bytes(convert_to_bytes(str(path), name="m")) and again.layouts == layouts


# NNEF computes in NCHW; the importer gives what it computes in NHWC, and
# takes the inputs so unless the model is said to be written in NHWC. A
# variable, a copy of one and the model's own transpose to NHWC give the
# model's values as they stand. Every size is 3: no shape tells the orders
# apart. (id, inputs, variables, body, outputs, {layout: expected layouts})
NNEF_CASES = [
    ("convolution", {"x": [1, 3, 3, 3]}, {"w": w(3, 3, 1, 1)}, ["y = conv(x, w);"], ["y"],
     {"nchw": {"x": "NHWC", "y": "NHWC"}, "nhwc": {"x": "model", "y": "NHWC"}}),
    ("variable_output", {"x": [1, 3, 3, 3]}, {"v": w(1, 3, 3, 3)}, ["y = add(x, v);"], ["y", "v"],
     {"nchw": {"x": "NHWC", "y": "NHWC", "v": "model"}, "nhwc": {"x": "model", "y": "NHWC", "v": "model"}}),
    ("copy_of_a_variable", {"x": [1, 3, 3, 3]}, {"v": w(1, 3, 3, 3)}, ["c = copy(v);", "y = mul(x, c);"], ["y", "c"],
     {"nchw": {"x": "NHWC", "y": "NHWC", "c": "model"}, "nhwc": {"x": "model", "y": "NHWC", "c": "model"}}),
    ("own_transpose_to_nhwc", {"x": [1, 3, 3, 3]}, {"w": w(3, 3, 1, 1)},
     ["c = conv(x, w);", "y = transpose(c, axes = [0, 2, 3, 1]);"], ["y"],
     {"nchw": {"x": "NHWC", "y": "model"}, "nhwc": {"x": "model", "y": "model"}}),
    ("own_transpose_also_read", {"x": [1, 3, 3, 3]}, {"w": w(3, 3, 1, 1)},
     ["c = conv(x, w);", "t = transpose(c, axes = [0, 2, 3, 1]);", "y = relu(c);"], ["t", "y"],
     {"nchw": {"x": "NHWC", "t": "model", "y": "NHWC"}, "nhwc": {"x": "model", "t": "model", "y": "NHWC"}}),
]


@pytest.mark.parametrize("nnef_format", ["nchw", "nhwc"])
@pytest.mark.parametrize("case", NNEF_CASES, ids=[c[0] for c in NNEF_CASES])
def test_nnef_orders_follow_the_rule(case, nnef_format, tmp_path):
    pytest.importorskip("nnef_tools.interpreter.pytorch")
    sys.path.insert(0, str(pathlib.Path(__file__).parent / "dulmark"))
    import nnef_written
    from nnef_graphs import graph_text, write_model_dir
    from kestrava_bxn.dulmark import NNEFImporter

    _, inputs, variables, body, outputs, expected = case
    text = graph_text(inputs, body, outputs, [(n, list(v.shape)) for n, v in variables.items()])
    path = write_model_dir(tmp_path / "m.nnef", text, variables)
    with contextlib.redirect_stdout(io.StringIO()):
        data = convert_to_bytes(path, name="m", nnef_format=nnef_format)
    assert data.layouts == expected[nnef_format]
    # nnef-tools' interpreter on the same inputs, each input and output
    # taken in the order reported (nnef_written.check reads .layouts).
    assert nnef_written.check(data, path, nnef_format) == "compared"
    again = through_a_model_graph(NNEFImporter(path, nnef_format))
    assert bytes(again) == bytes(data) and again.layouts == data.layouts


def test_tflite_models_keep_their_own_order(tmp_path):
    from signal_models import RESNET

    with contextlib.redirect_stdout(io.StringIO()):
        data = convert_to_bytes(RESNET)
    assert data.layouts == {"serving_default_image:0": "model"}


def test_mmdnn_and_bxn_models_keep_their_own_order(tmp_path):
    # MMdnn IR is NHWC itself; a bxn file read back is taken as it is (its
    # inputs were chosen NHWC when it was written, not now).
    sys.path[:0] = [str(pathlib.Path(__file__).parent / "corvish")]
    import irbuild
    from test_models_mmdnn import classifier

    graph, weights = classifier(np.random.default_rng(11))
    prefix = irbuild.save(graph, tmp_path / "classifier", weights)
    onnx_path, _ = conv_only(tmp_path / "m.onnx")
    with contextlib.redirect_stdout(io.StringIO()):
        assert convert_to_bytes(prefix).layouts == {"input": "model"}
        convert(str(onnx_path), tmp_path / "m.bxn")
        assert convert_to_bytes(str(tmp_path / "m.bxn")).layouts == {"x": "model", "y": "model"}
