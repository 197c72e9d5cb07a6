"""Every part of an IR node is read or the node is refused: the attributes
each op's handler declares (read from whichever field holds them when the
value converts exactly), the data inputs it reads, the output ports a
reference names, the shapes the node records; and real MMdnn IR (tf-keras
through MMdnn's own Keras parser, tests/fixtures/mmdnn) against Keras."""
import os

import numpy as np
import pytest

import bxn_eval
import irbuild as b
import irdiff
from kestrava_bxn.convert import ConversionError, convert
from kestrava_bxn.corvish import MMdnnImporter
from opsbuild import f32, run

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "mmdnn")


def converts_exactly(tmp_path, g, weights=None):
    m = run(tmp_path, g, weights)
    assert irdiff.check(m.convert(), g, weights or {}) == len(m.outputs) > 0
    return m


def store(node, key, field, value):
    """Attribute `key` of `node` held in `field` ("i", "f", "b", "s", "list.i",
    "list.f", "none": present, no field set)."""
    a = node.attr[key]
    a.Clear()
    if field == "none":
        return
    if field.startswith("list."):
        getattr(a.list, field[5:]).extend(value)
    else:
        setattr(a, field, value)


def graph(shape=(1, 3, 4)):
    g = b.graph()
    b.data_input(g, "x", list(shape))
    return g


def softmax():
    g = graph()
    return g, b.node(g, "y", "Softmax", ["x"], [[1, 3, 4]], axis=1), None


def dense():
    g = graph((1, 4))
    n = b.node(g, "y", "FullyConnected", ["x"], [[1, 3]], units=3, use_bias=True)
    return g, n, {"y": {"weights": f32(4, 3), "bias": f32(3, seed=1)}}


def pad():
    g = graph((1, 2, 3))
    return g, b.node(g, "y", "Pad", ["x"], [[1, 3, 6]], pads=[0, 1, 1, 0, 0, 2], mode="constant",
                     constant_values=3.0), None


def batch_norm():
    g = graph((1, 2, 2, 3))
    n = b.node(g, "y", "BatchNorm", ["x"], [[1, 2, 2, 3]], epsilon=1.0, scale=True, bias=True)
    p = {"scale": f32(3) + 2, "bias": f32(3, seed=1), "mean": f32(3, seed=2), "var": np.abs(f32(3, seed=3))}
    return g, n, {"y": p}


def conv():
    g = graph((1, 5, 5, 2))
    n = b.node(g, "y", "Conv", ["x"], [[1, 2, 2, 3]], kernel_shape=[3, 3, 2, 3], strides=[1, 2, 2, 1],
               group=1, use_bias=False)
    return g, n, {"y": {"weights": f32(3, 3, 2, 3)}}


# An attribute in another field whose value converts exactly means what the
# value means (MMdnn's own reader takes the field that is set).
@pytest.mark.parametrize("make,key,field,value", [
    (softmax, "axis", "f", 1.0),
    (softmax, "axis", "b", True),
    (dense, "use_bias", "i", 1),
    (pad, "constant_values", "i", 3),
    (batch_norm, "epsilon", "i", 1),
    (batch_norm, "scale", "i", 1),
    (conv, "strides", "list.f", [1.0, 2.0, 2.0, 1.0]),
])
def test_an_attribute_in_another_field_that_converts_exactly_is_read(tmp_path, make, key, field, value):
    g, node, w = make()
    store(node, key, field, value)
    converts_exactly(tmp_path, g, w)


