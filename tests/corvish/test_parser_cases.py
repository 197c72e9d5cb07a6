"""What MMdnn's own MXNet, TensorFlow (frozen graph and checkpoint), Keras,
DarkNet and CoreML parsers write by default (tests/fixtures/mmdnn/
mxnet_cases and parser_cases, made by make_mxnet_cases.py and
make_parser_cases.py): converted to what the source computes (MXNet's,
TensorFlow's and Keras' own outputs; NumPy of DarkNet's and CoreML's
arithmetic), or refused in one line. What each parser writes beside what the
handlers read is taken only at the value it writes there (one that changes
nothing, or the one the handler computes anyway); the same IR with another
value is refused naming the node and the attribute."""
import os
import shutil

import numpy as np
import pytest

import irbuild as b
from kestrava_bxn import kestrava_mmdnn_ir_pb2 as ir
from kestrava_bxn.corvish import MMdnnImporter
from opsbuild import Imported

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "mmdnn")
SOURCES = {"mxnet": "mxnet_cases", "tf": "parser_cases", "keras": "parser_cases", "darknet": "parser_cases",
           "coreml": "parser_cases"}
ARCHIVE = {**dict(np.load(os.path.join(HERE, "mxnet_cases.npz"))), **dict(np.load(os.path.join(HERE, "parser_cases.npz")))}


def prefix(name):
    return os.path.join(HERE, SOURCES[name.split("_")[0]], name)


def case(path):
    importer = MMdnnImporter(path)
    return Imported(importer, importer.run())


@pytest.mark.parametrize("name, output", [
    # the free batch beside the recorded one, the NCHW label on NHWC
    # convolutions, BatchNorm's momentum, Dropout's mode, softmax's dim -1
    ("mxnet_convnet", "net_softmax0"),
    # TensorFlow's padding, input and output shapes, Softmax dim 1; outputs
    # named in scopes ("dense_1/Softmax" given as dense_1_Softmax)
    ("tf_frozen", "dense_1_Softmax"), ("tf_checkpoint", "dense_1_Softmax"),
    # the op LeakyRelu
    ("keras_leaky", "out"), ("darknet_leaky", "layer1-act"),
    # isDeconvolution false, Add's axis 3, a global pool's CoreML marks, in_features
    ("coreml_convnet", "prob"),
])
def test_parser_default_computes_what_the_source_computes(name, output):
    m = case(prefix(name))
    assert m.outputs == [output] and m.importer.unsupported_ops == []
    expected = ARCHIVE[name + "/out"]
    # (TensorFlow's parsers add a Placeholder beside the graph's own input:
    # both are inputs of the file)
    got = m.evaluate({i: ARCHIVE[name + "/in"] for i in m.inputs})[output]
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)


def test_an_average_pooling_whose_padding_may_or_may_not_count_is_refused():
    # MXNet's AvgPool2D(3, 1, padding=1) counts its padding; MMdnn writes it
    # as it writes one made with count_include_pad=False (and as TensorFlow's
    # SAME runs through MMdnn's TensorFlow emitter)
    with pytest.raises(ValueError, match=r"^Pool net_pool0: an average pooling of a 3 x 3 window moved by 1, padded by "
                                         r"its pads alone \(\[0, 1, 1, 0\] before, \[0, 1, 1, 0\] after\): the IR does "
                                         r"not say whether the padding counts in the average") as e:
        case(prefix("mxnet_avg_pool"))
    assert "\n" not in str(e.value)


def changed(tmp_path, name, node_name, change):
    """The fixture `name` with `change(node)` made to its node `node_name`."""
    g = ir.GraphDef()
    with open(prefix(name) + ".pb", "rb") as f:
        g.ParseFromString(f.read())
    (node,) = [n for n in g.node if n.name == node_name]
    change(node)
    out = str(tmp_path / name)
    shutil.copy(prefix(name) + ".npy", out + ".npy")
    return b.save(g, out)


def setter(key, field, value):
    def change(node):
        a = node.attr[key]
        a.Clear()
        if field == "shape":
            for d in value:
                a.shape.dim.add().size = d
        elif field == "list.i":
            a.list.i.extend(value)
        else:
            setattr(a, field, value)
    return change


def renamed_op(op, drop=()):
    def change(node):
        node.op = op
        for key in drop:
            del node.attr[key]
    return change


