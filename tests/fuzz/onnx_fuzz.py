"""Structure-aware fuzzer of the ONNX importer and the writer.

Builds small ONNX graphs through the published protobuf schema (onnx.helper)
from the operators the importer handles and a few it does not, with extreme
dims (0, negative, 2**31, 2**62), attributes of the wrong kind or with
extreme values, missing, unknown and cyclic input names, raw_data that does
not match its dims, names that are not UTF-8, operator sets 1..30 and element
types 0..40; some cases are then damaged byte by byte. Each case is imported
and the result written. Every case must end in a bxn file or in one of the
exception types the importer and writer give; any other exception, a crash
of the process, a run past the memory limit, or an error whose text does not
say what is wrong (messages.is_bare; FUZZ_TEXTS=1 lists the texts instead) is
a failure. A model the importer lists unsupported operators of is refused,
as the front end refuses it. With a seed the run is repeatable; it stops
after COUNT cases or SECONDS seconds, whichever first.

    python onnx_fuzz.py SEED COUNT SECONDS
"""
import contextlib
import io
import math
import os
import random
import sys

import numpy as np
from onnx import AttributeProto, TensorProto, helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
from damage_driver import mutate  # noqa: E402
import fuzz_loop  # noqa: E402

from kestrava_bxn.convert import ModelGraph  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402
from kestrava_bxn.pilvane import ONNXImporter  # noqa: E402

EXPECTED = (ValueError, KeyError, IndexError, TypeError, AttributeError, OverflowError, NotImplementedError,
            ZeroDivisionError)

# Operator -> (fewest inputs, most inputs, attributes it reads). Tile, Range
# and ConstantOfShape have no handler: they stand for the unsupported nodes
# whose outputs others read.
OPS = {
    "Conv": (2, 3, ["kernel_shape", "strides", "pads", "dilations", "group", "auto_pad"]),
    "ConvTranspose": (2, 3, ["kernel_shape", "strides", "pads", "dilations", "group", "output_padding",
                             "output_shape", "auto_pad"]),
    "MaxPool": (1, 1, ["kernel_shape", "strides", "pads", "ceil_mode", "auto_pad", "dilations", "storage_order"]),
    "AveragePool": (1, 1, ["kernel_shape", "strides", "pads", "ceil_mode", "count_include_pad", "auto_pad"]),
    "GlobalAveragePool": (1, 1, []),
    "Pad": (1, 3, ["mode", "pads", "value"]),
    "Add": (2, 2, ["broadcast", "axis"]), "Sub": (2, 2, ["broadcast", "axis"]),
    "Mul": (2, 2, ["broadcast", "axis"]), "Div": (2, 2, ["broadcast", "axis"]), "Pow": (2, 2, []),
    "Exp": (1, 1, []), "Log": (1, 1, []), "Relu": (1, 1, []), "Sigmoid": (1, 1, []), "Tanh": (1, 1, []),
    "LeakyRelu": (1, 1, ["alpha"]), "Clip": (1, 3, ["min", "max"]), "HardSigmoid": (1, 1, ["alpha", "beta"]),
    "HardSwish": (1, 1, []),
    "Gemm": (2, 3, ["alpha", "beta", "transA", "transB"]), "MatMul": (2, 2, []),
    "BatchNormalization": (5, 5, ["epsilon", "momentum", "spatial"]), "Softmax": (1, 1, ["axis"]),
    "ReduceMean": (1, 2, ["axes", "keepdims"]),
    "QuantizeLinear": (2, 3, ["axis"]), "DequantizeLinear": (2, 3, ["axis"]),
    "Resize": (1, 4, ["mode", "coordinate_transformation_mode", "nearest_mode", "cubic_coeff_a"]),
    "Reshape": (2, 2, ["allowzero", "shape"]), "Flatten": (1, 1, ["axis"]), "Squeeze": (1, 2, ["axes"]),
    "Unsqueeze": (1, 2, ["axes"]), "Shape": (1, 1, ["start", "end"]), "Gather": (2, 2, ["axis"]),
    "Cast": (1, 1, ["to"]), "Concat": (1, 4, ["axis"]), "Expand": (2, 2, []), "Transpose": (1, 1, ["perm"]),
    "Constant": (0, 0, ["value", "value_float", "value_int", "value_floats", "value_ints"]),
    "Identity": (1, 1, []), "Slice": (1, 5, ["starts", "ends", "axes"]), "Split": (1, 2, ["axis", "split"]),
    "Tile": (2, 2, []), "Range": (3, 3, []), "ConstantOfShape": (1, 1, ["value"]),
}
# Chains that exported models use to compute shapes, the ones that fold.
CHAINS = [["Shape", "Expand"], ["Shape", "Gather", "Unsqueeze", "Concat", "Reshape"], ["Shape", "Cast", "Mul"],
          ["Shape", "Slice", "Concat", "Expand"], ["Constant", "Expand", "Concat"], ["Shape", "Mul", "Expand"],
          ["Expand", "Cast"], ["Gather", "Gather"], ["Shape", "ConstantOfShape", "Add"]]

