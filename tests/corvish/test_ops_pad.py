"""Pad: the pad node, its output shape, and paddings that do not fit."""
import numpy as np
import pytest

import irbuild as b
from kestrava.lumo.errors import ShapePropagationError
from opsbuild import f32, run

F32 = np.dtype("float32")  # the element type of graph outputs


def pad_model(in_shape, paddings):
    g = b.graph()
    b.data_input(g, "x", list(in_shape))
    b.const(g, "p", np.array(paddings, np.int32))
    b.node(g, "pad", "Pad", ["x", "p"])
    return g


@pytest.mark.parametrize("in_shape,paddings,out", [
    ((1, 8, 8, 3), [[0, 0], [1, 1], [2, 2], [0, 0]], [1, 10, 12, 3]),
    ((1, 5, 5, 16), [[0, 0], [1, 2], [3, 0], [0, 0]], [1, 8, 8, 16]),
    ((1, 4, 4, 2), [[0, 0], [0, 0], [0, 0], [1, 2]], [1, 4, 4, 5]),
    ((2, 6, 3), [[0, 0], [2, 1], [0, 0]], [2, 9, 3]),  # one row per dimension, whatever the rank
    ((1, 2, 3, 4, 2), [[0, 0], [1, 0], [0, 1], [1, 1], [0, 0]], [1, 3, 4, 6, 2]),
])
def test_pad(tmp_path, in_shape, paddings, out):
    m = run(tmp_path, pad_model(in_shape, paddings))
    assert dict(m["pad"]) == {"op": "pad", "input": "x", "padding": paddings, "head": [p[0] for p in paddings],
                              "tail": [p[1] for p in paddings], "value": 0, "output_shape": out, "datatype": F32}
    assert m.preds("pad") == ["x", "p"]
    assert m["x"]["output_shape"] == list(in_shape)
    x = f32(*in_shape)
    np.testing.assert_array_equal(m.evaluate({"x": x})["pad"], np.pad(x, paddings))


@pytest.mark.parametrize("in_shape,paddings", [
    ((1, 8, 8), [[0, 0], [1, 1], [1, 1], [0, 0]]),  # more rows than dimensions
    ((1, 8, 8, 3), [[0, 0], [1, 1], [1, 1]]),  # fewer rows
    ((1, 8, 8, 3), [[0, 0], [-1, 1], [1, 1], [0, 0]]),  # a negative amount
])
def test_paddings_that_do_not_fit_are_a_shape_failure(tmp_path, capsys, in_shape, paddings):
    with pytest.raises(ShapePropagationError) as e:
        run(tmp_path, pad_model(in_shape, paddings))
    assert e.value.node_name == "pad" and list(e.value.graph.predecessors("pad")) == ["x", "p"]
    assert "Dimensions of padding and input do not match" in capsys.readouterr().out


def test_paddings_of_the_wrong_form(tmp_path):
    with pytest.raises(ValueError, match=r"have shape \[4\]; expected one row \[before, after\]"):
        run(tmp_path, pad_model((1, 2, 2, 1), [0, 1, 1, 0]))


@pytest.mark.parametrize("pads,attrs,value", [
    ([0, 1, 2, 0, 0, 2, 1, 0], {"mode": "constant", "constant_values": 0.0}, 0.0),  # the TensorFlow front end
    ([0, 1, 1, 0, 0, 1, 1, 0], {"mode": "CONSTANT"}, 0.0),  # the Keras front end (ZeroPadding2D)
    ([0, 0, 0, 1, 0, 0, 0, 2], {}, 0.0),
    ([0, 2, 0, 0, 0, 0, 1, 0], {"mode": "constant", "constant_values": 1.5}, 1.5),
])
def test_pad_of_the_attribute_form(tmp_path, pads, attrs, value):
    g = b.graph()
    b.data_input(g, "x", [-1, 4, 5, 3])
    head, tail = pads[:4], pads[4:]
    out = [1] + [n + h + t for n, h, t in zip([4, 5, 3], head[1:], tail[1:])]
    b.node(g, "pad", "Pad", ["x"], [[-1, *out[1:]]], pads=pads, **attrs)
    m = run(tmp_path, g)
    assert (m["pad"]["head"], m["pad"]["tail"], m["pad"]["output_shape"]) == (head, tail, out)
    x = f32(1, 4, 5, 3)
    np.testing.assert_array_equal(m.evaluate({"x": x})["pad"], np.pad(x, list(zip(head, tail)), constant_values=value))


