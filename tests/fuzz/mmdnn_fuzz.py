"""Structure-aware fuzzer of the MMdnn importer and the writer.

Starts from small IR graphs with their weight files (a classifier, a Keras
head, shape and constant operations) and changes them through the IR schema:
output sizes of 0, negative sizes and 2^62, attributes of another kind or
with extreme values, missing, dangling, cyclic, control and port input names,
names that are not UTF-8 or very long, other operations, constants of every
data type with contents that do not fit, declared shapes whose size 0 sits
among sizes that overflow, element types of graph inputs, reductions fed
tensors where their axes belong (Caffe's element-wise Max); and the weight
file through its dictionary (missing, misshapen, non-numeric or oddly typed
arrays) and its .npy/pickle bytes. A third of the cases are valid graphs
instead (tests/corvish/irgen: the operations the importer converts, with
random attributes TensorFlow takes and random weights), some with names in
the variable-read form ("k/read": an Identity of a constant k, or a node of
its own that another node's name and "/read" name), a fifth of them then
changed a little as above. A fifth of the cases are valid graphs changed
in one part a handler might pass over: an attribute no handler of the op
reads, an attribute held in another field (one whose value converts exactly
means the same; one that does not must be refused), a data input beyond
those the op reads, a reference to an output port its producer lacks, a
recorded output shape other than the one computed; or in what MMdnn's
front ends write by default: a windowed Pool's dilations (1 everywhere
means the same; any other must be refused), a recorded shape differing in
unit sizes alone (the same for an element-wise op; refused for one whose
result depends on its rank), the recorded shapes under the name
"_output_shape" (the same), or under both names differently (refused); or
what MMdnn's MXNet, TensorFlow and CoreML parsers write beside what the
handlers read (DataInput's shape with open sizes, a Conv's data_format
label, TensorFlow's padding beside auto_pad, the shapes TensorFlow notes on
Conv and the element-wise ops, Softmax's dim, Add's axis, isDeconvolution,
BatchNorm's momentum, Dropout's mode, a global pool's CoreML marks, a dense
layer's in_features, the op LeakyRelu): at the value the parser writes (the
same), or at another (refused).
irgen's valid graphs hold pools padded for Caffe's rounding up and pools
with unit dilations among the others. Those that must be
refused are marked in the case (see below) and fail the run when they
convert; the others are compared with irref as any valid graph. A tenth of
the cases are of three kinds of their own (counted as <kind>_converted and
<kind>_refused): a valid graph with the values of one Const packed in
another element type code of the IR schema (read as the schema names it,
and compared with the reference reading them listed; a code no bxn constant
holds or the schema does not name must be refused); a Pool whose padding
reaches the window (one that lies wholly in the padding must be refused);
a valid graph with one node renamed to a name the converter makes for a
node of its own when it converts the graph as it is.

Every case goes the command line's way (kestrava_bxn.convert: importer, the
check of what it could not convert, writer); it must end in a bxn file or in
one of the exception types the importer and writer give, with a text that
says what is wrong (messages.is_bare; FUZZ_TEXTS=1 lists the texts instead).
Every file written must be computable: tests/bxn_eval evaluates it on inputs
of its input layers' shapes, and every layer's value must have the shape the
layer declares. Wherever TensorFlow's semantics define what the IR graph
computes (tests/corvish/irref: a valid graph of operations it knows), every
output of the file must hold those values, in that shape (within 1e-4). A
crash of the process or a run out of the memory limit is a failure. With a
seed the run is repeatable; it stops after COUNT cases or SECONDS seconds,
whichever first. The counts printed at the end: converted (of them compared:
the files whose outputs were checked against irref; unevaluated_large: files
with a layer too large to evaluate), and the refusals by error type.

    python mmdnn_fuzz.py SEED COUNT SECONDS
    python mmdnn_fuzz.py replay CASE     runs one kept case, showing its traceback

A case is kept as one file: the graph's length (4 bytes, little-endian), the
IR graph bytes, then the weight file bytes; a case changed in one part
starts with the 4 bytes "MUST" (it must be refused) or "SAME" before them,
or "TWIN", the length and bytes of the graph the reference reads instead; a
case of the three kinds of their own starts with 8 bytes naming its kind.
"""
import contextlib
import copy
import io
import logging
import os
import random
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "corvish"))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import irbuild as b  # noqa: E402
import irdiff  # noqa: E402
import irgen  # noqa: E402
import bxnfile  # noqa: E402
import fuzz_loop  # noqa: E402

from kestrava.lumo.errors import ShapePropagationError  # noqa: E402
from kestrava_bxn.convert import ConversionError, convert  # noqa: E402
from kestrava_bxn.corvish import MMdnnImporter  # noqa: E402
import irref  # noqa: E402
from kestrava_bxn.corvish_weights import load_weights  # noqa: E402

EXPECTED = (ValueError, KeyError, IndexError, TypeError, AttributeError, OverflowError, NotImplementedError,
            ZeroDivisionError, AssertionError, RecursionError, ShapePropagationError)

SIZES = [-1, -1, 0, 1, 2, 3, 4, 7, -2, 2**31 - 1, 2**31, 2**62, -2**63, 65536]
INTS = [0, 1, -1, 2, 3, 4, -2, 7, 2**31 - 1, -2**31, 2**62, -2**63, 65536, 255]
FLOATS = [0.0, -1.0, 1e-3, 1e30, float("inf"), float("nan"), -0.0]
# Operations with a handler (VariableV2 ends the process by design, and is left out).
OPS = ["Abs", "Add", "AddN", "AddV2", "BatchNorm", "BiasAdd", "Concat", "Const", "Conv", "Cos", "CudnnRNN",
       "DataInput", "DepthwiseConv", "Div", "Dropout", "Elu", "Exp", "ExpandDims", "Fill", "Flatten", "FullyConnected", "Identity",
       "IdentityN", "Leaky_relu", "LeakyRelu", "Log", "Log_softmax", "MatMul", "Max", "MaxPoolWithArgmax", "Mean", "Min", "Mul",
       "Neg", "NoOp", "Pack", "Pad", "Pool", "Pow", "Prod", "RealDiv", "Relu", "Relu6", "Reshape", "Rsqrt",
       "SeparableConv", "Shape", "Sigmoid", "Sin", "Slice", "Softmax", "Split", "Sqrt", "Square", "Squeeze", "StridedSlice", "Sub", "Sum",
       "TFLite_Detection_PostProcess", "Tanh", "Transpose", "Unpack", "Unknown_op", "unary", "binary"]


def f32(rng, *shape):
    return np.random.default_rng(rng.randrange(1 << 30)).standard_normal(shape).astype(np.float32)


