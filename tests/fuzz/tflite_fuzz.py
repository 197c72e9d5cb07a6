"""Structure-aware fuzzer of the TFLite importer and the writer.

Generates single-operator TFLite models through the published schema with
extreme shape, constant and option values, imports each and writes the
result. Every case must end in a bxn file or in one of the exception types
the importer and writer give; any other exception, a crash of the process or
a run out of the memory limit is a failure, and so is an error whose text
does not say what is wrong (messages.is_bare; FUZZ_TEXTS=1 lists the texts
instead). With a seed the run is repeatable; it stops after COUNT cases or
SECONDS seconds, whichever first.

    python tflite_fuzz.py SEED COUNT SECONDS
"""
import contextlib
import importlib
import io
import os
import random
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wenlor"))
sys.path.insert(0, HERE)
import tflbuild as tb  # noqa: E402
from tflbuild import T  # noqa: E402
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
    "SPLIT_V": "SplitVOptions",
}
PLAIN = ["SLICE", "EXPAND_DIMS", "TRANSPOSE", "SHAPE", "FILL", "PAD", "PADV2", "MIRROR_PAD", "RELU", "RELU6",
         "LOGISTIC", "TANH", "PRELU", "QUANTIZE", "DEQUANTIZE", "CAST", "SPACE_TO_BATCH_ND", "BATCH_TO_SPACE_ND",
         "MAXIMUM", "MINIMUM", "HARD_SWISH", "SQUARED_DIFFERENCE", "EXP", "ADD_N", "BATCH_MATMUL", "ZEROS_LIKE",
         "DEPTH_TO_SPACE", "SPACE_TO_DEPTH", "ARG_MAX", "GATHER", "TILE"]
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


def build(rng):
    # Values outside a field's type end the building in the flatbuffers
    # library: those draws are not cases.
    while True:
        try:
            return generate(rng)
        except Exception:  # noqa: BLE001
            continue


def run_case(data, outcomes):
    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = TFLiteImporter(data).run()
        KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    outcomes["converted"] += 1


def main(seed, count, seconds):
    rng = random.Random(seed)
    outcomes = {"converted": 0}
    return fuzz_loop.run(lambda: build(rng), lambda data: run_case(data, outcomes), EXPECTED, outcomes, count,
                         seconds, "tflite_fuzz_case.tflite", "tflite_fuzz_failure.tflite", ".tflite")


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