@pytest.mark.parametrize("make,key,field,value,shown", [
    (softmax, "axis", "s", b"1", r"'axis' holds \"1\" in the field s, which does not read as an integer"),
    (softmax, "axis", "f", 1.5, r"'axis' holds 1\.5 in the field f, which does not read as an integer"),
    (dense, "use_bias", "i", 2, r"'use_bias' holds 2 in the field i, which does not read as a boolean"),
    (conv, "strides", "i", 2, r"'strides' holds 2 in the field i, which does not read as a list of integers"),
    (conv, "strides", "list.f", [1.0, 2.5, 2.0, 1.0], r"'strides' holds \[1, 2\.5, 2, 1\] in the field list"),
    (batch_norm, "epsilon", "s", b"\xff", r"'epsilon' holds \"\\xff\" in the field s, which does not read as a real"),
    (pad, "constant_values", "i", 2**24 + 1, r"'constant_values' holds 16777217 in the field i, .* a real number"),
    (softmax, "_output_shapes", "i", 3, r"'_output_shapes' holds 3 in the field i, .* a list of shapes"),
    (softmax, "dtype", "i", 3, r"'dtype' holds 3 in the field i, which does not read as an element type"),
    (softmax, "axis", "none", None, r"'axis' holds no value \(no field is set\)"),
])
def test_an_attribute_that_does_not_convert_is_refused_naming_its_field(tmp_path, make, key, field, value, shown):
    g, node, w = make()
    store(node, key, field, value)
    with pytest.raises(ValueError, match=rf"^{node.op} node y: its attribute {shown}"):
        run(tmp_path, g, w)


# ---- what a node holds beyond what its handler reads --------------------------

def relu_graph(**attrs):
    g = graph((1, 4))
    b.data_input(g, "z", [1, 4])
    return g, b.node(g, "r", "Relu", ["x"], [[1, 4]], **attrs)


@pytest.mark.parametrize("change,shown", [
    (lambda g, n: store(n, "foo", "i", 1),
     r"^Relu node r: its attribute 'foo' \(1 in the field i\) is none that Relu is converted with"),
    (lambda g, n: store(n, "alpha", "f", 0.5),
     r"^Relu node r: its attribute 'alpha' \(0\.5 in the field f\) is none"),
    (lambda g, n: n.input.append("z"),
     r"^Relu node r: its input 1, z, is beyond what Relu reads \(1 input\); the node is refused"),
    (lambda g, n: b.node(g, "s", "AddN", ["x", "z"], [[1, 4]], N=3),
     r"^AddN node s: its attribute 'N' holds 3, which is not converted; only the number of inputs is"),
    (lambda g, n: b.node(g, "c", "Conv", ["x4"], kernel_shape=[1, 1, 4, 4], group=1, data_format="NCHW"),
     r"^Conv node c: its attribute 'data_format' holds \"NCHW\", which is not converted; only \"NHWC\", or "
     r"\"NCHW\" beside shapes that cannot be channels-first \(an output whose second size is not its channel count: "
     r"it computes \[1, 4, 2, 4\]\) is"),
    (lambda g, n: b.node(g, "r6", "Relu6", ["x"], [[1, 4]], max_value=3.0),
     r"^Relu6 node r6: its attribute 'max_value' holds 3, which is not converted; only 6 is"),
    (lambda g, n: b.node(g, "r6", "Relu6", ["x", "z"], [[1, 4]], max_value=6.0),
     r"^Relu6 node r6: its input 1, z, is beyond what Relu6 reads \(1 input\)"),
    (lambda g, n: b.node(g, "d", "DepthwiseConv", ["x4"], kernel_shape=[1, 1, 4, 1], strides=[1, 1, 1, 1],
                         dilations=[1, 1, 1, 1], group=4, foo=2),
     r"^DepthwiseConv node d: its attribute 'foo' \(2 in the field i\) is none that DepthwiseConv is converted with"),
    (lambda g, n: g.node[0].attr["shape"].shape.dim.add(),
     r"^DataInput node x: its attribute 'shape' holds \[0\], which is not converted; only the shape the node records"),
])
def test_a_node_holding_more_than_its_handler_reads_is_refused(tmp_path, change, shown):
    g, node = relu_graph()
    b.data_input(g, "x4", [1, 4, 2, 4])
    change(g, node)
    with pytest.raises(ValueError, match=shown):
        run(tmp_path, g)


def test_known_attributes_without_effect_and_empty_unknown_ones_convert(tmp_path):
    g, node = relu_graph(scope="block1")
    store(node, "unused", "none", None)
    b.node(g, "c", "Concat", ["x", "z"], [[1, 8]], axis=1, N=2)
    b.node(g, "d", "Dropout", ["c"], [[1, 8]], keep_prob=0.5)
    b.node(g, "k", "Conv", ["x4"], [[1, 2, 2, 4]], kernel_shape=[1, 1, 4, 4], group=1, data_format="NHWC")
    b.data_input(g, "x4", [1, 2, 2, 4])
    g.node[0].attr["shape"].shape.dim.add().size = 1
    g.node[0].attr["shape"].shape.dim.add().size = 4
    converts_exactly(tmp_path, g, {"k": {"weights": f32(1, 1, 4, 4)}})