def classifier(rng):
    same = dict(strides=[1, 1, 1, 1], pads=[0, 1, 1, 0, 0, 1, 1, 0], dilations=[1, 1, 1, 1], group=1, use_bias=True)
    g = b.graph()
    b.data_input(g, "input", [-1, 8, 8, 3])
    b.node(g, "conv1", "Conv", ["input"], [[-1, 8, 8, 4]], kernel_shape=[3, 3, 3, 4], **same)
    b.node(g, "bn1", "BatchNorm", ["conv1"], [[-1, 8, 8, 4]], epsilon=1e-3, scale=True, bias=True)
    b.node(g, "relu1", "Relu", ["bn1"], [[-1, 8, 8, 4]])
    b.node(g, "dw", "Conv", ["relu1"], [[-1, 8, 8, 4]], kernel_shape=[3, 3, 1, 4], **dict(same, group=4))
    b.node(g, "pool1", "Pool", ["dw"], [[-1, 4, 4, 4]], pooling_type="MAX", kernel_shape=[1, 2, 2, 1],
           strides=[1, 2, 2, 1], pads=[0] * 8)
    b.node(g, "pad", "Pad", ["pool1"], [[-1, 6, 6, 4]], pads=[0, 1, 1, 0, 0, 1, 1, 0], mode="constant")
    b.const(g, "pad2/paddings", np.array([[0, 0], [1, 1], [1, 1], [0, 0]], np.int32))
    b.node(g, "pad2", "Pad", ["pool1", "pad2/paddings"], [[-1, 6, 6, 4]])
    b.node(g, "add", "Add", ["pad", "pad2"], [[-1, 6, 6, 4]])
    b.node(g, "gap", "Pool", ["add"], [[-1, 4]], pooling_type="AVG", global_pooling=True,
           kernel_shape=[1, 6, 6, 1], strides=[1, 1, 1, 1], pads=[0] * 8)
    b.node(g, "flat", "Flatten", ["gap"], [[-1, 4]])
    b.node(g, "fc", "FullyConnected", ["flat"], [[-1, 5]], units=5, use_bias=True)
    b.node(g, "prob", "Softmax", ["fc"], [[-1, 5]])
    w = {"conv1": {"weights": f32(rng, 3, 3, 3, 4), "bias": f32(rng, 4)},
         "bn1": {"scale": f32(rng, 4), "bias": f32(rng, 4), "mean": f32(rng, 4), "var": np.ones(4, np.float32)},
         "dw": {"weights": f32(rng, 3, 3, 1, 4), "bias": f32(rng, 4)},
         "fc": {"weights": f32(rng, 4, 5), "bias": f32(rng, 5)}}
    return g, w


def shapes(rng):
    g = b.graph()
    b.data_input(g, "x", [-1, 6, 4])
    b.const(g, "ax", np.array([1], np.int32))
    b.node(g, "s", "Split", ["ax", "x"], [[-1, 2, 4]] * 3, num_split=3)
    b.node(g, "k", "Const", [], [[4]], value=b.tensor(dims=[4], content=np.arange(4, dtype=np.float32).tobytes()))
    b.node(g, "a", "Add", ["s:1", "k"], [[-1, 2, 4]])
    b.const(g, "perm", [0, 2, 1])
    b.node(g, "t", "Transpose", ["a", "perm"], [[-1, 4, 2]])
    b.node(g, "r", "Reshape", ["t"], [[-1, 8]])
    b.node(g, "p", "Pack", ["r", "r"], [[-1, 2, 8]], axis=1, N=2)
    b.const(g, "bg", [0, 1])
    b.const(g, "en", [0, 2])
    b.const(g, "st", [1, 1])
    b.node(g, "ss", "StridedSlice", ["p", "bg", "en", "st"], [[-1, 8]], begin_mask=1, end_mask=1,
           shrink_axis_mask=2)
    b.node(g, "shp", "Shape", ["ss"], [[2]])
    # The fill's sizes as a difference of integers computed at conversion:
    # mostly 0 taken off, else int32's extremes (the sizes are int64).
    off = [0, 0] if rng.random() < 0.6 else [rng.choice([1, -1, 2**31 - 1, -2**31, 65536]) for _ in range(2)]
    b.const(g, "off", np.array(off, np.int32))
    b.node(g, "dims", "Sub", ["shp", "off"], [[2]])
    b.node(g, "v", "Const", [], [[]], value=b.tensor([0.5], [], b.FLOAT32))
    b.node(g, "f", "Fill", ["dims", "v"], [[-1, 8]])
    b.node(g, "m", "Mul", ["ss", "f"], [[-1, 8]])
    b.node(g, "c", "Concat", ["m", "ss"], [[-1, 16]], axis=-1)
    b.const(g, "axes", np.array([1], np.int32))
    b.node(g, "mean", "Mean", ["c", "axes"], [[-1]], keep_dims=False)
    b.node(g, "i", "Identity", ["c:0"], [[-1, 16]])
    b.const(g, "eax", np.array(1, np.int32), dims=[])
    b.node(g, "e", "ExpandDims", ["i", "eax"], [[-1, 1, 16]])
    b.node(g, "sq", "Squeeze", ["e"], [[-1, 16]], squeeze_dims=[1])
    b.node(g, "u", "Unknown_op", ["sq"])
    b.node(g, "mm", "MatMul", ["sq", "w"], [[-1, 3]])
    b.const(g, "w", np.ones((16, 3), np.float32))
    return g, {"a": {"weights": np.ones((2, 3), np.float32)}}


SEEDS = [classifier, shapes]


# ---------------------------------------------------------------------------
# Changes through the schema


def some_node(rng, g):
    return g.node[rng.randrange(len(g.node))] if len(g.node) else None


def change_shape(rng, node):
    lst = node.attr["_output_shapes"].list
    if not lst.shape or rng.random() < 0.2:
        lst.shape.add().dim.add().size = rng.choice(SIZES)
    shape = rng.choice(lst.shape)
    if shape.dim and rng.random() < 0.7:
        rng.choice(shape.dim).size = rng.choice(SIZES)
    elif rng.random() < 0.5:
        del shape.dim[:]
    else:
        for _ in range(rng.randint(1, 6)):
            shape.dim.add().size = rng.choice(SIZES)


def change_attr(rng, node):
    keys = list(node.attr)
    key = rng.choice(keys) if keys and rng.random() < 0.8 else rng.choice(
        ["kernel_shape", "strides", "pads", "dilations", "group", "axis", "units", "pooling_type", "mode",
         "global_pooling", "use_bias", "epsilon", "value", "num_split", "N", "shrink_axis_mask", "keep_dims",
         "constant_values", "squeeze_dims", "rnn_mode", "padding", "ksize", "dtype"])
    a = node.attr[key]
    kind = rng.randrange(10)
    if kind == 0:
        a.i = rng.choice(INTS)
    elif kind == 1:
        a.f = rng.choice(FLOATS)
    elif kind == 2:
        a.s = rng.choice([b"", b"SAME", b"VALID", b"MAX", b"AVG", b"constant", b"reflect", b"gru", b"\xff\xfe",
                          b"x" * 5000])
    elif kind == 3:
        a.b = rng.random() < 0.5
    elif kind == 4:
        a.list.Clear()
        a.list.i.extend(rng.choice(INTS) for _ in range(rng.choice([0, 1, 2, 3, 4, 8, 9])))
    elif kind == 5:
        a.list.Clear()
        a.list.f.extend(rng.choice(FLOATS) for _ in range(rng.randint(0, 4)))
    elif kind == 6:
        a.tensor.CopyFrom(random_tensor(rng))
    elif kind == 7:
        a.shape.dim.add().size = rng.choice(SIZES)
    elif kind == 8:
        a.type = rng.choice([0, 1, 3, 4, 5, 9, 10, 11, 12, 14, 15, 99])
    else:
        del node.attr[key]


