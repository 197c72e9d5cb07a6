"""Imports damaged copies of an MMdnn model: random byte changes, overwritten
32-bit words and truncations of the IR graph file and of the weight file,
with a fixed seed. Every import must end either in a graph or in one of the
Python exceptions the importer raises for bad input; anything else (another
exception type, or a crash of the process) is a failure.

    python damage_loop.py SEED COUNT WORKDIR [graph|weights]

With a last argument only that file is damaged (the other is whole);
without, the two take turns.
"""
import contextlib
import io
import os
import random
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]
import damage_driver  # noqa: E402
import irbuild as b  # noqa: E402

from kestrava.lumo.errors import ShapePropagationError  # noqa: E402
from kestrava_bxn.corvish import MMdnnImporter  # noqa: E402

EXPECTED = (ValueError, KeyError, IndexError, AssertionError, ShapePropagationError, RecursionError, TypeError,
            AttributeError)


def model():
    """An IR graph using the core and shape handlers, and a weight file."""
    g = b.graph()
    b.data_input(g, "x", [-1, 6, 4])
    b.const(g, "ax", np.array([1], np.int32))
    b.node(g, "s", "Split", ["ax", "x"], num_split=3)
    b.node(g, "k", "Const", value=b.tensor(dims=[4], content=np.arange(4, dtype=np.float32).tobytes()))
    b.node(g, "a", "Add", ["s:1", "k"], [[-1, 2, 4]])
    b.const(g, "perm", [0, 2, 1])
    b.node(g, "t", "Transpose", ["a", "perm"])
    b.node(g, "r", "Reshape", ["t"], [[-1, 8]])
    b.node(g, "p", "Pack", ["r", "r"], axis=1, N=2)
    b.const(g, "bg", [0, 1])
    b.const(g, "en", [0, 2])
    b.const(g, "st", [1, 1])
    b.node(g, "ss", "StridedSlice", ["p", "bg", "en", "st"], begin_mask=1, end_mask=1, shrink_axis_mask=2)
    b.node(g, "shp", "Shape", ["ss"])
    b.node(g, "v", "Const", value=b.tensor([0.5], [], b.FLOAT32))
    b.node(g, "f", "Fill", ["shp", "v"])
    b.node(g, "m", "Mul", ["ss", "f"], [[-1, 8]])
    b.node(g, "c", "Concat", ["m", "ss"], [[-1, 16]], axis=-1)
    b.node(g, "i", "Identity", ["c:0"])
    b.node(g, "u", "Unknown_op", ["i"])
    weights = {"a": {"weights": np.ones((2, 3), np.float32), "bias": np.arange(3, dtype=np.float32)},
               "t": {"scale": np.float32(2.0)}}
    return g.SerializeToString(deterministic=True), weights


def mutate(rng, data):
    buf = bytearray(data)
    kind = rng.randrange(3)
    if kind == 0:  # a few random bytes
        for _ in range(rng.randint(1, 8)):
            buf[rng.randrange(len(buf))] = rng.randrange(256)
    elif kind == 1:  # one 32-bit word (lengths, sizes, counts)
        pos = rng.randrange(max(1, len(buf) - 4))
        word = rng.choice([0, 1, 0x7F, 0xFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, rng.randrange(1 << 32)])
        buf[pos:pos + 4] = word.to_bytes(4, "little")
    else:  # truncation
        del buf[rng.randrange(len(buf)):]
    return bytes(buf)


def main(seed, count, workdir, which=None):
    rng = random.Random(seed)
    graph_bytes, weights = model()
    prefix = os.path.join(workdir, "m")
    np.save(prefix + ".npy", weights, allow_pickle=True)
    with open(prefix + ".npy", "rb") as f:
        weight_bytes = f.read()

    def damage(i):
        damage_graph = which == "graph" if which else i % 2 == 0
        with open(prefix + ".pb", "wb") as f:
            f.write(mutate(rng, graph_bytes) if damage_graph else graph_bytes)
        with open(prefix + ".npy", "wb") as f:
            f.write(weight_bytes if damage_graph else mutate(rng, weight_bytes))
        return prefix

    def read(damaged):
        with contextlib.redirect_stdout(io.StringIO()):
            MMdnnImporter(damaged).run()

    return damage_driver.run(count, damage, read, EXPECTED,
                             describe=lambda i: f"case {i} ({which or ('graph' if i % 2 == 0 else 'weights')})")


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], *sys.argv[4:5]))
