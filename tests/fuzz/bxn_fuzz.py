"""Structure-aware fuzzer of the bxn reader and the writer.

Builds damaged bxn files through the schema (a valid file of every layer
type the reader knows, with shapes, parameter values, inputs, layer types,
element types, quantisation, axes and panel sizes replaced by extreme values
or left out), reads each and writes the graph back. Every case must end in a file or in one of the exception types
the reader and writer give; any other exception, a crash of the process or
an error whose text does not say what is wrong (messages.is_bare;
FUZZ_TEXTS=1 lists the texts instead) is a failure.

    python bxn_fuzz.py SEED COUNT SECONDS [WORKDIR]   (WORKDIR: the current directory)
"""
import contextlib
import copy
import io
import os
import random
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "felquin"))
sys.path.insert(0, HERE)
from damage_loop import every_layer_type  # noqa: E402
from felquin_files import model_bytes  # noqa: E402
import fuzz_loop  # noqa: E402

from kestrava_bxn.convert import ModelGraph  # noqa: E402
from kestrava_bxn.felquin import BXNImporter  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402

EXPECTED = (ValueError, KeyError, IndexError, TypeError, AttributeError, OverflowError)
I32 = [0, 1, -1, 2, 3, 4, 2**31 - 1, -2**31, 65535]
I16 = [0, 1, -1, 2, 27, 2**15 - 1, -2**15]
TYPES = [0, 1, 2, 3, 10, 11, 12, 13, 20, 30, 32, 42, 44, 50, 60, 61, 70, 100, 101, 102, 110, 124, 203, 255, 65535]
# What any layer may record beside its own fields.
FIELDS = {
    "datatype": [None, -128, -1, 0, 1, 4, 6, 8, 9, 10, 127],
    "scale": [None, [], [0.5], [float("nan")], [-1.0], [1e38, 0.0], [0.25] * 5],
    "zero": [None, [], [0], [2**31 - 1], [-2**31, 3], [1] * 5],
    "axis": [None, 0, -1, 3, 2**31 - 1, -2**31],
    "panel": [None, 0, 1, -1, 2**31 - 1],
}


def mutate_param(rng, p):
    p = dict(p)
    key = rng.choice(["shape", "i16", "f32", "text", "i32", "raw", "name"])
    if key == "shape":
        p["shape"] = [rng.choice(I32) for _ in range(rng.randint(0, 5))] if rng.random() < 0.9 else None
    elif key == "i16":
        p["i16"] = [rng.choice(I16) for _ in range(rng.randint(0, 3))]
    elif key == "f32":
        p["f32"] = [rng.choice([0.0, -1.0, 1e38, float("nan")]) for _ in range(rng.randint(0, 4))]
    elif key == "text":
        p["text"] = [rng.choice(["relu", "MAXIMUM", "", "true", b"\xff", "x" * 300])]
    elif key == "i32":
        p["i32"] = [rng.choice(I32) for _ in range(rng.randint(0, 4))]
    elif key == "raw":
        p["raw"] = [rng.randrange(256) for _ in range(rng.randint(0, 8))]
    else:
        p["name"] = rng.choice([None, "data", "shape", "axes", "head", "tail", "strides", "ksize", "", b"\xfe"])
    for field in ("i16", "f32", "text", "i32", "raw"):  # one data field at a time, mostly
        if field != key and rng.random() < 0.5 and key in ("i16", "f32", "text", "i32", "raw"):
            p[field] = None
    return p


def mutate(rng, layers):
    layers = copy.deepcopy(layers)
    for _ in range(rng.randint(1, 4)):
        i = rng.randrange(len(layers))
        layer = dict(layers[i])
        what = rng.randrange(6)
        if what == 5:
            field = rng.choice(sorted(FIELDS))
            layer[field] = rng.choice(FIELDS[field])
        elif what == 0:
            layer["shape"] = [rng.choice(I32) for _ in range(rng.randint(0, 5))]
        elif what == 1 and layer["params"]:
            k = rng.randrange(len(layer["params"]))
            layer["params"] = list(layer["params"])
            if rng.random() < 0.2:
                del layer["params"][k]
            else:
                layer["params"][k] = mutate_param(rng, layer["params"][k])
        elif what == 2:
            layer["inputs"] = [rng.choice(I32 + [0, 1, 2, i, i + 1]) for _ in range(rng.randint(0, 6))]
        elif what == 3:
            layer["type"] = rng.choice(TYPES)
        else:
            layer["name"] = rng.choice(["in", "w", "x", "", None, b"\xc3"])
        layers[i] = layer
    return layers


def read_and_write(path, outcomes):
    graph = BXNImporter(path).run()
    for _, rec in graph.nodes(data=True):
        for value in rec.values():
            if isinstance(value, np.ndarray):
                value.sum()
    outcomes["read"] += 1
    inputs = [n for n, r in graph.nodes(data=True) if r.get("op") == "external"]
    with contextlib.redirect_stdout(io.StringIO()):
        KestravaExporter(ModelGraph(graph, inputs, [n for n in graph.nodes][-1:]), "m", mem_map=False).run()
    outcomes["rewritten"] += 1


def main(seed, count, seconds, workdir):
    rng = random.Random(seed)
    original = every_layer_type()
    path = os.path.join(workdir, "fuzzed.bxn")
    outcomes = {"read": 0, "rewritten": 0}

    def next_case():
        try:
            return model_bytes(mutate(rng, original))
        except Exception:  # noqa: BLE001  (a value outside its schema type: not a case)
            return None

    return fuzz_loop.run(next_case, lambda _: read_and_write(path, outcomes), EXPECTED, outcomes, count, seconds,
                         path, os.path.join(workdir, "bxn_fuzz_failure.bxn"), ".bxn")


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else "."))