def random_tensor(rng):
    t = b.ir.LiteralTensor()
    t.dtype = rng.randrange(0, 41) if rng.random() < 0.3 else rng.choice([1, 3, 10, 4, 11])
    dims = [rng.choice(SIZES) if rng.random() < 0.3 else rng.randint(0, 4) for _ in range(rng.randint(0, 4))]
    if rng.random() < 0.1:  # an empty shape whose other sizes overflow
        dims = [0] + [rng.choice([2**31 - 1, 2**61, 2**62]) for _ in range(rng.randint(1, 3))]
        rng.shuffle(dims)
    for d in dims:
        t.tensor_shape.dim.add().size = d
    n = rng.choice([0, 1, 2, 3, 4, 8, 16])
    which = rng.randrange(6)
    if which == 0:
        t.tensor_content = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 3, 4, 8, 16, 64])))
    elif which == 1:
        t.int_val.extend(rng.choice([0, 1, -1, 2**31 - 1, -2**31, 3]) for _ in range(n))
    elif which == 2:
        t.float_val.extend(rng.choice(FLOATS) for _ in range(n))
    elif which == 3:
        t.int64_val.extend(rng.choice(INTS) for _ in range(n))
    elif which == 4:
        t.double_val.extend(rng.choice(FLOATS) for _ in range(n))
    else:
        t.string_val.extend(b"s" for _ in range(n))
    return t


def change_inputs(rng, g, node):
    names = [n.name for n in g.node]
    kind = rng.randrange(7)
    if kind == 0 and node.input:
        del node.input[rng.randrange(len(node.input))]
    elif kind == 1:
        node.input.append(rng.choice(["missing", "missing:1", "^missing", "", ":", "x:99999999999",
                                      node.name, node.name + ":1", "^" + rng.choice(names)]))
    elif kind == 2 and node.input:  # a later node (consumers first, or a cycle)
        node.input[rng.randrange(len(node.input))] = rng.choice(names)
    elif kind == 3 and node.input:
        i = rng.randrange(len(node.input))
        node.input[i] = node.input[i] + rng.choice([":1", ":2", ":0", "/read", ":-1"])
    elif kind == 4:
        node.input.insert(0, rng.choice(names)) if node.input else node.input.append(rng.choice(names))
    elif kind == 5 and len(names) > 1:  # a whole cycle of two
        other = rng.choice(g.node)
        node.input.append(other.name)
        other.input.append(node.name)
    else:
        node.input.extend(rng.choice(names) for _ in range(rng.randint(1, 4)))


def change_graph(rng, g):
    kind = rng.randrange(5)
    if kind == 0 and len(g.node) > 1:
        del g.node[rng.randrange(len(g.node))]
    elif kind == 1:
        n = g.node.add()
        n.CopyFrom(some_node(rng, g))
    elif kind == 2:  # reversed order: every producer imported on demand
        nodes = list(g.node)[::-1]
        del g.node[:]
        g.node.extend(nodes)
    elif kind == 3:
        node = some_node(rng, g)
        old = node.name
        node.name = rng.choice(["", "n" * rng.choice([300, 100_000]), "a:1", "a/read", "^a", "prob", "input"])
        for n in g.node:
            for i, ref in enumerate(n.input):
                if ref == old and rng.random() < 0.5:
                    n.input[i] = node.name
    else:  # a long identity chain
        last = some_node(rng, g).name
        for k in range(rng.choice([10, 500, 3000])):
            n = g.node.add()
            n.name, n.op = "chain%d" % k, "Identity"
            n.input.append(last)
            last = n.name


def as_reduction(rng, g, node):
    """The node becomes a reduction or an element-wise Max/Min: its inputs
    (tensors, a real constant or integer axes) decide which."""
    node.op = rng.choice(["Max", "Min", "Sum", "Mean", "Prod"])
    names = [n.name for n in g.node if n.name != node.name]
    if not names:
        return
    kind = rng.randrange(4)
    if kind == 0:
        node.input[:] = [rng.choice(names) for _ in range(rng.randint(1, 4))]
    elif kind == 1:
        b.const(g, node.name + "/k", np.zeros((1, 4), np.float32))
        node.input[:] = [rng.choice(names), node.name + "/k"]
    elif kind == 2:
        b.const(g, node.name + "/axes", np.array([rng.choice(INTS[:8])], np.int32))
        node.input[:] = [rng.choice(names), node.name + "/axes"]
    else:
        dims = [0] + [2**31 - 1] * rng.randint(1, 3)
        b.const(g, node.name + "/dims", np.array(dims, np.int32))
        b.const(g, node.name + "/v", np.array([1.5], np.float32))
        node.op = "Fill"
        node.input[:] = [node.name + "/dims", node.name + "/v"]


def _rename_node(g, w, node, new):
    """`node` named `new`: every reference to it and its weights (when `w` is
    the weights' dict) follow."""
    old = node.name
    node.name = new
    for n in g.node:
        for i, ref in enumerate(n.input):
            r = _renamed_ref(ref, old, new)
            if r is not None:
                n.input[i] = r
    if isinstance(w, dict) and old in w:
        w[new] = w.pop(old)


def _renamed_ref(ref, old, new):
    """`ref` with node `old` named `new` ("^" and ":k" kept), else None."""
    mark = "^" if ref.startswith("^") else ""
    body = ref[len(mark):]
    if body == old:
        return mark + new
    if body.startswith(old + ":") and body[len(old) + 1:].isdigit():
        return mark + new + body[len(old):]
    return None


def read_names(rng, g, w):
    """Names in the variable-read form, the graph kept valid: a node renamed
    "<other node>/read" (a node of its own, not the other one's read), or
    an Identity "<k>/read" of a Const k that some of k's readers read."""
    names = {n.name for n in g.node}
    if rng.random() < 0.5:
        node, other = some_node(rng, g), some_node(rng, g)
        new = other.name + "/read"
        if node is other or new in names:
            return
        _rename_node(g, w, node, new)
        return
    consts = [n for n in g.node if n.op == "Const" and n.name + "/read" not in names]
    if not consts:
        return
    k = rng.choice(consts)
    read = b.node(g, k.name + "/read", "Identity", [k.name], [list(d.size for d in s.dim)
                                                                for s in k.attr["_output_shapes"].list.shape])
    for n in g.node:
        if n is not read:
            for i, ref in enumerate(n.input):
                if ref == k.name and rng.random() < 0.7:
                    n.input[i] = read.name