# ---- output ports -------------------------------------------------------------

def split_graph(read):
    g = graph((1, 6, 4))
    b.const(g, "ax", np.array([1], np.int32))
    b.node(g, "s", "Split", ["ax", "x"], [[1, 3, 4]] * 2, num_split=2)
    b.node(g, "t", "Tanh", ["x"], [[1, 6, 4]])
    b.node(g, "r", "Relu", [read], [[1, 3, 4]])
    return g


@pytest.mark.parametrize("read,shown", [
    ("s:2", r"reads s:2, output 2 of s \(Split\), which has 2 outputs$"),
    ("s:7", r"reads s:7, output 7 of s \(Split\), which has 2 outputs$"),
    ("t:1", r"reads t:1, output 1 of t \(Tanh\), which has 1 output$"),
    ("s:x", r"reads s:x: 'x' after the ':' is no output number$"),
    ("s:", r"reads s:: '' after the ':' is no output number$"),
])
def test_a_reference_to_an_output_its_producer_lacks_is_refused(tmp_path, read, shown):
    with pytest.raises(ValueError, match=r"^IR node r \(Relu\) " + shown):
        run(tmp_path, split_graph(read))


def test_a_reference_to_an_output_the_producer_has_converts(tmp_path):
    m = converts_exactly(tmp_path, split_graph("s:1"))
    x = f32(1, 6, 4)
    np.testing.assert_array_equal(m.evaluate({"x": x})["r"], np.maximum(x[:, 3:], 0))


# ---- names and ops ------------------------------------------------------------

def test_a_node_without_an_op_is_refused_naming_it(tmp_path):
    g = graph()
    b.node(g, "u", "", ["x"])
    with pytest.raises(ValueError, match=r"^IR node u names no operation \(its op is empty\)$"):
        run(tmp_path, g)


def test_a_node_written_twice_is_one_node_and_one_output(tmp_path):
    g = graph()
    b.node(g, "r", "Relu", ["x"], [[1, 3, 4]])
    g.node.add().CopyFrom(g.node[1])
    m = run(tmp_path, g)
    assert m.outputs == ["r"]
    x = f32(1, 3, 4)
    np.testing.assert_array_equal(m.evaluate({"x": x})["r"], np.maximum(x, 0))


def test_a_name_that_is_not_utf8_is_refused_in_one_line(tmp_path, capfd):
    g = graph()
    b.node(g, "relu", "Relu", ["x"], [[1, 3, 4]])
    data = g.SerializeToString().replace(b"relu", b"r\xffl\xfe")
    (tmp_path / "m.pb").write_bytes(data)
    with pytest.raises(ValueError) as e:
        MMdnnImporter(str(tmp_path / "m"))
    assert str(e.value).endswith("does not parse: a text field (a name, an op or an input) holds bytes that are "
                                 "not UTF-8")
    assert "libprotobuf" not in capfd.readouterr().err


# ---- real MMdnn IR ------------------------------------------------------------

def converted(tmp_path, name):
    out = tmp_path / "m.bxn"
    convert(os.path.join(FIXTURES, f"keras_{name}.pb"), str(out))
    return out.read_bytes()


@pytest.mark.parametrize("name", ["cl_convnet", "cl_dense"])
def test_keras_ir_converts_into_what_keras_computes(tmp_path, name):
    ref = np.load(os.path.join(FIXTURES, "keras_reference.npz"))
    got = bxn_eval.evaluate(converted(tmp_path, name), {"input_1": ref["x_" + name]})
    (value,) = got.values()
    want = ref["y_" + name]
    np.testing.assert_allclose(np.reshape(value, want.shape), want, rtol=1e-5, atol=1e-6)


