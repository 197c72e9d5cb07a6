"""The shape, broadcast and sliding-window helpers of NNEFImporter."""
import pytest

import nnef_graphs as ng
from kestrava.lumo.errors import ShapePropagationError
from kestrava_bxn.dulmark import NNEFImporter


@pytest.fixture
def importer(tmp_path):
    return NNEFImporter(ng.write_graph(tmp_path, ng.graph_text({"x": [1, 3, 4, 5]}, ["y = relu(x);"], ["y"])), "nchw")


@pytest.mark.parametrize("values,args,expected", [
    ([1, 3, 224, 224], ("nchw", "nhwc"), [1, 224, 224, 3]),
    ([1, 224, 224, 3], (), [1, 3, 224, 224]),
    ([1, 3, 224, 224], ("NCHW", "NHWC"), [1, 224, 224, 3]),
    (["a", "b", "c", "d", "e"], ("nchw", "nhwc"), ["a", "c", "d", "b", "e"]),
    ([1, 2, 3, 4], ("nchw", "nchw"), [1, 2, 3, 4]),
])
def test_convert_format(values, args, expected):
    given = list(values)
    result = NNEFImporter.convert_format(given, *args)
    assert result == expected and given == values and result is not given


def test_convert_format_of_a_short_list_is_an_index_error():
    with pytest.raises(IndexError):
        NNEFImporter.convert_format([1, 2], "nchw", "nhwc")


# NNEF aligns shapes at their first axis (as the parser's shape inference
# does); the result is the broadcast of both.
@pytest.mark.parametrize("x,y,expected", [
    ([1, 3, 8, 8], [1, 3, 8, 8], [1, 3, 8, 8]),
    ([1, 3, 1, 1], [1, 1, 8, 8], [1, 3, 8, 8]),
    ([1, 3], [1, 3, 8, 8], [1, 3, 8, 8]),
    ([1, 3, 8, 8], [1, 3], [1, 3, 8, 8]),
    ([2, 3], [2], [2, 3]),
    ([1], [1, 1, 1, 4], [1, 1, 1, 4]),
    ([4], [1], [4]),
    ([], [2, 3], [2, 3]),
    ([4], [1, 1, 1, 4], [4, 1, 1, 4]),
])
def test_broadcast_rule(importer, x, y, expected):
    node_x, node_y = {"output_shape": list(x)}, {"output_shape": list(y)}
    assert importer.define_elementwise_binary_output_shape(node_x, node_y) == expected
    assert node_x == {"output_shape": x} and node_y == {"output_shape": y}


@pytest.mark.parametrize("x,y", [([2, 3], [3, 2]), ([1, 3, 8, 8], [1, 8, 8, 3]), ([3], [2, 3, 8, 8])])
def test_operands_that_do_not_broadcast(importer, x, y):
    with pytest.raises(AssertionError) as info:
        importer.define_elementwise_binary_output_shape({"output_shape": x}, {"output_shape": y})
    assert str(info.value) == f"Binary operands could not be broadcast together with shapes {x}, {y}"
    with pytest.raises(ShapePropagationError) as info:
        importer.calc_binary_output("n", {"output_shape": x}, {"output_shape": y}, "x", "y")
    assert info.value.node_name == "n" and isinstance(info.value.__context__, AssertionError)
    assert dict(importer.nxgraph.nodes["n"]) == {} and list(importer.nxgraph.predecessors("n")) == ["x", "y"]


class Op:
    def __init__(self, inputs=None, attribs=None):
        self.name, self.inputs, self.outputs, self.attribs = "op", inputs or {}, {}, attribs or {}


@pytest.mark.parametrize("op,length,names,expected", [
    (Op(attribs={"border": "reflect", "stride": []}), 4, ["border", "dilation", "padding", "stride"],
     ["reflect", [1, 1, 1, 1], [], [1, 1, 1, 1]]),
    (Op(), 2, ["stride", "border"], ["constant", [1, 1]]),
    (Op(inputs={"bias": 0.0}), 2, ["bias", "groups", "normalize"], [0.0, 1, False]),
    (Op(inputs={"bias": 0}), 2, ["bias"], [0.0]),
    (Op(inputs={"bias": "b"}), 2, ["bias"], ["b"]),
    (Op(inputs={"bias": 0.5}), 2, ["bias"], [0.5]),
    (Op(attribs={"padding": [], "dilation": [], "groups": 0}), 2, ["padding", "dilation", "groups"], [[1, 1], 0, []]),
])
def test_sliding_window_attribs(op, length, names, expected):
    assert NNEFImporter.get_sliding_window_attribs(op, length, names) == expected


@pytest.mark.parametrize("padding,stride,dilation,conv_filter,message", [
    ([], [2, 2], [1, 1], [16, 3, 3, 3], None),
    ([], [1, 1, 1, 1], [1, 1], [16, 3, 3, 3], "Length of stride does not equal rank of input and is not zero"),
    ([], [1, 1], [1, 1], [16, 0, 3, 3], "Dimensions of filter must be strictly positive"),
    ([], [1, 1], [1, 1], [16, 3, 3], "Conv filter rank does not match input rank"),
    ([], [1, 1, 2, 2], [], None, None),
    ([], [2, 2], [], None, "Length of stride does not equal rank of input and is not zero"),
    ([], [2, 2], [], [], "Length of stride does not equal rank of input and is not zero"),
    ([(0, 0)], [2, 2], [], [16, 3, 3, 3], "Length of padding does not equal rank of input and is not zero"),
    ([], [], [1], None, "Length of dilation does not equal rank of input and is not zero"),
])
def test_sliding_window_error_check(importer, padding, stride, dilation, conv_filter, message):
    args = ([1, 3, 8, 8], padding, stride, dilation, "n", "x", conv_filter)
    if message is None:
        importer.sliding_window_error_check(*args)
        assert "n" not in importer.nxgraph
        return
    with pytest.raises(ShapePropagationError) as info:
        importer.sliding_window_error_check(*args)
    assert str(info.value.__context__) == message
    assert dict(importer.nxgraph.nodes["n"]) == {} and list(importer.nxgraph.predecessors("n")) == ["x"]


@pytest.mark.parametrize("output,message", [
    ([1, 3, 16, 16], None),
    ([1, 3, 16], "rank of output does not match rank of input"),
    ([1, 4, 16, 16], "batch and/or channel dimensions of input and output do not match"),
    ([2, 3, 16, 16], "batch and/or channel dimensions of input and output do not match"),
])
def test_sample_error_check(importer, output, message):
    if message is None:
        importer.sample_error_check(output, [1, 3, 8, 8], "n", "x")
        return
    with pytest.raises(ShapePropagationError) as info:
        importer.sample_error_check(output, [1, 3, 8, 8], "n", "x")
    assert str(info.value.__context__) == message


def test_get_node_from_graph(tmp_path):
    text = ng.graph_text({"x": [1, 3, 4, 5]}, ["y = add(x, 0.0);", "z = concat([x, y], axis = 1);"], ["z"])
    imp = NNEFImporter(ng.write_graph(tmp_path, text), "nchw")
    ops = list(imp.graph.operations)
    imp.import_external(ops[0])
    assert imp.get_node_from_graph(ops[1], "x") is imp.nxgraph.nodes["x"]
    assert imp.get_node_from_graph(ops[1], "y") == 0.0
    assert imp.get_node_from_graph(ops[2], "values") == ["x", "y"]
    with pytest.raises(KeyError):
        imp.get_node_from_graph(ops[1], "nothing")