def mutate_graph(rng, g):
    for _ in range(rng.randint(1, 4)):
        node = some_node(rng, g)
        if node is None:
            return
        what = rng.randrange(7)
        if what == 6:
            as_reduction(rng, g, node)
        elif what == 0:
            change_shape(rng, node)
        elif what == 1:
            change_attr(rng, node)
        elif what == 2:
            change_inputs(rng, g, node)
        elif what == 3:
            node.op = rng.choice(OPS)
        elif what == 4:
            change_graph(rng, g)
        else:
            node.attr["value"].tensor.CopyFrom(random_tensor(rng))


def damage_bytes(rng, data):
    """Byte changes of serialised data: a few bytes, a 32-bit word, a
    truncation, or a byte that is not UTF-8 inside a name."""
    buf = bytearray(data)
    if not buf:
        return bytes(buf)
    kind = rng.randrange(4)
    if kind == 0:
        for _ in range(rng.randint(1, 8)):
            buf[rng.randrange(len(buf))] = rng.randrange(256)
    elif kind == 1:
        pos = rng.randrange(max(1, len(buf) - 4))
        word = rng.choice([0, 1, 0x7F, 0xFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, rng.randrange(1 << 32)])
        buf[pos:pos + 4] = word.to_bytes(4, "little")
    elif kind == 2:
        del buf[rng.randrange(len(buf)):]
    else:
        for word in (b"conv", b"input", b"relu", b"pool", b"weights", b"bias", b"x"):
            pos = bytes(buf).find(word)
            if pos >= 0 and rng.random() < 0.5:
                buf[pos] = 0xFF
    return bytes(buf)


# ---------------------------------------------------------------------------
# The weight file


def odd_array(rng):
    return rng.choice([
        np.zeros((0,), np.float32), np.float32(2.0), np.array("text"), np.array([None, 1], dtype=object),
        np.zeros((2, 2), np.complex64), np.ones((3, 3, 3, 3), np.float64), np.ones(7, np.int8),
        np.array([np.nan, np.inf], np.float32), np.ones((1, 1, 1, 1, 1), np.float16), "text", 3, None, [1.0, 2.0],
        {"weights": np.ones(2, np.float32)}, np.ones((4, 5), np.float32).T,
    ])


def mutate_weights(rng, w):
    w = copy.deepcopy(w)
    for _ in range(rng.randint(1, 3)):
        if not isinstance(w, dict):
            break
        kind = rng.randrange(5)
        keys = list(w)
        if kind == 0 and keys:
            del w[rng.choice(keys)]
        elif kind == 1 and keys:
            w[rng.choice(keys)] = odd_array(rng)
        elif kind == 2 and keys:
            entry = w[rng.choice(keys)]
            if isinstance(entry, dict) and entry:
                sub = rng.choice(list(entry))
                if rng.random() < 0.4:
                    del entry[sub]
                else:
                    entry[sub] = odd_array(rng)
        elif kind == 3:
            w[rng.choice(["input", "missing", "prob", ""])] = {"weights": odd_array(rng)}
        else:
            w = rng.choice([{}, {"conv1": {}}, [], np.ones(3, np.float32)])
    return w


def npy_bytes(w):
    out = io.BytesIO()
    np.save(out, np.asarray(w, dtype=object) if isinstance(w, dict) else w, allow_pickle=True)
    return out.getvalue()


# ---------------------------------------------------------------------------
# One part a handler might pass over, in a valid graph


MUST, SAME = b"MUST", b"SAME"


class Unrefused(Exception):
    """A graph holding more than its handlers read converted."""


# The data inputs each op reads, where that is a fixed count.
FIXED_INPUTS = {**{op: 1 for op in ("Abs", "Exp", "Log", "Neg", "Rsqrt", "Sigmoid", "Sqrt", "Square", "Tanh", "Relu",
                                    "Relu6", "Leaky_relu", "LeakyRelu", "Flatten", "Dropout", "Conv", "DepthwiseConv",
                                    "SeparableConv", "Pool", "MaxPoolWithArgmax",
                                    "FullyConnected", "BatchNorm", "Softmax", "Log_softmax", "Unpack", "Squeeze",
                                    "Identity", "Shape")},
                **{op: 2 for op in ("AddV2", "Div", "Pow", "RealDiv", "Sub", "BiasAdd", "Mean", "Prod", "Sum",
                                    "MatMul", "ExpandDims", "Transpose", "Fill", "Split")},
                "Slice": 3, "StridedSlice": 4, "Const": 0, "DataInput": 0}
MULTI_OUTPUT = {"Split": "num_split", "Unpack": "num", "IdentityN": None, "MaxPoolWithArgmax": None, "CudnnRNN": None}


def other_field(rng, a, exact):
    """Holds the value of attribute `a` in another field: one whose value is
    the same (exact), or one it does not convert to; False when there is none."""
    field = a.WhichOneof("value")
    if exact:
        if field == "i" and abs(a.i) < 2**24:
            v = a.i
            if v in (0, 1) and rng.random() < 0.3:
                a.b = bool(v)
            else:
                a.f = float(v)
        elif field == "b":
            a.i = int(a.b)
        elif field == "f" and float(a.f).is_integer() and abs(a.f) < 2**62:
            a.i = int(a.f)
        elif field == "list" and a.list.i and all(abs(v) < 2**24 for v in a.list.i):
            values = [float(v) for v in a.list.i]
            a.list.Clear()
            a.list.f.extend(values)
        else:
            return False
        return True
    if field in ("i", "b"):
        if rng.random() < 0.5:
            a.s = b"1"
        elif field == "i":
            a.f = a.i + 0.5 if abs(a.i) < 2**20 else 0.25
        else:
            a.i = 2
    elif field == "f":
        a.s = b"0.5"
    elif field == "s":
        a.i = 1
    elif field == "list":
        a.i = 1
    elif field in ("shape", "type", "tensor"):
        a.s = b"x"
    else:
        return False
    return True


def recorded_wrong(rng, g, node):
    """A recorded output shape other than the computed one; False when the
    node has none that is compared."""
    if node.op in ("DataInput", "Reshape", "NoOp") or "_output_shapes" not in node.attr:
        return False
    shapes = node.attr["_output_shapes"].list.shape
    k = 0 if node.op == "MaxPoolWithArgmax" or not shapes else rng.randrange(len(shapes))
    if not shapes:
        return False
    shape = shapes[k]
    if shape.dim and rng.random() < 0.8:
        d = rng.choice(shape.dim)
        # an open size (-1) stands for 1 where irgen records one
        d.size = d.size + rng.randint(1, 3) if d.size > 0 else rng.randint(2, 9)
    else:
        # (a unit size added to an element-wise op's shape means the same values)
        shape.dim.add().size = rng.randint(2 if node.op in ELEMENT_WISE else 1, 3)
    return True