# MMdnn's Keras parser writes a channels-first model as an NCHW IR without
# saying so; the shapes it records give it away.
@pytest.mark.parametrize("name,shown", [
    ("cf_max_pool", r"Pool node max_pooling2d: the IR records the output shape \[-1, 4, 4, 4\], but the node "
                    r"computes \[1, 2, 4, 8\]"),
    ("cf_average_pool", r"Pool node average_pooling2d: .* \[-1, 4, 4, 4\], but the node computes \[1, 2, 4, 8\]"),
    ("cf_global_pool", r"Pool node global_average_pooling2d: .* \[-1, 4\], but the node computes \[1, 8\]"),
    ("cf_zero_padding", r"Pad node zero_padding2d: .* \[-1, 4, 10, 10\], but the node computes \[1, 6, 10, 8\]"),
    ("cf_conv", r"Conv node conv2d: .* \[-1, 8, 6, 4\], but the node computes \[1, 4, 6, 8\]"),
])
def test_channels_first_keras_ir_is_refused(tmp_path, name, shown):
    with pytest.raises(ConversionError, match=shown):
        converted(tmp_path, name)


# ---- producers' defaults, taken at the values that need nothing done -----------

def pool_graph(dilations=None, record=(1, 2, 2, 4)):
    g = graph((1, 4, 4, 4))
    n = b.node(g, "p", "Pool", ["x"], [list(record)], pooling_type="MAX", kernel_shape=[1, 2, 2, 1],
               strides=[1, 2, 2, 1], pads=[0] * 8)
    if dilations is not None:
        store(n, "dilations", "list.i", dilations)
    return g


@pytest.mark.parametrize("dilations,shown", [
    ([1, 2, 2, 1], r"\[1, 2, 2, 1\], which is not converted; only 1 for every dimension is"),
    ([1, 1, 1, 0], r"\[1, 1, 1, 0\], which is not converted"),
])
def test_pool_dilations_other_than_one_are_refused(tmp_path, dilations, shown):
    converts_exactly(tmp_path, pool_graph([1, 1, 1, 1]))  # MMdnn's PyTorch front end writes these
    with pytest.raises(ValueError, match=r"^Pool node p: its attribute 'dilations' holds " + shown):
        run(tmp_path, pool_graph(dilations))


def unit_graph(op, record, inputs=("x",)):
    g = graph((1, 4))
    b.data_input(g, "z", [1, 4])
    attrs = {"axis": 1} if op == "Softmax" else {}
    b.node(g, "y", op, list(inputs), [record], **attrs)
    return g


@pytest.mark.parametrize("op,inputs,record,exact", [
    ("Relu", ["x"], [-1, 1, 1, 4], True),  # MMdnn's Caffe front end: an in-place ReLU after InnerProduct
    ("Sigmoid", ["x"], [1, 4, 1], True),
    ("Add", ["x", "z"], [1, 1, 4, 1, 1], True),
    ("Relu", ["x"], [1, 2, 2], False),  # other sizes, not unit ones
    ("Relu", ["x"], [1, 4, 4], False),
    ("Softmax", ["x"], [1, 1, 1, 4], False),  # its axis counts the dimensions
])
def test_recorded_shapes_differing_in_unit_sizes_alone_convert_for_element_wise_ops(tmp_path, op, inputs, record,
                                                                                     exact):
    g = unit_graph(op, record, inputs)
    if exact:
        converts_exactly(tmp_path, g)
    else:
        with pytest.raises(ValueError, match=r"^%s node y: the IR records the output shape %s, but the node computes "
                                             r"\[1, 4\]" % (op, str(record).replace("[", r"\[").replace("]", r"\]"))):
            run(tmp_path, g)


def test_shapes_recorded_under_the_singular_name_are_the_recorded_shapes(tmp_path):
    def singular(g):
        for n in g.node:
            n.attr["_output_shape"].CopyFrom(n.attr["_output_shapes"])
            del n.attr["_output_shapes"]
        return g

    m = converts_exactly(tmp_path, singular(pool_graph()))
    assert m["p"]["output_shape"] == [1, 2, 2, 4]
    with pytest.raises(ValueError, match=r"^Pool node p: the IR records the output shape \[1, 3, 3, 4\]"):
        run(tmp_path, singular(pool_graph(record=(1, 3, 3, 4))))
    g = pool_graph()
    g.node[1].attr["_output_shape"].list.shape.add().dim.add().size = 5
    with pytest.raises(ValueError, match=r"^Pool node p records its output shapes twice, \[\[1, 2, 2, 4\]\] in "
                                         r"_output_shapes and \[\[5\]\] in _output_shape, which differ"):
        run(tmp_path, g)
