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
as the front end refuses it. Half the cases are valid models compared with
ONNX Runtime (operator sets 9 to 23; a Group- or InstanceNormalization
computed as ONNX defines it, in float64: see onnx_definition), among their operators what today's
exporters write for normalisations, maxima and padding: Instance- and
GroupNormalization (per group before set 21, per channel from it),
LayerNormalization with stash_type and its Mean and InvStdDev outputs,
ReduceMax and ReduceL2 (no axes, noop_with_empty_axes), PRelu of every
slope shape, Clip between constant bounds (that meet or cross, given as
Constant nodes or at run time), Pow of a real base to integer powers and of
integers of two types, Pad of mode wrap with amounts of zero, beyond the
axis and negative, poolings whose pads reach the kernel (where a window lies
wholly in the padding the model must be refused: must_refuse_<why>); some of
them read quantised codes with another scale or zero
point than they were made with (codes computed at run time, or a constant
quantised at conversion, moved or joined first), pass codes on through other
operators (a ReduceMax among them), compute on them as integers, or hold the
quantised upsampling chain with another Expand target or reshape (each such
kind counted apart as codes_<kind>_<outcome>); some are stamped with an
operator set newer than the build's onnx knows or older than one of their
operators, or given a Pad whose axes name one axis twice (all must be
refused); some have an inner tensor renamed to a name the converter makes
for a node of its own when it converts the model as it is; some have a
scale of zero, a pad of tens of
thousands to 2^63 - 1 cells, or their weights in external data files, some
of whose entries are spoiled (offsets and lengths past the files, of 2^63
or more, or no number) or written with leading zeros
(mutated_<what>_<outcome>). Outputs that differ where a NaN made out of a
function's domain (the square root of a negative input) went through a
maximum, which ONNX Runtime passes over, are counted as nan_out_of_domain,
not failed. Hostile models name external data in a
directory of data files, links inside and out of it, a FIFO and a
directory, at offsets and lengths in and past the files, and beyond 2^63.
With a seed the run is repeatable; it stops after COUNT cases or SECONDS
seconds, whichever first.

    python onnx_fuzz.py SEED COUNT SECONDS