# Ops that compute element by element: a recorded shape that differs from the
# computed one in unit sizes alone means the same values in the same order.
ELEMENT_WISE = {"Abs", "Exp", "Log", "Neg", "Rsqrt", "Sigmoid", "Sqrt", "Square", "Tanh", "Relu", "Leaky_relu", "LeakyRelu",
                "Add", "Mul", "AddV2", "Div", "Pow", "RealDiv", "Sub"}
# Ops whose result depends on where the sizes stand (an axis, a window, a
# product): a recorded shape of another rank is no shape they compute.
RANKED = {"Conv", "Softmax", "Log_softmax", "Concat", "Transpose", "MatMul", "AddN", "BatchNorm", "Pad"}


def pool_dilations(rng, g):
    """Dilations on a windowed Pool: 1 everywhere (as MMdnn's PyTorch front
    end writes them) means nothing to do; any other is refused. Gives
    must_refuse, or None without such a Pool."""
    pools = [n for n in g.node if n.op == "Pool" and not ("global_pooling" in n.attr and n.attr["global_pooling"].b)]
    if not pools:
        return None
    a = rng.choice(pools).attr["dilations"]
    a.Clear()
    if rng.random() < 0.5:
        a.list.i.extend([1, 1, 1, 1])
        return False
    a.list.i.extend(rng.choice([[1, 2, 2, 1], [1, 1, 3, 1], [2, 1, 1, 1], [1, 1, 1, 0], [1, 1, 1, 1, 2], [1, -1, 1, 1]]))
    return True


def unit_sizes(rng, g):
    """A recorded shape changed in its unit sizes alone: the same for an
    element-wise op, refused for one whose result depends on its rank.
    Gives must_refuse, or None without such a node."""
    nodes = [n for n in g.node
             if (n.op in ELEMENT_WISE or n.op in RANKED) and "_output_shapes" in n.attr and n.attr["_output_shapes"].list.shape]
    if not nodes:
        return None
    node = rng.choice(nodes)
    shape = node.attr["_output_shapes"].list.shape[0]
    units = [i for i, d in enumerate(shape.dim) if d.size in (1, -1)]
    if node.op in ELEMENT_WISE and units and rng.random() < 0.4:
        del shape.dim[rng.choice(units)]
    else:
        dims = [d.size for d in shape.dim]
        dims.insert(rng.randint(0, len(dims)), rng.choice([1, 1, -1]))
        shape.ClearField("dim")
        for d in dims:
            shape.dim.add().size = d
    return node.op not in ELEMENT_WISE


def singular_shapes(rng, g):
    """Recorded shapes under MMdnn's DarkNet name, "_output_shape": the
    same, for every node or one; or under both names, differently, which is
    refused. Gives must_refuse."""
    nodes = [n for n in g.node if "_output_shapes" in n.attr]
    if not nodes:
        return None
    if rng.random() < 0.3:
        node = rng.choice(nodes)
        node.attr["_output_shape"].CopyFrom(node.attr["_output_shapes"])
        shapes = node.attr["_output_shape"].list.shape
        if shapes and shapes[0].dim and rng.random() < 0.5:
            shapes[0].dim[rng.randrange(len(shapes[0].dim))].size += rng.randint(1, 3)
        else:
            shapes.add().dim.add().size = rng.randint(1, 5)
        return True
    for node in nodes if rng.random() < 0.5 else [rng.choice(nodes)]:
        node.attr["_output_shape"].CopyFrom(node.attr["_output_shapes"])
        del node.attr["_output_shapes"]
    return False


def _recorded(node):
    """A node's first recorded output shape (a list), or None."""
    shapes = node.attr["_output_shapes"].list.shape if "_output_shapes" in node.attr else []
    return [d.size for d in shapes[0].dim] if shapes else None


def _shape_attr(a, dims):
    a.Clear()
    a.list.i.extend(dims)


def _noted_shape(rng, a, dims):
    """Attribute `a` notes the shape `dims`: as it is, a size left open (-1),
    which is the same; or one size changed, which must be refused. Gives
    must_refuse."""
    dims = list(dims)
    if not dims:
        _shape_attr(a, [rng.randint(1, 4)])
        return True
    k = rng.randrange(len(dims))
    if rng.random() < 0.6:
        if rng.random() < 0.5:
            dims[k] = -1
        _shape_attr(a, dims)
        return False
    dims[k] = (dims[k] if dims[k] > 0 else 1) + rng.randint(1, 3)
    _shape_attr(a, dims)
    return True


