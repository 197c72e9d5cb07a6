"""Small models the project's writer writes, which the reader reads back
whole and the NumPy evaluator (tests/bxn_eval.py) computes: the reader
tests damage them, the bxn fuzzer mutates them.

    written(nodes, outputs) -> bytes
    MODELS: {name: (nodes, outputs)}
    INPUTS: {name: {input name: shape}}
"""
import contextlib
import copy
import io

import numpy as np

from kestrava_bxn.gastrel import KestravaExporter
from writer_graphs import model_graph

_RNG = np.random.default_rng(46)


def _const(name, shape, low=-1.0, high=1.0):
    value = _RNG.uniform(low, high, shape).astype(np.float32)
    return name, {"op": "constant", "output_shape": list(shape), "np_tensor": value}


# Windows, pads, slices, shapes, a matrix product, reductions and a
# quantised layer.
WINDOWS = [
    ("x", {"op": "external", "output_shape": [1, 6, 6, 2]}),
    _const("k", [3, 3, 2, 4]), _const("b4", [4]), _const("w", [36, 5]),
    ("var", {"op": "constant", "output_shape": [4], "np_tensor": np.array([0.5, 1, 2, 3], np.float32)}),
    ("eps", {"op": "constant", "output_shape": [1], "np_tensor": np.array([0.001], np.float32)}),
    ("conv", {"op": "conv", "input": "x", "filter": "k", "bias": "b4", "stride": [1, 1], "dilation": [1, 1],
              "groups": 1, "activation": "relu", "head": [0, 1, 1, 0], "tail": [0, 1, 1, 0],
              "output_shape": [1, 6, 6, 4]}),
    ("mp", {"op": "max_pool", "input": "conv", "size": [2, 2], "stride": [2, 2], "output_shape": [1, 3, 3, 4]}),
    ("ap", {"op": "avg_pool", "input": "mp", "size": [3, 3], "stride": [1, 1], "head": [0, 1, 1, 0],
            "tail": [0, 1, 1, 0], "output_shape": [1, 3, 3, 4]}),
    ("pd", {"op": "pad", "input": "ap", "head": [0, 1, 1, 0], "tail": [0, 0, 0, 0], "value": 0.5,
            "output_shape": [1, 4, 4, 4]}),
    ("sl", {"op": "slice", "input": "pd", "axes": [1, 2], "begin": [0, 1], "end": [3, 4], "strides": [1, 1],
            "output_shape": [1, 3, 3, 4]}),
    ("tr", {"op": "transpose", "input": "sl", "axes": [0, 3, 1, 2], "output_shape": [1, 4, 3, 3]}),
    ("rs", {"op": "reshape", "input": "tr", "output_shape": [1, 36]}),
    ("mm", {"op": "matmul", "A": "rs", "B": "w", "transposeA": "False", "transposeB": "False",
            "output_shape": [1, 5]}),
    ("sm", {"op": "softmax", "x": "mm", "axes": [-1], "output_shape": [1, 5]}),
    ("red", {"op": "mean_reduce", "input": "conv", "axes": [1, 2], "output_shape": [1, 4]}),
    ("rq", {"op": "rsqrt", "x": "red", "epsilon": 0.5, "output_shape": [1, 4]}),
    ("cat", {"op": "concat", "values": ["rq", "red"], "axis": -1, "output_shape": [1, 8]}),
    ("bn", {"op": "batch_normalization", "input": "conv", "mean": "b4", "variance": "var", "offset": "b4",
            "scale": "var", "epsilon": "eps", "output_shape": [1, 6, 6, 4]}),
    ("q", {"op": "relu", "x": "bn", "output_shape": [1, 6, 6, 4], "datatype": np.dtype("uint8"),
           "quant_scale": [0.05], "zero_point": [0]}),
]