DIMS = [0, -1, -2**31, 2**31, 2**31 - 1, 2**62, 65536, 100000]
INTS = [0, 1, -1, 2, 3, -2, 2**31, 2**31 - 1, -2**31, 2**62, 2**63 - 1, -2**63, 65536, 16]
FLOATS = [0.0, 1.0, -1.0, 0.5, 1e30, -1e30, float("inf"), float("nan"), 2.0**31, 3.5]
STRINGS = [b"", b"SAME_UPPER", b"VALID", b"NOTSET", b"constant", b"reflect", b"edge", b"linear", b"nearest",
           b"cubic", b"align_corners", b"half_pixel", b"floor", b"x" * 300]
# Element types: the ones models use, and every other code up to 40.
ELEM = [TensorProto.FLOAT] * 6 + [TensorProto.INT64] * 3 + [TensorProto.INT32, TensorProto.UINT8, TensorProto.INT8,
                                                            TensorProto.FLOAT16, TensorProto.BOOL]
NOT_UTF8 = b"\xff\xfe\x80"
MARK = "QQ~"  # stands for NOT_UTF8 in a name until the model is serialised


def pick_dim(rng):
    return rng.choice(DIMS) if rng.random() < 0.06 else rng.randint(1, 4)


def pick_shape(rng, rank=None):
    return [pick_dim(rng) for _ in range(rng.randint(0, 5) if rank is None else rank)]


def elem_type(rng):
    return rng.randrange(41) if rng.random() < 0.1 else rng.choice(ELEM)


