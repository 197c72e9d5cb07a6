"""Reads damaged copies of a bxn file: random byte changes, overwritten
32-bit words and truncations, with a fixed seed. Every read must end either
in a graph or in ValueError, KeyError or IndexError; anything else (another
exception type, or a crash of the process) is a failure.

    python damage_loop.py SEED COUNT WORKDIR
"""
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]
import damage_driver  # noqa: E402
from damage_driver import mutate  # noqa: E402
from felquin_files import L, P, model_bytes  # noqa: E402

from kestrava_bxn.felquin import BXNImporter  # noqa: E402

EXPECTED = (ValueError, KeyError, IndexError)


def every_layer_type():
    """A valid file holding each of the 36 layer types the reader knows, each
    computing what its Shape says, with element types, quantisation and a
    panel size on some of them."""
    layers = [
        L(1, "in", [1, 4, 4, 2], None, [P("shape", [1, 4, 4, 2])]),
        L(2, "w", [2, 2], None, [P("data", [2, 2], f32=[1, 2, 3, 4])], datatype=8, panel=4),
        L(3, "v", [3], None, [P("data", [3], i8=[1, 2, 3])], datatype=0, scale=[0.5, 0.25, 2], zero=[0, 1, -1], axis=0),
        L(2, "k", [1, 1, 2, 2], None, [P("data", [1, 1, 2, 2], f32=[1, 0, 0, 1])]),
        L(2, "b", [2], None, [P("data", [2], f32=[0.5, -0.5])]),
        L(2, "one", [1, 1], None, [P("data", [1, 1], f32=[1])]),
        L(1, "seq", [2, 1, 1], None, [P("shape", [2, 1, 1])]),
        L(10, "pad", [1, 6, 6, 2], ["in"], [P("head", [0, 1, 1, 0]), P("tail", [0, 1, 1, 0]), P("value", [1], i16=[0]),
                                            P("fusible", [])]),
        L(11, "cat", [4, 2], ["w", "w"], [P("axis", [1], i16=[0])]),
        L(12, "sl", [1, 1, 4, 2], ["in"], [P("axes", [1]), P("head", [0]), P("tail", [1]), P("strides", [1])]),
        L(13, "tr", [2, 2], ["w"], [P("axes", [1, 0])]),
        *[L(code, f"e{code}", [2, 2], ["w", "w"]) for code in (20, 21, 22, 23)],
        *[L(code, f"u{code}", [1, 4, 4, 2], ["in"], datatype=1, scale=[0.1], zero=[128])
          for code in (30, 31, 40, 41, 42, 43)],
        L(32, "rs", [1, 4, 4, 2], ["in"], [P("epsilon", [1], f32=[0.001])]),
        L(44, "sm", [1, 4, 4, 2], ["in"], [P("axes", [-1])]),
        L(50, "mm", [2, 2], ["w", "w"], [P("transpose_b", [1], text=["true"]), P("transpose_a", [1], text=["true"])]),
        L(60, "conv", [1, 6, 6, 2], ["in", "k", "b"],
          [P("activation", [1], text=["relu"]), P("groups", [1], i16=[1]), P("dilations", [1, 1, 1, 1]),
           P("strides", [1, 1, 1, 1]), P("tail", [0, 1, 1, 0]), P("head", [0, 1, 1, 0])]),
        L(61, "pool", [1, 2, 2, 2], ["in"], [P("pooling", [1], text=["MAXIMUM"]), P("strides", [1, 2, 2, 1]),
                                             P("ksize", [2, 2]), P("tail", [0, 0, 0, 0]), P("head", [0, 0, 0, 0])]),
        *[L(code, f"r{code}", [1, 2], ["in"], [P("keep_dims", [1], i16=[0]), P("axes", [1, 2])])
          for code in (70, 71, 72, 73, 74)],
        L(100, "gru", [2, 1, 1], ["seq", "one", "w", "b", "one", "one", "one", "one"], datatype=8),
        L(101, "rsh", [4, 8], ["in"], [P("shape", [4, 8])]),
        L(102, "bn", [1, 4, 4, 2], ["in", "b", "b", "b", "b", "one"]),
        *[L(code, f"n{code}", [1], ["in"]) for code in (110, 120, 121, 122, 123, 124)],
        L(42, "last", [2, 1, 1], ["gru"]),
    ]
    index = {layer["name"]: i for i, layer in enumerate(layers)}
    for layer in layers:
        if layer["inputs"] is not None:
            layer["inputs"] = [index[n] for n in layer["inputs"]]
    return layers


def main(seed, count, workdir):
    rng = random.Random(seed)
    original = model_bytes(every_layer_type())
    path = os.path.join(workdir, "damaged.bxn")

    def damage(_):
        with open(path, "wb") as f:
            f.write(mutate(rng, original))
        return path

    def read(damaged):
        damage_driver.touch_arrays(BXNImporter(damaged).run())

    return damage_driver.run(count, damage, read, EXPECTED)


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]))