# Each producer's attribute, at the value it writes (the fixtures convert, above)
# and at another, which is refused: (fixture, node, change, what the one line says).
OTHER_VALUES = [
    ("mxnet_convnet", "data", setter("shape", "shape", [-1, 12, 11, 3]),
     r"^DataInput node data: its attribute 'shape' holds \[-1, 12, 11, 3\], which is not converted; only the shape "
     r"the node records is"),
    ("mxnet_convnet", "net_conv0", setter("data_format", "s", b"NCDHW"),
     r"^Conv node net_conv0: its attribute 'data_format' holds \"NCDHW\", which is not converted; only \"NHWC\", or "
     r"\"NCHW\" beside shapes that cannot be channels-first \(an output whose second size is not its channel count: it "
     r"computes \[1, 12, 12, 8\]\) is"),
    ("mxnet_convnet", "net_dropout0", setter("mode", "s", b"always"),
     r"^Dropout node net_dropout0: its attribute 'mode' holds \"always\", which is not converted; only \"training\" is"),
    ("mxnet_convnet", "net_softmax0", setter("dim", "i", 0),
     r"^Softmax node net_softmax0: its attribute 'dim' holds 0, which is not converted; only the axis the softmax "
     r"normalises, 1 \(or -1\) is"),
    ("tf_frozen", "conv2d_1/Conv2D", setter("padding", "s", b"VALID"),
     r"^Conv node conv2d_1/Conv2D: its attribute 'padding' holds \"VALID\", which is not converted; only \"SAME\" "
     r"beside an auto_pad SAME_UPPER or SAME_LOWER, or \"VALID\" beside auto_pad VALID is"),
    ("tf_frozen", "conv2d_2/Conv2D", setter("shape", "list.i", [-1, 4, 4, 3]),
     r"^Conv node conv2d_2/Conv2D: its attribute 'shape' holds \[-1, 4, 4, 3\], which is not converted; only the "
     r"shape of its input, \[1, 4, 4, 4\] \(-1 for a free size\) is"),
    ("tf_frozen", "conv2d_1/Relu", setter("shape", "list.i", [-1, 8, 8, 3]),
     r"^Relu node conv2d_1/Relu: its attribute 'shape' holds \[-1, 8, 8, 3\], which is not converted; only the output "
     r"shape the node computes \(-1 for a free size\), \[1, 8, 8, 4\] is"),
    ("coreml_convnet", "conv1", setter("isDeconvolution", "b", True),
     r"^Conv node conv1: its attribute 'isDeconvolution' holds true, which is not converted; only false is"),
    ("coreml_convnet", "add1", setter("axis", "i", 1),
     r"^Add node add1: its attribute 'axis' holds 1, which is not converted; only the last axis of the output, 3 "
     r"\(or -1\) is"),
    ("coreml_convnet", "gap", setter("global_pooling_coreml", "b", False),
     r"^Pool node gap: its attribute 'global_pooling_coreml' holds false, which is not converted; only the value of "
     r"global_pooling is"),
    ("coreml_convnet", "gap", setter("shape_coreml", "list.i", [2, 2, 4]),
     r"^Pool node gap: its attribute 'shape_coreml' holds \[2, 2, 4\], which is not converted; only the height, width "
     r"and channels of the output the node computes, \[1, 1, 4\] is"),
    ("coreml_convnet", "fc", setter("in_features", "i", 5),
     r"^FullyConnected node fc: its attribute 'in_features' holds 5, which is not converted; only the width of the rows "
     r"it multiplies, 4 is"),
    ("keras_leaky", "out", renamed_op("LeakyRelu", drop=["alpha"]),
     r"^LeakyRelu node out has no alpha attribute: its negative slope is not known"),
]


@pytest.mark.parametrize("name, node, change, shown", OTHER_VALUES, ids=lambda v: v if isinstance(v, str) else "")
def test_a_producer_attribute_at_another_value_is_refused(tmp_path, name, node, change, shown):
    with pytest.raises(ValueError, match=shown) as e:
        case(changed(tmp_path, name, node, change))
    assert "\n" not in str(e.value)


def test_values_that_change_nothing_are_taken(tmp_path):
    # any momentum: it acts only in training; the NHWC label; TensorFlow's
    # name for the leaky ReLU; a softmax dim counted from the end
    for node, change in (("net_batchnorm0", setter("momentum", "f", 0.5)), ("net_conv1", setter("data_format", "s", b"NHWC")),
                         ("net_softmax0", setter("dim", "i", -1))):
        m = case(changed(tmp_path, "mxnet_convnet", node, change))
        got = m.evaluate({"data": ARCHIVE["mxnet_convnet/in"]})["net_softmax0"]
        np.testing.assert_allclose(got, ARCHIVE["mxnet_convnet/out"], rtol=1e-5, atol=1e-5)
    m = case(changed(tmp_path, "keras_leaky", "out", renamed_op("Leaky_relu")))
    np.testing.assert_allclose(m.evaluate({"in0": ARCHIVE["keras_leaky/in"]})["out"], ARCHIVE["keras_leaky/out"],
                               rtol=1e-5, atol=1e-5)


def test_an_nchw_label_where_the_shapes_fit_both_layouts_is_refused(tmp_path):
    # [1, 4, 4, 4]: nothing tells the label from the layout
    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 4])
    b.node(g, "c", "Conv", ["x"], [[1, 4, 4, 4]], kernel_shape=[1, 1, 4, 4], group=1, data_format="NCHW")
    with pytest.raises(ValueError, match=r"^Conv node c: its attribute 'data_format' holds \"NCHW\", which is not "
                                         r"converted; only \"NHWC\", or \"NCHW\" beside shapes that cannot be "
                                         r"channels-first .* it computes \[1, 4, 4, 4\]\) is$"):
        case(b.save(g, tmp_path / "m", {"c": {"weights": np.ones((1, 1, 4, 4), np.float32)}}))
