"""Structure-aware fuzzer of the TFLite importer and the writer.

Generates single-operator TFLite models through the published schema with
extreme shape, constant and option values, imports each and writes the
result. A share of the cases gives an operator that takes several inputs
(PACK, CONCATENATION, the splits, the element-wise arithmetic, TRANSPOSE,
FULLY_CONNECTED ...) inputs of shapes near one another: the same shape, one
size changed, one dimension more or less, a scalar; constants whose data
fill their shapes, or graph inputs. Another share gives an operator of sound
structure over a float32 4-D input, with drawn windows, strides, paddings,
sizes, masks and fused activations (`windowed`), and another the dilated
convolution TensorFlow writes as SPACE_TO_BATCH_ND, a convolution and
BATCH_TO_SPACE_ND, whole or broken (`dilated`), and another a sound windowed
operator given one part more than its handler reads (`mutated`: an extra
input or output, options of another type, an option at another value, a
field the schema does not define, an operand index that names no tensor,
custom options, intermediates, a second options table, a version of the
operator newer than the converter knows): such a case must
be refused, or its file compute what TensorFlow Lite's own interpreter
(LiteRT, with its builtin kernels, in a child process) computes. Another
share is what producers write for normalisations, GELU, max reductions and
activations (`lowered`: REDUCE_MAX of float32 data and of 8-bit codes,
RSQRT, SQUARED_DIFFERENCE, SQUARE, GELU, BROADCAST_TO, SELECT and SELECT_V2
of branches by a comparison with zero, int32 arithmetic, LayerNorm spelled
out), compared with the interpreter too, or, where TensorFlow Lite computes
something no file can or nothing at all, refused (GELU of erf, int32
arithmetic into a float32 output, a shape BROADCAST_TO cannot reach, a
REDUCE_MAX whose output has another grid or whose axes are not INT32); some
of these and of the windowed cases have one tensor renamed to a name the
converter makes for a node of its own when it converts the model as it is.

Every case must end in a bxn file or in one of the exception types the
importer and writer give; any other exception, a crash of the process or a
run out of the memory limit is a failure, and so is an error whose text does
not say what is wrong (messages.is_bare; FUZZ_TEXTS=1 lists the texts
instead). So are cases that end unsound: a lookup error (KeyError) that
leaves the importer (the command line would show its bare key), an error
in one of NumPy's own shape texts with no note naming the model's
operator, a folded value of
another shape than its node records, and a written file that does not
compute what TensorFlow Lite computes. Every written file is evaluated
(tests/bxn_eval) on random values of its inputs: it must evaluate, every
layer's value must have the Shape the layer declares, and its outputs must
have the shapes TensorFlow Lite's rules give (tests/wenlor/tflref, its
kernels transcribed in NumPy) and, for a model of float32 tensors, its
values; a model that TensorFlow Lite's own checks refuse must not convert.
With a seed the run is repeatable; it stops after COUNT cases or SECONDS
seconds, whichever first.

    python tflite_fuzz.py SEED COUNT SECONDS
"""
import atexit
import contextlib
import importlib
import importlib.util
import io
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wenlor"))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import tflbuild as tb  # noqa: E402
from tflbuild import T  # noqa: E402
from select_graph import select_graph  # noqa: E402
import bxn_eval  # noqa: E402
import bxnfile  # noqa: E402
import tflref  # noqa: E402
import fuzz_loop  # noqa: E402

from kestrava_bxn.convert import ModelGraph  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402
from kestrava_bxn.wenlor import TFLiteImporter  # noqa: E402

EXPECTED = (ValueError, KeyError, IndexError, TypeError, AttributeError, OverflowError, NotImplementedError,
            ZeroDivisionError)

# Operators with a handler, and the options table each reads.
OPTIONS = {
    "CONV_2D": "Conv2DOptions", "DEPTHWISE_CONV_2D": "DepthwiseConv2DOptions",
    "TRANSPOSE_CONV": "TransposeConvOptions", "FULLY_CONNECTED": "FullyConnectedOptions",
    "MAX_POOL_2D": "Pool2DOptions", "AVERAGE_POOL_2D": "Pool2DOptions", "L2_POOL_2D": "Pool2DOptions",
    "CONCATENATION": "ConcatenationOptions", "PACK": "PackOptions", "UNPACK": "UnpackOptions",
    "MEAN": "ReducerOptions", "SUM": "ReducerOptions", "REDUCE_MAX": "ReducerOptions",
    "RESIZE_BILINEAR": "ResizeBilinearOptions", "RESIZE_NEAREST_NEIGHBOR": "ResizeNearestNeighborOptions",
    "SQUEEZE": "SqueezeOptions", "STRIDED_SLICE": "StridedSliceOptions", "ADD": "AddOptions",
    "SUB": "SubOptions", "MUL": "MulOptions", "DIV": "DivOptions", "LEAKY_RELU": "LeakyReluOptions",
    "RESHAPE": "ReshapeOptions", "SOFTMAX": "SoftmaxOptions", "SPLIT": "SplitOptions",
    "SPLIT_V": "SplitVOptions", "GELU": "GeluOptions", "SELECT": "SelectOptions", "SELECT_V2": "SelectV2Options",
    "GREATER": "GreaterOptions", "GREATER_EQUAL": "GreaterEqualOptions", "BROADCAST_TO": "BroadcastToOptions",
}
PLAIN = ["SLICE", "EXPAND_DIMS", "TRANSPOSE", "SHAPE", "FILL", "PAD", "PADV2", "MIRROR_PAD", "RELU", "RELU6",
         "LOGISTIC", "TANH", "PRELU", "QUANTIZE", "DEQUANTIZE", "CAST", "SPACE_TO_BATCH_ND", "BATCH_TO_SPACE_ND",
         "MAXIMUM", "MINIMUM", "HARD_SWISH", "SQUARED_DIFFERENCE", "EXP", "ADD_N", "BATCH_MATMUL", "ZEROS_LIKE",
         "DEPTH_TO_SPACE", "SPACE_TO_DEPTH", "ARG_MAX", "GATHER", "TILE", "ABS", "FLOOR", "NEG", "SQRT",
         "L2_NORMALIZATION", "RSQRT", "SQUARE"]
OPS = sorted(OPTIONS) + PLAIN

DIMS = [-1, 0, 1, 1, 2, 2, 3, 4, 7, 2**31 - 1, -2**31]
INTS = [0, 1, -1, 2, 3, 4, -2, 2**31 - 1, -2**31, 2**63 - 1, -2**63, 2**40, 65536]
OPTION_INTS = [0, 1, -1, 2, 3, 4, 127, -128, 2**31 - 1, -2**31, 2**15, 255]


def pick_shape(rng):
    return [rng.choice(DIMS) if rng.random() < 0.3 else rng.randint(1, 4) for _ in range(rng.randint(0, 5))]


def pick_tensor(rng, name):
    shape = pick_shape(rng) if rng.random() < 0.9 else None
    kind = rng.random()
    if kind < 0.4:  # a graph input
        return T(name, shape, type=rng.choice([tb.FLOAT32, tb.FLOAT32, tb.INT8, tb.UINT8, tb.INT32]))
    n = rng.choice([0, 1, 2, 3, 4, 8]) if rng.random() < 0.3 else int(np.prod([d for d in shape or [1] if d > 0]))
    n = min(n, 64)
    if kind < 0.8:
        t = rng.choice([tb.INT32, tb.INT64])
        values = [rng.choice(INTS) for _ in range(n)]
        dtype = np.int32 if t == tb.INT32 else np.int64
        info = np.iinfo(dtype)
        data = np.asarray([min(max(v, info.min), info.max) for v in values], dtype)
    else:
        t = rng.choice([tb.FLOAT32, tb.INT8])
        data = (np.random.default_rng(rng.randrange(1 << 30)).standard_normal(n) * 4).astype(tb._NP[t])
    if rng.random() < 0.1:
        data = data.tobytes()[: rng.randrange(max(1, data.nbytes))]  # data that fits no shape
    quant = None
    if rng.random() < 0.1:
        quant = {"scale": [rng.choice([0.5, 0.0, -1.0, 1e30])], "zero_point": [rng.choice([0, 3, 2**40])],
                 "axis": rng.choice([0, 1, -1, 2**31 - 1])}
    return T(name, shape, type=t, data=data, quant=quant)


def option_fields(rng, table):
    mod = importlib.import_module("tflite." + table)
    prefix = table + "Add"
    fields = {}
    for attr in dir(mod):
        if not attr.startswith(prefix) or rng.random() < 0.3:
            continue
        field = attr[len(prefix):]
        snake = "".join("_" + c.lower() if c.isupper() else c for c in field).lstrip("_")
        if hasattr(mod, "%sStart%sVector" % (table, field)):
            fields[snake] = [rng.choice(OPTION_INTS) for _ in range(rng.randint(0, 5))]
        else:
            fields[snake] = rng.choice(OPTION_INTS)
    return fields


def generate(rng):
    op = rng.choice(OPS)
    inputs = [pick_tensor(rng, "i%d" % k) for k in range(rng.randint(1, 4))]
    outputs = [T("o%d" % k, pick_shape(rng)) for k in range(1 if rng.random() < 0.8 else rng.randint(0, 3))]
    options = None
    if op in OPTIONS and rng.random() < 0.95:
        options = {"type": OPTIONS[op], "fields": option_fields(rng, OPTIONS[op])}
    tensors = inputs + outputs
    outs = list(range(len(inputs), len(tensors)))
    graph_inputs = [i for i, t in enumerate(inputs) if t.data is None]
    return tb.build(tensors, [(0, list(range(len(inputs))), outs, options)], graph_inputs, outs, [op])


# Operators that take several inputs of related shapes, with the inputs they
# read: "v" a value of the drawn shapes, "axis" an int32 axis constant,
# "sizes" an int32 size list, "perm" an int32 permutation.
MULTI = {
    "PACK": ["v", "v", "v"], "CONCATENATION": ["v", "v", "v"], "ADD": ["v", "v"], "SUB": ["v", "v"],
    "MUL": ["v", "v"], "DIV": ["v", "v"], "SPLIT": ["axis", "v"], "SPLIT_V": ["v", "sizes", "axis"],
    "UNPACK": ["v"], "TRANSPOSE": ["v", "perm"], "FULLY_CONNECTED": ["v", "v", "v"], "SLICE": ["v", "sizes", "sizes"],
    "STRIDED_SLICE": ["v", "sizes", "sizes", "sizes"], "RESHAPE": ["v", "sizes"], "SQUEEZE": ["v"],
    "EXPAND_DIMS": ["v", "axis"], "PRELU": ["v", "v"], "MEAN": ["v", "sizes"],
}


def near_shape(rng, base):
    """A shape near `base`: itself, one size changed, one dimension more or
    less, or a scalar."""
    shape = list(base)
    kind = rng.random()
    if kind < 0.45:
        return shape
    if kind < 0.7 and shape:
        shape[rng.randrange(len(shape))] = rng.randint(1, 4)
    elif kind < 0.8:
        shape.insert(rng.randint(0, len(shape)), rng.randint(1, 3))
    elif kind < 0.9 and shape:
        del shape[rng.randrange(len(shape))]
    else:
        shape = []
    return shape