def producer_attrs(rng, g, w):
    """What MMdnn's MXNet, TensorFlow and CoreML parsers write beside what the
    handlers read: the value each writes (which changes nothing, or which the
    handler computes anyway) is the same; any other must be refused. Gives
    must_refuse, or None when the graph holds no node for the draw."""
    by_name = {n.name: n for n in g.node}
    pick = lambda op: [n for n in g.node if n.op == op and _recorded(n) is not None]  # noqa: E731
    choice = rng.randrange(12)
    if choice == 0:  # MXNet: DataInput's shape with the batch (or any size) open
        nodes = pick("DataInput")
        if not nodes:
            return None
        node = rng.choice(nodes)
        rec = _recorded(node)
        a = node.attr["shape"]
        a.Clear()
        dims = [rng.choice([d, -1]) for d in rec]
        must = bool(dims) and rng.random() < 0.3
        if must:
            k = rng.randrange(len(dims))
            dims[k] = (rec[k] if rec[k] > 0 else 1) + rng.randint(1, 3)
        for d in dims:
            a.shape.dim.add().size = d
        return must
    if choice == 1:  # MXNet labels a convolution with its source's layout
        nodes = [n for n in pick("Conv") if len(_recorded(n)) == 4 and min(_recorded(n)[1:]) > 0]
        if not nodes:
            return None
        node = rng.choice(nodes)
        out = _recorded(node)
        label = rng.choice([b"NCHW", b"NCHW", b"NHWC", b"NCDHW", b"nchw"])
        node.attr["data_format"].s = label
        return label != b"NHWC" and not (label == b"NCHW" and out[1] != out[3])
    if choice == 2:  # TensorFlow's padding beside auto_pad
        nodes = [n for n in g.node if n.op in ("Conv", "Pool")
                 and not ("global_pooling" in n.attr and n.attr["global_pooling"].b)]
        if not nodes:
            return None
        node = rng.choice(nodes)
        mode = node.attr["auto_pad"].s if "auto_pad" in node.attr else b""
        padding = rng.choice([b"SAME", b"VALID", b"EXPLICIT"])
        node.attr["padding"].s = padding
        return not ((padding == b"VALID" and mode == b"VALID") or (padding == b"SAME" and mode.startswith(b"SAME")))
    if choice == 3:  # TensorFlow notes a convolution's input shape
        nodes = [n for n in pick("Conv") if n.input and n.input[0] in by_name and _recorded(by_name[n.input[0]])]
        if not nodes:
            return None
        node = rng.choice(nodes)
        dims = [1 if d == -1 else d for d in _recorded(by_name[node.input[0]])]
        return _noted_shape(rng, node.attr["shape"], dims)
    if choice == 4:  # TensorFlow notes an element-wise node's (and a softmax's) shape
        nodes = [n for op in ("Relu", "Softmax", "Sigmoid", "Tanh", "Rsqrt", "Square") for n in pick(op)]
        if not nodes:
            return None
        node = rng.choice(nodes)
        return _noted_shape(rng, node.attr["shape"], [1 if d == -1 else d for d in _recorded(node)])
    if choice == 5:  # MXNet's and TensorFlow's softmax dim
        nodes = [n for n in pick("Softmax") if _recorded(n)]
        if not nodes:
            return None
        node = rng.choice(nodes)
        rank = len(_recorded(node))
        axis = node.attr["axis"].i if "axis" in node.attr else rank - 1
        axis = axis + rank if axis < 0 else axis
        dim = rng.choice([axis, axis - rank, rng.randrange(-rank, rank)])
        node.attr["dim"].i = dim
        return (dim + rank if dim < 0 else dim) != axis
    if choice == 6:  # CoreML's Add axis
        nodes = [n for n in pick("Add") if _recorded(n)]
        if not nodes:
            return None
        node = rng.choice(nodes)
        rank = len(_recorded(node))
        axis = rng.choice([rank - 1, -1, rng.randrange(-rank, rank + 1)])
        node.attr["axis"].i = axis
        return axis not in (rank - 1, -1)
    if choice == 7:  # CoreML's isDeconvolution
        nodes = pick("Conv")
        if not nodes:
            return None
        value = rng.random() < 0.3
        rng.choice(nodes).attr["isDeconvolution"].b = value
        return value
    if choice == 8:  # MXNet's BatchNorm momentum (training only) and Dropout mode
        nodes = pick("BatchNorm") + pick("Dropout")
        if not nodes:
            return None
        node = rng.choice(nodes)
        if node.op == "BatchNorm":
            node.attr["momentum"].f = rng.choice([0.9, 0.99, 0.0, -1.0])
            return False
        mode = rng.choice([b"training", b"training", b"always", b""])
        node.attr["mode"].s = mode
        return mode != b"training"
    if choice == 10:  # CoreML's marks of a global pooling
        nodes = [n for n in pick("Pool") if "global_pooling" in n.attr and n.attr["global_pooling"].b]
        if not nodes:
            return None
        node = rng.choice(nodes)
        if rng.random() < 0.5:
            value = rng.random() < 0.8
            node.attr["global_pooling_coreml"].b = value
            return not value
        rec = [1 if d == -1 else d for d in _recorded(node)]
        return _noted_shape(rng, node.attr["shape_coreml"], rec[1:] if len(rec) == 4 else [1, 1, rec[-1]])
    if choice == 11:  # CoreML's in_features of a dense layer: the width of its rows
        nodes = [n for n in pick("FullyConnected") if n.name in w and "weights" in w[n.name]]
        if not nodes:
            return None
        node = rng.choice(nodes)
        rows = int(np.shape(w[node.name]["weights"])[0])
        must = rng.random() < 0.4
        node.attr["in_features"].i = rows + rng.randint(1, 3) if must else rows
        return must
    nodes = pick("Leaky_relu")  # the leaky ReLU as MMdnn's Keras, DarkNet and CoreML parsers name it
    if not nodes:
        return None
    node = rng.choice(nodes)
    node.op = "LeakyRelu"
    return "alpha" not in node.attr


def class_case(rng):
    """A valid graph changed in one part: (graph, weights, must_refuse), or
    None when the draw found nothing to change."""
    g, w = irgen.valid(rng)
    nodes = list(g.node)
    node = rng.choice(nodes)
    kind = rng.randrange(11)
    if kind >= 9:  # what MMdnn's MXNet, TensorFlow and CoreML parsers write
        must_refuse = producer_attrs(rng, g, w)
        return None if must_refuse is None else (g, w, must_refuse)
    if kind >= 6:  # producers' defaults: pool dilations, unit sizes, the singular shapes
        for _ in range(20 if kind == 6 else 0):  # (a graph with a windowed pool, most draws)
            if pool_dilations(random.Random(0), copy.deepcopy(g)) is not None:
                break
            g, w = irgen.valid(rng)
        must_refuse = (pool_dilations, unit_sizes, singular_shapes)[kind - 6](rng, g)
        return None if must_refuse is None else (g, w, must_refuse)
    if kind == 0:  # an attribute no handler of the op reads
        a = node.attr[rng.choice(["foo", "T", "data_layout", "alpha2", "keep_dims_2", "ceil_mode"])]
        rng.choice([lambda: setattr(a, "i", rng.choice(INTS)), lambda: setattr(a, "f", 0.5),
                    lambda: setattr(a, "s", b"NCHW"), lambda: setattr(a, "b", True)])()
        return g, w, True
    if kind in (1, 2):  # an attribute held in another field
        if kind == 1:  # an attribute with an exact other form, on any node
            held = [(n, k) for n in nodes for k in sorted(n.attr)
                    if n.attr[k].WhichOneof("value") in ("i", "b", "f") or n.attr[k].list.i]
            if held:
                node, key = rng.choice(held)
                return (g, w, False) if other_field(rng, node.attr[key], exact=True) else None
        keys = sorted(k for k in node.attr if node.attr[k].WhichOneof("value"))
        if not keys:
            return None
        if not other_field(rng, node.attr[rng.choice(keys)], exact=kind == 1):
            return None
        return g, w, kind == 2
    if kind == 3:  # a data input beyond those read
        if node.op not in FIXED_INPUTS or any(ref.startswith("^") for ref in node.input):
            return None
        earlier = [n.name for n in nodes[:nodes.index(node)]]
        if not earlier:
            return None
        node.input.append(rng.choice(earlier))
        return g, w, True
    if kind == 4:  # an output port the producer lacks
        by_name = {n.name: n for n in nodes}
        refs = [(n, i) for n in nodes for i, ref in enumerate(n.input)
                if ref in by_name and (by_name[ref].op not in MULTI_OUTPUT or by_name[ref].op in ("Split", "Unpack"))]
        if not refs:
            return None
        reader, i = rng.choice(refs)
        producer = by_name[reader.input[i]]
        outputs = 1
        if producer.op in ("Split", "Unpack"):
            outputs = producer.attr[MULTI_OUTPUT[producer.op]].i
        reader.input[i] += ":%d" % (outputs + rng.choice([0, 0, 1, 5]))
        return g, w, True
    if not recorded_wrong(rng, g, node):
        return None
    return g, w, True