"""
import contextlib
import io
import json
import math
import os
import pickle
import random
import select
import struct
import subprocess
import sys

import numpy as np
import onnx
import onnx.defs
from onnx import AttributeProto, TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))

# A KeyError is not among them: a lookup that fails is no text for the user
# ("'z' not found (...)"); the importer names what is missing.
EXPECTED = (ValueError, IndexError, TypeError, AttributeError, OverflowError, NotImplementedError, ZeroDivisionError)

# Operator -> (fewest inputs, most inputs, attributes it reads). Tile, Range
# and NonZero have no handler: they stand for the unsupported nodes whose
# outputs others read.
OPS = {
    "Conv": (2, 3, ["kernel_shape", "strides", "pads", "dilations", "group", "auto_pad"]),
    "ConvTranspose": (2, 3, ["kernel_shape", "strides", "pads", "dilations", "group", "output_padding",
                             "output_shape", "auto_pad"]),
    "MaxPool": (1, 1, ["kernel_shape", "strides", "pads", "ceil_mode", "auto_pad", "dilations", "storage_order"]),
    "AveragePool": (1, 1, ["kernel_shape", "strides", "pads", "ceil_mode", "count_include_pad", "auto_pad"]),
    "GlobalAveragePool": (1, 1, []), "GlobalMaxPool": (1, 1, []),
    "Pad": (1, 3, ["mode", "pads", "value"]),
    "Add": (2, 2, ["broadcast", "axis"]), "Sub": (2, 2, ["broadcast", "axis"]),
    "Mul": (2, 2, ["broadcast", "axis"]), "Div": (2, 2, ["broadcast", "axis"]), "Pow": (2, 2, []),
    "Exp": (1, 1, []), "Log": (1, 1, []), "Relu": (1, 1, []), "Sigmoid": (1, 1, []), "Tanh": (1, 1, []),
    "LeakyRelu": (1, 1, ["alpha"]), "Clip": (1, 3, ["min", "max"]), "HardSigmoid": (1, 1, ["alpha", "beta"]),
    "HardSwish": (1, 1, []),
    "Gemm": (2, 3, ["alpha", "beta", "transA", "transB"]), "MatMul": (2, 2, []),
    "BatchNormalization": (5, 5, ["epsilon", "momentum", "spatial"]), "Softmax": (1, 1, ["axis"]),
    "ReduceMean": (1, 2, ["axes", "keepdims"]), "ReduceSum": (1, 2, ["axes", "keepdims", "noop_with_empty_axes"]),
    "LayerNormalization": (2, 3, ["axis", "epsilon", "stash_type"]), "Sqrt": (1, 1, []), "Floor": (1, 1, []),
    "Ceil": (1, 1, []),
    "QuantizeLinear": (2, 3, ["axis"]), "DequantizeLinear": (2, 3, ["axis"]),
    "Resize": (1, 4, ["mode", "coordinate_transformation_mode", "nearest_mode", "cubic_coeff_a"]),
    "Reshape": (2, 2, ["allowzero", "shape"]), "Flatten": (1, 1, ["axis"]), "Squeeze": (1, 2, ["axes"]),
    "Unsqueeze": (1, 2, ["axes"]), "Shape": (1, 1, ["start", "end"]), "Gather": (2, 2, ["axis"]),
    "Cast": (1, 1, ["to"]), "Concat": (1, 4, ["axis"]), "Expand": (2, 2, []), "Transpose": (1, 1, ["perm"]),
    "Constant": (0, 0, ["value", "value_float", "value_int", "value_floats", "value_ints"]),
    "Identity": (1, 1, []), "Slice": (1, 5, ["starts", "ends", "axes"]), "Split": (1, 2, ["axis", "split"]),
    "Tile": (2, 2, []), "Range": (3, 3, []), "NonZero": (1, 1, []), "ConstantOfShape": (1, 1, ["value"]),
    "Mod": (2, 2, ["fmod"]),
}
# Chains that exported models use to compute shapes, the ones that fold.
CHAINS = [["Shape", "Expand"], ["Shape", "Gather", "Unsqueeze", "Concat", "Reshape"], ["Shape", "Cast", "Mul"],
          ["Shape", "Slice", "Concat", "Expand"], ["Constant", "Expand", "Concat"], ["Shape", "Mul", "Expand"],
          ["Expand", "Cast"], ["Gather", "Gather"], ["Shape", "ConstantOfShape", "Add"],
          ["Shape", "Mod", "ConstantOfShape", "Concat", "Slice"]]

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
        external_entries(rng, t, n * itemsize)
    # else: no data at all
    return t


# External data: the files of the directory hostile models are read from
# (made once per run, beside the model: see case_directory), the locations
# the entries name, and their offsets and lengths.
DATA_FILES = {"w.bin": 4096, "sub/w.bin": 64, "empty.bin": 0}
LOCATIONS = list(DATA_FILES) + ["link_in.bin", "link_out.bin", "fifo", "dir", "missing.bin", "../outside.bin",
                                "sub/../../outside.bin", "/dev/zero", "/etc/passwd", "", "./w.bin", "w.bin\0x"]
OFFSETS = ["0", "8", "4095", "4096", "4097", "-1", "18446744073709551616", "9223372036854775807", "0x10", "", " 8",
           "1e3", "0000000000000000000008", str(2**63), "9" * 19, "9" * 40]


def external_entries(rng, t, size):
    """external_data entries for tensor t of `size` bytes: a location of the
    case directory or outside it, an offset and a length, now and then a key
    ONNX does not define, or none at all."""
    entries = [("location", rng.choice(LOCATIONS))] if rng.random() < 0.95 else []
    if rng.random() < 0.6:
        entries.append(("offset", rng.choice(OFFSETS) if rng.random() < 0.5 else str(rng.randrange(4096))))
    if rng.random() < 0.6:
        entries.append(("length", rng.choice(OFFSETS) if rng.random() < 0.3 else str(size)))
    if rng.random() < 0.05:
        entries.append((rng.choice(["checksum", "basepath", "Location"]), "x"))
    if rng.random() < 0.03:
        t.data_location = TensorProto.DEFAULT  # entries without the location that says they count
    for key, value in entries:
        t.external_data.add(key=key, value=value)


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


# ---------------------------------------------------------------------------
# Differential mode: valid small models of the operators the importer
# converts, with random attributes inside ONNX's valid ranges.

F32 = TensorProto.FLOAT
MS = "com.microsoft"  # ONNX Runtime's domain, which holds most QLinear operators
# Operator sets the valid models import, each form of the operators whose
# inputs or attributes changed between them.
VALID_OPSETS = [9, 10, 11, 12, 13, 13, 13, 14, 15, 16, 17, 17, 17, 18, 19, 20, 21, 22, 23]


class ValidModel:
    """A model built one node at a time; a node ONNX's shape inference
    refuses is taken back, so every model that is finished is valid."""

    def __init__(self, rng, opset):
        self.rng, self.opset = rng, opset
        self.nodes, self.inits, self.inputs, self.shapes, self.types = [], [], [], {}, {}
        self.earlier = []  # results before the last, float
        self.stand_ins = []  # the nodes as ONNX's shape inference is shown them
        self.quant_step = 0.0  # the largest scale of a quantised result
        self.codes = []  # the kinds of codes read across nodes the model holds (v_codes ...)
        self.extra_outputs = []  # results a builder makes outputs of the model
        self.refuse = []  # why the model must be refused (a pooling window wholly in padding)
        self.count = 0

    def name(self, prefix):
        self.count += 1
        return "%s%d" % (prefix, self.count)

    def values(self, shape, low=-1.0, high=1.0, dtype=np.float32):
        return np.asarray(np.random.default_rng(self.rng.randrange(1 << 30)).uniform(low, high, shape), dtype)

    def const(self, value, prefix="c"):
        name = self.name(prefix)
        self.inits.append(numpy_helper.from_array(np.asarray(value), name))
        self.shapes[name] = list(np.shape(value))
        self.types[name] = self.inits[-1].data_type
        return name

    def ints(self, values):
        return self.const(np.asarray(values, np.int64), "i")

    def add_input(self, shape, dtype=F32):
        name = "x%d" % len(self.inputs)
        self.inputs.append(helper.make_tensor_value_info(name, dtype, shape))
        self.shapes[name] = list(shape)
        self.types[name] = dtype
        return name

    def model(self, outputs, nodes=None):
        infos = [helper.make_tensor_value_info(o, self.types[o], None) if o in self.types
                 else helper.make_empty_tensor_value_info(o) for o in outputs]
        graph = helper.make_graph(self.nodes if nodes is None else nodes, "valid", self.inputs, infos, self.inits)
        opsets = [helper.make_opsetid("", self.opset)]
        if any(n.domain == MS for n in graph.node):
            opsets.append(helper.make_opsetid(MS, 1))
        m = helper.make_model(graph, opset_imports=opsets)
        m.ir_version = 7 if self.opset <= 15 else 8 if self.opset <= 18 else 9 if self.opset <= 20 else \
            10 if self.opset <= 22 else 11
        return m

    def node(self, op, inputs, n_out=1, domain=None, stand_in=None, **attrs):
        """Adds the node; gives its outputs, or None (the node taken back)
        when ONNX's shape inference refuses it or leaves a shape unknown.
        An operator of ONNX Runtime's domain (domain MS), which ONNX's
        inference does not know, is inferred as `stand_in`: (op type,
        inputs, attributes) of one of ONNX's own with the same output shape
        and type."""
        outs = [self.name("t") for _ in range(n_out)]
        self.nodes.append(helper.make_node(op, inputs, outs, domain=domain, **attrs))
        self.stand_ins.append(helper.make_node(stand_in[0], stand_in[1], outs, **stand_in[2]) if stand_in
                              else self.nodes[-1])
        try:
            inferred = onnx.shape_inference.infer_shapes(self.model(outs, self.stand_ins), strict_mode=True)
        except Exception:  # noqa: BLE001 - ONNX refuses the node
            self.nodes.pop()
            self.stand_ins.pop()
            return None
        found = {}
        for vi in list(inferred.graph.value_info) + list(inferred.graph.output):
            t = vi.type.tensor_type
            if t.HasField("shape") and all(d.HasField("dim_value") for d in t.shape.dim):
                found[vi.name] = ([d.dim_value for d in t.shape.dim], t.elem_type)
        if any(o not in found for o in outs) or any(d <= 0 for o in outs for d in found[o][0]):
            self.nodes.pop()
            self.stand_ins.pop()
            return None
        for o in outs:
            self.shapes[o], self.types[o] = found[o]
        return outs


def _divisors(n):
    return [d for d in range(1, n + 1) if n % d == 0]


def v_conv(b, x):
    s = b.shapes[x]
    if len(s) != 4:
        return None
    r = b.rng
    n, c, h, w = s
    group = r.choice(_divisors(c)) if r.random() < 0.4 else 1
    m = group * r.randint(1, 3)
    k = [r.randint(1, 4), r.randint(1, 4)]
    attrs = {"kernel_shape": k} if r.random() < 0.7 else {}
    if r.random() < 0.5:
        attrs["strides"] = [r.randint(1, 3), r.randint(1, 3)]
    if r.random() < 0.3:
        attrs["dilations"] = [r.randint(1, 3), r.randint(1, 3)]
    pad = r.random()
    if pad < 0.4:
        attrs["pads"] = [r.randint(0, 3) for _ in range(4)]
    elif pad < 0.7:
        attrs["auto_pad"] = r.choice(["SAME_UPPER", "SAME_LOWER", "VALID", "NOTSET"])
    if group > 1 or r.random() < 0.2:
        attrs["group"] = group
    ins = [x, b.const(b.values([m, c // group] + k), "w")]
    if r.random() < 0.6:
        ins.append(b.const(b.values([m]), "b"))
    return b.node("Conv", ins, **attrs)


def v_conv_transpose(b, x):
    s = b.shapes[x]
    if len(s) != 4:
        return None
    r = b.rng
    n, c, h, w = s
    group = r.choice(_divisors(c)) if r.random() < 0.3 else 1
    m = r.randint(1, 3)
    k = [r.randint(1, 4), r.randint(1, 4)]
    strides = [r.randint(1, 3), r.randint(1, 3)]
    attrs = {"kernel_shape": k} if r.random() < 0.7 else {}
    if strides != [1, 1] or r.random() < 0.3:
        attrs["strides"] = strides
    dil = [1, 1]
    if r.random() < 0.1:
        dil = [r.randint(1, 2), r.randint(1, 2)]
        attrs["dilations"] = dil
    if r.random() < 0.3:
        attrs["output_padding"] = [r.randrange(max(strides[0], dil[0])), r.randrange(max(strides[1], dil[1]))]
    pad = r.random()
    if pad < 0.4:
        attrs["pads"] = [r.randint(0, 2) for _ in range(4)]
    elif pad < 0.6:
        attrs["auto_pad"] = r.choice(["SAME_UPPER", "SAME_LOWER", "VALID"])
    elif pad < 0.7:
        attrs["output_shape"] = [r.randint(1, 3 * h + 2), r.randint(1, 3 * w + 2)]
    if group > 1 or r.random() < 0.2:
        attrs["group"] = group
    ins = [x, b.const(b.values([c, m] + k), "w")]
    if r.random() < 0.6:
        ins.append(b.const(b.values([m * group]), "b"))
    return b.node("ConvTranspose", ins, **attrs)


def v_pool(b, x):
    s = b.shapes[x]
    if len(s) != 4:
        return None
    r = b.rng
    op = r.choice(["MaxPool", "AveragePool", "GlobalAveragePool", "GlobalMaxPool", "LpPool"])
    if op.startswith("Global"):
        return b.node(op, [x])
    k = [r.randint(1, 4), r.randint(1, 4)]
    attrs = {"kernel_shape": k}
    if r.random() < 0.6:
        attrs["strides"] = [r.randint(1, 3), r.randint(1, 3)]
    pad = r.random()
    if pad < 0.4:
        attrs["pads"] = [r.randrange(k[0]), r.randrange(k[1]), r.randrange(k[0]), r.randrange(k[1])]
    elif pad < 0.6:
        attrs["auto_pad"] = r.choice(["SAME_UPPER", "SAME_LOWER", "VALID"])
    if b.opset >= 10 and r.random() < 0.3:
        attrs["ceil_mode"] = 1
    if op == "AveragePool" and r.random() < 0.5:
        attrs["count_include_pad"] = r.randint(0, 1)
    if op == "MaxPool" and b.opset >= 10 and r.random() < 0.15:
        attrs["dilations"] = [r.randint(1, 2), r.randint(1, 2)]
    empty = False
    if op != "LpPool" and r.random() < 0.1:
        # pads of the kernel or more: a window may lie wholly in the padding
        attrs.pop("auto_pad", None)
        attrs.pop("dilations", None)
        pads = [r.choice([r.randrange(k[i % 2]), k[i % 2], k[i % 2] + r.randint(0, 2)]) for i in range(4)]
        attrs["pads"] = pads
        empty = _window_in_padding(s[2:], k, attrs.get("strides", [1, 1]), pads, attrs.get("ceil_mode", 0))
    made = b.node(op, [x], **attrs)
    if made and empty and (op == "MaxPool" or not attrs.get("count_include_pad", 0)):
        # no value to take a maximum or an average of (ONNX Runtime refuses
        # such pads too): the converter must refuse the model
        b.refuse.append("pool_window_in_padding")
    return made


def _window_in_padding(sizes, kernel, strides, pads, ceil_mode):
    """Whether a window of the pooling lies wholly in its padding: the first
    (pads before of the kernel or more), or without ceil_mode the last."""
    for i, (n, k, st) in enumerate(zip(sizes, kernel, strides)):
        head, tail = pads[i], pads[i + 2]
        if head >= k:
            return True
        if not ceil_mode and n + head + tail >= k:
            last = (n + head + tail - k) // st * st - head
            if last >= n:
                return True
    return False


def v_flatten_2d(b, x):
    if len(b.shapes[x]) == 2:
        return [x]
    return b.node("Flatten", [x], axis=b.rng.randint(0, len(b.shapes[x])))


def v_gemm(b, x):
    r = b.rng
    out = v_flatten_2d(b, x)
    if out is None:
        return None
    x = out[0]
    d0, d1 = b.shapes[x]
    ta, tb = r.random() < 0.2, r.random() < 0.5
    m, k = (d1, d0) if ta else (d0, d1)
    n = r.randint(1, 6)
    attrs = {}
    if ta:
        attrs["transA"] = 1
    if tb:
        attrs["transB"] = 1
    if r.random() < 0.3:
        attrs["alpha"] = r.choice([0.5, -2.0, 1.5, 0.0])
    if r.random() < 0.3:
        attrs["beta"] = r.choice([0.5, -2.0, 0.0, 1.0])
    bv = b.values([n, k] if tb else [k, n])
    bname = b.const(bv, "w") if r.random() < 0.85 else b.add_input(list(bv.shape))
    ins = [x, bname]
    if r.random() < 0.8 or b.opset < 11:
        cshape = r.choice([[], [n], [1, n], [m, 1], [m, n], [1], [1, 1]])
        ins.append(b.const(b.values(cshape), "c") if r.random() < 0.85 else b.add_input(cshape or [1]))
    return b.node("Gemm", ins, **attrs)


def v_matmul(b, x):
    r = b.rng
    s = b.shapes[x]
    k = s[-1]
    n = r.randint(1, 5)
    form = r.random()
    if form < 0.5:
        other = b.const(b.values([k, n]), "w")
        ins = [x, other]
    elif form < 0.65:
        other = b.const(b.values([k]), "w")
        ins = [x, other]
    elif form < 0.8 and len(s) >= 2:
        batch = [d if r.random() < 0.6 else 1 for d in s[:-2]][r.randint(0, max(0, len(s) - 2)):]
        other = b.const(b.values(batch + [k, n]), "w")
        ins = [x, other]
    elif form < 0.9:
        ins = [b.const(b.values([r.randint(1, 4), s[0]] if len(s) == 1 else [r.randint(1, 4), s[-2]]), "w"), x]
    else:
        other = b.add_input(s[:-2] + [k, n])
        ins = [x, other]
    return b.node("MatMul", ins)


def _broadcast_shape(r, s):
    """A shape that broadcasts with s (its own rank or less, or more)."""
    form = r.random()
    if form < 0.15:
        return []
    if form < 0.7:
        tail = s[len(s) - r.randint(0, len(s)):] if s else []
        return [d if r.random() < 0.5 else 1 for d in tail]
    if form < 0.85:
        return [r.randint(1, 3)] + [d if r.random() < 0.5 else 1 for d in s]
    return list(s)


def _broadcasts(a, b):
    try:
        np.broadcast_shapes(tuple(a), tuple(b))
        return True
    except ValueError:
        return False


def v_binary(b, x):
    r = b.rng
    op = r.choice(["Add", "Sub", "Mul", "Div", "Pow", "Add", "Mul", "Max", "Min", "PRelu"])
    s = b.shapes[x]
    shape = _broadcast_shape(r, s)
    if op == "PRelu":
        shape = [d if r.random() < 0.5 else 1 for d in s[len(s) - r.randint(0, len(s)):]] or [1]
        form = r.random()
        if len(s) >= 3 and form < 0.4:  # one slope per channel, as torch writes nn.PReLU(C)
            shape = [s[1]] + [1] * (len(s) - 2)
        elif s and form < 0.5:  # the input's rank, a leading 1
            shape = [1] + shape if len(shape) < len(s) else shape
        elif form < 0.6:  # one slope: [1] or a scalar
            shape = r.choice([[1], []])
        elif form < 0.65:
            shape = list(s)
    if op == "Div":
        value = b.values(shape, 0.5, 2.0) * np.where(b.values(shape) < 0, -1, 1).astype(np.float32)
    elif op == "Pow":
        value = np.asarray(r.choice([2.0, 3.0, 0.5, 1.0, 0.0]), np.float32).reshape([1] * len(shape))
        value = np.broadcast_to(value, shape).copy() if shape else np.float32(value.reshape(()))
        if b.opset >= 12 and r.random() < 0.3:
            # an exponent of an integer type (torch's x ** 2 of an int64
            # constant): the real base's power, in double precision
            value = np.asarray(r.choice([0, 1, 2, 3, -1, -2, 5]), r.choice([np.int64, np.int32]))
            value = np.broadcast_to(value, shape).copy() if shape else value
    else:
        value = b.values(shape)
    earlier = [e for e in b.earlier if _broadcasts(b.shapes[e], s)]
    if earlier and op not in ("Pow", "PRelu", "Div") and r.random() < 0.3:
        other = r.choice(earlier)  # an earlier result, laid out as the graph left it
    elif r.random() < 0.2 and shape:
        other = b.add_input(shape)
    else:
        other = b.const(value)
    # x is never a divisor nor a base: ONNX Runtime's activations are
    # accurate to an absolute error, which a quotient would magnify
    ins = [x, other] if op in ("Pow", "PRelu", "Div") or r.random() < 0.7 else [other, x]
    if op == "Pow" and ins[0] == x:
        # a positive base, so that fractional powers are numbers
        positive = b.node("Exp", [x])
        if positive is None:
            return None
        ins[0] = positive[0]
    return b.node(op, ins)


def v_unary(b, x):
    r = b.rng
    op = r.choice(["Relu", "Sigmoid", "Tanh", "Exp", "Log", "Abs", "Sqrt", "Neg", "LeakyRelu", "HardSigmoid",
                   "HardSwish", "Clip", "Softmax", "Identity", "Elu", "Floor", "Reciprocal", "Cast", "Relu",
                   "Clip", "Softmax", "LeakyRelu"])
    attrs = {}
    if op in ("Log", "Sqrt"):
        positive = b.node("Exp", [x])
        if positive is None:
            return None
        x = positive[0]
    if op == "LeakyRelu" and r.random() < 0.7:
        attrs["alpha"] = r.choice([0.1, 0.2, 0.01, 1.5, -0.3])
    if op == "HardSigmoid":
        if r.random() < 0.6:
            attrs["alpha"] = r.choice([1 / 6, 0.2, 0.5, 1.0])
        if r.random() < 0.6:
            attrs["beta"] = r.choice([0.5, 0.0, 0.3])
    if op == "Softmax" and r.random() < 0.8 and b.shapes[x]:
        rank = len(b.shapes[x])
        attrs["axis"] = r.randint(-rank, rank - 1)
    if op == "Cast":
        if r.random() < 0.2:  # a cast to another type and back, at run time
            other = b.node(op, [x], to=r.choice([TensorProto.FLOAT16, TensorProto.DOUBLE, TensorProto.INT32]))
            if other is None:
                return None
            x = other[0]
        attrs["to"] = F32
    if op == "Clip":
        # bounds that meet, cross (ONNX gives the upper one everywhere),
        # F.normalize's clamp at 1e-12, the float32 extremes
        lo, hi = r.choice([(0.0, 6.0), (-1.0, 1.0), (0.0, None), (None, 0.5), (None, None), (0, 6), (-0.5, 0.25),
                           (0.0, np.inf), (-np.inf, np.inf), (1e-12, None), (0.3, 0.3), (0.5, -0.5),
                           (-3.4028235e38, 3.4028235e38), (None, -1e-12), (-0.0, 0.0)])
        if b.opset < 11:
            if lo is not None:
                attrs["min"] = float(lo)
            if hi is not None:
                attrs["max"] = float(hi)
            return b.node(op, [x], **attrs)
        def bound(v):
            form = r.random()
            if form < 0.05:
                return b.add_input([])  # known only at run time
            made = b.node("Constant", [], value=numpy_helper.from_array(np.array(v, np.float32))) \
                if form < 0.2 else None
            return made[0] if made else b.const(np.float32(v))
        ins = [x, bound(lo) if lo is not None else "", bound(hi) if hi is not None else ""]
        while ins and ins[-1] == "" and r.random() < 0.7:  # an omitted bound may keep its empty name
            ins.pop()
        return b.node(op, ins)
    return b.node(op, [x], **attrs)


def v_concat(b, x):
    r = b.rng
    s = b.shapes[x]
    if not s:
        return None
    axis = r.randint(-len(s), len(s) - 1)
    others = []
    for _ in range(r.randint(1, 2)):
        shape = list(s)
        shape[axis] = r.randint(1, 3)
        form = r.random()
        earlier = [e for e in b.earlier if len(b.shapes[e]) == len(s) and
                   all(d == e_d for i, (d, e_d) in enumerate(zip(s, b.shapes[e])) if i != axis % len(s))]
        if earlier and form < 0.2:
            others.append(r.choice(earlier))
        else:
            others.append(x if form < 0.4 else b.add_input(shape) if form < 0.55 else b.const(b.values(shape)))
    ins = [x] + others
    r.shuffle(ins)
    return b.node("Concat", ins, axis=axis)


def _factor(r, total, rank):
    dims = []
    for _ in range(rank - 1):
        d = r.choice(_divisors(total))
        dims.append(d)
        total //= d
    dims.append(total)
    r.shuffle(dims)
    return dims


def v_reshape(b, x):
    r = b.rng
    s = b.shapes[x]
    total = int(np.prod(s))
    dims = _factor(r, total, r.randint(1, 5)) if s or r.random() < 0.5 else []
    for i in range(len(dims)):
        if i < len(s) and dims[i] == s[i] and r.random() < 0.3:
            dims[i] = 0
    if r.random() < 0.5 and dims:
        dims[r.randrange(len(dims))] = -1
    if b.opset < 5:
        return b.node("Reshape", [x], shape=dims)
    return b.node("Reshape", [x, b.ints(dims)])


def v_shape_reshape(b, x):
    """The shape arithmetic exported models do: Shape, Gather, Unsqueeze,
    Concat, Reshape (flatten from an axis)."""
    r = b.rng
    s = b.shapes[x]
    if len(s) < 2:
        return None
    sh = b.node("Shape", [x])
    if sh is None:
        return None
    keep = r.randint(1, len(s) - 1)
    if b.opset >= 13:
        head = b.node("Slice", [sh[0], b.ints([0]), b.ints([keep])])
    else:
        head = b.node("Slice", [sh[0]], starts=[0], ends=[keep]) if b.opset < 10 else \
            b.node("Slice", [sh[0], b.ints([0]), b.ints([keep])])
    if head is None:
        return None
    target = b.node("Concat", [head[0], b.ints([-1])], axis=0)
    if target is None:
        return None
    return b.node("Reshape", [x, target[0]])


def v_flatten(b, x):
    rank = len(b.shapes[x])
    return b.node("Flatten", [x], axis=b.rng.randint(-rank, rank))


def v_transpose(b, x):
    rank = len(b.shapes[x])
    perm = list(range(rank))
    b.rng.shuffle(perm)
    if b.rng.random() < 0.15:
        return b.node("Transpose", [x])
    return b.node("Transpose", [x], perm=perm)


def v_squeeze(b, x):
    r = b.rng
    s = b.shapes[x]
    if r.random() < 0.5:
        axes = sorted(r.sample(range(len(s) + 1), r.randint(1, 2)))
        op = "Unsqueeze"
    else:
        ones = [i for i, d in enumerate(s) if d == 1]
        if not ones:
            return None
        axes = sorted(r.sample(ones, r.randint(1, len(ones))))
        op = "Squeeze"
        if r.random() < 0.2:
            return b.node(op, [x])
    axes = [a - (len(s) + (len(axes) if op == "Unsqueeze" else 0)) if r.random() < 0.3 else a for a in axes]
    if b.opset >= 13:
        return b.node(op, [x, b.ints(axes)])
    return b.node(op, [x], axes=axes)


def v_slice(b, x):
    r = b.rng
    s = b.shapes[x]
    if not s:
        return None
    axes = r.sample(range(len(s)), r.randint(1, len(s)))
    starts, ends, steps = [], [], []
    for a in axes:
        d = s[a]
        # (steps beyond the axis take its first cell: up to 2^63 - 1)
        step = r.choice([1, 1, 1, 2, 3, -1, -2, d, d + 1, 2**31, 2**63 - 1]) if b.opset >= 10 else 1
        pick = lambda: r.choice([r.randint(-d - 2, d + 2), 0, d, -1, 2**31 - 1, -2**31, 2**63 - 1, -2**63])  # noqa: E731
        starts.append(pick())
        ends.append(pick())
        steps.append(step)
    axes = [a - len(s) if r.random() < 0.3 else a for a in axes]
    if b.opset < 10:
        return b.node("Slice", [x], starts=starts, ends=ends, axes=axes)
    ins = [x, b.ints(starts), b.ints(ends), b.ints(axes)]
    if r.random() < 0.8:
        ins.append(b.ints(steps))
    return b.node("Slice", ins)


def v_split(b, x):
    r = b.rng
    s = b.shapes[x]
    if not s:
        return None
    axis = r.randrange(len(s))
    d = s[axis]
    n = r.randint(1, min(3, d))
    cuts = sorted(r.sample(range(1, d), n - 1)) if n > 1 else []
    sizes = [e - a for a, e in zip([0] + cuts, cuts + [d])]
    attrs = {"axis": axis - len(s) if r.random() < 0.3 else axis}
    if r.random() < 0.3 and d % n == 0:
        if b.opset >= 18:
            attrs["num_outputs"] = n
        outs = b.node("Split", [x], n_out=n, **attrs)
    elif b.opset >= 13:
        outs = b.node("Split", [x, b.ints(sizes)], n_out=n, **attrs)
    else:
        outs = b.node("Split", [x], n_out=n, split=sizes, **attrs)
    if outs is None:
        return None
    return [r.choice(outs)] + [o for o in outs]


def v_pad(b, x):
    r = b.rng
    s = b.shapes[x]
    if not s:
        return None
    # wrap: ONNX's from operator set 19, which torch writes at 18 too
    mode = r.choice(["constant", "constant", "constant", "reflect", "edge"] + ["wrap"] * 4 * (b.opset >= 18))
    pads = [r.choice([0, 0, 1, 2, 3, -1]) if r.random() < 0.8 else 0 for _ in range(2 * len(s))]
    if mode == "wrap":
        pads = _wrap_pads(r, s)
    elif mode != "constant":
        pads = [max(p, 0) for p in pads]
    value = r.choice([0.0, 0.0, 1.5, -2.0])
    attrs = {"mode": mode} if mode != "constant" or r.random() < 0.3 else {}
    if b.opset < 11:
        if value:
            attrs["value"] = value
        return b.node("Pad", [x], pads=pads, **attrs)
    ins = [x, b.ints(pads)]
    if value or r.random() < 0.3:
        ins.append(b.const(np.float32(value)))
    if b.opset >= 18 and r.random() < 0.3:
        axes = sorted(r.sample(range(len(s)), r.randint(1, len(s))))
        pads = [r.choice([0, 1, 2]) for _ in range(2 * len(axes))]
        if mode == "wrap":
            amounts = _wrap_pads(r, [s[a] for a in axes])
            pads = amounts
        axes = [a - len(s) if r.random() < 0.3 else a for a in axes]
        ins = [x, b.ints(pads), ins[2] if len(ins) > 2 else "", b.ints(axes)]
    return b.node("Pad", ins, **attrs)


def _wrap_pads(r, s):
    """Amounts of a wrapped padding of shape s: all zero (torch's circular
    convolution of a 1 x 1 kernel), within the axis, wider than the axis
    (whole copies of it and a part), or negative (a crop, which ONNX
    Runtime makes before it wraps what is left)."""
    form = r.random()
    if form < 0.15:
        return [0] * (2 * len(s))
    head, tail = [], []
    for d in s:
        for side in (head, tail):
            k = r.random()
            if k < 0.3:
                side.append(0)
            elif k < 0.6:
                side.append(r.randint(1, d))
            elif k < 0.85:
                side.append(r.randint(d, 3 * d + 2))
            else:
                side.append(-r.randint(1, d - 1) if d > 1 else 0)
        if d + min(head[-1], 0) + min(tail[-1], 0) <= 0:  # a crop to nothing (refused): the amounts made positive
            head[-1], tail[-1] = abs(head[-1]), abs(tail[-1])
    return head + tail


def v_resize(b, x):
    r = b.rng
    s = b.shapes[x]
    if len(s) != 4 or b.opset < 10:
        return None
    mode = r.choice(["nearest", "nearest", "linear", "linear", "cubic"])
    attrs = {"mode": mode}
    if b.opset >= 11:
        attrs["coordinate_transformation_mode"] = r.choice(
            ["half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_half_pixel_for_nn"]
            + (["half_pixel_symmetric"] if b.opset >= 19 else []))
        if mode == "nearest":
            attrs["nearest_mode"] = r.choice(["round_prefer_floor", "round_prefer_ceil", "floor", "ceil"])
    if b.opset == 10:
        scales = [1.0, 1.0, r.choice([0.5, 1.0, 2.0, 3.0, 1.5]), r.choice([0.5, 1.0, 2.0, 3.0, 1.5])]
        return b.node("Resize", [x, b.const(np.asarray(scales, np.float32))], **attrs)
    roi = b.const(np.zeros(0, np.float32)) if b.opset < 13 or r.random() < 0.3 else ""
    if r.random() < 0.5:
        scales = [1.0, 1.0, r.choice([0.5, 1.0, 2.0, 3.0, 1.5, 0.75, 4.0]),
                  r.choice([0.5, 1.0, 2.0, 3.0, 1.5, 0.75, 4.0])]
        return b.node("Resize", [x, roi, b.const(np.asarray(scales, np.float32))], **attrs)
    sizes = [s[0], s[1], r.randint(1, 3 * s[2]), r.randint(1, 3 * s[3])]
    scales = b.const(np.zeros(0, np.float32)) if b.opset < 13 else ""
    return b.node("Resize", [x, roi, scales, b.ints(sizes)], **attrs)


def v_reduce(b, x):
    r = b.rng
    s = b.shapes[x]
    if not s:
        return None
    op = r.choice(["ReduceMean", "ReduceMean", "ReduceMean", "ReduceSum", "ReduceMax", "ReduceMax", "ReduceL2",
                   "ReduceL2"])
    axes = sorted(r.sample(range(len(s)), r.randint(1, len(s))))
    axes = [a - len(s) if r.random() < 0.3 else a for a in axes]
    attrs = {}
    if r.random() < 0.6:
        attrs["keepdims"] = r.randint(0, 1)
    new_form = b.opset >= (13 if op == "ReduceSum" else 18)
    if new_form and r.random() < 0.2:
        # no axes: every axis, or with noop_with_empty_axes none (the
        # identity; |x| for ReduceL2)
        attrs["noop_with_empty_axes"] = r.randint(0, 1)
        return b.node(op, [x] + ([b.ints([])] if r.random() < 0.3 else []), **attrs)
    if r.random() < 0.15:
        return b.node(op, [x], **attrs)
    if new_form:
        return b.node(op, [x, b.ints(axes)], **attrs)
    return b.node(op, [x], axes=axes, **attrs)


def v_layer_norm(b, x):
    """LayerNormalization (operator set 17 on), over the axes from a random
    one, with or without a bias, stash_type 0 or 1, its Mean and InvStdDev
    outputs given (outputs of the model) or not."""
    r = b.rng
    s = b.shapes[x]
    if b.opset < 17 or not s:
        return None
    axis = r.randint(-len(s), len(s) - 1)
    norm = s[axis:] if axis >= 0 else s[len(s) + axis:]
    if r.random() < 0.2:  # a scale and bias that broadcast to the normalised shape
        norm = [d if r.random() < 0.5 else 1 for d in norm][r.randint(0, len(norm) - 1):]
    ins = [x, b.const(b.values(norm, 0.5, 2.0))] + ([b.const(b.values(norm))] if r.random() < 0.7 else [])
    attrs = {"epsilon": r.choice([1e-5, 1e-3, 0.1])} if r.random() < 0.5 else {}
    if r.random() < 0.4:
        attrs["stash_type"] = r.randint(0, 1)
    n_out = r.choice([1, 1, 2, 3])
    outs = b.node("LayerNormalization", ins, n_out=n_out, axis=axis, **attrs)
    if outs and n_out > 1:
        b.extra_outputs.extend(outs[1:])
    return outs


def v_norm(b, x):
    """InstanceNormalization (operator set 6 on), GroupNormalization (18 on:
    one scale and bias per group before set 21, per channel from it) of an
    input of at least three dimensions (two for groups), as torch's
    exporters write InstanceNorm and GroupNorm."""
    r = b.rng
    s = b.shapes[x]
    if len(s) < 2:
        return None
    c = s[1]
    attrs = {"epsilon": r.choice([1e-5, 1e-3, 0.1, 1e-6])} if r.random() < 0.5 else {}
    if b.opset >= 18 and r.random() < 0.5:
        groups = r.choice(_divisors(c))
        per = c if b.opset >= 21 else groups
        if r.random() < 0.05:
            per = groups if per == c else c  # the other version's form
        if b.opset >= 21 and r.random() < 0.3:
            attrs["stash_type"] = r.choice([1, 1, 0])
        # (ONNX's shape inference leaves a GroupNormalization's shape
        # unknown: it is inferred as the shape it keeps)
        return b.node("GroupNormalization", [x, b.const(b.values([per], 0.5, 2.0)), b.const(b.values([per]))],
                      stand_in=("Identity", [x], {}), num_groups=groups, **attrs)
    if len(s) < 3:
        return None
    return b.node("InstanceNormalization", [x, b.const(b.values([c], 0.5, 2.0)), b.const(b.values([c]))], **attrs)


def v_rounded_constant(b, x):
    """Floor or Ceil of a constant (torch's remainder of a buffer, sizes
    rounded for TensorFlow's "same" padding), folded, added to x."""
    s = b.shapes[x]
    k = b.const(b.values(s[-1:] if s else [], -4.0, 4.0))
    f = b.node(b.rng.choice(["Floor", "Ceil"]), [k])
    return f and b.node("Add", [x, f[0]])


def v_batchnorm(b, x):
    s = b.shapes[x]
    if len(s) < 2:
        return None
    c = s[1]
    ins = [x, b.const(b.values([c])), b.const(b.values([c])), b.const(b.values([c])),
           b.const(b.values([c], 0.2, 2.0))]
    attrs = {"epsilon": b.rng.choice([1e-5, 1e-3, 0.1])} if b.rng.random() < 0.5 else {}
    return b.node("BatchNormalization", ins, **attrs)


def v_expand(b, x):
    r = b.rng
    s = b.shapes[x]
    target = [d if d != 1 or r.random() < 0.5 else r.randint(1, 3) for d in s]
    target = [1] * r.randint(0, 1) + [1 if r.random() < 0.3 else d for d in target]
    return b.node("Expand", [x, b.ints(target)])


def v_qdq(b, x):
    """QuantizeLinear then DequantizeLinear (the QDQ form of quantised
    models), per tensor or per axis."""
    r = b.rng
    s = b.shapes[x]
    if b.opset < 10:
        return None
    dtype = r.choice([np.uint8, np.int8])
    per_axis = b.opset >= 13 and s and r.random() < 0.3
    attrs = {}
    if per_axis:
        axis = r.randrange(len(s))
        attrs["axis"] = axis - len(s) if r.random() < 0.3 else axis
        n = s[axis]
        scale = b.values([n], 0.01, 0.1)
        zero = np.asarray([r.randint(0, 20) if dtype == np.uint8 else r.randint(-10, 10) for _ in range(n)], dtype)
    else:
        # scales of no common measure: a value dequantised with one and
        # quantised with another would otherwise fall on the halves, where
        # float32 (ONNX Runtime) and float64 (the evaluator) round apart
        scale = b.values([], 0.01, 0.1)
        zero = dtype(r.randint(100, 150) if dtype == np.uint8 else r.randint(-10, 10))
    sc, zp = b.const(scale), b.const(np.asarray(zero))
    b.quant_step = max(b.quant_step, float(np.max(scale)))
    q = b.node("QuantizeLinear", [x, sc, zp], **attrs)
    if q is None:
        return None
    return b.node("DequantizeLinear", [q[0], sc, zp], **attrs)


def _quantised_values(b, shape, dtype):
    info = np.iinfo(dtype)
    return np.asarray(np.random.default_rng(b.rng.randrange(1 << 30)).integers(info.min, info.max + 1, shape), dtype)


def v_qlinear(b, x):
    """A quantised operator between QuantizeLinear and DequantizeLinear:
    QLinearConv and QLinearMatMul of ONNX, QLinearAdd, QLinearMul,
    QLinearSigmoid, QLinearLeakyRelu, QLinearAveragePool and
    QLinearGlobalAveragePool of ONNX Runtime's domain."""
    r = b.rng
    s = b.shapes[x]
    if b.opset < 10 or not s:
        return None
    op = r.choice(["QLinearConv", "QLinearConv", "QLinearMatMul", "QLinearAdd", "QLinearMul", "QLinearSigmoid",
                   "QLinearLeakyRelu", "QLinearAveragePool", "QLinearGlobalAveragePool"])
    if op in ("QLinearConv", "QLinearAveragePool", "QLinearGlobalAveragePool") and len(s) != 4:
        return None
    if op == "QLinearMatMul" and len(s) != 2:
        return None
    u8 = r.random() < 0.7
    dt = np.uint8 if u8 else np.int8
    xs_value, xz_value = b.values([], 0.01, 0.1), dt(r.randint(100, 150) if u8 else r.randint(-10, 10))
    xs, xz = b.const(xs_value), b.const(np.asarray(xz_value))
    ys_value, yz_value = b.values([], 0.02, 0.2), dt(r.randint(100, 150) if u8 else r.randint(-10, 10))
    ys, yz = b.const(ys_value), b.const(np.asarray(yz_value))
    q = b.node("QuantizeLinear", [x, xs, xz])
    if q is None:
        return None
    xq = q[0]
    # The operator reads the codes with the quantiser's scale and zero point,
    # sometimes with others (b.codes).
    if r.random() < 0.3:
        xs, xz = _read_as(b, xs_value, xz_value, dt, "qlinear_input")
    shared_filter = None
    if op == "QLinearConv":
        n, c, h, w = s
        group = r.choice(_divisors(c)) if r.random() < 0.3 else 1
        m = group * r.randint(1, 3)
        k = [r.randint(1, 3), r.randint(1, 3)]
        attrs = {"kernel_shape": k}
        if r.random() < 0.5:
            attrs["strides"] = [r.randint(1, 2), r.randint(1, 2)]
        if r.random() < 0.5:
            attrs["pads"] = [r.randint(0, 2) for _ in range(4)]
        if group > 1:
            attrs["group"] = group
        wdt = r.choice([np.int8, np.uint8])
        w_value = _quantised_values(b, [m, c // group] + k, wdt) // 8
        per_channel = r.random() < 0.5
        ws_value = b.values([m] if per_channel else [], 0.005, 0.05)
        wz_value = np.zeros([m] if per_channel else [], wdt) + (0 if wdt == np.int8 else 0)
        w_name = b.const(w_value)
        ins = [xq, xs, xz, w_name, b.const(ws_value), b.const(wz_value), ys, yz]
        if r.random() < 0.2:  # the filter's codes also dequantised, the same way or another
            shared_filter = (w_name, ws_value, wz_value, wdt)
        if r.random() < 0.6:
            ins.append(b.const(np.asarray(np.random.default_rng(r.randrange(1 << 30)).integers(-200, 200, [m]),
                                          np.int32)))
        out = b.node(op, ins, **attrs)
    elif op == "QLinearMatMul":
        k, n = s[1], r.randint(1, 5)
        bdt = r.choice([np.int8, np.uint8])
        # One scale and zero point, or one of each per column of B.
        cols = [n] if r.random() < 0.5 else []
        bz_value = np.asarray(np.random.default_rng(r.randrange(1 << 30)).integers(-3, 4, cols) +
                              (0 if bdt == np.int8 else 128), bdt)
        ins = [xq, xs, xz, b.const(_quantised_values(b, [k, n], bdt) // 4), b.const(b.values(cols, 0.005, 0.05)),
               b.const(bz_value), ys, yz]
        out = b.node(op, ins)
    elif op in ("QLinearAdd", "QLinearMul"):
        shape = _broadcast_shape(r, s)
        other = b.const(_quantised_values(b, shape, dt))
        os_, oz = b.const(b.values([], 0.01, 0.1)), b.const(np.asarray(dt(r.randint(100, 150) if u8 else 0)))
        out = b.node(op, [xq, xs, xz, other, os_, oz, ys, yz], domain=MS,
                     stand_in=(op[len("QLinear"):], [xq, other], {}))
    elif op in ("QLinearSigmoid", "QLinearLeakyRelu"):
        attrs = {"alpha": r.choice([0.1, 0.2])} if op == "QLinearLeakyRelu" and r.random() < 0.5 else {}
        out = b.node(op, [xq, xs, xz, ys, yz], domain=MS, stand_in=("Identity", [xq], {}), **attrs)
    elif op == "QLinearAveragePool":
        k = [r.randint(1, 3), r.randint(1, 3)]
        attrs = {"kernel_shape": k}
        if r.random() < 0.5:
            attrs["strides"] = [r.randint(1, 2), r.randint(1, 2)]
        if r.random() < 0.4:
            attrs["pads"] = [r.randrange(k[0]), r.randrange(k[1]), r.randrange(k[0]), r.randrange(k[1])]
        if r.random() < 0.3:
            attrs["count_include_pad"] = 1
        if r.random() < 0.3:
            attrs["ceil_mode"] = 1
        shape_attrs = {a: v for a, v in attrs.items() if a != "count_include_pad"}
        out = b.node(op, [xq, xs, xz, ys, yz], domain=MS, stand_in=("MaxPool", [xq], shape_attrs), **attrs)
    else:
        last = r.random() < 0.3
        attrs = {"channels_last": 1} if last else {}
        out = b.node(op, [xq, xs, xz, ys, yz], domain=MS,
                     stand_in=("ReduceMax", [xq], {"axes": [1, 2] if last else [2, 3], "keepdims": 1}), **attrs)
    if out is None:
        return None
    b.quant_step = max(b.quant_step, float(ys_value))
    if r.random() < 0.2:
        ys, yz = _read_as(b, ys_value, yz_value, dt, "qlinear_result")
    made = b.node("DequantizeLinear", [out[0], ys, yz])
    if made and shared_filter:
        w_name, ws_value, wz_value, wdt = shared_filter
        if np.size(ws_value) == 1:
            sc, zp = _read_as(b, np.asarray(ws_value).reshape(()), wdt(np.asarray(wz_value).reshape(-1)[0]), wdt,
                              "shared_filter")
            also = b.node("DequantizeLinear", [w_name, sc, zp])
            if also:
                made = made + also
    return made


# ---------------------------------------------------------------------------
# Codes read across nodes: a quantisation (scale, zero point) given again by
# the node that reads the codes, sometimes another one; operators that pass
# codes on between the two, or compute on them as integers; the quantised
# upsampling chain (Reshape, DequantizeLinear, Expand, Reshape,
# QuantizeLinear) with other Expand targets and reshapes. Each kind is noted
# in b.codes, and counted apart: codes_<kind>_refused, codes_<kind>_<how it
# was checked>.


def _quantisation(b, dtype):
    r = b.rng
    return b.values([], 0.01, 0.1), dtype(r.randint(100, 150) if dtype == np.uint8 else r.randint(-10, 10))


def _read_as(b, scale, zero, dtype, kind):
    """The scale and zero point a reader gives codes made with (scale,
    zero): the same, the same written as one-entry lists, or another."""
    r = b.rng
    pick = r.random()
    if pick < 0.4:
        b.codes.append(kind + "_same")
        return b.const(np.asarray(scale)), b.const(np.asarray(zero))
    if pick < 0.55:
        b.codes.append(kind + "_same_as_list")
        return b.const(np.asarray([scale])), b.const(np.asarray([zero]))
    if pick < 0.8:
        b.codes.append(kind + "_other_scale")
        return b.const(b.values([], 0.01, 0.1)), b.const(np.asarray(zero))
    b.codes.append(kind + "_other_zero")
    info = np.iinfo(dtype)
    moved = int(np.clip(int(np.asarray(zero).reshape(-1)[0]) + r.choice([-7, -1, 1, 7]), info.min, info.max))
    if moved == int(np.asarray(zero).reshape(-1)[0]):
        moved += 1 if moved < info.max else -1
    return b.const(np.asarray(scale)), b.const(np.asarray(dtype(moved)))


def v_codes(b, x):
    """QuantizeLinear, then operators that pass the codes on (or compute on
    them as integers), then DequantizeLinear with the same quantisation or
    another."""
    r = b.rng
    s = b.shapes[x]
    if b.opset < 13 or not s:
        return None
    dtype = r.choice([np.uint8, np.int8])
    scale, zero = _quantisation(b, dtype)
    b.quant_step = max(b.quant_step, float(scale))
    q = b.node("QuantizeLinear", [x, b.const(np.asarray(scale)), b.const(np.asarray(zero))])
    if q is None:
        return None
    codes, s = q[0], b.shapes[q[0]]
    kind = "dq"
    for _ in range(r.randint(0, 2)):
        if not s:
            break
        op = r.choice(["Reshape", "Transpose", "Squeeze", "Unsqueeze", "Slice", "Concat", "Concat", "MaxPool",
                       "Identity", "Flatten", "Add", "ReduceMax", "ReduceMax"])
        if op == "Reshape":
            made = b.node(op, [codes, b.ints(_factor(r, int(np.prod(s)), r.randint(1, 4)))])
        elif op == "Transpose":
            perm = list(range(len(s)))
            r.shuffle(perm)
            made = b.node(op, [codes], perm=perm)
        elif op in ("Squeeze", "Unsqueeze"):
            ones = [i for i, d in enumerate(s) if d == 1]
            if op == "Squeeze" and not ones:
                continue
            made = b.node(op, [codes, b.ints([r.choice(ones)] if op == "Squeeze" else [r.randint(0, len(s))])])
        elif op == "Slice":
            a = r.randrange(len(s))
            made = b.node(op, [codes, b.ints([r.randint(0, s[a] - 1)]), b.ints([s[a]]), b.ints([a])])
        elif op == "Concat":
            # with itself, or with codes of another quantisation (or the same, made again)
            other, joined = codes, False
            if r.random() < 0.5:
                o_scale, o_zero = (scale, zero) if r.random() < 0.4 else _quantisation(b, dtype)
                joined = (o_scale, o_zero) != (scale, zero)
                b.quant_step = max(b.quant_step, float(o_scale))
                made_other = b.node("QuantizeLinear", [b.earlier[-1] if b.earlier and b.shapes[b.earlier[-1]] == b.shapes[x]
                                                       else x, b.const(np.asarray(o_scale)), b.const(np.asarray(o_zero))])
                if made_other is None or b.shapes[made_other[0]] != s:
                    continue
                other = made_other[0]
            made = b.node(op, [codes, other], axis=r.randrange(len(s)))
            kind = "joined" if made and joined else kind
        elif op == "MaxPool":
            if len(s) != 4:
                continue
            made = b.node(op, [codes], kernel_shape=[r.randint(1, min(2, s[2])), r.randint(1, min(2, s[3]))])
        elif op == "ReduceMax":  # a maximum passes codes on
            axes = sorted(r.sample(range(len(s)), r.randint(1, len(s))))
            keep = {"keepdims": r.randint(0, 1)} if r.random() < 0.7 else {}
            made = b.node(op, [codes, b.ints(axes)], **keep) if b.opset >= 18 else b.node(op, [codes], axes=axes,
                                                                                            **keep)
        elif op == "Add":  # integer arithmetic on codes
            made = b.node(op, [codes, codes])
            kind = "integers" if made else kind
        else:
            made = b.node(op, [codes])
        if made:
            codes, s = made[0], b.shapes[made[0]]
    if kind == "dq":
        sc, zp = _read_as(b, scale, zero, dtype, "dq")
    else:
        b.codes.append(kind)
        sc, zp = b.const(np.asarray(scale)), b.const(np.asarray(zero))
    return b.node("DequantizeLinear", [codes, sc, zp])


def v_folded(b, x):
    """A constant quantised by QuantizeLinear, which the converter folds to
    codes, sometimes moved (Reshape, Transpose) or joined with a constant of
    another quantisation, then read by DequantizeLinear with the maker's
    quantisation or another (b.codes: folded_<how>), added to x."""
    r = b.rng
    s = b.shapes[x]
    if b.opset < 13 or not s:
        return None
    dtype = r.choice([np.uint8, np.int8])
    scale, zero = _quantisation(b, dtype)
    q = b.node("QuantizeLinear", [b.const(b.values(s, -4, 4)), b.const(np.asarray(scale)),
                                  b.const(np.asarray(zero))])
    if q is None:
        return None
    codes, back = q[0], None
    move = r.choice(["none", "none", "reshape", "transpose", "joined"])
    if move == "reshape":
        made = b.node("Reshape", [codes, b.ints([-1])])
        codes = made[0] if made else codes
        back = ("Reshape", [b.ints(s)], {}) if made else None
    elif move == "transpose" and len(s) > 1:
        perm = list(range(len(s)))
        r.shuffle(perm)
        made = b.node("Transpose", [codes], perm=perm)
        codes = made[0] if made else codes
        back = ("Transpose", [], {"perm": [perm.index(i) for i in range(len(s))]}) if made else None
    elif move == "joined":
        o_scale, o_zero = _quantisation(b, dtype)
        other = b.node("QuantizeLinear", [b.const(b.values(s, -4, 4)), b.const(np.asarray(o_scale)),
                                          b.const(np.asarray(o_zero))])
        made = other and b.node("Concat", [codes, other[0]], axis=0)
        if made:
            codes = made[0]
            back = ("Slice", [b.ints([0]), b.ints([s[0]]), b.ints([0])], {})
            b.codes.append("folded_joined")
    sc, zp = _read_as(b, scale, zero, dtype, "folded")
    d = b.node("DequantizeLinear", [codes, sc, zp])
    if d and back:
        d = b.node(back[0], [d[0]] + back[1], **back[2])
    return d and b.node("Add", [x, d[0]])


def v_upsample(b, x):
    """The quantised two-times upsampling chain as exporters write it, or
    one of its parts another: the Expand's target, the reshapes, the
    dequantisation."""
    r = b.rng
    s = b.shapes[x]
    if b.opset < 13 or len(s) != 4:
        return None
    n, c, h, w = s
    scale, zero = _quantisation(b, np.uint8)
    q = b.node("QuantizeLinear", [x, b.const(np.asarray(scale)), b.const(np.asarray(zero))])
    if q is None:
        return None
    part = r.choice(["as_exported", "as_exported", "ones_broadcast", "target", "target", "reshape", "dequant"])
    r1 = [n, c, h, 1, w, 1] if part != "reshape" or r.random() < 0.5 else r.choice(
        [[n, c, 1, h, w, 1], [n, c, h, w, 1, 1], [n, 1, c, h, 1, w]])
    fh, fw = 2, 2
    if part == "target":
        fh, fw = r.choice([(4, 1), (1, 4), (2, 1), (1, 2), (3, 2), (2, 3), (1, 1)])
    target = [n, c, h, fh, w, fw] if part != "ones_broadcast" else [1, 1, 1, 2, 1, 2]
    if part == "target" and r.random() < 0.3:
        target = [1, 1, 1, fh, 1, fw]
    r2 = [n, c, 2 * h, 2 * w]
    if part in ("reshape", "target") and (r.random() < 0.5 or fh * fw != 4):
        total = n * c * h * w * fh * fw
        r2 = r.choice([[n, c, h * fh, w * fw], [n, c, h * fh * fw, w], [n, c * fh, h, w * fw],
                       _factor(r, total, 4)])
    b.codes.append("upsample_" + part)
    a = b.node("Reshape", [q[0], b.ints(r1)])
    if a is None:
        return None
    if part == "dequant":
        sc, zp = _read_as(b, scale, zero, np.uint8, "upsample_dequant")
    else:
        sc, zp = b.const(np.asarray(scale)), b.const(np.asarray(zero))
    d = b.node("DequantizeLinear", [a[0], sc, zp])
    e = d and b.node("Expand", [d[0], b.ints(target)])
    f = e and b.node("Reshape", [e[0], b.ints(r2)])
    if not f:
        return None
    out_scale, out_zero = _quantisation(b, np.uint8)
    b.quant_step = max(b.quant_step, float(scale), float(out_scale))
    osc, ozp = b.const(np.asarray(out_scale)), b.const(np.asarray(out_zero))
    g = b.node("QuantizeLinear", [f[0], osc, ozp])
    return g and b.node("DequantizeLinear", [g[0], osc, ozp])


# The values at which integer arithmetic through float64 or a wrapping type
# gives another integer than ONNX defines: the extremes, zero divisors and
# 2^53 + 1, the first integer a float64 does not hold.
INT_EXTREMES = [0, 1, -1, 2, -2, 3, 7, -7, 2**53 + 1, -(2**53 + 1), 2**53 + 2, 2**62, 2**63 - 1, -2**63,
                2**31 - 1, -2**31, 65536, 46341]


def v_int_fold(b, x):
    """Integer arithmetic on constants (Add, Sub, Mul, Div, Mod with either
    sign rule, Pow), which the converter folds, cast to float: an output of
    the model (b.codes: int_fold)."""
    r = b.rng
    s = b.shapes[x]
    op = r.choice(["Add", "Sub", "Mul", "Div", "Div", "Mod", "Pow"])
    dtype = r.choice([np.int64, np.int64, np.int32])
    info = np.iinfo(dtype)
    n = s[-1] if s and s[-1] <= 4 else 1

    def values(pool):
        return np.array([min(max(r.choice(pool), int(info.min)), int(info.max)) for _ in range(n)], dtype)

    a = values(INT_EXTREMES)
    c = values(list(range(-1, 6)) + [-3] if op == "Pow" else INT_EXTREMES)
    if op == "Pow" and b.opset >= 12 and r.random() < 0.5:
        # an exponent of another integer type (int32 ** int64, allowed from
        # set 12), computed in the base's type
        c = c.astype(np.int32 if dtype == np.int64 else np.int64)
        if r.random() < 0.2:  # an integer to real powers: refused
            c = c.astype(np.float32)
    attrs = {"fmod": r.randint(0, 1)} if op == "Mod" else {}
    f = b.node(op, [b.const(a), b.const(c)], **attrs)
    g = f and b.node("Cast", [f[0]], to=F32)
    if not g:
        return None
    b.codes.append("int_fold")
    # An output of its own, compared with ONNX Runtime's as it is (added to
    # the data, a large value would leave later float32 layers comparing
    # rounding); the chain goes on from x.
    b.extra_outputs.append(g[0])
    return [x]


VALID_OPS = [(v_conv, 6), (v_conv_transpose, 4), (v_pool, 5), (v_gemm, 3), (v_matmul, 3), (v_binary, 6),
             (v_unary, 6), (v_concat, 3), (v_reshape, 2), (v_shape_reshape, 1), (v_flatten, 1), (v_transpose, 3),
             (v_squeeze, 2), (v_slice, 3), (v_split, 2), (v_pad, 3), (v_resize, 4), (v_reduce, 3),
             (v_batchnorm, 2), (v_expand, 1), (v_qdq, 3), (v_qlinear, 4), (v_codes, 4), (v_upsample, 3),
             (v_folded, 3), (v_int_fold, 2), (v_layer_norm, 2), (v_rounded_constant, 1), (v_norm, 2)]


# ---------------------------------------------------------------------------
# Mutations of a valid model that reach what a handler reads of a node: an
# attribute of another kind or of a name the operator has only in other sets
# (or never), an input or an output beyond the node's, another domain. Each
# mutated model must convert into a file that computes what ONNX Runtime
# computes (where it takes the model) or be refused in one clear line.

DOMAINS = ["com.example", MS, "ai.onnx.ml", "com.microsoft.nchwc", "ai.onnx", "ai.onnx.converters.tensorflow"]
# Names some operator has in some operator set; "foo" in none.
ATTR_NAMES = ["foo", "broadcast", "axis", "axes", "consumed_inputs", "saturate", "block_size", "output_dtype",
              "precision", "num_outputs", "channels_last", "antialias", "storage_order", "dilations", "is_test",
              "spatial", "training_mode", "round_mode", "noop_with_empty_axes", "allowzero", "start", "end",
              "value", "sparse_value", "kernel_shape", "alpha", "beta", "split", "keepdims", "count_include_pad"]


def _attribute_value(rng, name):
    """An attribute of `name` holding a small value of a random kind."""
    kind = rng.choice(["int", "int", "float", "string", "ints", "floats"])
    if kind == "int":
        return helper.make_attribute(name, rng.choice([0, 0, 1, 2, -1, 3]))
    if kind == "float":
        return helper.make_attribute(name, rng.choice([0.0, 1.0, 0.5, float("nan")]))
    if kind == "string":
        return helper.make_attribute(name, rng.choice(["", "NOTSET", "x"]))
    if kind == "ints":
        return helper.make_attribute(name, [rng.choice([0, 1, 2]) for _ in range(rng.randint(1, 4))])
    return helper.make_attribute(name, [rng.choice([0.0, 1.0, 0.5]) for _ in range(rng.randint(1, 3))])


def mutate_reads(rng, model):
    """Changes one node of a valid model in one part a handler reads; gives
    the name of the mutation."""
    nodes = [n for n in model.graph.node]
    node = rng.choice(nodes)
    what = rng.choice(["attribute", "retyped", "input", "output", "domain"])
    if what == "retyped" and node.attribute:
        a = rng.choice(list(node.attribute))
        new = _attribute_value(rng, a.name)
        a.CopyFrom(new)
    elif what == "input":
        extra = rng.choice([i for i in node.input if i] or [model.graph.input[0].name])
        for _ in range(rng.randint(1, 3)):
            node.input.append(rng.choice(["", extra]) if rng.random() < 0.3 else extra)
    elif what == "output":
        name = "extra_out%d" % rng.randrange(1000)
        node.output.append(name)
        if rng.random() < 0.5:
            model.graph.output.append(helper.make_empty_tensor_value_info(name))
    elif what == "domain":
        node.domain = rng.choice(DOMAINS)
        if node.domain not in ("", "ai.onnx") and all(o.domain != node.domain for o in model.opset_import):
            model.opset_import.append(helper.make_opsetid(node.domain, 1))
    else:
        what = "attribute"
        node.attribute.append(_attribute_value(rng, rng.choice(ATTR_NAMES)))
    return what


NEWEST_SET = onnx.defs.onnx_opset_version()
FIRST_SET = {}
for _schema in onnx.defs.get_all_schemas_with_history():
    if _schema.domain in ("", "ai.onnx"):
        FIRST_SET[_schema.name] = min(FIRST_SET.get(_schema.name, _schema.since_version), _schema.since_version)
VERSION_MUTATIONS = ("version_newer", "version_before")


def mutate_version(rng, model):
    """Stamps a valid model with an operator set of ONNX's own domain newer
    than the build's onnx knows, or older than the first definition of one
    of its operators: ONNX Runtime refuses both, and so must the converter
    (run_case fails a conversion of either). Gives the name of the mutation."""
    own = [o for o in model.opset_import if o.domain in ("", "ai.onnx")]
    later = sorted({FIRST_SET[n.op_type] for n in model.graph.node
                    if n.domain in ("", "ai.onnx") and FIRST_SET.get(n.op_type, 1) > 1})
    if later and rng.random() < 0.5:
        own[0].version = rng.randint(1, rng.choice(later) - 1)
        return "version_before"
    own[0].version = NEWEST_SET + rng.choice([1, 2, 7, 2**31, 2**62])
    return "version_newer"


# Tags the converter puts after a node's name for a node of its own: a tensor
# renamed to such a name is still the model's, and must not meet the node.
MADE_TAGS = ("_bn_epsilon_qx", "_post_nchw_transpose_qx", "_pre_nchw_transpose_qx_x", "_pre_nchw_transpose_qx_input",
             "_mean_reduction_qx", "_sum_reduction_qx", "_qx_gemm_bias", "_qx_min", "_qx_max", "_qx_pad", "_qx_2d",
             "_qx_ones", "_filter", "_codes", "_1")


def made_names(model):
    """The names the converter makes for nodes of its own when it converts
    `model` (its graph's nodes that name no tensor or node of the model), or
    [] when it does not convert."""
    own = {t for n in model.graph.node for t in list(n.input) + list(n.output) + [n.name]}
    own |= {i.name for i in model.graph.input} | {t.name for t in model.graph.initializer}
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            graph, _, _ = ONNXImporter(model.SerializeToString()).run()
    except Exception:  # noqa: BLE001 - a model it refuses makes no names
        return []
    return sorted(n for n in graph.nodes if n not in own)


def mutate_names(rng, model):
    """Renames one tensor that a node makes and another reads to a name the
    converter makes for a node of its own when it converts the model as it
    is (or, half the draws, such a name with the counter the naming rule
    puts after a name that is taken; where it makes none, a node's output
    followed by one of MADE_TAGS): a model that computes the same, so it
    converts exactly or is refused. Gives the name of the mutation, or None
    where nothing is renamed."""
    used = {t for n in model.graph.node for t in list(n.input) + list(n.output)}
    used |= {i.name for i in model.graph.input} | {t.name for t in model.graph.initializer}
    outputs = {o.name for o in model.graph.output}
    read = {i for n in model.graph.node for i in n.input}
    inner = [o for n in model.graph.node for o in n.output if o and o in read and o not in outputs]
    if not inner:
        return None
    old = rng.choice(inner)
    made = made_names(model)
    if made:
        new = rng.choice(made) + ("_1" if rng.random() < 0.3 else "")
        what = "renamed_to_made"
    else:
        new = rng.choice([o for n in model.graph.node for o in n.output if o]) + rng.choice(MADE_TAGS)
        what = "renamed_to_tag"
    if new in used:
        return None
    for n in model.graph.node:
        for seq in (n.input, n.output):
            for k, t in enumerate(seq):
                if t == old:
                    seq[k] = new
    for vi in model.graph.value_info:
        if vi.name == old:
            vi.name = new
    return what


def mutate_pad_axes(rng, model, shapes):
    """A Pad whose axes input names one axis twice, the same number or the
    axis counted from the end (ONNX Runtime refuses both; no amount of the
    two may win). `shapes`: tensor name -> shape. Gives the name of the
    mutation, or None where the model holds no Pad of constant axes."""
    inits = {t.name: t for t in model.graph.initializer}
    pads = [n for n in model.graph.node if n.op_type == "Pad" and len(n.input) > 3 and n.input[3] in inits]
    if not pads:
        return None
    node = rng.choice(pads)
    t = inits[node.input[3]]
    axes = numpy_helper.to_array(t).copy()
    if axes.size < 2:
        return None
    k, rank = rng.randrange(1, axes.size), len(shapes[node.input[0]])
    twin = int(axes[rng.randrange(k)])
    # The axis counted from the other end only where ONNX's own shape
    # inference gives the padded tensor that rank (the generator's shapes
    # can be of the graph before a later operation changed it).
    inferred = {v.name: v for v in onnx.shape_inference.infer_shapes(model).graph.value_info}
    known = node.input[0] in inferred and inferred[node.input[0]].type.tensor_type.HasField("shape")
    if known and len(inferred[node.input[0]].type.tensor_type.shape.dim) == rank and rng.random() >= 0.6:
        twin = twin - rank if twin >= 0 else twin + rank
    axes[k] = twin
    t.CopyFrom(numpy_helper.from_array(axes, t.name))
    return "pad_repeated_axis"


LARGE_PADS = [65536, 2**20, 2**31, 2**32, 2**63 - 1, -2**63, -2**31]


def mutate_values(rng, model):
    """Changes a value of a valid model where refusals or limits lie: a scale
    of zero (0.0, -0.0, or one entry of a per-axis scale), a pad amount of
    tens of thousands to 2^63 - 1 (or -2^63) cells in any mode, or its
    weights moved to external data files (kept in the case's metadata, made
    when it runs: see externalised). Gives the name of the mutation, or None
    where the model has nothing of the kind."""
    inits = {t.name: t for t in model.graph.initializer}
    what = rng.choice(["zero_scale", "large_pad", "external_data", "external_data"])
    if what == "zero_scale":
        scales = [inits[n.input[k]] for n in model.graph.node for k in SCALE_INPUTS.get(n.op_type, ())
                  if k < len(n.input) and n.input[k] in inits]
        if not scales:
            return None
        t = rng.choice(scales)
        value = numpy_helper.to_array(t).copy()
        zero = rng.choice([0.0, -0.0])
        if value.size > 1 and rng.random() < 0.5:
            value.ravel()[rng.randrange(value.size)] = zero
        else:
            value[...] = zero
        t.CopyFrom(numpy_helper.from_array(value, t.name))
        return what
    if what == "large_pad":
        pads = [n for n in model.graph.node if n.op_type == "Pad"]
        if not pads:
            return None
        node = rng.choice(pads)
        if len(node.input) > 1 and node.input[1] in inits:
            t = inits[node.input[1]]
            value = numpy_helper.to_array(t).copy()
            value.ravel()[rng.randrange(value.size)] = rng.choice(LARGE_PADS)
            t.CopyFrom(numpy_helper.from_array(value, t.name))
        else:
            a = next((a for a in node.attribute if a.name == "pads"), None)
            if a is None or not a.ints:
                return None
            a.ints[rng.randrange(len(a.ints))] = rng.choice(LARGE_PADS)
        modes = [a for a in node.attribute if a.name == "mode"]
        if rng.random() < 0.5:
            for a in modes:
                node.attribute.remove(a)
            node.attribute.append(helper.make_attribute("mode", rng.choice(["constant", "edge", "reflect"])))
        return what
    return what if inits else None


# Input positions of the scales the quantised operators read.
SCALE_INPUTS = {"QuantizeLinear": (1,), "DequantizeLinear": (1,), "QLinearConv": (1, 4, 6), "QLinearMatMul": (1, 4, 6),
                "QLinearAdd": (1, 4, 6), "QLinearMul": (1, 4, 6), "QLinearSigmoid": (1, 3), "QLinearLeakyRelu": (1, 3),
                "QLinearAveragePool": (1, 3), "QLinearGlobalAveragePool": (1, 3), "QLinearConcat": (0,)}


# The importer's options for a case, kept in the model's metadata so that a
# kept case converts again as it did.
OPTIONS_KEY = "kestrava_fuzz_options"


def _free_sizes(rng, model, shape):
    """Gives the first input free sizes (named, or -1 as some exporters
    write them) and the options under which the importer fills them with
    the sizes they had: the default shape (NHWC, for a 4-D input) and the
    batch."""
    dims = model.graph.input[0].type.tensor_type.shape.dim
    free = [0] if len(shape) != 4 else [i for i in range(4) if rng.random() < 0.5] or [0]
    for i in free:
        if rng.random() < 0.2:
            dims[i].dim_value = -1
        elif rng.random() < 0.25:
            dims[i].Clear()  # neither a value nor a name (onnx.helper's None, skl2onnx)
        else:
            dims[i].dim_param = rng.choice(["N", "batch", "H", "W", "unk__%d" % i])
    options = {"batch": shape[0]}
    if len(shape) == 4:
        options["default_shape"] = [shape[0], shape[2], shape[3], shape[1]]
    return options


def generate_valid(rng):
    """A valid model of one to five operators on one to three inputs, each
    operator reading the last result and, where it takes a second operand,
    sometimes an earlier one; one or more outputs. The importer's options
    (input_format, and for free input sizes default_shape and batch) are
    kept in the model's metadata."""
    b = ValidModel(rng, rng.choice(VALID_OPSETS))
    r = rng.random()
    if r < 0.7:
        shape = [rng.randint(1, 2), rng.randint(1, 5), rng.randint(1, 7), rng.randint(1, 7)]
    else:
        shape = [rng.randint(1, 5) for _ in range(rng.randint(1, 5))]
    x = b.add_input(shape)
    outputs = []
    current = x
    funcs, weights = zip(*VALID_OPS)
    for _ in range(rng.randint(1, 5)):
        for _attempt in range(4):
            # a scalar (a reduction of every axis) goes on through ops that take any rank
            noted = len(b.codes)
            made = rng.choices(funcs, weights)[0](b, current) if b.shapes[current] else \
                rng.choice([v_binary, v_unary, v_reshape])(b, current)
            if not made:
                del b.codes[noted:]
            if made:
                break
        else:
            continue
        if b.types[made[0]] != F32:
            continue
        b.earlier.append(current)
        current = made[0]
        if len(made) > 1 and rng.random() < 0.5:
            outputs.extend(o for o in made[1:] if o != current)
        elif rng.random() < 0.1 and current != x:
            outputs.append(current)
    if current == x:
        return None
    outs = list(dict.fromkeys([current] + outputs + b.extra_outputs))
    if rng.random() < 0.05:  # an input no operation reads stays an input of the file
        b.add_input([rng.randint(1, 3), rng.randint(1, 3)])
    model = b.model(outs)
    options = {"input_format": rng.choice(["none", "none", "nchw", "nhwc"])}
    if rng.random() < 0.25:
        options.update(_free_sizes(rng, model, shape))
    kept = {"importer": options, "quant_step": b.quant_step, "codes": sorted(set(b.codes))}
    if b.refuse:
        kept["refuse"] = b.refuse[0]
    if rng.random() < 0.4 and any(n.op_type == "Pad" and len(n.input) > 3 for n in model.graph.node):
        mutated = mutate_pad_axes(rng, model, b.shapes)
        if mutated:
            kept["mutated"] = kept["refuse"] = mutated
    elif rng.random() < 0.3:
        kept["mutated"] = mutate_reads(rng, model)
    elif rng.random() < 0.08:
        kept["mutated"] = mutate_version(rng, model)
    elif rng.random() < 0.1:
        mutated = mutate_names(rng, model)
        if mutated:
            kept["mutated"] = mutated
    elif rng.random() < 0.2:
        mutated = mutate_values(rng, model)
        if mutated:
            kept["mutated"] = mutated
        if mutated == "external_data":
            # Where the weights go, and whether one entry is then spoiled
            # in a way that is always refused.
            kept["external"] = {"one_file": rng.random() < 0.7, "spoil": rng.random() < 0.5,
                                "zeros": rng.random() < 0.4, "seed": rng.randrange(1 << 30)}
            if kept["external"]["zeros"] and not kept["external"]["spoil"]:
                kept["mutated"] = "external_data_zeros"
    helper.set_model_props(model, {OPTIONS_KEY: json.dumps(kept)})
    return model.SerializeToString()


# ---------------------------------------------------------------------------
# ONNX Runtime in a process of its own: it is fed models it was never meant
# to load, and a crash or a run away in it is no finding of ours. A model it
# refuses, crashes on or takes longer than ORT_SECONDS over counts as one it
# does not accept.

ORT_SECONDS = 30


def _send(stream, obj):
    data = pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    stream.write(struct.pack("<Q", len(data)) + data)
    stream.flush()


def _receive(stream):
    head = stream.read(8)
    if len(head) < 8:
        raise EOFError
    return pickle.loads(stream.read(struct.unpack("<Q", head)[0]))


def ort_worker():
    """The worker's loop: (model bytes, feeds) in, ("ok", outputs) or
    ("rejected", text) out, on standard input and output."""
    import resource
    # At most 4 GiB, below what the fuzzer's own process was given (a limit
    # cannot be raised).
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = 4 << 30 if hard == resource.RLIM_INFINITY else min(4 << 30, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import onnxruntime as ort
    ort.set_default_logger_severity(4)
    sys.path.insert(0, os.path.join(HERE, ".."))
    # ONNX's definitions, not ONNX Runtime's graph rewrites (its fusion of a
    # Transpose into a MatMul with a 1-D B computes another product), nor
    # its integer kernels (which saturate on processors without VNNI).
    from onnx_definition import session
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    sys.stdout = sys.stderr
    while True:
        try:
            data, feeds = _receive(stdin)
        except EOFError:
            return 0
        try:
            sess = session(data, threads=1, unfused=True)
            names = [o.name for o in sess.get_outputs()]
            reply = ("ok", dict(zip(names, sess.run(None, feeds))))
        except Exception as e:  # noqa: BLE001 - ONNX Runtime's refusals
            reply = ("rejected", str(e)[:200])
        _send(stdout, reply)


class OrtProcess:
    def __init__(self):
        self.proc = None
        self.ended = 0  # worker deaths and time-outs, counted apart from its refusals

    def _start(self):
        # Without the sanitizers' preloads: ONNX Runtime is not what is fuzzed.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--ort-worker"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def __call__(self, data, feeds):
        if self.proc is None or self.proc.poll() is not None:
            self._start()
        try:
            _send(self.proc.stdin, (data, feeds))
            ready, _, _ = select.select([self.proc.stdout], [], [], ORT_SECONDS)
            if not ready:
                raise EOFError
            status, value = _receive(self.proc.stdout)
        except (EOFError, BrokenPipeError, pickle.UnpicklingError):
            self.ended += 1
            self.stop()
            raise OrtRejected("ONNX Runtime ended or did not answer")
        if status != "ok":
            raise OrtRejected(value)
        return value


ORT = OrtProcess()


def moderate(model):
    """Whether every real number the model holds is finite and below 1e6:
    sums of values like 1e30 and -1e30 cancel differently in float32 (ONNX
    Runtime) and float64 (the evaluator), so models holding them are not
    compared, only their files checked."""
    tensors = list(model.graph.initializer)
    for n in model.graph.node:
        tensors += [a.t for a in n.attribute if a.type == AttributeProto.TENSOR]
        if any(a.type in (AttributeProto.FLOAT, AttributeProto.FLOATS) for a in n.attribute):
            values = [a.f for a in n.attribute if a.type == AttributeProto.FLOAT]
            values += [f for a in n.attribute if a.type == AttributeProto.FLOATS for f in a.floats]
            if not all(math.isfinite(v) and abs(v) < 1e6 for v in values):
                return False
    for t in tensors:
        if t.data_type not in (TensorProto.FLOAT, TensorProto.DOUBLE, TensorProto.FLOAT16):
            continue
        try:
            value = numpy_helper.to_array(t)
        except Exception:  # noqa: BLE001 - data onnx cannot read; the importer judges it
            continue
        with np.errstate(all="ignore"):
            if value.size and not (np.all(np.isfinite(value)) and np.max(np.abs(value)) < 1e6):
                return False
    return True


INTEGER_TYPES = {TensorProto.INT8, TensorProto.INT16, TensorProto.INT32, TensorProto.INT64, TensorProto.UINT8,
                 TensorProto.UINT16, TensorProto.UINT32, TensorProto.UINT64}


def exact_integer_pow(model):
    """The model as ONNX defines it where ONNX Runtime's kernel is not ONNX's
    definition: an integer Pow of two constants (ONNX Runtime computes it
    through double precision, which is 2^63 for 2^63 - 1 to the power 1, and
    holds no odd integer past 2^53) becomes a Constant of its exact value,
    computed with Python's integers. A value its type cannot hold (which the
    converter refuses) or an integer to a negative power leaves the node as
    it is. Gives the model's bytes, or None when it holds no such Pow."""
    def integers(t):
        # Integer values stored in the model itself (none of external data,
        # nor of a damaged tensor, which the converter is judged on apart).
        if t.data_location == TensorProto.EXTERNAL or t.data_type not in INTEGER_TYPES:
            return None
        try:
            return numpy_helper.to_array(t)
        except Exception:  # noqa: BLE001 - a damaged tensor
            return None

    pows = [n for n in model.graph.node if n.op_type == "Pow"]
    if not pows:
        return None
    wanted = {i for n in pows for i in n.input}
    values = {i.name: integers(i) for i in model.graph.initializer if i.name in wanted}
    for n in model.graph.node:
        if n.op_type == "Constant" and len(n.attribute) == 1 and n.attribute[0].name == "value" and \
                n.output and n.output[0] in wanted:
            values[n.output[0]] = integers(n.attribute[0].t)
    exact = onnx.ModelProto()
    exact.CopyFrom(model)
    changed = False
    for k, n in enumerate(exact.graph.node):
        if n.op_type != "Pow" or n.domain not in ("", "ai.onnx") or len(n.input) != 2:
            continue
        base, power = values.get(n.input[0]), values.get(n.input[1])
        if base is None or power is None or base.dtype.kind not in "iu" or power.dtype.kind not in "iu":
            continue
        try:
            shape = np.broadcast_shapes(base.shape, power.shape)
        except ValueError:
            continue
        pairs = zip(np.broadcast_to(base, shape).ravel().tolist(), np.broadcast_to(power, shape).ravel().tolist())
        info = np.iinfo(base.dtype)
        result = []
        for a, c in pairs:
            if c < 0 and a not in (1, -1):
                break
            v = a ** c if c >= 0 else (1 if a == 1 or c % 2 == 0 else -1)
            if not info.min <= v <= info.max:
                break
            result.append(v)
        else:
            value = np.array(result, base.dtype).reshape(shape)
            exact.graph.node[k].CopyFrom(helper.make_node("Constant", [], [n.output[0]],
                                                          value=numpy_helper.from_array(value)))
            values[n.output[0]] = value
            changed = True
    return exact.SerializeToString() if changed else None


# Layers whose NaN both runtimes give where a value leaves the function's
# domain: the square root or logarithm of a negative number, 0 / 0, inf - inf.
DOMAIN_OPS = ("sqrt", "rsqrt", "log", "pow", "divide", "multiply", "add", "subtract")


def nan_out_of_domain(buf):
    """Whether, on standard normal inputs, a layer of DOMAIN_OPS makes a NaN
    of numbers and another layer then reads it. How a runtime carries a NaN
    on is its own (ONNX Runtime's pooling and reductions pass over it where
    NumPy's maximum gives NaN): outputs that differ there are no fault of
    the file. A NaN that a pooling or any other layer makes of numbers is
    still one."""
    layers = bxnfile.layers(buf)
    m = bxnfile.model(buf)
    rng = np.random.default_rng(0)
    feeds = {layers[k]["name"]: rng.standard_normal([max(d, 1) for d in layers[k]["shape"] or []])
             for k in (m.Inputs(i) for i in range(m.InputsLength()))}
    try:
        values = evaluate_file(buf, feeds)
    except FileFault:
        return False
    nan = {L["name"]: bool(np.any(np.isnan(np.asarray(values.get(L["name"], 0.0), np.float64)))) for L in layers}
    domain = {getattr(Op, name) for name in DOMAIN_OPS}
    made = {L["name"] for L in layers if nan[L["name"]] and L["type"] in domain and
            not any(nan[layers[j]["name"]] for j in L.get("inputs") or [])}
    return any(layers[j]["name"] in made for L in layers for j in L.get("inputs") or [])


def check_file(data, buf, graph, outputs, options, quant_step, outcomes, rng):
    """The written file must compute, every layer in its declared shape, and
    where ONNX Runtime takes the model, compute what it computes (to within
    two steps of its quantised results, where a value on a rounding
    boundary may go either way in float32 and float64)."""
    try:
        model = onnx.load_from_string(data)
    except Exception:  # noqa: BLE001 - a damaged model onnx cannot read: the file alone
        model = None
    if model is None:
        return
    if any(np.prod(layer["shape"] or [1]) > 1 << 20 for layer in bxnfile.layers(buf)):
        outcomes["too_large_to_evaluate"] = outcomes.get("too_large_to_evaluate", 0) + 1
        return
    # Integer Pow judged by ONNX's definition (the suite's other tests do so
    # too: tests/pilvane/test_integer_folds.py), not ONNX Runtime's double.
    exact = exact_integer_pow(model)
    runtime = ORT if exact is None else (lambda _data, feeds: ORT(exact, feeds))
    try:
        how = check_written(model, data, buf, graph, outputs, runtime, np.random.default_rng(rng.randrange(1 << 30)),
                            quant_step=quant_step, compare=moderate(model), **options)
    except FileFault as e:
        if not str(e).startswith("output ") or not nan_out_of_domain(buf):
            raise
        how = "nan_out_of_domain"
    outcomes[how.replace(" ", "_")] = outcomes.get(how.replace(" ", "_"), 0) + 1
    if ORT.ended:
        outcomes["ort_ended"] = ORT.ended


def case_options(rng, data):
    """The importer options, the largest quantisation step of the results,
    the mutation a valid model keeps in its metadata, its kinds of codes and
    how its weights are moved to external data; else a random input_format,
    no step, no mutation and no external data."""
    options = {"input_format": rng.choice(["none", "nchw", "nhwc"])}
    if OPTIONS_KEY.encode() in data:
        try:
            props = {p.key: p.value for p in onnx.load_from_string(data).metadata_props}
            kept = json.loads(props[OPTIONS_KEY])
            return (kept["importer"], kept["quant_step"], kept.get("mutated"), kept.get("codes", []),
                    kept.get("external"), kept.get("refuse"))
        except Exception:  # noqa: BLE001 - damaged: the random option stands
            pass
    return options, 0.0, None, [], None, None


def case_directory():
    """The directory models with external data are read from (beside the
    fuzzer's case file): the data files of DATA_FILES, a link inside and
    one leading out of it, a FIFO and a directory where data files are
    named, and outside.bin beside it. Made once per run."""
    root = os.path.abspath("onnx_fuzz_files")
    directory = os.path.join(root, "model")
    if not os.path.isdir(directory):
        os.makedirs(os.path.join(directory, "sub"))
        os.makedirs(os.path.join(directory, "dir"))
        rng = np.random.default_rng(0)
        for name, size in DATA_FILES.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(rng.integers(0, 256, size, np.uint8).tobytes())
        with open(os.path.join(root, "outside.bin"), "wb") as f:
            f.write(bytes(4096))
        os.symlink("w.bin", os.path.join(directory, "link_in.bin"))
        os.symlink(os.path.join(root, "outside.bin"), os.path.join(directory, "link_out.bin"))
        os.mkfifo(os.path.join(directory, "fifo"))
    return directory


def externalised(data, external):
    """The path of the valid model `data` saved with its weights in external
    data files of a directory of its own (ONNX's writer), one entry then
    spoiled where `external` asks, in a way that is always refused (a
    location outside, not there or no regular file; an offset past the end,
    of 2^63 or more or no number; a length its dims do not give or of 2^63
    or more), or every offset and length written with leading zeros, which
    read as the count they write."""
    rng = random.Random(external["seed"])
    base = case_directory()
    directory = os.path.join(os.path.dirname(base), "valid%d" % len(os.listdir(os.path.dirname(base))))
    os.makedirs(directory)
    os.symlink(os.path.join(base, "fifo"), os.path.join(directory, "fifo"))
    model = onnx.load_from_string(data)
    path = os.path.join(directory, "m.onnx")
    onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=external["one_file"],
                    location="m.onnx.data" if external["one_file"] else None, size_threshold=0)
    if external["spoil"]:
        stored = onnx.load(path, load_external_data=False)
        tensors = [t for t in stored.graph.initializer if t.data_location == TensorProto.EXTERNAL]
        if tensors:
            t = rng.choice(tensors)
            entries = {e.key: e.value for e in t.external_data}
            how = rng.choice(["location", "offset", "length"])
            if how == "location":
                entries["location"] = rng.choice([".", "./", "../model/w.bin", "/etc/passwd", "fifo", "missing.bin",
                                                  os.path.join(base, "w.bin"), "sub/../../outside.bin"])
            elif how == "offset":
                entries["offset"] = rng.choice(["-1", "0x0", "", str(2**64), str(2**63), "9" * 19, str(os.path.getsize(
                    os.path.join(directory, entries["location"])) + rng.randint(1, 9))])
            else:
                entries["length"] = rng.choice([str(int(entries.get("length", "0") or 0) + rng.choice([-1, 1, 4])),
                                                str(2**63), "9" * 19, str(2**64)])
            del t.external_data[:]
            for key, value in entries.items():
                t.external_data.add(key=key, value=value)
            with open(path, "wb") as f:
                f.write(stored.SerializeToString())
    elif external.get("zeros"):
        stored = onnx.load(path, load_external_data=False)
        for t in stored.graph.initializer:
            for e in t.external_data:
                if e.key in ("offset", "length"):
                    e.value = "0" * rng.randint(1, 25) + e.value
        with open(path, "wb") as f:
            f.write(stored.SerializeToString())
    return path


def run_case(rng, data, outcomes):
    """Imports and writes a case as the front end does: a model with
    operators the importer lists as unsupported is refused, not written.
    A mutated valid model is counted apart: mutated_<what>_refused when the
    importer refuses it, mutated_<what>_<how it was checked> when it
    converts."""
    options, quant_step, mutated, codes, external, refuse = case_options(rng, data)
    tally = lambda outcome: [outcomes.__setitem__(f"codes_{k}_{outcome}", outcomes.get(f"codes_{k}_{outcome}", 0) + 1)
                             for k in codes]  # noqa: E731
    # A model with external data is read from a file of a directory that
    # holds its data (a valid one, or the files hostile entries name); the
    # values are compared with ONNX Runtime's on the model with its data
    # inside (`data`).
    source = data
    if external:
        source = externalised(data, external)
    elif b"location" in data:
        source = os.path.join(case_directory(), "m.onnx")
        with open(source, "wb") as f:
            f.write(data)
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            importer = ONNXImporter(source, **options)
            graph, inputs, outputs = importer.run()
            if importer.unsupported_ops:
                outcomes["unsupported"] += 1
                if mutated:
                    outcomes[f"mutated_{mutated}_unsupported"] = outcomes.get(f"mutated_{mutated}_unsupported", 0) + 1
                tally("unsupported")
                return
            buf = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    except EXPECTED:
        if mutated:
            outcomes[f"mutated_{mutated}_refused"] = outcomes.get(f"mutated_{mutated}_refused", 0) + 1
        elif refuse:
            outcomes[f"must_refuse_{refuse}_refused"] = outcomes.get(f"must_refuse_{refuse}_refused", 0) + 1
        tally("refused")
        raise
    if mutated in VERSION_MUTATIONS:
        raise RuntimeError(f"a model stamped with an operator set no operator of it has ({mutated}) converted")
    if refuse:
        raise RuntimeError(f"a model that must be refused ({refuse}) converted")
    outcomes["converted"] += 1
    before = dict(outcomes)
    check_file(data, buf, graph, outputs, options, quant_step, outcomes, rng)
    how = next((k for k in outcomes if outcomes[k] != before.get(k)), "unchecked")
    if mutated:
        outcomes[f"mutated_{mutated}_{how}"] = outcomes.get(f"mutated_{mutated}_{how}", 0) + 1
    tally(how)


def main(seed, count, seconds):
    rng = random.Random(seed)
    outcomes = {"converted": 0, "unsupported": 0}

    def next_case():
        return generate_valid(rng) if rng.random() < 0.5 else generate(rng)

    try:
        return fuzz_loop.run(next_case, lambda data: run_case(rng, data, outcomes), EXPECTED, outcomes,
                             count, seconds, "onnx_fuzz_case.onnx", "onnx_fuzz_failure.onnx", ".onnx")
    finally:
        ORT.stop()


if __name__ == "__main__" and sys.argv[1:] == ["--ort-worker"]:
    sys.exit(ort_worker())

# The converter and the suite's helpers; the ONNX Runtime worker, which runs
# without the sanitizers' preloads, loads none of them.
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "pilvane"))
sys.path.insert(0, HERE)
from damage_driver import mutate  # noqa: E402
import bxnfile  # noqa: E402
import fuzz_loop  # noqa: E402
from onnx_written import FileFault, OrtRejected, check_written, evaluate_file  # noqa: E402
from kestrava.bxnx.Op import Op  # noqa: E402

from kestrava_bxn.convert import ModelGraph  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402
from kestrava_bxn.pilvane import ONNXImporter  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