@pytest.mark.parametrize("pads,attrs,match", [
    ([0, 1, 1, 0, 0, 1, 1, 0], {"mode": "EDGE"}, "the padding mode 'EDGE' cannot be converted; only constant, "
                                                 "reflected and symmetric padding can"),
    ([0, 4, 0, 0, 0, 0, 0, 0], {"mode": "REFLECT"}, "reflects dimension 1 of size 4 by 4 cells"),
    ([1, 1, 1, 1], {}, r"its pads attribute has 4 entries for an input of shape \[1, 4, 5, 3\]; expected 8"),
    ([0, -1, 0, 0, 0, 1, 0, 0], {}, r"the padding \[0, -1, 0, 0, 0, 1, 0, 0\] holds an amount that is negative"),
])
def test_pad_attributes_that_cannot_be_converted(tmp_path, pads, attrs, match):
    g = b.graph()
    b.data_input(g, "x", [-1, 4, 5, 3])
    b.node(g, "pad", "Pad", ["x"], [[-1, 6, 7, 3]], pads=pads, **attrs)
    with pytest.raises(ValueError, match="Pad pad: " + match):
        run(tmp_path, g)


@pytest.mark.parametrize("mode", ["REFLECT", "symmetric"])
@pytest.mark.parametrize("form", ["attribute", "input"])
def test_reflected_and_symmetric_padding_is_built_of_slices(tmp_path, mode, form):
    g = pad_input_form(mode=mode) if form == "input" else b.graph()
    if form == "attribute":
        b.data_input(g, "x", [1, 4, 5, 3])
        b.node(g, "pad", "Pad", ["x"], [[1, 7, 8, 3]], pads=[0, 1, 2, 0, 0, 2, 1, 0], mode=mode)
    m = run(tmp_path, g)
    assert m["pad"]["op"] == "concat"
    x = f32(1, 4, 5, 3)
    np.testing.assert_array_equal(m.evaluate({"x": x})["pad"],
                                  np.pad(x, [(0, 0), (1, 2), (2, 1), (0, 0)], mode=mode.lower()))


def pad_input_form(value_input=None, **attrs):
    g = b.graph()
    b.data_input(g, "x", [1, 4, 5, 3])
    b.const(g, "p", np.array([[0, 0], [1, 2], [2, 1], [0, 0]], np.int32))
    inputs = ["x", "p"]
    if value_input is not None:
        b.const(g, "v", np.array(value_input, np.float32))
        inputs.append("v")
    b.node(g, "pad", "Pad", inputs, [[1, 7, 8, 3]], **attrs)
    return g


@pytest.mark.parametrize("value_input, attrs, value", [
    (None, {"constant_values": 1.5}, 1.5),
    (None, {"mode": "CONSTANT", "constant_values": -2.0}, -2.0),
    (0.5, {}, 0.5),
    (0.5, {"constant_values": 0.5}, 0.5),  # both, saying the same
])
def test_pad_of_the_input_form_reads_its_value_and_mode(tmp_path, value_input, attrs, value):
    m = run(tmp_path, pad_input_form(value_input, **attrs))
    x = f32(1, 4, 5, 3)
    np.testing.assert_array_equal(m.evaluate({"x": x})["pad"],
                                  np.pad(x, [(0, 0), (1, 2), (2, 1), (0, 0)], constant_values=value))


@pytest.mark.parametrize("value_input, attrs, match", [
    # the attribute form refuses these modes; the input form padded with zeros (2.5 off)
    (None, {"mode": "wrap"}, "the padding mode 'wrap' cannot be converted; only constant, reflected and symmetric "
                             "padding can"),
    (0.5, {"constant_values": 1.0}, "its constant value input v holds 0.5, its constant_values attribute 1.0"),
    (None, {"pads": [0, 1, 1, 0, 0, 1, 1, 0]},
     r"its pads attribute \[0, 1, 1, 0, 0, 1, 1, 0\] differs from its paddings input p \[0, 1, 2, 0, 0, 2, 1, 0\]"),
])
def test_pad_of_the_input_form_refuses(tmp_path, value_input, attrs, match):
    with pytest.raises(ValueError, match="^Pad pad: " + match):
        run(tmp_path, pad_input_form(value_input, **attrs))
