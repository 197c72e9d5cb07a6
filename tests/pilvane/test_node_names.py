"""Refusals name an ONNX node as the model names it: its name, with its
first output where the name does not tell it (torch's default exporter names
a Conv 'node_Conv_15' and its output 'getitem'), or its output alone when it
has no name; alike in the handlers, the clean-up passes and the last check
of what a bxn file holds."""
import os
import pathlib
import re
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import convert, model  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "onnx"


def dynamo_model():
    """The committed model of torch's default exporter, its data read in."""
    return onnx.load(str(FIXTURES / "external_data_dynamo.onnx"))


def test_a_dynamo_node_is_named_by_its_name_and_output():
    m = dynamo_model()
    conv = m.graph.node[0]
    assert (conv.op_type, conv.name, conv.output[0]) == ("Conv", "node_Conv_15", "getitem")
    conv.attribute.append(helper.make_attribute("foo", 1))
    with pytest.raises(ValueError, match=r"^Conv node 'node_Conv_15' \(output 'getitem'\): its attribute 'foo' is "
                                         "not one the converter reads"):
        convert(m)


def test_a_pass_names_the_dynamo_node_alike():
    m = dynamo_model()
    conv = m.graph.node[0]
    weight = conv.input[1]
    # The filter becomes a graph input: the filter pass refuses it.
    init = next(i for i in m.graph.initializer if i.name == weight)
    m.graph.input.append(helper.make_tensor_value_info(weight, TensorProto.FLOAT, list(init.dims)))
    m.graph.initializer.remove(init)
    with pytest.raises(ValueError, match=rf"^Conv node 'node_Conv_15' \(output 'getitem'\): its filter '{weight}' is "
                                         "a graph input"):
        convert(m)


@pytest.mark.parametrize("name, output, shown", [
    ("", "y", "'y'"),
    ("relu_1", "y", "'relu_1' (output 'y')"),
    ("/block/Relu", "/block/Relu_output_0", "'/block/Relu'"),
    ("node_y", "y", "'node_y'"),
])
def test_every_refusal_names_the_node_alike(name, output, shown):
    """A handler's refusal (an attribute), a pass's (a filter known only at
    run time) and the last check's (a cast at run time)."""
    x = [("x", [1, 2, 3, 3])]
    cases = {
        "Relu": ({"foo": 1}, [], TensorProto.FLOAT, "its attribute 'foo'"),
        "Cast": ({"to": TensorProto.INT32}, [], TensorProto.INT32, "casts FLOAT values to INT32 at run time"),
        "Conv": ({}, [("w", [2, 2, 1, 1])], TensorProto.FLOAT, "its filter 'w' is a graph input"),
    }
    for op, (attrs, more, elem, text) in cases.items():
        node_name, out = name.replace("Relu", op), output.replace("Relu", op)
        node = helper.make_node(op, ["x"] + [i for i, _ in more], [out], name=node_name, **attrs)
        with pytest.raises(ValueError, match=f"^{op} node {re.escape(shown.replace('Relu', op))}: {text}"):
            convert(model([node], x + more, [(out, [1, 2, 3, 3], elem)]))


def test_an_expand_of_a_graph_input_says_what_it_makes():
    m = model([helper.make_node("Expand", ["x", "s"], ["y"])], [("x", [1, 3, 1, 1])], [("y", None)],
              {"s": np.array([1, 3, 8000, 8000], np.int64)})
    with pytest.raises(ValueError, match=r"^Expand node 'y': the constant of ones it multiplies its input by to expand "
                                         r"it, of shape \(1, 3, 8000, 8000\), takes 768000000 bytes"):
        convert(m)
