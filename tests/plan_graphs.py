"""Generated graphs for the memory planner, and the digest of a plan.

Each case is a name and the arguments of `memory_map` (the graph, its
outputs, the saved layers, pruning on or off). `plan_digest` plans one case
and hashes what the plan leaves: the block count, the printed statistics and
every `block` key in the layer loop's order. `recorded_plans.json` holds the
digests of the plans the planner gave before its strategies were rewritten
(made with `python tests/plan_graphs.py --record`); the planner must
keep giving those same plans.
"""
import contextlib
import hashlib
import io
import json
import os
import random
import sys

import numpy as np

from kestrava_bxn._core import OpGraph, topological_sort
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gastrel", "recorded_plans.json")


class Graph:
    def __init__(self):
        self.g = OpGraph()

    def add(self, name, op, blocks=1, int8=False, **keys):
        shape = [1, (1024 if int8 else 256) * blocks]
        rec = dict(op=op, output_shape=shape, **keys)
        if int8:
            rec["datatype"] = np.dtype("int8")
        self.g.add_node(name, **rec)
        for key in ("x", "y", "input"):
            if isinstance(keys.get(key), str) and keys[key] in self.g:
                self.g.add_edge(keys[key], name)
        for ref in keys.get("values", ()):
            self.g.add_edge(ref, name)
        return name


def _size(rng, kind):
    if kind == "equal":
        return 4
    if kind == "two":
        return rng.choice((2, 8))
    if kind == "small":
        return rng.randint(1, 3)
    return rng.randint(1, 64)


def chain(n, rng, sizes):
    b = Graph()
    prev = b.add("n0", "external", _size(rng, sizes))
    for i in range(1, n):
        prev = b.add(f"n{i}", rng.choice(("relu", "sigmoid")), _size(rng, sizes), x=prev)
    return b.g, [prev]


