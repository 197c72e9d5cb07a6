"""Imports damaged copies of an ONNX model: random byte changes, overwritten
32-bit words and truncations (the mutations of the bxn reader's loop), with a
fixed seed. Every import must end either in a graph or in ValueError,
KeyError or IndexError; anything else (another exception type, or a crash of
the process) is a failure.

    python onnx_damage_loop.py SEED COUNT
"""
import contextlib
import io
import os
import random
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import damage_driver  # noqa: E402
from damage_driver import mutate  # noqa: E402

from kestrava_bxn.pilvane import ONNXImporter  # noqa: E402

EXPECTED = (ValueError, KeyError, IndexError)


def sample_model():
    """Every kind of data the importer reads: inputs with named and fixed
    sizes, raw and listed tensor data of several types, attributes, an
    omitted input, an unsupported node and a value-info record."""
    n = helper.make_node
    inits = [numpy_helper.from_array(np.arange(3, dtype=np.float32).reshape(3, 1, 1), "w"),
             helper.make_tensor("b", TensorProto.FLOAT, [1, 3, 1, 1], [0.5, 1.0, 1.5]),
             helper.make_tensor("h", TensorProto.FLOAT16, [1], [2.0]),
             helper.make_tensor("k", TensorProto.INT8, [3, 1, 1], [1, -2, 3]),
             numpy_helper.from_array(np.array([1, 2], np.int64), "s")]
    nodes = [n("Mul", ["x", "w"], ["m"]), n("Add", ["m", "b"], ["a"], broadcast=1),
             n("Relu", ["a", ""], ["r"]), n("Sub", ["r", "k"], ["d"]), n("Sigmoid", ["d"], ["y"]),
             n("Identity", ["s"], ["z"]), n("Tanh", ["x"], ["t"])]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3, 4, "W"])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None),
                           helper.make_tensor_value_info("t", TensorProto.FLOAT, [1, 3, 4, 5])], inits,
                          value_info=[helper.make_tensor_value_info("m", TensorProto.FLOAT, [1, 3, 4, 5])])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


def main(seed, count):
    rng = random.Random(seed)
    original = sample_model()

    def read(data):
        with contextlib.redirect_stdout(io.StringIO()):
            fmt = rng.choice(["none", "nchw"])
            graph, _, _ = ONNXImporter(data, input_format=fmt).run()
        damage_driver.touch_arrays(graph)

    return damage_driver.run(count, lambda _: mutate(rng, original), read, EXPECTED)


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2])))