INT32_EXTREMES = [0, 1, -1, 2, -2, 3, 7, -7, 2**31 - 1, -2**31, 2**30, 46341, 65536, -65536]


def related(rng):
    """One operator of MULTI over inputs of shapes near one another."""
    op = rng.choice(sorted(MULTI))
    base = [rng.randint(1, 4) for _ in range(rng.randint(0, 4))]
    constant = rng.random() < 0.6
    # int32 arithmetic on constants (folded), at the values where a fold
    # through float or a wrapped type parts from TensorFlow Lite's.
    integers = op in ("ADD", "SUB", "MUL", "DIV") and rng.random() < 0.3
    tensors = []
    for k, role in enumerate(MULTI[op][:rng.randint(1, len(MULTI[op]))] if op in ("PACK", "CONCATENATION")
                             else MULTI[op]):
        name = "i%d" % k
        if role == "v":
            shape = near_shape(rng, base) if k else list(base)
            data = None
            if integers:
                data = np.array([rng.choice(INT32_EXTREMES) for _ in range(int(np.prod(shape)))],
                                np.int32).reshape(shape)
                tensors.append(T(name, shape, type=tb.INT32, data=data))
                continue
            if constant or rng.random() < 0.2:
                data = np.random.default_rng(rng.randrange(1 << 30)).standard_normal(shape).astype(np.float32)
            tensors.append(T(name, shape, data=data))
        else:
            rank = len(base)
            if role == "axis":
                values = [rng.randint(-rank - 1, rank)]
            elif role == "perm":
                values = list(range(rank))
                rng.shuffle(values)
                if rng.random() < 0.3:
                    values = [rng.randint(-rank, rank) for _ in range(rng.choice([rank, rank, max(rank - 1, 0)]))]
            else:
                values = [rng.choice([-1, 0, 1, 1, 2, 3, 4]) for _ in range(rng.choice([rank, rank, rank + 1, 2]))]
            tensors.append(T(name, [] if role == "axis" and rng.random() < 0.5 else [len(values)], type=tb.INT32,
                             data=np.asarray(values, np.int32)))
    n_out = {"SPLIT": rng.randint(1, 4), "SPLIT_V": rng.randint(1, 4), "UNPACK": rng.randint(1, 4)}.get(op, 1)
    outputs = [T("o%d" % k, near_shape(rng, base), type=tb.INT32 if integers else tb.FLOAT32) for k in range(n_out)]
    options = None
    if op in OPTIONS:
        fields = {}
        if op in ("PACK", "CONCATENATION", "UNPACK"):
            fields["axis"] = rng.randint(-len(base) - 1, len(base))
        if op in ("PACK", "UNPACK"):
            fields["values_count" if op == "PACK" else "num"] = len(tensors) if op == "PACK" else n_out
        if op in ("SPLIT", "SPLIT_V"):
            fields["num_splits"] = n_out
        if op == "FULLY_CONNECTED":
            fields["keep_num_dims"] = rng.random() < 0.3
        if op == "MEAN":
            fields["keep_dims"] = rng.random() < 0.5
        options = {"type": OPTIONS[op], "fields": fields}
    all_tensors = tensors + outputs
    outs = list(range(len(tensors), len(all_tensors)))
    graph_inputs = [i for i, t in enumerate(tensors) if t.data is None]
    return tb.build(all_tensors, [(0, list(range(len(tensors))), outs, options)], graph_inputs, outs, [op])


def small(rng, lo, hi):
    return rng.randint(lo, hi)


def windowed(rng):
    """One operator of sound structure over a float32 [batch, height, width,
    channels] graph input, with drawn windows, strides, paddings, sizes,
    masks and fused activations: the cases whose values TensorFlow Lite's
    kernels fix in detail (convolutions, pools, resizes, slices ...)."""
    tensors, op, graph_inputs, outputs, names = windowed_spec(rng)
    return tb.build(tensors, [op], graph_inputs, outputs, names)