def make_tensor(rng, name):
    """An initializer, mostly well formed, sometimes with extreme dims, a
    data type code without a type, or data that does not fit its dims."""
    t = TensorProto()
    t.name = name
    t.data_type = elem_type(rng)
    shape = pick_shape(rng) if rng.random() < 0.1 else [rng.randint(1, 4) for _ in range(rng.randint(0, 4))]
    t.dims.extend(shape)
    n = math.prod(d for d in shape if d > 0)
    n = min(n, 256)
    itemsize = {TensorProto.DOUBLE: 8, TensorProto.INT64: 8, TensorProto.UINT64: 8, TensorProto.COMPLEX64: 8,
                TensorProto.COMPLEX128: 16, TensorProto.INT16: 2, TensorProto.UINT16: 2, TensorProto.FLOAT16: 2,
                TensorProto.BFLOAT16: 2, TensorProto.INT8: 1, TensorProto.UINT8: 1, TensorProto.BOOL: 1}.get(
        t.data_type, 4)
    form = rng.random()
    if form < 0.6:
        if t.data_type == TensorProto.INT64:
            raw = np.asarray([rng.choice(INTS + [1, 2, 3, 4] * 3) % 2**64 for _ in range(n)], np.uint64).tobytes()
        else:
            raw = np.random.default_rng(rng.randrange(1 << 30)).integers(0, 256, n * itemsize, np.uint8).tobytes()
        if rng.random() < 0.04:  # raw bytes that fit no element count, or too few
            raw = raw[: rng.randrange(len(raw) + 1)] + bytes(rng.randrange(3))
        t.raw_data = raw
    elif form < 0.95:
        if t.data_type in (TensorProto.FLOAT, TensorProto.COMPLEX64):
            t.float_data.extend(rng.choice(FLOATS) for _ in range(n))
        elif t.data_type in (TensorProto.DOUBLE, TensorProto.COMPLEX128):
            t.double_data.extend(rng.choice(FLOATS) for _ in range(n))
        elif t.data_type == TensorProto.INT64:
            t.int64_data.extend(rng.choice(INTS[:12]) for _ in range(n))
        elif t.data_type in (TensorProto.UINT32, TensorProto.UINT64):
            t.uint64_data.extend(abs(rng.choice(INTS[:12])) % 2**64 for _ in range(n))
        elif t.data_type == TensorProto.STRING:
            t.string_data.extend(rng.choice(STRINGS) for _ in range(n))
        else:
            t.int32_data.extend(rng.choice([0, 1, -1, 2, 3, 127] * 10 + [255, -129, 70000, 2**31 - 1]) for _ in range(n))
        if rng.random() < 0.03:
            t.int64_data.append(1)  # a value list of the wrong type
    elif form < 0.97:
        t.data_location = TensorProto.EXTERNAL
        e = t.external_data.add()
        e.key, e.value = "location", rng.choice(["w.bin", "../../etc/passwd", "/dev/zero"])
    # else: no data at all
    return t


def attribute(rng, name):
    """The attribute `name`, mostly of the kind operators read it as, else of
    another kind, a declared type that disagrees with its value, or a
    reference to a function attribute."""
    ints_names = {"kernel_shape", "strides", "pads", "dilations", "output_padding", "output_shape", "axes", "perm",
                  "starts", "ends", "split", "shape", "value_ints"}
    float_names = {"alpha", "beta", "epsilon", "momentum", "cubic_coeff_a", "value_float", "min", "max"}
    string_names = {"auto_pad", "mode", "coordinate_transformation_mode", "nearest_mode"}
    kind = rng.random()
    if kind < 0.15:
        value = rng.choice([rng.choice(INTS), rng.choice(FLOATS), rng.choice(STRINGS),
                            [rng.choice(INTS) for _ in range(rng.randint(1, 4))],
                            [rng.choice(FLOATS) for _ in range(rng.randint(1, 4))]])
    elif name in ints_names:
        value = [rng.choice(INTS) if rng.random() < 0.3 else rng.randint(0, 3) for _ in range(rng.randint(0, 8))]
        if not value:
            a = helper.make_attribute(name, [1])
            del a.ints[:]
            return a
    elif name in float_names:
        value = rng.choice(FLOATS)
    elif name in string_names:
        value = rng.choice(STRINGS)
    elif name == "value_floats":
        value = [rng.choice(FLOATS) for _ in range(rng.randint(1, 4))]
    elif name == "value":
        value = make_tensor(rng, "")
    elif name == "to":
        value = rng.randrange(41)
    else:
        value = rng.choice(INTS) if rng.random() < 0.3 else rng.randint(0, 3)
    a = helper.make_attribute(name, value)
    odd = rng.random()
    if odd < 0.05:
        a.type = rng.choice([AttributeProto.UNDEFINED, AttributeProto.FLOAT, AttributeProto.INT,
                             AttributeProto.STRING, AttributeProto.INTS, AttributeProto.GRAPH])
    elif odd < 0.07:
        a.ref_attr_name = "outer"
    return a