# ---------------------------------------------------------------------------
# Packed constants of every element type code, pooling windows in the
# padding, and names the converter makes: each a case of its own kind, with
# the graph the reference reads where it differs (TWIN).

TWIN = b"TWIN"
# Element type codes of the IR schema's DataType a packed value may be read
# as (1 and 3 as TensorFlow's float32 and int32), with their NumPy type: the
# values of a Const repacked in one must read as they are.
PACKED_REALS = {1: "<f4", 10: "<f4", 11: "<f8", 9: "<f2"}
PACKED_INTEGERS = {3: "<i4", 4: "<i8", 2: "<i2", 5: "u1", 6: "<u2", 7: "<u4", 8: "<u8"}
# Codes no bxn constant holds, or the schema does not name: refused.
PACKED_REFUSED = [0, 12, 13, 15, 16, 17, 40, 2**31 - 1]


def packed_case(rng, g):
    """Repacks the values of one Const of the valid graph `g` in the packed
    bytes of another element type code. Gives (the graph the reference
    reads: the values as read, listed or packed in code 1 or 3;
    must_refuse), or None where `g` holds no Const."""
    # (not a scalar, which is refused packed, nor an empty one, whose packed
    # bytes are none: its values are read as listed)
    consts = [n for n in g.node if n.op == "Const" and "value" in n.attr and n.attr["value"].tensor.dtype in (1, 3)
              and n.attr["value"].tensor.tensor_shape.dim and all(d.size > 0 for d in n.attr["value"].tensor.tensor_shape.dim)]
    if not consts:
        return None
    node = rng.choice(consts)
    try:
        values = np.asarray(irref._const(node).a)
    except (irref.Invalid, irref.Unknown):
        return None
    twin = copy.deepcopy(g)
    t = node.attr["value"].tensor
    integer = t.dtype == 3
    if rng.random() < 0.12:
        code, kind, must = rng.choice(PACKED_REFUSED), "<i4" if integer else "<f4", True
    elif integer:
        fits = {c: k for c, k in PACKED_INTEGERS.items()
                if np.iinfo(np.dtype(k)).min <= values.min(initial=0) and values.max(initial=0) <= np.iinfo(np.dtype(k)).max}
        code = rng.choice(sorted(fits))
        kind, must = fits[code], False
    else:
        code = rng.choice(sorted(PACKED_REALS))
        kind, must = PACKED_REALS[code], False
    packed = values.astype(kind)
    del t.float_val[:], t.int_val[:]
    t.dtype = code
    t.tensor_content = packed.tobytes()
    if not must:  # what the reference reads: the values the packed ones stand for
        read = next(n for n in twin.node if n.name == node.name).attr["value"].tensor
        del read.float_val[:], read.int_val[:]
        read.dtype = 3 if integer else 1
        read.tensor_content = packed.astype("<i4" if integer else "<f4").tobytes()
    return twin, must


def pool_padding_case(rng):
    """A Pool over a graph input with explicit padding, some of it the window
    or more (MAX, or AVG whose padding counts): a window that lies wholly in
    the padding pools no cell and must be refused (the core's window rule);
    other windows are computed. Gives (graph, weights, must_refuse)."""
    g = b.graph()
    n, h, w, c = 1, rng.randint(1, 5), rng.randint(1, 5), rng.randint(1, 3)
    b.data_input(g, "x", [rng.choice([1, -1]), h, w, c])
    k = [rng.randint(1, 3), rng.randint(1, 3)]
    st = [rng.randint(1, 3), rng.randint(1, 3)]
    pads = [rng.choice([0, 1, k[i % 2] - 1, k[i % 2], k[i % 2] + rng.randint(1, 3)]) for i in range(4)]
    pads = [max(p, 0) for p in pads]  # (top, left, bottom, right)
    out, empty = [], False
    for d, size in enumerate((h, w)):
        head, tail = pads[d], pads[d + 2]
        padded = size + head + tail
        if padded < k[d]:
            return None
        o = (padded - k[d]) // st[d] + 1
        out.append(o)
        empty |= head >= k[d] or (o - 1) * st[d] - head >= size
    kind = rng.choice(["MAX", "AVG"])
    attrs = {"dilations": [1, 1, 1, 1]} if rng.random() < 0.3 else {}
    b.node(g, "pool", "Pool", ["x"], [[-1, out[0], out[1], c]], pooling_type=kind, kernel_shape=[1, k[0], k[1], 1],
           strides=[1, st[0], st[1], 1], pads=[0, pads[0], pads[1], 0, 0, pads[2], pads[3], 0], **attrs)
    if rng.random() < 0.3:
        b.node(g, "relu", "Relu", ["pool"], [[-1, out[0], out[1], c]])
    return g, {}, empty


def made_names(g, w, prefix):
    """The names the converter makes for nodes of its own when it converts
    (g, w) (its graph's nodes that name no IR node), or []."""
    b.save(g, prefix, w)
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            graph = MMdnnImporter(prefix).run()
    except Exception:  # noqa: BLE001 - a graph it refuses makes no names
        return []
    graph = graph[0] if isinstance(graph, tuple) else graph
    own = {n.name for n in g.node} | {n.name.replace("/", "_") for n in g.node}
    return sorted(n for n in graph.nodes if n not in own)


def renamed_case(rng, g, w, prefix):
    """A node of the valid graph `g` renamed, with every reference to it and
    its weights, to a name the converter makes for a node of its own when it
    converts the graph as it is (or that name with the counter the naming
    rule puts after a name that is taken): a graph that computes the same,
    compared with the reference as any valid graph. False where nothing is
    renamed."""
    # (not the name of an output of a node of several: "<node>:<k>")
    made = [n for n in made_names(g, w, prefix) if ":" not in n and not n.startswith("^")]
    nodes = [n for n in g.node if n.op != "DataInput"]
    if not made or not nodes:
        return False
    new = rng.choice(made) + ("_1" if rng.random() < 0.3 else "")
    if new in {n.name for n in g.node}:
        return False
    _rename_node(g, w, rng.choice(nodes), new)
    return True


# The kinds of case of this section, each marked at the head of its bytes.
SPECIAL = {b"Kpacked_": "packed", b"Kpooling": "pool_padding", b"Krenamed": "renamed"}


def special_case(rng, prefix):
    """One case of this section: its bytes, or None for a draw that gave none."""
    tag = rng.choice([b"Kpacked_", b"Kpacked_", b"Kpooling", b"Krenamed"])
    kind = SPECIAL[tag]
    if kind == "pool_padding":
        made = pool_padding_case(rng)
        if made is None:
            return None
        g, w, must = made
        return tag + (MUST if must else SAME) + case_bytes(g, w)
    g, w = irgen.valid(rng)
    if kind == "packed":
        made = packed_case(rng, g)
        if made is None:
            return None
        twin, must = made
        return tag + (MUST if must else TWIN + twin_bytes(twin)) + case_bytes(g, w)
    return tag + SAME + case_bytes(g, w) if renamed_case(rng, g, w, prefix) else None


