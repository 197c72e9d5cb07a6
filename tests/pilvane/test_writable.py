"""What converts exactly and what is refused at the end of the import:
casts to the type a value already has and clips that a bxn layer computes
convert (checked against ONNX Runtime through the written file); a cast
to another type at run time, a clip of other bounds, an element type or a
size no bxn file holds, and an input with a second free size are refused
in one line that names the node or input, what it is and why."""
import contextlib
import io
import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_written import check_written, run_ort_here  # noqa: E402

from kestrava_bxn.convert import ModelGraph  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402
from kestrava_bxn.pilvane import ONNXImporter  # noqa: E402

F32 = TensorProto.FLOAT
N = helper.make_node
RNG = np.random.default_rng(38)


def model(nodes, inputs, inits=None, outputs=("y",), opset=13):
    """inputs: {name: dims or (dims, element type)}."""
    def info(name, spec):
        dims, elem = spec if isinstance(spec, tuple) else (spec, F32)
        return helper.make_tensor_value_info(name, elem, dims)

    graph = helper.make_graph(nodes, "g", [info(n, d) for n, d in inputs.items()],
                              [helper.make_tensor_value_info(o, F32, None) for o in outputs],
                              [numpy_helper.from_array(np.asarray(v), k) for k, v in (inits or {}).items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    return m


def convert(m):
    data = m.SerializeToString()
    with contextlib.redirect_stdout(io.StringIO()):
        imp = ONNXImporter(data)
        graph, inputs, outputs = imp.run()
        assert not imp.unsupported_ops
        buf = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    return data, buf, graph, outputs


def clip(opset, *bounds, keep_empty=False, **attrs):
    """x -> Clip -> y: bounds as inputs (None: omitted by an empty name,
    trailing ones dropped unless keep_empty), or as attributes."""
    inputs = ["x"] + ["" if v is None else name for name, v in zip(("lo", "hi"), bounds)]
    while not keep_empty and inputs[-1] == "":
        inputs.pop()
    inits = {name: np.float32(v) for name, v in zip(("lo", "hi"), bounds) if v is not None}
    return model([N("Clip", inputs, ["y"], **attrs)], {"x": [2, 3, 4]}, inits, opset=opset)


# name: (model, the op the Clip or Cast ends as)
EXACT = {
    # skl2onnx puts a float-to-float Cast in front of its models: it had been
    # refused as "operations without a bxn layer writer: cast (1)".
    "float-to-float Cast before a Gemm": (
        model([N("Cast", ["x"], ["c"], to=F32), N("Gemm", ["c", "w", "b"], ["y"])], {"x": [None, 4]},
              {"w": RNG.standard_normal((4, 3)).astype(np.float32), "b": RNG.standard_normal(3).astype(np.float32)}),
        None),
    "float-to-float Cast as the output": (model([N("Cast", ["x"], ["y"], to=F32)], {"x": [1, 3, 2, 2]}), "reshape"),
    # Clip with a min of 0 and no max is a ReLU; it had been refused as
    # "operations without a bxn layer writer: clip (1)".
    "Clip min 0 (operator set 11 inputs)": (clip(11, 0.0), "relu"),
    "Clip min 0, max omitted by an empty name": (clip(13, 0.0, None, keep_empty=True), "relu"),
    "Clip min 0, max +inf": (clip(13, 0.0, np.inf), "relu"),
    "Clip 0 and 6 (inputs)": (clip(13, 0.0, 6.0), "relu6"),
    "Clip without bounds (inputs)": (clip(13), "reshape"),
    "Clip with both bounds omitted by empty names": (clip(13, None, None, keep_empty=True), "reshape"),
    "Clip min 0 (operator set 6 attribute)": (clip(6, min=0.0), "relu"),
    "Clip 0 and 6 (operator set 6 attributes)": (clip(6, min=0.0, max=6.0), "relu6"),
    "Clip without bounds (operator set 6)": (clip(6), "reshape"),
    # Other constant bounds: the maximum, then the minimum, with a bound.
    "Clip 1 to 6": (clip(13, 1.0, 6.0), "min_reduce"),
    "Clip max only": (clip(13, None, 6.0), "min_reduce"),
    "Clip min only (F.normalize's clamp)": (clip(13, 1e-12), "max_reduce"),
    "Clip max only (operator set 6)": (clip(6, max=1.0), "min_reduce"),
    "Clip of crossed bounds (ONNX gives the upper)": (clip(13, 0.5, -0.5), "min_reduce"),
    # A clip of a constant is computed at import.
    "Clip of a constant": (model([N("Clip", ["c", "lo", "hi"], ["k"]), N("Add", ["x", "k"], ["y"])],
                                 {"x": [2, 3]}, {"c": RNG.standard_normal((2, 3)).astype(np.float32),
                                                 "lo": np.float32(-0.5), "hi": np.float32(0.25)}), None),
    # An input no operation reads stays an input: "'z' not found (model
    # input 'z' has no layer: it is no node of the graph)" had been the
    # refusal.
    "a graph input no operation reads": (model([N("Relu", ["x"], ["y"])], {"x": [1, 4], "z": [2, 2]}), None),
}


@pytest.mark.parametrize("name", sorted(EXACT))
def test_converts_to_what_onnxruntime_computes(name):
    m, op = EXACT[name]
    data, buf, graph, outputs = convert(m)
    assert check_written(m, data, buf, graph, outputs, run_ort_here, np.random.default_rng(5)) == "compared"
    if op:
        assert graph.nodes["y"]["op"] == op
    assert not [n for n, r in graph.nodes(data=True) if r["op"] in ("cast", "clip")]


BIG = 2**20
REFUSED = {
    "Cast to float16 at run time": (
        model([N("Cast", ["x"], ["c"], to=TensorProto.FLOAT16), N("Cast", ["c"], ["y"], to=F32)], {"x": [1, 4]}),
        "Cast node 'c': casts FLOAT values to FLOAT16 at run time; no bxn layer converts element types"),
    "Clip of int32 values 1 to 6": (
        model([N("Clip", ["x", "lo", "hi"], ["y"])], {"x": ([2, 3], TensorProto.INT32)},
              {"lo": np.int32(1), "hi": np.int32(6)}),
        "Clip node 'y': clips to [1, 6]; a clip converts only to [0, 6] (ReLU6), to [0, inf) (ReLU), or between "
        "bounds known at conversion of float32 values"),
    "Clip of bounds computed at run time": (
        model([N("Clip", ["x", "lo"], ["y"])], {"x": [2, 3], "lo": []}),
        "Clip node 'y': clips to ['lo' (computed at run time), inf]; a clip converts only to [0, 6] (ReLU6), to "
        "[0, inf) (ReLU), or between bounds known at conversion of float32 values"),
    "float16 input": (model([N("Relu", ["x"], ["y"])], {"x": ([1, 4], TensorProto.FLOAT16)}),
                      "graph input 'x' has the element type FLOAT16, which no bxn layer holds"),
    "bfloat16 input": (model([N("Relu", ["x"], ["y"])], {"x": ([1, 4], TensorProto.BFLOAT16)}),
                       "graph input 'x' has the ONNX element type BFLOAT16, which this importer has no type for"),
    # (An int64 constant whose values fit int32 is held as int32.)
    "int64 constant beyond int32 read by a layer": (
        model([N("Add", ["x", "k"], ["y"])], {"x": ([1, 4], TensorProto.INT64)},
              {"k": np.arange(4, dtype=np.int64) << 40}),
        "initializer 'k', read by Add node 'y', holds integers outside the range of int32 (0 to 3298534883328); "
        "they cannot be stored without changing them"),
    "int64 constant beyond int32 computed at import": (
        model([N("Add", ["k", "k"], ["k2"]), N("Add", ["x", "k2"], ["y"])], {"x": ([1, 4], TensorProto.INT64)},
              {"k": np.arange(4, dtype=np.int64) << 40}),
        "Add node 'k2', read by Add node 'y', holds integers outside the range of int32 (0 to 6597069766656); they "
        "cannot be stored without changing them"),
    "Pad of a mode ONNX does not define": (
        model([N("Pad", ["x", "p"], ["y"], mode="circular")], {"x": [1, 1, 4, 4]},
              {"p": np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)}),
        "Pad node 'y': pads in mode 'circular'; ONNX pads in mode 'constant', 'reflect', 'edge' or 'wrap'"),
    # The writer's plan had said "value 4294967297 out of range for uint32".
    "an input of 2^20 x 2^20": (model([N("Relu", ["x"], ["y"])], {"x": [BIG, BIG]}),
                                "graph input 'x': its value of shape [1048576, 1048576] needs 4398046511104 bytes, more "
                                "than the 4 TiB a bxn file's activation memory addresses"),
    "a size beyond a bxn shape": (model([N("Relu", ["x"], ["y"])], {"x": [2**31, 1]}),
                                  "graph input 'x': its shape [2147483648, 1] holds the size 2147483648, larger than a "
                                  "bxn shape holds (2147483647)"),
    "an input of a size of 0": (model([N("Relu", ["x"], ["y"])], {"x": [0, 3]}),
                                "graph input 'x': its shape [0, 3] holds a size of 0; a tensor in a bxn file cannot be "
                                "empty"),
    # The writer had said "'z' not found (model output 'z' has no layer ...)".
    "a graph output the importer does not compute": (
        model([N("Flatten", ["x"], ["y", "z"])], {"x": [2, 3]}, outputs=("y", "z")),
        "Flatten node 'y': its output 1 'z' is beyond the 1 the converter gives of Flatten"),
    # The writer had said "bad number 627794706432.0 for type int32".
    "a zero point of real numbers": (
        model([N("DequantizeLinear", ["x", "s", "z"], ["y"])], {"x": ([1, 4], TensorProto.UINT8)},
              {"s": np.float32(0.5), "z": np.float32(6e11)}),
        "DequantizeLinear node 'y': its zero-point input 'z' holds float32 values, where it takes integers"),
    # ONNX fuzzer under the sanitizers, seed 38201: "int too big to convert".
    "a zero point beyond 64-bit signed integers": (
        model([N("QuantizeLinear", ["x", "s", "z"], ["y"])], {"x": [2, 1]},
              {"s": np.float32(0.5), "z": np.array([2**64 - 3], np.uint64)}),
        "QuantizeLinear node 'y': its zero-point input 'z' holds 18446744073709551613, beyond 32 bits"),
    # The writer had said "Found negative value for output shape in node x.
    # Check that you are using the correct default shape."
    "an input with a second free size": (
        model([N("Relu", ["x"], ["y"])], {"x": ["b", "t", 16]}),
        "ONNX input 'x' has the free sizes [b, t, 16]: the converter chooses a size only for the first (the batch) "
        "of an input of 3 dimensions, so its other sizes must be fixed in the model (for example with "
        "onnx.tools.update_model_dims.update_inputs_outputs_dims, or by exporting with fixed sizes)"),
    "an input with a second size of neither value nor name": (
        model([N("Relu", ["x"], ["y"])], {"x": [None, None, 16]}),
        "ONNX input 'x' has the free sizes [?, ?, 16]: the converter chooses a size only for the first (the batch) "
        "of an input of 3 dimensions, so its other sizes must be fixed in the model (for example with "
        "onnx.tools.update_model_dims.update_inputs_outputs_dims, or by exporting with fixed sizes)"),
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_refused_naming_the_node(name):
    m, text = REFUSED[name]
    with pytest.raises(ValueError) as e:
        convert(m)
    assert str(e.value) == text
