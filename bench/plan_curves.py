"""Memory planner time against graph size, per kind of graph.

Each graph is built and planned in a child process of its own (one
`memory_map` call with the writer's defaults: liveness pruning, both
strategies, the statistics), which reports the plan time and its peak
resident memory. Sizes double, so a linear stage shows a ratio of about 2
from one size to the next, an n log n stage a little more, a quadratic one 4.

Kinds (node sizes in blocks; seed fixed):
  chain-equal   a chain of relu/sigmoid layers of one size (what an ONNX
                chain of Relu and Sigmoid gives the planner)
  chain         a chain of layers of 1 to 64 blocks
  diamonds      a -> (b, c) -> add, repeated
  unet          an encoder keeping every third buffer, a decoder joining
                them in reverse order (nested runs, a sixth of the buffers
                live at the middle step)
  long-skips    a chain whose every 50th layer also reads the buffer made
                400 steps before
  dag           every node reads 1 to 3 of the 32 nodes before it, with
                constants, reshapes and int8 buffers
  wide          one input read by n parallel layers joined by one concat

    PYTHONPATH=build/<dir>/pkg python bench/plan_curves.py [--kinds chain-equal,dag] \
        [--sizes 12500,25000,50000,100000,200000,400000,800000] [--repeat 1] [--timeout 600]
"""
import argparse
import contextlib
import io
import json
import random
import subprocess
import sys
import time

KINDS = ("chain-equal", "chain", "diamonds", "unet", "long-skips", "dag", "wide")


def build(kind, n, rng):
    import numpy as np

    from kestrava_bxn._core import OpGraph

    g = OpGraph()
    int8 = np.dtype("int8")

    def add(name, op, blocks, narrow=False, **keys):
        rec = dict(op=op, output_shape=[1, (1024 if narrow else 256) * blocks], **keys)
        if narrow:
            rec["datatype"] = int8
        g.add_node(name, **rec)
        for key in ("x", "y", "input"):
            if key in keys:
                g.add_edge(keys[key], name)
        for ref in keys.get("values", ()):
            g.add_edge(ref, name)
        return name

    def size():
        return 4 if kind == "chain-equal" else rng.randint(1, 64)

    if kind in ("chain-equal", "chain"):
        prev = add("n0", "external", size())
        for i in range(1, n):
            prev = add(f"n{i}", "relu" if i % 2 else "sigmoid", size(), x=prev)
        return g, [prev]
    if kind == "diamonds":
        prev = add("d0", "external", size())
        for k in range(1, n // 3 + 1):
            p = add(f"b{k}", "relu", size(), x=prev)
            q = add(f"c{k}", "relu", size(), x=prev)
            prev = add(f"d{k}", "add", size(), x=p, y=q)
        return g, [prev]
    if kind == "unet":
        prev, skips = add("in", "external", size()), []
        for i in range(n // 2):
            prev = add(f"e{i}", "relu", size(), x=prev)
            if i % 3 == 0:
                skips.append(prev)
        i = n // 2
        while skips:
            prev = add(f"v{i}", "relu", size(), x=add(f"u{i}", "add", size(), x=prev, y=skips.pop()))
            i += 1
        return g, [prev]
    if kind == "long-skips":
        names = [add("n0", "external", size())]
        for i in range(1, n):
            if i >= 400 and i % 50 == 0:
                names.append(add(f"n{i}", "add", size(), x=names[-1], y=names[i - 400]))
            else:
                names.append(add(f"n{i}", "relu", size(), x=names[-1]))
        return g, [names[-1]]
    if kind == "dag":
        names = []
        for i in range(n):
            name, narrow = f"n{i}", rng.random() < 0.1
            if i < 3:
                add(name, "external", size(), narrow)
            elif rng.random() < 0.05:
                add(name, "constant", size())
            else:
                srcs = rng.sample(names[max(0, i - 32):], rng.randint(1, 3))
                if rng.random() < 0.05:
                    add(name, "reshape", 1, input=srcs[0])
                elif len(srcs) == 1:
                    add(name, "relu", size(), narrow, x=srcs[0])
                elif len(srcs) == 2:
                    add(name, "add", size(), narrow, x=srcs[0], y=srcs[1])
                else:
                    add(name, "concat", size(), narrow, values=srcs)
            names.append(name)
        return g, [names[-1]]
    if kind == "wide":
        x = add("x", "external", size())
        names = [add(f"l{i}", "relu", size(), x=x) for i in range(n - 2)]
        return g, [add("cat", "concat", size(), values=names)]
    raise ValueError(kind)


def _peak_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def child(kind, n):
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.gastrel import KestravaExporter

    g, outputs = build(kind, n, random.Random(7))
    writer = KestravaExporter(ModelGraph(g, [], outputs), "bench")
    before = _peak_mb()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        count = writer.memory_map(g, 1024, True, None, [])
    seconds = time.perf_counter() - t0
    print(json.dumps(dict(nodes=g.number_of_nodes(), seconds=seconds, peak=_peak_mb(), graph_peak=before,
                          blocks=count)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--sizes", default="12500,25000,50000,100000,200000,400000,800000")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--child", nargs=2)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return
    print("| graph | nodes | plan time (s) | ratio to the size before | peak RSS (MB) | of which the graph (MB) | blocks |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for kind in args.kinds.split(","):
        prev = None
        for n in map(int, args.sizes.split(",")):
            runs = []
            try:
                for _ in range(args.repeat):
                    done = subprocess.run([sys.executable, __file__, "--child", kind, str(n)], check=True,
                                          capture_output=True, text=True, timeout=args.timeout)
                    runs.append(json.loads(done.stdout.splitlines()[-1]))
            except subprocess.TimeoutExpired:
                print(f"| {kind} | {n} | over {args.timeout:.0f} | | | | |", flush=True)
                break
            r = min(runs, key=lambda r: r["seconds"])
            ratio = f"{r['seconds'] / prev:.2f}" if prev else ""
            prev = r["seconds"]
            print(f"| {kind} | {r['nodes']} | {r['seconds']:.3f} | {ratio} | {r['peak']:.0f} | {r['graph_peak']:.0f} "
                  f"| {r['blocks']} |", flush=True)


if __name__ == "__main__":
    main()