# Element-wise layers of one and two inputs, a pooling with padding on one
# side, the other reductions, a product of transposed operands and a
# fusible pad of an integer value.
ELEMENTWISE = [
    ("x", {"op": "external", "output_shape": [1, 4, 4, 2]}),
    ("x2", {"op": "external", "output_shape": [1, 4, 4, 2]}),
    _const("c2", [2], 0.5, 2.0), _const("wt", [3, 2]),
    ("a", {"op": "add", "x": "x", "y": "x2", "output_shape": [1, 4, 4, 2]}),
    ("s", {"op": "sub", "x": "a", "y": "x", "output_shape": [1, 4, 4, 2]}),
    ("m", {"op": "mul", "x": "s", "y": "c2", "output_shape": [1, 4, 4, 2]}),
    ("d", {"op": "div", "x": "m", "y": "c2", "output_shape": [1, 4, 4, 2]}),
    ("ab", {"op": "abs", "x": "d", "output_shape": [1, 4, 4, 2]}),
    ("sq", {"op": "sqrt", "x": "ab", "output_shape": [1, 4, 4, 2]}),
    ("sg", {"op": "sigmoid", "x": "sq", "output_shape": [1, 4, 4, 2]}),
    ("th", {"op": "tanh", "x": "s", "output_shape": [1, 4, 4, 2]}),
    ("r6", {"op": "relu6", "x": "th", "output_shape": [1, 4, 4, 2]}),
    ("mx", {"op": "max_pool", "input": "r6", "size": [2, 2], "stride": [1, 1], "head": [0, 0, 0, 0],
            "tail": [0, 1, 1, 0], "output_shape": [1, 4, 4, 2]}),
    ("su", {"op": "sum_reduce", "input": "mx", "axes": [3], "output_shape": [1, 4, 4]}),
    ("mn", {"op": "min_reduce", "input": "sg", "axes": [1, 2], "output_shape": [1, 2]}),
    ("pr", {"op": "prod_reduce", "input": "sg", "axes": [2], "output_shape": [1, 4, 2]}),
    ("ma", {"op": "max_reduce", "input": "a", "axes": [0, 3], "output_shape": [4, 4]}),
    ("rs", {"op": "reshape", "input": "d", "output_shape": [16, 2]}),
    ("mm", {"op": "matmul", "A": "rs", "B": "wt", "transposeA": "False", "transposeB": "True",
            "output_shape": [16, 3]}),
    ("mt", {"op": "matmul", "A": "wt", "B": "wt", "transposeA": "True", "transposeB": "False",
            "output_shape": [2, 2]}),
    ("pf", {"op": "pad", "input": "su", "head": [0, 1, 0], "tail": [0, 0, 2], "value": 0, "fusible": 1,
            "output_shape": [1, 5, 6]}),
]

# A GRU over 2 steps of 3 inputs, 4 units, from a state variable, whose
# result a pad crops.
RECURRENT = [
    ("x", {"op": "external", "output_shape": [2, 1, 3]}),
    ("h", {"op": "variable", "output_shape": [1, 1, 4], "np_tensor": np.full([1, 1, 4], 0.25, np.float32)}),
    _const("w_ir", [7, 8]), _const("b_ir", [8]), _const("w_h", [3, 4]), _const("b_wh", [4]), _const("r_h", [4, 4]),
    _const("b_rh", [4]),
    ("gru", {"op": "cudnn_gru", "input": "x", "h": "h", "w_ir": "w_ir", "b_ir": "b_ir", "w_h": "w_h", "b_wh": "b_wh",
             "r_h": "r_h", "b_rh": "b_rh", "output_shape": [2, 1, 4]}),
    ("crop", {"op": "pad", "input": "gru", "head": [0, 0, -1], "tail": [-1, 0, 0], "value": 0.0,
              "output_shape": [1, 1, 3]}),
]