def windowed_spec(rng):
    """windowed's model as tflbuild.build's arguments (tensors, the one
    operator, graph inputs, outputs, operator names)."""
    op = rng.choice(["CONV_2D", "DEPTHWISE_CONV_2D", "TRANSPOSE_CONV", "MAX_POOL_2D", "AVERAGE_POOL_2D",
                     "RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR", "MEAN", "SOFTMAX", "STRIDED_SLICE",
                     "FULLY_CONNECTED", "L2_NORMALIZATION", "LEAKY_RELU", "HARD_SWISH", "PAD", "PADV2"])
    n, h, w, c = small(rng, 1, 2), small(rng, 1, 6), small(rng, 1, 6), small(rng, 1, 4)
    x = T("x", [n, h, w, c])
    r = np.random.default_rng(rng.randrange(1 << 30))

    def const(name, shape, ints=None):
        if ints is not None:
            return T(name, [len(ints)], type=tb.INT32, data=np.asarray(ints, np.int32))
        return T(name, list(shape), data=r.standard_normal(shape).astype(np.float32))

    act = rng.choice([0, 0, 1, 3, 4, 5])
    padding = rng.choice([0, 0, 1, 1, rng.choice([2, -1])])
    sh, sw = small(rng, 1, 3), small(rng, 1, 3)
    inputs, options = [x], None
    if op in ("CONV_2D", "DEPTHWISE_CONV_2D"):
        kh, kw = small(rng, 1, 3), small(rng, 1, 3)
        fields = {"padding": padding, "stride_h": sh, "stride_w": sw, "dilation_h_factor": small(rng, 1, 2),
                  "dilation_w_factor": small(rng, 1, 2), "fused_activation_function": act}
        if op == "CONV_2D":
            groups = rng.choice([g for g in (1, 2, c) if c % g == 0])
            cout = groups * small(rng, 1, 3)
            inputs.append(const("w", [cout, kh, kw, c // groups]))
            options = {"type": "Conv2DOptions", "fields": fields}
        else:
            m = small(rng, 1, 2)
            cout = c * m
            fields["depth_multiplier"] = m if rng.random() < 0.9 else small(rng, 0, 3)
            inputs.append(const("w", [1, kh, kw, cout]))
            options = {"type": "DepthwiseConv2DOptions", "fields": fields}
        inputs.append(const("b", [cout]))
    elif op == "TRANSPOSE_CONV":
        kh, kw, cout = small(rng, 1, 3), small(rng, 1, 3), small(rng, 1, 3)
        oh = max(1, (h - 1) * sh + kh + rng.choice([0, 0, -1, 1, -kh]))
        ow = max(1, (w - 1) * sw + kw + rng.choice([0, 0, -1, 1, -kw]))
        inputs = [const("s", None, [n, oh, ow, cout]), const("w", [cout, kh, kw, c]), x]
        if rng.random() < 0.5:
            inputs.append(const("b", [cout]))
        options = {"type": "TransposeConvOptions", "fields": {"padding": padding, "stride_h": sh, "stride_w": sw,
                                                              "fused_activation_function": act}}
    elif op in ("MAX_POOL_2D", "AVERAGE_POOL_2D"):
        options = {"type": "Pool2DOptions", "fields": {"padding": padding, "stride_h": sh, "stride_w": sw,
                                                       "filter_height": small(rng, 1, 4),
                                                       "filter_width": small(rng, 1, 4),
                                                       "fused_activation_function": act}}
    elif op.startswith("RESIZE"):
        inputs.append(const("size", None, [small(rng, 1, 8), small(rng, 1, 8)]))
        table = "ResizeBilinearOptions" if op == "RESIZE_BILINEAR" else "ResizeNearestNeighborOptions"
        options = {"type": table, "fields": {"align_corners": rng.random() < 0.4,
                                             "half_pixel_centers": rng.random() < 0.4}}
    elif op == "MEAN":
        axes = rng.sample(range(-4, 4), small(rng, 0, 3))
        inputs.append(const("axes", None, axes))
        options = {"type": "ReducerOptions", "fields": {"keep_dims": rng.random() < 0.5}}
    elif op == "SOFTMAX":
        options = {"type": "SoftmaxOptions", "fields": {"beta": rng.choice([1.0, 1.0, 0.5])}}
    elif op == "STRIDED_SLICE":
        k = small(rng, 1, 4)
        for name in ("begin", "end"):
            inputs.append(const(name, None, [small(rng, -5, 5) for _ in range(k)]))
        inputs.append(const("strides", None, [rng.choice([1, 1, 2, -1, -2, 3]) for _ in range(k)]))
        options = {"type": "StridedSliceOptions",
                   "fields": {m: rng.choice([0, 0, small(rng, 0, 15)]) for m in
                              ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask")}}
    elif op == "FULLY_CONNECTED":
        keep = rng.random() < 0.3
        depth = c if keep or rng.random() < 0.5 else rng.choice([h * w * c, w * c, c])
        units = small(rng, 1, 4)
        inputs += [const("w", [units, depth])] + ([const("b", [units])] if rng.random() < 0.7 else [])
        options = {"type": "FullyConnectedOptions", "fields": {"keep_num_dims": keep, "fused_activation_function":
                                                               rng.choice([0, 1, 3])}}
    elif op == "LEAKY_RELU":
        options = {"type": "LeakyReluOptions", "fields": {"alpha": rng.choice([0.1, 0.2, -0.5])}}
    elif op in ("PAD", "PADV2"):
        inputs.append(T("p", [4, 2], type=tb.INT32, data=np.asarray(
            [[small(rng, 0, 2), small(rng, 0, 2)] for _ in range(4)], np.int32)))
        if op == "PADV2" or rng.random() < 0.2:
            inputs.append(const("v", []))
    tensors = inputs + [T("y", [1])]
    return tensors, (0, list(range(len(inputs))), [len(inputs)], options), [inputs.index(x)], [len(inputs)], [op]


# The parts of a node a handler may pass over: each mutation gives the
# operator of a sound windowed model one part more (or one part of another
# kind); the converted file must then compute what TensorFlow Lite's own
# interpreter computes, or the conversion be refused.
MUTATIONS = ["extra_input", "options_type", "option_value", "options_slot", "bad_index", "custom_options",
             "extra_output", "intermediates", "options2", "mutating_input", "operator_slot", "no_options", "version"]


def newest_versions():
    """Operator -> the newest version of it the converter knows (the
    versions its table states), read once."""
    if not NEWEST:
        from kestrava_bxn import wenlor

        for e in wenlor._operator_table():
            if e["versions"]:
                NEWEST[e["name"]] = int(e["versions"].split()[-1])
    return NEWEST


NEWEST = {}
TABLES = sorted(set(OPTIONS.values()) | {"L2NormOptions", "ShapeOptions", "CastOptions", "PadOptions",
                                         "FillOptions", "GatherOptions", "ArgMaxOptions"})


def mutated(rng):
    tensors, (opcode, ins, outs, options), graph_inputs, outputs, names = windowed_spec(rng)
    ins, outs, extra = list(ins), list(outs), {}
    kind = rng.choice(MUTATIONS)
    if kind == "extra_input":
        ins.insert(rng.randint(0, len(ins)), rng.randrange(len(tensors) - 1))
    elif kind == "options_type":
        table = rng.choice(TABLES)
        options = {"type": table, "fields": option_fields(rng, table)}
    elif kind == "option_value":
        table = options["type"] if options else rng.choice(TABLES)
        fields = dict(options["fields"]) if options else {}
        drawn = option_fields(random.Random(rng.random()), table)
        if drawn:
            field = rng.choice(sorted(drawn))
            fields[field] = drawn[field]
        options = {"type": table, "fields": fields}
    elif kind == "options_slot":
        options = dict(options or {"type": rng.choice(TABLES), "fields": {}})
        options["slots"] = {rng.randint(6, 24): rng.choice([1, -1, 7, 2**31 - 1])}
    elif kind == "bad_index":
        k = rng.randrange(len(ins))
        # An omitted convolution bias converts as no bias, which current
        # TensorFlow Lite kernels refuse to compute: nothing to compare with.
        omitted_bias = k == 2 and names[opcode] in ("CONV_2D", "DEPTHWISE_CONV_2D")
        ins[k] = rng.choice([-2, -65534, -2**31] + ([] if omitted_bias else [-1]))
    elif kind == "custom_options":
        extra["custom_options"] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
    elif kind == "extra_output":
        tensors.append(T("y2", [1]))
        outs.append(len(tensors) - 1)
        outputs = outputs + [len(tensors) - 1]
    elif kind == "intermediates":
        extra["intermediates"] = [rng.randrange(len(tensors))]
    elif kind == "options2":
        if rng.random() < 0.5:
            extra["builtin_options2_type"] = rng.randint(1, 4)
        else:  # a composite's, named as the PyTorch-to-TFLite converter names them, or oddly
            name = rng.choice(["aten.avg_pool2d.default", "", "odd\nname", "\u00e9t\u00e9"])
            extra["builtin_options2"] = {"type": "StableHLOCompositeOptions",
                                         "fields": {"name": name, "decomposition_subgraph_index": rng.randint(-1, 2)}}
    elif kind == "mutating_input":
        extra["mutating_variable_inputs"] = [rng.random() < 0.5 for _ in ins]
    elif kind == "operator_slot":
        extra["slots"] = {rng.randint(14, 24): rng.choice([1, -1, 9])}
    elif kind == "version":
        # A version of the operator newer than the converter (and LiteRT)
        # knows: refused before its handler runs.
        name = names[opcode]
        names = list(names)
        newest = newest_versions().get(name, 1)
        names[opcode] = {"builtin": tb.OP[name], "version": rng.choice([newest + 1, newest + 2, newest + 100, 2**31 - 1])}
    else:
        options = None
    return tb.build(tensors, [(opcode, ins, outs, options, extra)], graph_inputs, outputs, names)


def dilated(rng):
    """SPACE_TO_BATCH_ND, a convolution over the batched sub-images and
    BATCH_TO_SPACE_ND over a float32 [batch, height, width, channels] input
    (the dilated convolution TensorFlow writes), with drawn blocks, paddings
    (negative ones too), crops, inner strides, dilations, padding codes and
    fused activations; now and then the two blocks differ, a batched tensor
    is also an output or read by another operator, or the pattern is cut
    short."""
    n, h, w, c = small(rng, 1, 2), rng.choice([1, 2] + [small(rng, 3, 9)] * 4), \
        rng.choice([1, 2] + [small(rng, 3, 9)] * 4), small(rng, 1, 3)
    r = np.random.default_rng(rng.randrange(1 << 30))
    block = [small(rng, 1, 3), small(rng, 1, 3)]
    pads = []
    for size, b in zip((h, w), block):
        before = rng.randint(-1, 3)
        after = (-(size + before)) % b + rng.choice([0, 0, b]) if rng.random() < 0.9 else rng.randint(-1, 3)
        pads.append([before, after])
    crops = [[rng.choice([0, 0, 0, 1, 2, 3]), rng.choice([0, 0, 0, 1, 2, 3])] for _ in range(2)]
    depthwise = rng.random() < 0.4
    kh, kw = small(rng, 1, 3), small(rng, 1, 3)
    fields = {"padding": rng.choice([0, 1] * 8 + [2]), "stride_h": rng.choice([1] * 12 + [2]),
              "stride_w": rng.choice([1] * 12 + [2]), "dilation_h_factor": rng.choice([1, 1, 2]),
              "dilation_w_factor": rng.choice([1, 1, 2]), "fused_activation_function": rng.choice([0, 0, 1, 3])}
    if depthwise:
        m = small(rng, 1, 2)
        fields["depth_multiplier"] = m
        wt = T("w", [1, kh, kw, c * m], data=r.standard_normal([1, kh, kw, c * m]).astype(np.float32))
        cout = c * m
    else:
        cout = small(rng, 1, 3)
        wt = T("w", [cout, kh, kw, c], data=r.standard_normal([cout, kh, kw, c]).astype(np.float32))
    out_block = block if rng.random() < 0.9 else [small(rng, 1, 3), small(rng, 1, 3)]
    tensors = [T("x", [n, h, w, c]), T("block", [2], tb.INT32, data=np.asarray(block, np.int32)),
               T("pads", [2, 2], tb.INT32, data=np.asarray(pads, np.int32)), T("s2b", [1]), wt,
               T("b", [cout], data=r.standard_normal(cout).astype(np.float32)), T("conv", [1]),
               T("block2", [2], tb.INT32, data=np.asarray(out_block, np.int32)),
               T("crops", [2, 2], tb.INT32, data=np.asarray(crops, np.int32)), T("y", [1]), T("r", [1])]
    options = {"type": "DepthwiseConv2DOptions" if depthwise else "Conv2DOptions", "fields": fields}
    ops = [(0, [0, 1, 2], [3]), (1, [3, 4, 5], [6], options), (2, [6, 7, 8], [9])]
    names = ["SPACE_TO_BATCH_ND", "DEPTHWISE_CONV_2D" if depthwise else "CONV_2D", "BATCH_TO_SPACE_ND", "RELU"]
    tail = rng.choice(["output"] * 6 + ["relu", "relu", "conv_out", "s2b_out", "conv_read", "short"])
    outputs = [9]
    if tail == "relu":
        ops.append((3, [9], [10]))
        outputs = [10]
    elif tail == "conv_out":
        outputs = [6, 9]
    elif tail == "s2b_out":
        outputs = [3, 9]
    elif tail == "conv_read":
        ops.append((3, [6], [10]))
        outputs = [9, 10]
    elif tail == "short":
        ops, outputs = ops[:2], [6]
    return tb.build(tensors, ops, [0], outputs, names)


# Quantisation that must agree across an operator's tensors, and the parts
# a handler reads only sometimes: a sound quantised (or named, or reshaped)
# model given one of these, whose file must compute what TensorFlow Lite's
# interpreter computes (quantised outputs to one step of their grid), or be
# refused.
QUANT_MUTATIONS = ["codes", "quantized_dimension", "filter_zero_point", "names", "reshape_shape", "fixed_output",
                   "int16_zero_point", "per_channel", "no_quantisation", "tensor_quantisation", "bias_type",
                   "fc_output_type"]
CODE_OPS = ["RESHAPE", "SQUEEZE", "EXPAND_DIMS", "TRANSPOSE", "SLICE", "STRIDED_SLICE", "SPLIT", "SPLIT_V", "PAD",
            "PADV2", "MAX_POOL_2D", "AVERAGE_POOL_2D", "RESIZE_NEAREST_NEIGHBOR", "RESIZE_BILINEAR", "CONCATENATION",
            "PACK", "UNPACK", "FILL"]
FILTER_OPS = ["CONV_2D", "DEPTHWISE_CONV_2D", "TRANSPOSE_CONV", "FULLY_CONNECTED"]
RESHAPES = [[16], [4, 4], [2, 8], [8, 2], [1, 16], [2, 2, 4], [-1, 4], [4, -1, 2]]


def grid(rng, ty):
    """A scale and zero point of an integer type (int16 symmetric)."""
    shift = 128 if ty == tb.UINT8 else 0
    zero = 0 if ty == tb.INT16 else shift + rng.randint(-6, 6)
    return {"scale": [rng.choice([0.02, 0.05, 0.1, 0.0625])], "zero_point": [zero]}


def moved(rng, q, ty):
    """The same grid (half the draws), or one with the zero point moved or
    another scale."""
    if rng.random() < 0.5:
        return q
    if rng.random() < 0.5 and ty != tb.INT16:
        return {"scale": q["scale"], "zero_point": [q["zero_point"][0] + rng.choice([-7, -1, 1, 7])]}
    return {"scale": [q["scale"][0] * rng.choice([0.5, 2.0, 1.37])], "zero_point": q["zero_point"]}


def codes_spec(rng):
    """An operator that moves integer codes, its output quantised as its
    input or not."""
    op = rng.choice(CODE_OPS)
    # TensorFlow Lite's int16 RESIZE_BILINEAR interpolates with coarser
    # weights than its other kernels (3 steps off at codes of 1000, 20 at
    # 8000), which the file does not follow: left out here.
    ty = rng.choice([tb.INT8, tb.UINT8] + ([] if op == "RESIZE_BILINEAR" else [tb.INT16]))
    qin = grid(rng, ty)
    qout = moved(rng, qin, ty)
    i32 = lambda name, v: T(name, list(np.shape(v)), tb.INT32, data=np.asarray(v, np.int32))  # noqa: E731
    x = T("x", [1, 2, 3, 4], ty, quant=qin)

    def y(shape, name="y"):
        return T(name, shape, ty, quant=qout)
    opts = None
    if op == "RESHAPE":
        ins, outs, opts = [x, i32("s", [6, 4])], [y([6, 4])], {"type": "ReshapeOptions", "fields": {"new_shape": [6, 4]}}
    elif op == "SQUEEZE":
        ins, outs, opts = [x], [y([2, 3, 4])], {"type": "SqueezeOptions", "fields": {"squeeze_dims": [0]}}
    elif op == "EXPAND_DIMS":
        ins, outs = [x, i32("a", [rng.randint(0, 4)])], [y([1])]
    elif op == "TRANSPOSE":
        perm = [0, 1, 2, 3]
        rng.shuffle(perm)
        ins, outs = [x, i32("p", perm)], [y([1])]
    elif op == "SLICE":
        ins, outs = [x, i32("b", [0, 1, 0, 1]), i32("z", [1, 1, 2, 3])], [y([1, 1, 2, 3])]
    elif op == "STRIDED_SLICE":
        ins, outs = [x, i32("b", [0, 0, 0, 0]), i32("e", [1, 2, 3, 4]), i32("st", [1, 1, 2, 2])], [y([1, 2, 2, 2])]
        opts = {"type": "StridedSliceOptions", "fields": {}}
    elif op == "SPLIT":
        ins, outs = [i32("a", [3]), x], [y([1, 2, 3, 2]), y([1, 2, 3, 2], "y2")]
        opts = {"type": "SplitOptions", "fields": {"num_splits": 2}}
    elif op == "SPLIT_V":
        ins, outs = [x, i32("z", [1, 3]), i32("a", [3])], [y([1, 2, 3, 1]), y([1, 2, 3, 3], "y2")]
        opts = {"type": "SplitVOptions", "fields": {"num_splits": 2}}
    elif op in ("PAD", "PADV2"):
        ins, outs = [x, i32("p", [[0, 0], [1, 0], [0, 2], [0, 0]])], [y([1, 3, 5, 4])]
        if op == "PADV2":
            ins.append(T("v", [], ty, data=np.asarray([rng.randint(0, 9)], tb._NP[ty]),
                         quant=rng.choice([qin, qout])))
    elif op in ("MAX_POOL_2D", "AVERAGE_POOL_2D"):
        ins, outs = [x], [y([1, 1, 2, 4])]
        opts = {"type": "Pool2DOptions", "fields": {"padding": 1, "stride_h": 1, "stride_w": 1,
                                                     "filter_height": 2, "filter_width": 2}}
    elif op.startswith("RESIZE"):
        ins, outs = [x, i32("size", [3, 5])], [y([1, 3, 5, 4])]
        opts = {"type": "ResizeBilinearOptions" if op == "RESIZE_BILINEAR" else "ResizeNearestNeighborOptions",
                "fields": {"half_pixel_centers": rng.random() < 0.5}}
    elif op in ("CONCATENATION", "PACK"):
        other = T("x2", [1, 2, 3, 4], ty, quant=rng.choice([qin, qout]))
        if op == "PACK":
            ins, outs = [x, other], [y([2, 1, 2, 3, 4])]
            opts = {"type": "PackOptions", "fields": {"axis": 0, "values_count": 2}}
        else:
            ins, outs = [x, other], [y([1, 2, 3, 8])]
            opts = {"type": "ConcatenationOptions", "fields": {"axis": 3}}
    elif op == "UNPACK":
        ins, outs = [x], [y([2, 3, 4]), y([2, 3, 4], "y2")][:1]
        ins = [T("x", [2, 3, 4], ty, quant=qin)]
        outs = [y([3, 4]), y([3, 4], "y2")]
        opts = {"type": "UnpackOptions", "fields": {"num": 2, "axis": 0}}
    else:  # FILL of a quantised value, added to the input
        ins = [i32("d", [1, 2, 3, 4]), T("v", [], ty, data=np.asarray([rng.randint(0, 9)], tb._NP[ty]), quant=qin)]
        outs = [y([1, 2, 3, 4])]
    return ins, outs, opts, op


def filter_spec(rng, kind):
    """A convolution or fully-connected operator of an 8-bit filter: int8,
    uint8, int16 data with int8 weights, or float data (hybrid), per channel
    along a drawn axis, or with drawn zero points."""
    data_type = rng.choice([tb.INT8, tb.INT8, tb.UINT8, tb.INT16, tb.FLOAT32, tb.FLOAT32])
    op = rng.choice(FILTER_OPS)
    wt = tb.UINT8 if data_type == tb.UINT8 or (data_type == tb.FLOAT32 and rng.random() < 0.1) else tb.INT8
    c = 4  # every filter axis but the kernel's own of 4, so a drawn axis always fits the scales
    shift = 128 if wt == tb.UINT8 else 0
    if op == "CONV_2D":
        w_shape, x_shape, y_shape, channels = [c, 3, 4, c], [1, 4, 5, c], [1, 4, 5, c], 0
        opts = {"type": "Conv2DOptions", "fields": {"padding": 0, "stride_h": 1, "stride_w": 1}}
    elif op == "DEPTHWISE_CONV_2D":
        w_shape, x_shape, y_shape, channels = [1, 4, 4, c], [1, 4, 5, c], [1, 4, 5, c], 3
        opts = {"type": "DepthwiseConv2DOptions", "fields": {"padding": 0, "stride_h": 1, "stride_w": 1,
                                                              "depth_multiplier": 1}}
    elif op == "TRANSPOSE_CONV":
        w_shape, x_shape, y_shape, channels = [c, 4, 4, c], [1, 2, 3, c], [1, 4, 6, c], 0
        opts = {"type": "TransposeConvOptions", "fields": {"padding": 0, "stride_h": 2, "stride_w": 2}}
    else:
        w_shape, x_shape, y_shape, channels = [c, c], [2, c], [2, c], 0
        opts = {"type": "FullyConnectedOptions", "fields": {}}
    per_channel = rng.random() < 0.7 and data_type != tb.UINT8  # uint8 kernels take one scale
    axis = channels
    if kind == "quantized_dimension" and per_channel:
        axis = rng.choice([a for a in range(len(w_shape)) if w_shape[a] == c])
    n = w_shape[axis] if per_channel else 1
    zeros = [shift] * n
    if kind == "filter_zero_point" and rng.random() < 0.6:
        zeros = [shift + rng.choice([-3, 1, 5]) for _ in range(n)]
    r = np.random.default_rng(rng.randrange(1 << 30))
    scales = r.uniform(0.005, 0.02, n).astype(np.float32)
    w = T("w", w_shape, wt, data=(r.integers(-100, 100, w_shape) + shift).astype(tb._NP[wt]),
          quant={"scale": scales.tolist(), "zero_point": zeros, "axis": axis})
    if data_type == tb.FLOAT32:
        x, y = T("x", x_shape), T("y", y_shape)
        b = T("b", [c], data=r.standard_normal(c).astype(np.float32))
    else:
        xq = grid(rng, data_type)
        x = T("x", x_shape, data_type, quant=xq)
        y = T("y", y_shape, data_type, quant={"scale": [0.05 if data_type != tb.INT16 else 0.002],
                                              "zero_point": [0 if data_type == tb.INT16 else shift - 2]})
        bias_scales = (xq["scale"][0] * scales.astype(np.float64)).astype(np.float32)
        # TensorFlow's converter keeps the biases of int16 data in int64.
        bias_type = tb.INT64 if data_type == tb.INT16 else tb.INT32
        b = T("b", [c], bias_type, data=r.integers(-300, 300, c).astype(tb._NP[bias_type]),
              quant={"scale": bias_scales.tolist(), "zero_point": [0] * n})
    if op == "TRANSPOSE_CONV":
        ins = [T("s", [4], tb.INT32, data=np.asarray(y_shape, np.int32)), w, x] + ([b] if b else [])
    else:
        ins = [x, w] + ([b] if b else [])
    return ins, [y], opts, op


# Operators whose kernels read tensors through their scales, for the
# mutations below, with the element types their kernels take.
SCALED_OPS = {"ABS": "i8 i16", "RELU": "i8 u8 i16", "RELU6": "i8 u8 i16", "LOGISTIC": "i8 u8 i16",
              "TANH": "i8 u8 i16", "EXP": "i8 i16", "SOFTMAX": "i8 u8 i16", "LEAKY_RELU": "i8 u8 i16",
              "HARD_SWISH": "i8 u8", "L2_NORMALIZATION": "i8 u8", "PRELU": "i8 u8", "ADD": "i8 u8 i16",
              "SUB": "i8 u8 i16", "MUL": "i8 u8 i16", "MEAN": "i8 u8 i16", "QUANTIZE": "i8 u8 i16",
              "DEQUANTIZE": "i8 u8 i16", "CONCATENATION": "i8 u8 i16", "EXPAND_DIMS": "i8 u8 i16",
              "RESHAPE": "i8 u8 i16", "PAD": "i8 u8 i16", "MAX_POOL_2D": "i8 u8 i16",
              "FULLY_CONNECTED": "i8 u8 i16"}
TYPES = {"i8": tb.INT8, "u8": tb.UINT8, "i16": tb.INT16}
# The output grids the kernels fix: (op, type) -> (scale, zero point or None for any).
FIXED = {("SOFTMAX", tb.INT8): (1 / 256, -128), ("SOFTMAX", tb.UINT8): (None, 0),
         ("SOFTMAX", tb.INT16): (1 / 32768, 0), ("LOGISTIC", tb.INT8): (1 / 256, None),
         ("LOGISTIC", tb.UINT8): (1 / 256, None), ("LOGISTIC", tb.INT16): (1 / 32768, 0),
         ("TANH", tb.INT16): (1 / 32768, 0), ("L2_NORMALIZATION", tb.INT8): (1 / 128, 0),
         ("L2_NORMALIZATION", tb.UINT8): (1 / 128, 128)}
OPTION_TABLES = {"SOFTMAX": {"type": "SoftmaxOptions", "fields": {"beta": 1.0}},
                 "LEAKY_RELU": {"type": "LeakyReluOptions", "fields": {"alpha": 0.2}},
                 "ABS": {"type": "AbsOptions", "fields": {}}, "EXP": {"type": "ExpOptions", "fields": {}},
                 "HARD_SWISH": {"type": "HardSwishOptions", "fields": {}},
                 "L2_NORMALIZATION": {"type": "L2NormOptions", "fields": {}},
                 "QUANTIZE": {"type": "QuantizeOptions", "fields": {}},
                 "DEQUANTIZE": {"type": "DequantizeOptions", "fields": {}},
                 "MEAN": {"type": "ReducerOptions", "fields": {}},
                 "CONCATENATION": {"type": "ConcatenationOptions", "fields": {"axis": 3}},
                 "RESHAPE": {"type": "ReshapeOptions", "fields": {"new_shape": [6, 4]}},
                 "MAX_POOL_2D": {"type": "Pool2DOptions", "fields": {"padding": 1, "stride_h": 1, "stride_w": 1,
                                                                     "filter_height": 2, "filter_width": 2}},
                 "FULLY_CONNECTED": {"type": "FullyConnectedOptions", "fields": {}},
                 **{op: {"type": op.capitalize() + "Options", "fields": {}} for op in ("ADD", "SUB", "MUL")}}


def scaled_spec(rng, op, ty, qx, qy, qc, out_type=None):
    """`op` of a [1, 2, 3, 4] input x of `ty` quantised `qx` into y (of
    `out_type`, else `ty`) quantised `qy`; a second operand (a constant or
    an input, of one value per channel where it broadcasts) quantised
    `qc`."""
    i32 = lambda name, v: T(name, list(np.shape(v)), tb.INT32, data=np.asarray(v, np.int32))  # noqa: E731
    shift = 128 if ty == tb.UINT8 else 0
    x = T("x", [1, 2, 3, 4], ty, quant=qx)
    y = lambda shape: T("y", shape, out_type or ty, quant=qy)  # noqa: E731
    codes = lambda shape: (np.random.default_rng(rng.randrange(1 << 30)).integers(-90, 90, shape)  # noqa: E731
                           + shift).astype(tb._NP[ty])
    ins, shape = [x], [1, 2, 3, 4]
    if op in ("ADD", "SUB", "MUL", "PRELU"):
        ins.append(T("c", [4], ty, data=codes([4]), quant=qc) if rng.random() < 0.7 else
                   T("c", [1, 2, 3, 4], ty, quant=qc))
    elif op == "MEAN":
        ins, shape = [x, i32("a", [1, 2])], [1, 4]
    elif op == "CONCATENATION":
        ins, shape = [x, T("c", [1, 2, 3, 4], ty, quant=qc)], [1, 2, 3, 8]
    elif op == "EXPAND_DIMS":
        ins, shape = [x, i32("a", [0])], [1, 1, 2, 3, 4]
    elif op == "RESHAPE":
        ins, shape = [x, i32("s", [6, 4])], [6, 4]
    elif op == "PAD":
        ins, shape = [x, i32("p", [[0, 0], [1, 0], [0, 2], [0, 0]])], [1, 3, 5, 4]
    elif op == "MAX_POOL_2D":
        shape = [1, 1, 2, 4]
    elif op == "FULLY_CONNECTED":
        w_type = tb.UINT8 if ty == tb.UINT8 else tb.INT8
        w_shift = 128 if w_type == tb.UINT8 else 0
        w = T("w", [3, 4], w_type, data=(np.random.default_rng(rng.randrange(1 << 30)).integers(-90, 90, [3, 4])
                                         + w_shift).astype(tb._NP[w_type]),
              quant={"scale": [0.01], "zero_point": [w_shift]})
        ins, shape = [T("x", [2, 4], ty, quant=qx), w], [2, 3]
    return ins, [y(shape)], OPTION_TABLES.get(op), op


def fixed_output_spec(rng):
    """An operator whose kernel fixes its output grid, given that grid, one
    near it, or another."""
    op, ty = rng.choice(sorted(FIXED))
    scale, zero = FIXED[(op, ty)]
    base_zero = {tb.INT8: -128, tb.UINT8: 0, tb.INT16: 0}[ty] if zero is None else zero
    kind = rng.random()
    if kind < 0.4:
        qy = {"scale": [scale or 1 / 256], "zero_point": [base_zero]}
    elif kind < 0.6:
        qy = {"scale": [(scale or 1 / 256) * rng.choice([1.0004, 0.9997, 1.002])], "zero_point": [base_zero]}
    elif kind < 0.8:
        qy = {"scale": [scale or 1 / 256], "zero_point": [base_zero + rng.choice([-3, 1, 3, 100])]}
    else:
        qy = {"scale": [(scale or 1 / 256) * rng.choice([0.5, 2.0, 3.7])], "zero_point": [base_zero]}
    if ty != tb.INT16:
        info = np.iinfo(tb._NP[ty])
        qy["zero_point"] = [min(max(qy["zero_point"][0], info.min), info.max)]
    return scaled_spec(rng, op, ty, grid(rng, ty), qy, None)


def int16_zero_point_spec(rng):
    """An operator of int16 data, its tensors with the zero point 0 or another."""
    op = rng.choice(sorted(o for o, types in SCALED_OPS.items() if "i16" in types.split()))
    zero = lambda: 0 if rng.random() < 0.5 else rng.choice([-5, 1, 7])  # noqa: E731
    scale = lambda: rng.choice([0.0005, 0.001, 0.002])  # noqa: E731
    qx, qc = {"scale": [scale()], "zero_point": [zero()]}, {"scale": [scale()], "zero_point": [zero()]}
    qy = {"scale": [scale()], "zero_point": [zero()]}
    if op in ("RESHAPE", "PAD", "MAX_POOL_2D", "EXPAND_DIMS"):
        qy = qx if rng.random() < 0.8 else qy  # codes moved: the same grid, mostly
    if (op, tb.INT16) in FIXED:
        qy = {"scale": [FIXED[(op, tb.INT16)][0]], "zero_point": [zero()]}
    if op == "DEQUANTIZE":
        return scaled_spec(rng, op, tb.INT16, qx, None, None, out_type=tb.FLOAT32)
    return scaled_spec(rng, op, tb.INT16, qx, qy, qc)


def per_channel_grid(rng, ty, n, axis):
    shift = 128 if ty == tb.UINT8 else 0
    return {"scale": [rng.choice([0.02, 0.05, 0.1]) for _ in range(n)], "zero_point": [shift] * n, "axis": axis}


def per_channel_spec(rng):
    """An operand given one scale per channel: where the kernels take them
    (DEQUANTIZE's input, QUANTIZE's output of float data) or not."""
    kind = rng.random()
    ty = rng.choice([tb.INT8, tb.UINT8])
    if kind < 0.25:  # float data quantised per channel and back, or int8 weights dequantised
        q = per_channel_grid(rng, ty, 4, 3)
        if rng.random() < 0.5:
            ts = [T("x", [1, 2, 3, 4]), T("t", [1, 2, 3, 4], ty, quant=q), T("y", [1, 2, 3, 4])]
            return None, tb.build(ts, [(0, [0], [1], OPTION_TABLES["QUANTIZE"]), (1, [1], [2],
                                                                               OPTION_TABLES["DEQUANTIZE"])],
                                  [0], [2], ["QUANTIZE", "DEQUANTIZE"])
        shift = 128 if ty == tb.UINT8 else 0
        c = T("c", [1, 2, 3, 4], ty, data=(np.random.default_rng(rng.randrange(1 << 30)).integers(-90, 90, [1, 2, 3, 4])
                                            + shift).astype(tb._NP[ty]), quant=q)
        ts = [c, T("d", [1, 2, 3, 4]), T("x", [1, 2, 3, 4]), T("y", [1, 2, 3, 4])]
        return None, tb.build(ts, [(0, [0], [1], OPTION_TABLES["DEQUANTIZE"]), (1, [2, 1], [3], OPTION_TABLES["ADD"])],
                              [2], [3], ["DEQUANTIZE", "ADD"])
    op = rng.choice(sorted(o for o, types in SCALED_OPS.items() if "i8" in types.split() and o != "FULLY_CONNECTED"))
    if (op, ty) in FIXED or "u8" not in SCALED_OPS[op].split():
        ty = tb.INT8
    qx, qc, qy = grid(rng, ty), grid(rng, ty), grid(rng, ty)
    if (op, ty) in FIXED:
        scale, zero = FIXED[(op, ty)]
        qy = {"scale": [scale or 1 / 256], "zero_point": [0 if zero is None else zero]}
    which = rng.choice(["x", "c", "y"])
    pc = per_channel_grid(rng, ty, 4, 3)
    if which == "x":
        qx = pc
    elif which == "c":
        qc = pc if op != "PRELU" else per_channel_grid(rng, ty, 4, 0)
    elif op not in ("MEAN", "RESHAPE", "CONCATENATION", "EXPAND_DIMS", "MAX_POOL_2D", "PAD"):
        qy = pc
    return scaled_spec(rng, op, ty, qx, qy, qc), None


def no_quantisation_spec(rng):
    """An 8- or 16-bit operand without quantisation: no table, a table of
    empty vectors, or of an empty scale vector alone."""
    op = rng.choice(sorted(SCALED_OPS))
    ty = TYPES[rng.choice(SCALED_OPS[op].split())]
    qx, qc, qy = grid(rng, ty), grid(rng, ty), grid(rng, ty)
    if (op, ty) in FIXED:
        scale, zero = FIXED[(op, ty)]
        qy = {"scale": [scale or 1 / 256], "zero_point": [0 if zero is None else zero]}
    if op in ("RESHAPE", "PAD", "MAX_POOL_2D", "EXPAND_DIMS", "CONCATENATION"):
        qy = qc = qx
    none = rng.choice([None, {"scale": [], "zero_point": []}, {"scale": [], "zero_point": [3]}])
    which = rng.choice(["x", "c", "y", "all"])
    qx, qc, qy = (none if which in (w, "all") else g for w, g in (("x", qx), ("c", qc), ("y", qy)))
    if op == "DEQUANTIZE":
        return scaled_spec(rng, op, ty, qx, None, None, out_type=tb.FLOAT32)
    return scaled_spec(rng, op, ty, qx, qy, qc)


def tensor_quantisation_spec(rng):
    """An operand's quantisation TensorFlow Lite refuses as it loads the
    model, or one it takes."""
    op = rng.choice(["RELU", "RESHAPE", "ADD", "FULLY_CONNECTED", "SOFTMAX"])
    ty = tb.INT8
    qx, qc, qy = grid(rng, ty), grid(rng, ty), grid(rng, ty)
    if op == "SOFTMAX":
        qy = {"scale": [1 / 256], "zero_point": [-128]}
    if op == "RESHAPE":
        qy = qx
    bad = dict(rng.choice([qx, qc, qy]))
    kind = rng.choice(["zero_points", "dimension", "scales", "sound"])
    if kind == "zero_points":
        bad["zero_point"] = rng.choice([[], None, bad["zero_point"] * 2])
    elif kind == "dimension":
        bad["axis"] = rng.choice([-1, 4, 5, 2**31 - 1, -2**31])
    elif kind == "scales":
        bad["scale"], bad["zero_point"], bad["axis"] = [0.05] * 3, [0] * 3, rng.choice([1, 2, 3])
    else:
        bad["axis"] = rng.choice([0, 1, 3])
    which = rng.choice(["x", "c", "y"])
    return scaled_spec(rng, op, ty, bad if which == "x" else qx, bad if which == "y" else qy,
                       bad if which == "c" else qc)


def bias_type_spec(rng):
    """A convolution or FULLY_CONNECTED whose bias holds a drawn element
    type (an int64 one now and then beyond int32)."""
    ins, outs, opts, op = filter_spec(rng, "bias_type")
    names = [t.name for t in ins]
    if "b" not in names:
        return ins, outs, opts, op
    b = ins[names.index("b")]
    bias_type = rng.choice([tb.FLOAT32, tb.INT32, tb.INT64])
    data = np.asarray(b.data, np.float64) * (0.001 if bias_type == tb.FLOAT32 else 1)
    if bias_type == tb.INT64 and rng.random() < 0.2:
        data[0] = rng.choice([2**31, -2**31 - 1, 2**40])
    ins[names.index("b")] = T("b", b.shape, bias_type, data=data.astype(tb._NP[bias_type]),
                              quant=None if bias_type == tb.FLOAT32 else b.quant)
    return ins, outs, opts, op


def fc_output_type_spec(rng):
    """FULLY_CONNECTED of 8- or 16-bit data into a drawn 8- or 16-bit type."""
    ty, out = rng.choice([tb.INT8, tb.UINT8, tb.INT16]), rng.choice([tb.INT8, tb.UINT8, tb.INT16])
    qy = {"scale": [0.05], "zero_point": [128 if out == tb.UINT8 else 0]}
    qx = grid(rng, ty)
    return scaled_spec(rng, "FULLY_CONNECTED", ty, qx, qy, None, out_type=out)


MUTATION_SPECS = {"fixed_output": fixed_output_spec, "int16_zero_point": int16_zero_point_spec,
                  "no_quantisation": no_quantisation_spec, "tensor_quantisation": tensor_quantisation_spec,
                  "bias_type": bias_type_spec, "fc_output_type": fc_output_type_spec}


def names_spec(rng):
    """Two operators whose tensors repeat one another's names."""
    names = [rng.choice(["x", "t", "y"]) for _ in range(3)]
    ts = [T(names[0], [1, 4]), T(names[1], [1, 4]), T(names[2], [1, 4])]
    return ts, [(0, [0], [1]), (1, [1], [2])], [0], [2], ["RELU", "RELU6"]


def reshape_spec(rng):
    """RESHAPE whose shape input (INT32, INT64 or INT16; a vector or not; a
    constant or a graph input) and new_shape options may disagree."""
    ty = rng.choice([tb.INT32, tb.INT32, tb.INT64, tb.INT16])
    a, b = rng.choice(RESHAPES), rng.choice(RESHAPES)
    stored = [len(a)] if rng.random() < 0.8 else [1, len(a)]
    constant = rng.random() < 0.85
    s = T("s", stored, ty, data=np.asarray(a, tb._NP[ty]).reshape(stored) if constant else None)
    opts = {"type": "ReshapeOptions", "fields": {"new_shape": b}} if rng.random() < 0.8 else None
    ts = [T("x", [1, 2, 2, 4]), s, T("y", [1])]
    return ts, [(0, [0, 1], [2], opts)], [0] + ([] if constant else [1]), [2], ["RESHAPE"]


def quantised(rng):
    kind = rng.choice(QUANT_MUTATIONS)
    LAST["quant"] = kind
    if kind == "names":
        return tb.build(*names_spec(rng))
    if kind == "reshape_shape":
        return tb.build(*reshape_spec(rng))
    if kind == "per_channel":
        spec, model = per_channel_spec(rng)
        if model is not None:
            return model
        ins, outs, opts, op = spec
    elif kind in MUTATION_SPECS:
        ins, outs, opts, op = MUTATION_SPECS[kind](rng)
    else:
        ins, outs, opts, op = codes_spec(rng) if kind == "codes" else filter_spec(rng, kind)
    LAST["spec"] = (ins, outs, opts, op)
    tensors = ins + outs
    out_idx = list(range(len(ins), len(tensors)))
    return tb.build(tensors, [(0, list(range(len(ins))), out_idx, opts)],
                    [i for i, t in enumerate(ins) if t.data is None], out_idx, [op])


def dequantised_twin(spec):
    """The model of a filter spec with its 8-bit filter given as the float32
    values it stands for: what a hybrid model's file computes, for
    TensorFlow Lite's interpreter to compute too."""
    ins, outs, opts, op = spec
    twin = []
    for t in ins:
        if t.name == "w":
            q = t.quant
            v = np.asarray(t.data, np.float64)
            sc, zp = np.asarray(q["scale"], np.float64), np.asarray(q["zero_point"], np.float64)
            shape = [-1 if k == q["axis"] else 1 for k in range(v.ndim)] if sc.size > 1 else [1]
            t = T("w", t.shape, data=((v - zp.reshape(shape)) * sc.reshape(shape)).astype(np.float32))
        twin.append(t)
    tensors = twin + outs
    out_idx = list(range(len(twin), len(tensors)))
    return tb.build(tensors, [(0, list(range(len(twin))), out_idx, opts)],
                    [i for i, t in enumerate(twin) if t.data is None], out_idx, [op])


# ---------------------------------------------------------------------------
# What producers write for normalisations, GELU, max reductions and
# activations (TensorFlow's converter, litert-torch): REDUCE_MAX of float32
# data and of 8-bit codes, RSQRT, SQUARED_DIFFERENCE, SQUARE, GELU,
# BROADCAST_TO, a SELECT or SELECT_V2 of two branches by a comparison with
# zero, arithmetic of int32 operands, LayerNorm spelled out with MEAN,
# SQUARED_DIFFERENCE and RSQRT. A converted file must compute what
# TensorFlow Lite's interpreter computes (check_quantised); the cases marked
# must_refuse (GELU of erf, int32 arithmetic into a float32 output, a
# BROADCAST_TO to a shape the input does not broadcast to, a REDUCE_MAX that
# gives its codes another grid) must not convert. A third of them have one
# tensor renamed to a name the converter makes for a node of its own.

LOWERED = ["reduce_max", "reduce_max_codes", "rsqrt", "squared_difference", "square", "gelu", "broadcast_to",
           "select", "integer_arithmetic", "layer_norm"]
I32 = lambda name, v: T(name, list(np.shape(v)), tb.INT32, data=np.asarray(v, np.int32))  # noqa: E731


def _opts(name, **fields):
    return {"type": name, "fields": fields}


def _axes(rng, rank):
    """Axes of a reduction: distinct, counted from either end, now and then
    one named twice; as a vector or, for one, a scalar."""
    axes = [a - rank if rng.random() < 0.3 else a for a in rng.sample(range(rank), rng.randint(1, rank))]
    if rng.random() < 0.1:
        axes.append(axes[0])
    return I32("axes", axes if len(axes) > 1 or rng.random() < 0.6 else axes[0])


def _grid8(rng, ty):
    q = grid(rng, ty)
    return {"scale": [q["scale"][0] * rng.choice([1, 2, 4])], "zero_point": q["zero_point"]}


def lowered_spec(rng, kind):
    """(tensors, operators, graph inputs, outputs, operator names,
    must_refuse) of a lowered case of `kind`."""
    n, h, w, c = small(rng, 1, 2), small(rng, 1, 4), small(rng, 1, 4), small(rng, 1, 4)
    shape = [n, h, w, c] if rng.random() < 0.7 else [small(rng, 1, 5) for _ in range(rng.randint(1, 3))]
    r = np.random.default_rng(rng.randrange(1 << 30))
    x = T("x", shape)
    must = False
    if kind in ("reduce_max", "reduce_max_codes"):
        opts = _opts("ReducerOptions", keep_dims=rng.random() < 0.5)
        if kind == "reduce_max_codes":
            ty = rng.choice([tb.INT8, tb.UINT8])
            q = grid(rng, ty)
            qy = q if rng.random() < 0.8 else moved(rng, q, ty)
            must = qy is not q and qy != q  # another grid: the codes are not moved as they stand
            x, y = T("x", shape, ty, quant=q), T("y", [1], ty, quant=qy)
        else:
            y = T("y", [1])
        axes = _axes(rng, len(shape))
        if rng.random() < 0.1:  # axes of a type LiteRT's prepare refuses (INT32 only)
            ty = rng.choice([tb.INT64, tb.INT16])
            axes = T("axes", axes.shape, ty, data=np.asarray(axes.data).astype(tb._NP[ty]))
            must = True
        return [x, axes, y], [(0, [0, 1], [2], opts)], [0], [2], ["REDUCE_MAX"], must
    if kind in ("rsqrt", "square", "gelu"):
        name = kind.upper()
        opts = None
        ty = tb.FLOAT32
        if kind == "gelu":
            approximate = rng.random() < 0.7
            must = not approximate  # erf: no bxn layer computes it
            opts = _opts("GeluOptions", approximate=approximate) if approximate or rng.random() < 0.5 else None
            if rng.random() < 0.25:
                ty = rng.choice([tb.INT8, tb.UINT8])
        elif kind == "rsqrt" and rng.random() < 0.25:
            ty = tb.INT8
        elif kind == "square":
            opts = _opts("SquareOptions") if rng.random() < 0.5 else None
        if ty == tb.FLOAT32:
            x, y = T("x", shape), T("y", shape)
        else:
            # RSQRT of codes whose values are all positive
            q = {"scale": [rng.choice([0.02, 0.05])], "zero_point": [-128 if kind == "rsqrt" else 0]} \
                if kind == "rsqrt" else grid(rng, ty)
            x, y = T("x", shape, ty, quant=q), T("y", shape, ty, quant=_grid8(rng, ty))
        return [x, y], [(0, [0], [1], opts)], [0], [1], [name], must
    if kind == "squared_difference":
        other = _broadcast_partner(rng, shape)
        b = T("b", other, data=r.standard_normal(other).astype(np.float32)) if rng.random() < 0.6 else T("b", other)
        if rng.random() < 0.2:
            ty = tb.INT8
            x, b = T("x", shape, ty, quant=grid(rng, ty)), T("b", other, ty, quant=grid(rng, ty))
            y = T("y", [1], ty, quant=_grid8(rng, ty))
        else:
            y = T("y", [1])
        ins = [x, b] if rng.random() < 0.7 else [b, x]
        return ins + [y], [(0, [0, 1], [2], _opts("SquaredDifferenceOptions"))], \
            [i for i, t in enumerate(ins) if t.data is None], [2], ["SQUARED_DIFFERENCE"], False
    if kind == "broadcast_to":
        target = [d if d != 1 or rng.random() < 0.5 else small(rng, 2, 3) for d in shape]
        target = [small(rng, 1, 3) for _ in range(rng.randint(0, 2))] + target
        if rng.random() < 0.1:  # a size the input's does not broadcast to
            k = rng.randrange(len(shape))
            if shape[k] > 1:
                target[len(target) - len(shape) + k] = shape[k] + 1
                must = True
        version = rng.choice([None, 2, 3, 4, 5])
        code = "BROADCAST_TO" if version is None else {"builtin": tb.OP["BROADCAST_TO"], "version": version}
        return [x, I32("s", target), T("y", target)], [(0, [0, 1], [2], _opts("BroadcastToOptions"))], [0], [2], \
            [code], must
    if kind == "select":
        return select_spec(rng, shape, r)
    if kind == "integer_arithmetic":
        op = rng.choice(["ADD", "SUB", "MUL", "DIV", "SQUARED_DIFFERENCE"])
        other = _broadcast_partner(rng, shape)
        a = T("a", shape, tb.INT32)
        b = T("b", other, tb.INT32) if rng.random() < 0.6 else \
            I32("b", r.integers(1, 9, other) * r.choice([-1, 1], other))
        out = tb.INT32 if rng.random() < 0.7 else tb.FLOAT32
        must = out == tb.FLOAT32  # TensorFlow Lite computes in the operands' type
        table = "SquaredDifferenceOptions" if op == "SQUARED_DIFFERENCE" else op.capitalize() + "Options"
        return [a, b, T("y", [1], out)], [(0, [0, 1], [2], _opts(table))], [0] + ([1] if b.data is None else []), \
            [2], [op], must
    return layer_norm_spec(rng, shape, r)


def _broadcast_partner(rng, shape):
    form = rng.random()
    if form < 0.5:
        return list(shape)
    if form < 0.8:
        return [d if rng.random() < 0.5 else 1 for d in shape][rng.randint(0, len(shape) - 1):]
    return [1] * rng.randint(0, 1)


# Branches of a select, step by step: (operator, constant or None, constant first).
BRANCH_STEPS = [("MUL", [0.1, 0.2, 1.05, -0.5, 1.7581], None), ("ADD", [1.0, -1.0], None),
                ("SUB", [1.0], None), ("DIV", [0.7, 2.0], None), ("EXP", None, None), ("TANH", None, None)]
ELU_STEPS = [("EXP", None, False), ("SUB", 1.0, False), ("MUL", 0.7, False)]


def select_spec(rng, shape, r):
    """select(compare(x, 0), then(x), else(x)) as litert-torch writes ELU,
    SELU, CELU and LeakyReLU, and other branches (which meet at 0 or not)."""
    def branch():
        form = rng.random()
        if form < 0.3:
            return list(ELU_STEPS)
        if form < 0.45:
            return []
        steps = []
        for _ in range(rng.randint(1, 3)):
            op, values, _ = rng.choice(BRANCH_STEPS)
            steps.append((op, None if values is None else rng.choice(values), rng.random() < 0.3))
        return steps

    zero = 0.0 if rng.random() < 0.9 else rng.choice([1.0, -0.0])
    then_steps, else_steps = branch(), branch()
    compare = rng.choice(["GREATER_EQUAL", "GREATER"])
    pair = [0, 1] if rng.random() < 0.85 else [1, 0]
    tensors, ops, codes, y = select_graph(then_steps, else_steps, compare, zero, shape, pair,
                                          rng.choice(["SELECT", "SELECT_V2"]))
    return tensors, ops, [0], [y], codes, False


def layer_norm_spec(rng, shape, r):
    """LayerNorm as TensorFlow's converter writes it: the mean, the mean of
    the SQUARED_DIFFERENCE, plus epsilon, RSQRT, then (x - mean) times it,
    scaled and shifted; over the last axis or more."""
    rank = len(shape)
    axes = list(range(rank - rng.randint(1, rank), rank))
    kept = [1 if i in axes else d for i, d in enumerate(shape)]
    norm = shape[axes[0]:]
    tensors = [T("x", shape), I32("axes", axes), T("mean", kept), T("sq", shape), T("var", kept),
               T("eps", [], data=np.array(rng.choice([1e-5, 1e-3, 0.1]), np.float32)), T("v", kept), T("rstd", kept),
               T("d", shape), T("n", shape), T("gamma", norm, data=r.uniform(0.5, 2, norm).astype(np.float32)),
               T("g", shape), T("beta", norm, data=r.standard_normal(norm).astype(np.float32)), T("y", shape)]
    mean = _opts("ReducerOptions", keep_dims=True)
    ops = [(0, [0, 1], [2], mean), (1, [0, 2], [3], _opts("SquaredDifferenceOptions")), (0, [3, 1], [4], mean),
           (2, [4, 5], [6], _opts("AddOptions")), (3, [6], [7]), (4, [0, 2], [8], _opts("SubOptions")),
           (5, [8, 7], [9], _opts("MulOptions")), (5, [9, 10], [11], _opts("MulOptions")),
           (2, [11, 12], [13], _opts("AddOptions"))]
    return tensors, ops, [0], [13], ["MEAN", "SQUARED_DIFFERENCE", "ADD", "RSQRT", "SUB", "MUL"], False


def made_names(data):
    """The names the converter gives nodes of its own when it converts the
    model (nodes of its graph that name no tensor of the model), or []."""
    g = tb.Model.Model.GetRootAs(data, 0).Subgraphs(0)
    own = {(g.Tensors(i).Name() or b"").decode("utf-8", "replace") for i in range(g.TensorsLength())}
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            graph, _, _ = TFLiteImporter(data).run()
    except Exception:  # noqa: BLE001 - a model it refuses makes no names
        return []
    return sorted(n for n in graph.nodes if n not in own)


def renamed(rng, spec):
    """The model of `spec` with one tensor renamed to a name the converter
    makes for a node of its own when it converts the model as it is (or,
    now and then, that name with the counter the naming rule puts after a
    name that is taken): a model that computes the same. Gives the model's
    bytes, or None where the converter makes no name."""
    tensors = spec[0]
    made = made_names(tb.build(*spec[:5]))
    if not made:
        return None
    new = rng.choice(made) + ("_1" if rng.random() < 0.3 else "")
    if new in {t.name for t in tensors}:
        return None
    rng.choice(tensors).name = new
    return tb.build(*spec[:5])


def lowered(rng):
    kind = rng.choice(LOWERED)
    spec = lowered_spec(rng, kind)
    LAST["lowered"], LAST["must_refuse"] = kind, spec[5]
    if rng.random() < 0.3:
        data = renamed(rng, spec)
        if data is not None:
            LAST["lowered"] = kind + "_renamed"
            return data
    return tb.build(*spec[:5])


LAST = {"mutated": False, "quant": None, "spec": None, "lowered": None, "must_refuse": False}  # the kind of case last built


def build(rng):
    # Values outside a field's type end the building in the flatbuffers
    # library: those draws are not cases.
    while True:
        try:
            kind = rng.random()
            LAST["mutated"] = 0.6 <= kind < 0.72
            LAST["quant"] = LAST["spec"] = LAST["lowered"] = None
            LAST["must_refuse"] = False
            if kind < 0.25:
                return related(rng)
            if LAST["mutated"]:
                return mutated(rng)
            if 0.72 <= kind < 0.84:
                return quantised(rng)
            if 0.84 <= kind < 0.94:
                return lowered(rng)
            if 0.25 <= kind < 0.5 and rng.random() < 0.1:
                tensors, op, graph_inputs, outputs, names = windowed_spec(rng)
                data = renamed(rng, (tensors, [op], graph_inputs, outputs, names))
                if data is not None:
                    return data
            return windowed(rng) if kind < 0.5 else dilated(rng) if kind < 0.6 else generate(rng)
        except Exception:  # noqa: BLE001
            continue


class Unsound(Exception):
    """A case that converted into something no runtime computes, or failed
    with a text of NumPy's own that names nothing of the model."""


# NumPy's texts for values of shapes that do not fit: an importer that lets
# them through has not checked what the operator requires of its inputs.
NUMPY_SHAPE_TEXTS = re.compile(r"cannot reshape array|could not be broadcast|cannot be broadcast|"
                               r"input array dimensions|axes don't match array|repeated axis|"
                               r"mismatch in its core dimension|shape mismatch")

EVALUATED_ELEMENTS = 1 << 16  # files with a larger layer are written but not evaluated


def check_folded(graph):
    """Every value the import computed has the shape its node records."""
    for name, node in graph.nodes(data=True):
        value = node.get("np_tensor")
        if value is not None and list(np.shape(value)) != list(node.get("output_shape", [])):
            raise Unsound(f"node {name!r} ({node.get('op')}) records the shape {node.get('output_shape')} but holds a "
                          f"value of shape {list(np.shape(value))}")


def input_values(data, seed):
    """A value for every input tensor of the model, of its stored shape
    (None when a size is negative or the value too large): reals for float
    tensors, small integers for integer ones."""
    m = tb.Model.Model.GetRootAs(data, 0)
    g = m.Subgraphs(0)
    r = np.random.default_rng(seed)
    values = {}
    for i in range(g.InputsLength()):
        t = g.Tensors(g.Inputs(i))
        shape = [] if t.ShapeIsNone() else t.ShapeAsNumpy().tolist()
        if any(d < 0 or d > EVALUATED_ELEMENTS for d in shape) or np.prod(shape, dtype=np.float64) > EVALUATED_ELEMENTS:
            return None
        kind = tb._NP.get(t.Type(), np.float32)
        if np.dtype(kind).kind == "f":
            v = r.standard_normal(shape)
        else:
            info = np.iinfo(kind) if np.dtype(kind).kind in "iu" else None
            v = r.integers(max(-3, info.min) if info else 0, min(4, info.max) + 1 if info else 2, shape)
        values[(t.Name() or b"").decode("utf-8", "replace")] = v.astype(kind)
    return values


def check_file(data, buf, seed):
    """The written file computes what TensorFlow Lite computes: it can be
    evaluated (tests/bxn_eval) on values of its input layers' shapes, every
    layer's value has the shape the layer declares, and its outputs have the
    shapes TensorFlow Lite's rules give them (tflref) and, for a model of
    float32 tensors, its values. A model that TensorFlow Lite refuses by
    its own checks must not convert. Gives how far the file was checked:
    "large" (a layer too large to evaluate), "evaluated", "shapes" (its
    output shapes compared) or "values" (its values too)."""
    layers = bxnfile.layers(buf)
    if any(int(np.prod(L["shape"] or [1], dtype=np.float64)) > EVALUATED_ELEMENTS for L in layers):
        return "large"
    model = bxnfile.model(buf)
    feeds = input_values(data, seed)
    ins = {}
    for i in range(model.InputsLength()):
        L = layers[model.Inputs(i)]
        shape = [max(d, 1) for d in L["shape"] or []]
        v = feeds.get(L["name"]) if feeds else None
        if v is not None and v.size == int(np.prod(shape)):
            ins[L["name"]] = v.reshape(shape)
        else:
            feeds = None  # an input the reference cannot be fed alike
            ins[L["name"]] = np.ones(shape)
    try:
        with np.errstate(all="ignore"):
            got = bxn_eval.evaluate(buf, ins, exact_shapes=True)
    except Exception as e:  # noqa: BLE001
        raise Unsound(f"the written file cannot be evaluated: {type(e).__name__}: {e}") from e
    if feeds is None:
        return "evaluated"
    # A scalar constant is held with the shape [1] (the importer's rule for
    # constants stored without sizes): results of such constants are
    # compared element for element, and TensorFlow Lite's checks of their
    # rank do not apply.
    scalar_constants = tflref.holds_scalar_constant(data)
    try:
        with np.errstate(all="ignore"):
            expected = tflref.run(data, feeds)
    except tflref.Unmodelled:
        return "evaluated"
    except tflref.Refused as e:
        if scalar_constants:
            return "evaluated"
        raise Unsound(f"TensorFlow Lite refuses the model ({e}), but it converted") from e
    compare = tflref.comparable(data)
    for name, value in got.items():
        if name not in expected:
            continue
        want = expected[name]
        if scalar_constants:
            if value.size != want.size:
                continue
            value = value.reshape(want.shape)
        if list(value.shape) != list(want.shape):
            raise Unsound(f"output {name!r} has the shape {list(value.shape)}; TensorFlow Lite computes "
                          f"{list(want.shape)}")
        if compare and not np.allclose(value, want, rtol=1e-4, atol=1e-4, equal_nan=True):
            err = np.nanmax(np.abs(value - want)) if value.size else 0
            raise Unsound(f"output {name!r} differs from what TensorFlow Lite computes (largest error {err:.3g})")
    return "values" if compare else "shapes"


INTERPRETER_CHILD = r"""
import sys
import numpy as np
from ai_edge_litert.interpreter import Interpreter, OpResolverType
for line in sys.stdin:
    model, feeds, out = line.rstrip("\n").split("\t")
    try:
        it = Interpreter(model_path=model,
                         experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
        it.allocate_tensors()
        with np.load(feeds) as f:
            for d in it.get_input_details():
                it.set_tensor(d["index"], f[d["name"]].astype(d["dtype"]))
        it.invoke()
        np.savez(out, **{d["name"]: it.get_tensor(d["index"]) for d in it.get_output_details()})
        print("@@ok", flush=True)
    except Exception as e:  # noqa: BLE001
        print("@@refused " + " ".join(str(e).split()), flush=True)
"""


class LiteInterpreter:
    """TensorFlow Lite's interpreter with its builtin kernels, in a child
    process that is started again when a model ends it: run(model, feeds)
    gives the outputs by name, or the text saying why it computed none."""

    available = importlib.util.find_spec("ai_edge_litert") is not None

    def __init__(self):
        self.proc = None
        self.dir = None

    def close(self):
        """Ends the child and removes the working directory (at exit)."""
        if self.proc is not None:
            self.proc.stdin.close()  # the child ends at the end of its input
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc = None
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def run(self, model, feeds):
        if self.dir is None:
            # made when first needed, so that importing the fuzzer leaves nothing
            self.dir = tempfile.mkdtemp(prefix="tflite_fuzz_")
            atexit.register(self.close)
        if self.proc is None or self.proc.poll() is not None:
            self.proc = subprocess.Popen([sys.executable, "-c", INTERPRETER_CHILD], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                         env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
        paths = [os.path.join(self.dir, n) for n in ("m.tflite", "in.npz", "out.npz")]
        with open(paths[0], "wb") as f:
            f.write(model)
        np.savez(paths[1], **feeds)
        self.proc.stdin.write("\t".join(paths) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                self.proc = None
                return "the interpreter ended"
            if line.startswith("@@"):
                break
        if not line.startswith("@@ok"):
            return line[2:].strip()
        with np.load(paths[2]) as out:
            return {k: out[k] for k in out.files}


INTERPRETER = LiteInterpreter()


def check_interpreter(data, buf, seed):
    """A mutated case that converted: the file computes what TensorFlow
    Lite's interpreter computes (shapes and values), which must compute it."""
    feeds = input_values(data, seed)
    if not feeds or not INTERPRETER.available:
        return "interpreter_unfed"
    want = INTERPRETER.run(data, feeds)
    if isinstance(want, str):
        raise Unsound(f"a mutated operator converted, but TensorFlow Lite's interpreter computes no result: {want}")
    with np.errstate(all="ignore"):
        got = bxn_eval.evaluate(buf, {k: v.astype(np.float64) for k, v in feeds.items()}, exact_shapes=True)
    for name, value in want.items():
        if name not in got:
            raise Unsound(f"a mutated operator converted without TensorFlow Lite's output {name!r}")
        if got[name].shape != value.shape:
            raise Unsound(f"a mutated operator converted: output {name!r} has the shape {list(got[name].shape)}; "
                          f"TensorFlow Lite's interpreter gives {list(value.shape)}")
        if not np.allclose(got[name], value, rtol=1e-4, atol=1e-4, equal_nan=True):
            err = np.nanmax(np.abs(got[name] - value)) if value.size else 0
            raise Unsound(f"a mutated operator converted: output {name!r} differs from what TensorFlow Lite's "
                          f"interpreter computes (largest error {err:.3g})")
    return "interpreter_exact"


def boundary_tensors(data):
    """(inputs, outputs) of the model's subgraph: lists of (name, numpy type,
    shape, scale, zero point), scale 0 for a tensor that is not quantised;
    a tensor quantised per channel gives arrays that broadcast along its
    quantised dimension."""
    g = tb.Model.Model.GetRootAs(data, 0).Subgraphs(0)

    def one(i):
        t = g.Tensors(i)
        q = t.Quantization()
        shape = [] if t.ShapeIsNone() else t.ShapeAsNumpy().tolist()
        scale, zero = 0.0, 0
        if q is not None and q.ScaleLength() > 1 and q.ScaleLength() == q.ZeroPointLength():
            along = [-1 if k == q.QuantizedDimension() else 1 for k in range(len(shape))]
            scale = q.ScaleAsNumpy().astype(np.float64).reshape(along)
            zero = q.ZeroPointAsNumpy().reshape(along)
        elif q is not None and q.ScaleLength():
            scale = float(q.ScaleAsNumpy()[0])
            zero = int(q.ZeroPointAsNumpy()[0]) if q.ZeroPointLength() else 0
        return t.Name().decode(), tb._NP.get(t.Type(), np.float32), shape, scale, zero
    return [one(g.Inputs(i)) for i in range(g.InputsLength())], [one(g.Outputs(i)) for i in range(g.OutputsLength())]


def check_quantised(data, buf, seed, notices, int32_codes=(-20000, 20000)):
    """A quantisation case that converted: TensorFlow Lite's interpreter is
    fed codes over the whole range of each integer input and the file the
    real values they stand for; quantised outputs must agree to one step of
    their grid, float ones to float rounding. A hybrid operator (float data,
    8-bit weights) is computed in float on the dequantised weights, with a
    notice: it is compared with the interpreter's result for the model of
    those float weights."""
    if not INTERPRETER.available:
        return "interpreter_unfed"
    ins, outs = boundary_tensors(data)
    r = np.random.default_rng(seed)
    codes, reals = {}, {}
    for name, kind, shape, scale, zero in ins:
        if np.dtype(kind).kind == "f":
            codes[name] = r.standard_normal(shape).astype(kind)
            reals[name] = codes[name].astype(np.float64)
        else:
            info = np.iinfo(kind)
            low, high = int32_codes if kind == np.int32 else (-20000, 20000)
            codes[name] = r.integers(max(info.min, low), min(info.max, high) + 1, shape).astype(kind)
            if kind == np.int32 and low < 0 < high:  # no zero divisor: TensorFlow Lite's DIV refuses one
                codes[name][codes[name] == 0] = high
            reals[name] = (codes[name].astype(np.float64) - zero) * scale if np.any(scale) else \
                codes[name].astype(np.float64)
    model = data
    spec = LAST["spec"]
    if spec and spec[3] in FILTER_OPS and spec[0][[t.name for t in spec[0]].index("x")].type == tb.FLOAT32:
        if "8-bit weights" not in notices:
            raise Unsound(f"a hybrid {spec[3]} converted without its notice: {notices!r}")
        model = dequantised_twin(spec)
    want = INTERPRETER.run(model, codes)
    if isinstance(want, str):
        raise Unsound(f"a quantisation case converted, but TensorFlow Lite's interpreter computes no result: {want}")
    with np.errstate(all="ignore"):
        got = bxn_eval.evaluate(buf, reals, exact_shapes=True)
    for name, kind, shape, scale, zero in outs:
        if name not in want:
            continue
        if name not in got:
            raise Unsound(f"the file has no output {name!r}, which TensorFlow Lite gives (it has {sorted(got)})")
        value = (want[name].astype(np.float64) - zero) * scale if np.any(scale) else want[name].astype(np.float64)
        if got[name].shape != value.shape:
            raise Unsound(f"output {name!r} has the shape {list(got[name].shape)}; TensorFlow Lite's interpreter "
                          f"gives {list(value.shape)}")
        with warnings.catch_warnings(), np.errstate(invalid="ignore"):  # (NaN on both sides: no error)
            warnings.simplefilter("ignore", RuntimeWarning)
            err = float(np.nanmax(np.abs(got[name] - value))) if value.size else 0.0
        err = np.inf if np.any(np.isnan(got[name]) != np.isnan(value)) else 0.0 if np.isnan(err) else err
        step = float(np.max(scale))
        allowed = step * 1.001 + 1e-6
        if spec and kind == np.int16 and spec[3] in INT16_TABLES:
            steps, share = INT16_TABLES[spec[3]]
            allowed = max(step * steps, share * float(np.abs(value).max(initial=0))) + 1e-6
        if (step and err > allowed) or (
                not step and not np.allclose(got[name], value, rtol=1e-4, atol=1e-4, equal_nan=True)):
            raise Unsound(f"output {name!r} differs from what TensorFlow Lite's interpreter computes by {err:.3g}"
                          + (f" ({err / step:.3g} steps)" if step else ""))
    return "interpreter_exact"


# TensorFlow Lite's int16 kernels that approximate their function by tables
# (README): steps, and share of the output's largest value, they may be off.
INT16_TABLES = {"SOFTMAX": (8, 0), "TANH": (3, 0), "LOGISTIC": (2, 0), "EXP": (3, 0.02), "GELU": (2, 0)}


def run_case(data, outcomes, seed):
    try:
        convert_case(data, outcomes, seed)
    except EXPECTED:
        if LAST["mutated"]:
            outcomes["mutated_refused"] = outcomes.get("mutated_refused", 0) + 1
        if LAST["lowered"]:
            key = "lowered_%s_refused" % LAST["lowered"]
            outcomes[key] = outcomes.get(key, 0) + 1
        if LAST["quant"]:
            key = "quant_%s_refused" % LAST["quant"]
            outcomes[key] = outcomes.get(key, 0) + 1
        raise


def convert_case(data, outcomes, seed):
    notices = io.StringIO()
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(notices):
            try:
                graph, inputs, outputs = TFLiteImporter(data).run()
            except KeyError as e:
                # The command line shows a lookup error as its bare key: the
                # importer says in words what is missing.
                raise Unsound(f"a lookup error left the importer: {e!r} {getattr(e, '__notes__', '')}") from e
            check_folded(graph)
            buf = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    except ValueError as e:
        if NUMPY_SHAPE_TEXTS.search(str(e)) and not getattr(e, "__notes__", None):
            raise Unsound(f"NumPy's own text, naming nothing of the model: {e}") from e
        raise
    mutated_case = LAST["mutated"]
    if LAST["lowered"]:
        if LAST["must_refuse"]:
            raise Unsound(f"a {LAST['lowered']} case TensorFlow Lite computes otherwise (or not at all) converted")
        checked = "lowered_%s_%s" % (LAST["lowered"], check_quantised(data, buf, seed, notices.getvalue(),
                                                                     int32_codes=(-60, 60)))
        outcomes["converted"] += 1
        outcomes[checked] = outcomes.get(checked, 0) + 1
        return
    if LAST["quant"]:
        checked = "quant_%s_%s" % (LAST["quant"], check_quantised(data, buf, seed, notices.getvalue()))
        outcomes["converted"] += 1
        outcomes[checked] = outcomes.get(checked, 0) + 1
        return
    checked = "checked_" + check_file(data, buf, seed)
    outcomes["converted"] += 1
    outcomes[checked] = outcomes.get(checked, 0) + 1
    if mutated_case:
        checked = "mutated_" + check_interpreter(data, buf, seed)
        outcomes[checked] = outcomes.get(checked, 0) + 1


def main(seed, count, seconds):
    rng = random.Random(seed)
    outcomes = {"converted": 0}
    return fuzz_loop.run(lambda: build(rng), lambda data: run_case(data, outcomes, rng.randrange(1 << 30)), EXPECTED, outcomes, count,
                         seconds, "tflite_fuzz_case.tflite", "tflite_fuzz_failure.tflite", ".tflite")


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