def diamonds(n, rng, sizes):
    b = Graph()
    prev = b.add("d0", "external", _size(rng, sizes))
    for k in range(1, n // 3 + 1):
        p = b.add(f"b{k}", "relu", _size(rng, sizes), x=prev)
        q = b.add(f"c{k}", "relu", _size(rng, sizes), x=prev)
        prev = b.add(f"d{k}", "add", _size(rng, sizes), x=p, y=q)
    return b.g, [prev]


def random_dag(n, rng, sizes, window):
    """Every node reads 1 to 3 of the `window` nodes before it; a few
    constants, reshapes and int8 buffers."""
    b = Graph()
    names = []
    for i in range(n):
        name = f"n{i}"
        int8 = rng.random() < 0.1
        if i < 3:
            b.add(name, "external", _size(rng, sizes), int8)
        elif rng.random() < 0.05:
            b.add(name, "constant", _size(rng, sizes))
        else:
            pool = names[max(0, i - window):]
            srcs = rng.sample(pool, rng.randint(1, min(3, len(pool))))
            if rng.random() < 0.05:
                b.add(name, "reshape", input=srcs[0])
            elif len(srcs) == 1:
                b.add(name, "relu", _size(rng, sizes), int8, x=srcs[0])
            elif len(srcs) == 2:
                b.add(name, "add", _size(rng, sizes), int8, x=srcs[0], y=srcs[1])
            else:
                b.add(name, "concat", _size(rng, sizes), int8, values=srcs)
        names.append(name)
    return b.g, [names[-1]] + rng.sample(names, min(2, len(names)))


def wide(n, rng, sizes):
    """One input read by n parallel layers, all joined by one concat."""
    b = Graph()
    x = b.add("x", "external", _size(rng, sizes))
    names = [b.add(f"l{i}", "relu", _size(rng, sizes), x=x) for i in range(n)]
    return b.g, [b.add("cat", "concat", _size(rng, sizes), values=names)]


def unet(n, rng, sizes):
    """An encoder chain keeping a skip every few layers, a decoder joining
    them in reverse order: buffers live over nested runs of steps."""
    b = Graph()
    prev = b.add("in", "external", _size(rng, sizes))
    skips, i = [], 0
    while i < n // 2:
        prev = b.add(f"e{i}", "relu", _size(rng, sizes), x=prev)
        if i % 3 == 0:
            skips.append(prev)
        i += 1
    while skips:
        prev = b.add(f"u{i}", "add", _size(rng, sizes), x=prev, y=skips.pop())
        prev = b.add(f"v{i}", "relu", _size(rng, sizes), x=prev)
        i += 1
    return b.g, [prev]


def long_skips(n, rng, sizes):
    """A chain whose every 50th buffer is read again 400 steps later:
    many buffers live across the runs of short-lived ones."""
    b = Graph()
    names = [b.add("n0", "external", _size(rng, sizes))]
    for i in range(1, n):
        if i >= 400 and i % 50 == 0:
            names.append(b.add(f"n{i}", "add", _size(rng, sizes), x=names[-1], y=names[i - 400]))
        else:
            names.append(b.add(f"n{i}", "relu", _size(rng, sizes), x=names[-1]))
    return b.g, [names[-1]]


def late_names(n, rng, sizes):
    """A random DAG where some records name a node further on (an
    activation key equal to a later node's name): such a buffer is live
    again after a gap."""
    g, outputs = random_dag(n, rng, sizes, 16)
    names = list(g.nodes)
    for i, name in enumerate(names):
        rec = g.nodes[name]
        if rec["op"] in ("relu", "add", "concat") and rng.random() < 0.05:
            rec["activation"] = names[min(len(names) - 1, i + rng.randint(1, 30))]
    return g, outputs


def cases():
    """(name, graph, outputs, save_layers, opt_map) of every recorded case."""
    out = []
    sizes_kinds = ("equal", "two", "small", "random")
    makers = [("chain", chain, (1, 2, 3, 50, 3000)), ("diamonds", diamonds, (7, 60, 1500)),
              ("wide", wide, (1, 5, 200)), ("unet", unet, (40, 1200)), ("long_skips", long_skips, (2000,))]
    for kind in sizes_kinds:
        for label, make, ns in makers:
            for n in ns:
                rng = random.Random(f"{label}-{kind}-{n}")
                g, outputs = make(n, rng, kind)
                out.append((f"{label}-{kind}-{n}", g, outputs, [], True))
        for n, window in ((30, 4), (400, 8), (2000, 32), (3000, 300)):
            rng = random.Random(f"dag-{kind}-{n}-{window}")
            g, outputs = random_dag(n, rng, kind, window)
            saved = rng.sample(list(g.nodes), 2)
            out.append((f"dag-{kind}-{n}-{window}", g, outputs, [], True))
            rng = random.Random(f"dag-saved-{kind}-{n}-{window}")
            g, outputs = random_dag(n, rng, kind, window)
            out.append((f"dag-saved-{kind}-{n}-{window}", g, outputs, rng.sample(list(g.nodes), 2), True))
        for n in (60, 800):
            rng = random.Random(f"late-{kind}-{n}")
            g, outputs = late_names(n, rng, kind)
            out.append((f"late-{kind}-{n}", g, outputs, [], True))
        rng = random.Random(f"cumulative-{kind}")
        g, outputs = random_dag(500, rng, kind, 16)
        out.append((f"cumulative-{kind}-500", g, outputs, [], False))
    # many small random graphs, with outputs and saved layers drawn at random
    rng = random.Random("small graphs")
    for i in range(300):
        kind = rng.choice(sizes_kinds)
        n = rng.randint(1, 40)
        g, outputs = late_names(n, rng, kind) if rng.random() < 0.3 else random_dag(n, rng, kind, rng.randint(1, 6))
        names = list(g.nodes)
        outputs = rng.sample(names, min(len(names), rng.randint(0, 3)))
        saved = rng.sample(names, min(len(names), rng.randint(0, 2)))
        out.append((f"small-{i}", g, outputs, saved, rng.random() < 0.8))
    return out


def plan_digest(g, outputs, save_layers, opt_map):
    writer = KestravaExporter(ModelGraph(g, [], list(outputs)), "m", save_layers=list(save_layers))
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        count = writer.memory_map(g, 1024, opt_map, None, list(save_layers))
    blocks = [(n, g.nodes[n]["block"]) for n in topological_sort(g) if "block" in g.nodes[n]]
    return hashlib.sha256(json.dumps([count, text.getvalue(), blocks]).encode()).hexdigest()


if __name__ == "__main__" and sys.argv[1:] == ["--record"]:
    digests = {name: plan_digest(g, outputs, saved, opt_map) for name, g, outputs, saved, opt_map in cases()}
    with open(RECORDED, "w") as f:
        json.dump(digests, f, indent=0, sort_keys=True)
        f.write("\n")
    print(f"{len(digests)} plans recorded in {RECORDED}")