# The forms of values the writer writes beside lists of one entry per
# dimension and plain numbers: padding lists that are empty (an MMdnn
# convolution or Pool without pads; with 4 pads its tail) or [height, width]
# (an ONNX pool of no layout), 0-d constant data under the Shape [1], data
# [2, 3] under [6], one-value arrays of the Shape [] and [1, 1], an empty
# Scale and Zero, one zero point for two scales, matrix products of vectors.
FORMS = [
    ("x", {"op": "external", "output_shape": [1, 4, 4, 2]}),
    _const("k", [3, 3, 2, 2]), _const("w", [2, 3]),
    ("c0", {"op": "constant", "output_shape": [1], "np_tensor": np.array(2.0, np.float32)}),
    ("c6", {"op": "constant", "output_shape": [6], "np_tensor": _RNG.uniform(-1, 1, [2, 3]).astype(np.float32)}),
    ("conv", {"op": "conv", "input": "x", "filter": "k", "stride": [1, 1], "dilation": [1, 1], "groups": 1,
              "head": [], "tail": [], "output_shape": [1, 2, 2, 2]}),
    ("phw", {"op": "max_pool", "input": "x", "size": [3, 3], "stride": [1, 1], "head": [1, 1], "tail": [1, 1],
             "output_shape": [1, 4, 4, 2]}),
    ("p4", {"op": "max_pool", "input": "phw", "size": [1, 2, 2, 1], "stride": [1, 2, 2, 1], "head": [0, 0, 0, 0],
            "tail": [], "output_shape": [1, 2, 2, 2]}),
    ("s", {"op": "add", "x": "conv", "y": "p4", "output_shape": [1, 2, 2, 2]}),
    ("pg", {"op": "avg_pool", "input": "s", "size": [2, 2], "stride": [1, 1], "head": [0, 0], "tail": [0, 0],
            "output_shape": [1, 1, 1, 2]}),
    ("pe", {"op": "avg_pool", "input": "s", "size": [1, 2, 2, 1], "stride": [1, 2, 2, 1], "head": [], "tail": [],
            "output_shape": [1, 1, 1, 2]}),
    ("m", {"op": "mul", "x": "pg", "y": "c0", "output_shape": [1, 1, 1, 2]}),
    ("vec", {"op": "reshape", "input": "m", "output_shape": [2]}),
    ("vm", {"op": "matmul", "A": "vec", "B": "w", "transposeA": "False", "transposeB": "False", "output_shape": [3]}),
    ("mv", {"op": "matmul", "A": "w", "B": "vm", "transposeA": "False", "transposeB": "False", "output_shape": [2]}),
    ("vv", {"op": "matmul", "A": "vm", "B": "vm", "transposeA": "False", "transposeB": "False", "output_shape": []}),
    ("cat", {"op": "concat", "values": ["vm", "vm"], "axis": 0, "output_shape": [6]}),
    ("a6", {"op": "add", "x": "cat", "y": "c6", "output_shape": [6]}),
    ("pd", {"op": "pad", "input": "a6", "head": [1], "tail": [0], "value": np.array(0.5, np.float32),
            "output_shape": [7]}),
    ("ab", {"op": "abs", "x": "pd", "output_shape": [7]}),
    ("rq", {"op": "rsqrt", "x": "ab", "epsilon": np.array([[0.25]], np.float32), "output_shape": [7]}),
    ("q", {"op": "relu", "x": "rq", "output_shape": [7], "datatype": np.dtype("uint8"),
           "quant_scale": np.zeros(0, np.float32), "zero_point": np.zeros(0, np.int32), "quant_axis": 0}),
    ("q2", {"op": "relu", "x": "s", "output_shape": [1, 2, 2, 2], "datatype": np.dtype("uint8"),
            "quant_scale": np.array([0.05, 0.1], np.float32), "zero_point": np.array([3]), "quant_axis": 3}),
]

MODELS = {"windows": (WINDOWS, ["sm", "cat", "q"]), "elementwise": (ELEMENTWISE, ["pf", "mn", "pr", "ma", "mm", "mt"]),
          "recurrent": (RECURRENT, ["crop"]), "forms": (FORMS, ["q", "q2", "mv", "vv", "pe"])}
INPUTS = {name: {n: r["output_shape"] for n, r in nodes if r["op"] == "external"} for name, (nodes, _) in MODELS.items()}


def written(nodes, outputs):
    with contextlib.redirect_stdout(io.StringIO()):
        return KestravaExporter(model_graph(copy.deepcopy(nodes), outputs), "m", mem_map=False).run()