def generate(rng):
    opset = rng.randint(1, 30) if rng.random() < 0.4 else rng.choice([11, 13, 17])
    graph_inputs, inits, nodes = [], [], []
    names = []  # available tensor names
    for k in range(rng.randint(1, 2)):
        name = "x%d" % k
        dims = pick_shape(rng, 4 if rng.random() < 0.6 else None)
        shape = [rng.choice(["N", None, "", d]) if rng.random() < 0.1 else d for d in dims]
        graph_inputs.append(helper.make_tensor_value_info(name, elem_type(rng) if rng.random() < 0.1
                                                          else TensorProto.FLOAT, shape if rng.random() < 0.95
                                                          else None))
        names.append(name)
    for k in range(rng.randint(0, 4)):
        t = make_tensor(rng, "c%d" % k)
        inits.append(t)
        names.append(t.name)

    ops = list(rng.choice(CHAINS)) if rng.random() < 0.4 else []
    ops += [rng.choice(list(OPS)) for _ in range(rng.randint(0 if ops else 1, 3))]
    for j, op in enumerate(ops):
        lo, hi, attrs = OPS[op]
        n_in = rng.randint(lo, hi)
        inputs = []
        for i in range(n_in):
            r = rng.random()
            if r < 0.03:
                inputs.append("")  # omitted
            elif r < 0.05:
                inputs.append("nowhere")  # no producer
            elif r < 0.07:
                inputs.append("n%d" % (j + rng.randint(0, 1)))  # its own output or a later one: a cycle
            elif i == 0 and nodes and rng.random() < 0.7:
                inputs.append(nodes[-1].output[0])  # a chain
            else:
                inputs.append(rng.choice(names))
        outputs = ["n%d" % j] + (["n%d_%d" % (j, m) for m in range(rng.randint(1, 2))]
                                 if op == "Split" or rng.random() < 0.05 else [])
        node = helper.make_node(op, inputs, outputs, name=MARK if rng.random() < 0.003 else rng.choice(["", "node%d" % j]))
        for a in attrs:
            if rng.random() < 0.5:
                node.attribute.append(attribute(rng, a))
        if rng.random() < 0.05:  # an attribute twice, the last one winning
            node.attribute.extend(node.attribute[:1])
        nodes.append(node)
        names.extend(outputs)
    outs = {nodes[-1].output[0]} | {rng.choice(names) for _ in range(rng.randint(0, 1))}
    if rng.random() < 0.01:
        outs.add(MARK)
    graph_outputs = [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in sorted(outs)]
    value_info = []
    if rng.random() < 0.2:
        value_info.append(helper.make_tensor_value_info(rng.choice(names), elem_type(rng), pick_shape(rng)))
    if rng.random() < 0.01:  # a name that is not UTF-8, once it is serialised
        rng.choice(nodes).input.append(MARK)
    graph = helper.make_graph(nodes, "g", graph_inputs, graph_outputs, inits, value_info=value_info)
    opsets = [helper.make_opsetid(rng.choice(["", "", "ai.onnx", "com.microsoft"]), opset)]
    model = helper.make_model(graph, opset_imports=opsets, ir_version=rng.choice([3, 7, 8, 9]))
    data = model.SerializeToString().replace(MARK.encode(), NOT_UTF8)
    if rng.random() < 0.05:
        data = mutate(rng, data)
    return data


def run_case(rng, data, outcomes):
    """Imports and writes a case as the front end does: a model with
    operators the importer lists as unsupported is refused, not written."""
    fmt = rng.choice(["none", "nchw", "nhwc"])
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        importer = ONNXImporter(data, input_format=fmt)
        graph, inputs, outputs = importer.run()
        if importer.unsupported_ops:
            outcomes["unsupported"] += 1
            return
        KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    outcomes["converted"] += 1


def main(seed, count, seconds):
    rng = random.Random(seed)
    outcomes = {"converted": 0, "unsupported": 0}
    return fuzz_loop.run(lambda: generate(rng), lambda data: run_case(rng, data, outcomes), EXPECTED, outcomes,
                         count, seconds, "onnx_fuzz_case.onnx", "onnx_fuzz_failure.onnx", ".onnx")


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