def twin_bytes(g):
    data = g.SerializeToString(deterministic=True)
    return struct.pack("<I", len(data)) + data


# ---------------------------------------------------------------------------


def generate(rng):
    side = rng.random()
    if side < 0.1:
        return special_case(rng, os.path.abspath("mmdnn_fuzz_names"))
    if side < 0.28:
        made = class_case(rng)
        if made is None:
            return None
        g, w, must_refuse = made
        return (MUST if must_refuse else SAME) + case_bytes(g, w)
    side = rng.random()
    if side < 0.35:  # a valid graph, its values known; now and then changed a little
        g, w = irgen.valid(rng)
        if rng.random() < 0.15:
            read_names(rng, g, w)
        if rng.random() < 0.2:
            mutate_graph(rng, g)
        elif rng.random() < 0.1:
            w = mutate_weights(rng, w)
        return case_bytes(g, w)
    g, w = rng.choice(SEEDS)(rng)
    side = rng.random()
    if side < 0.55:
        mutate_graph(rng, g)
    elif side < 0.75:
        w = mutate_weights(rng, w)
    elif side < 0.85:
        mutate_graph(rng, g)
        w = mutate_weights(rng, w)
    graph_bytes = g.SerializeToString(deterministic=True)
    weight_bytes = npy_bytes(w) if rng.random() < 0.95 else b""
    if 0.85 <= side < 0.93:
        graph_bytes = damage_bytes(rng, graph_bytes)
    elif side >= 0.93 and weight_bytes:
        weight_bytes = damage_bytes(rng, weight_bytes)
    return struct.pack("<I", len(graph_bytes)) + graph_bytes + weight_bytes


def case_bytes(g, w):
    graph_bytes = g.SerializeToString(deterministic=True)
    return struct.pack("<I", len(graph_bytes)) + graph_bytes + npy_bytes(w)


def build(rng):
    # A draw the schema cannot hold (a value outside a field's type) is no case.
    while True:
        try:
            data = generate(rng)
        except (ValueError, TypeError, OverflowError):
            continue
        if data is not None:
            return data


def write_case(data, prefix):
    (n,) = struct.unpack("<I", data[:4])
    with open(prefix + ".pb", "wb") as f:
        f.write(data[4:4 + n])
    if os.path.exists(prefix + ".npy"):
        os.remove(prefix + ".npy")
    if len(data) > 4 + n:
        with open(prefix + ".npy", "wb") as f:
            f.write(data[4 + n:])


CASE = "mmdnn_fuzz_case.bin"


# ---------------------------------------------------------------------------
# What a written file computes


EVALUATED_ELEMENTS = 1 << 20  # a file with a larger layer is counted, not evaluated


def check_written(data, prefix, buf, outcomes, twin=None):
    """The file computes, and, wherever irref defines what the IR graph (or
    the graph `twin`, the bytes of the one it reads) computes, it computes
    that (irdiff.check)."""
    layers = bxnfile.layers(buf)
    if any(np.prod([max(s, 1) for s in (L["shape"] or [])], dtype=np.float64) > EVALUATED_ELEMENTS for L in layers):
        outcomes["unevaluated_large"] = outcomes.get("unevaluated_large", 0) + 1
        return
    (n,) = struct.unpack("<I", data[:4])
    try:
        graph = b.ir.GraphDef.FromString(twin if twin is not None else data[4:4 + n])
    except Exception:  # noqa: BLE001 - the importer read what the schema does not: only evaluated
        graph = None
    # (a graph with no weight file beside it has none: load_weights gives
    # {} for a missing file only within a conversion, whose errors it tells
    # from the program's)
    npy = prefix + ".npy"
    weights = load_weights(npy) if graph is not None and os.path.exists(npy) else {}
    if irdiff.check(buf, graph, weights):
        outcomes["compared"] = outcomes.get("compared", 0) + 1


def run_case(data, outcomes, prefix):
    kind = SPECIAL.get(data[:8])
    if kind:
        data = data[8:]
        try:
            run_marked(data, outcomes, prefix)
        except EXPECTED:
            outcomes[kind + "_refused"] = outcomes.get(kind + "_refused", 0) + 1
            raise
        outcomes[kind + "_converted"] = outcomes.get(kind + "_converted", 0) + 1
        return
    run_marked(data, outcomes, prefix)


def run_marked(data, outcomes, prefix):
    twin = None
    if data.startswith(TWIN):
        (n,) = struct.unpack("<I", data[4:8])
        twin, data = data[8:8 + n], data[8 + n:]
    must_refuse, same = data.startswith(MUST), data.startswith(SAME)
    if must_refuse or same:
        data = data[4:]
        key = "must_refuse" if must_refuse else "same_meaning"
        outcomes[key] = outcomes.get(key, 0) + 1
    write_case(data, prefix)
    # The case file stays the newest file where the fuzzer runs (the one
    # scripts/fuzz.sh keeps after a crash); the bxn file goes to out/.
    if os.path.exists(CASE):
        os.utime(CASE)
    out = os.path.join(os.path.dirname(prefix), "out")
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, "m.bxn")
    try:
        # (progress on stdout; on stderr the notices of sizes chosen)
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            convert(prefix + ".pb", path)
    except ConversionError as e:
        # The command line's one line wraps what the importer or writer
        # raised (a MemoryError among them): that is what is judged.
        if isinstance(e.__cause__, Exception):
            raise e.__cause__ from None
        raise
    with open(path, "rb") as f:
        buf = f.read()
    os.remove(path)
    if must_refuse:
        raise Unrefused("a graph holding more than its handlers read converted")
    check_written(data, prefix, buf, outcomes, twin)
    outcomes["converted"] += 1
    if same:
        outcomes["same_meaning_converted"] = outcomes.get("same_meaning_converted", 0) + 1


def main(seed, count, seconds):
    logging.disable(logging.CRITICAL)  # the unsupported fallback's log file stays small
    rng = random.Random(seed)
    outcomes = {"converted": 0}
    prefix = os.path.abspath("mmdnn_fuzz_model")
    return fuzz_loop.run(lambda: build(rng), lambda data: run_case(data, outcomes, prefix), EXPECTED, outcomes,
                         count, seconds, CASE, "mmdnn_fuzz_failure.bin", ".bin")


if __name__ == "__main__":
    if sys.argv[1] == "replay":
        with open(sys.argv[2], "rb") as f:
            run_case(f.read(), {"converted": 0}, os.path.abspath("mmdnn_fuzz_model"))
        print("converted")
        sys.exit(0)
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
