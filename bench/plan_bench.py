"""Memory planner benchmark: chains, diamonds, random DAGs and wide graphs.

For each graph it reports the time of one `memory_map` call with the writer's
defaults (pruning on, both strategies, statistics), the chosen plan's extent
in blocks, the lower bound (the largest sum of live sizes over all steps)
and their ratio, and the extents and times of the two strategies alone.

Wide graphs (one input read by K parallel layers, joined by one concat, so
that all K buffers are live together at the end) are planned in a child
process each, which reports the plan time and its peak resident memory.
Every time is best / median / worst of --repeat runs (a wide graph: of
--repeat processes).

    PYTHONPATH=build/<dir>/pkg python bench/plan_bench.py [--sizes 1000,10000,50000] [--repeat 5]
        [--wide 8000,20000]
"""
import argparse
import contextlib
import io
import json
import random
import re
import resource
import statistics
import subprocess
import sys
import time

from kestrava_bxn._core import OpGraph
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter


def _shape(rng):
    # 1 to 64 blocks of float32 (256 elements per 1024-byte block)
    return [1, 256 * rng.randint(1, 64)]


def chain(n, rng):
    g = OpGraph()
    g.add_node("n0", op="external", output_shape=_shape(rng))
    for i in range(1, n):
        g.add_node(f"n{i}", op="relu", x=f"n{i - 1}", output_shape=_shape(rng))
        g.add_edge(f"n{i - 1}", f"n{i}")
    return g, [f"n{n - 1}"]


def diamonds(n, rng):
    """Repeated a -> (b, c) -> d = add(b, c); d is the next diamond's a."""
    g = OpGraph()
    g.add_node("d0", op="external", output_shape=_shape(rng))
    prev, i, k = "d0", 1, 0
    while i < n:
        k += 1
        b, c, d = f"b{k}", f"c{k}", f"d{k}"
        g.add_node(b, op="relu", x=prev, output_shape=_shape(rng))
        g.add_node(c, op="relu", x=prev, output_shape=_shape(rng))
        g.add_node(d, op="add", x=b, y=c, output_shape=_shape(rng))
        for src, dst in ((prev, b), (prev, c), (b, d), (c, d)):
            g.add_edge(src, dst)
        prev, i = d, i + 3
    return g, [prev]


def random_dag(n, rng, window=32):
    """Every node reads 1 to 3 of the `window` nodes before it (as layers of
    real networks read recent ones); a few constants and reshapes."""
    g = OpGraph()
    names = []
    for i in range(n):
        name = f"n{i}"
        if i < 4:
            g.add_node(name, op="external", output_shape=_shape(rng))
        elif rng.random() < 0.05:
            g.add_node(name, op="constant", output_shape=_shape(rng))
        else:
            srcs = rng.sample(names[max(0, i - window):], rng.randint(1, min(3, i)))
            if rng.random() < 0.05:
                g.add_node(name, op="reshape", input=srcs[0], output_shape=[-1])
                srcs = srcs[:1]
            elif len(srcs) == 1:
                g.add_node(name, op="relu", x=srcs[0], output_shape=_shape(rng))
            elif len(srcs) == 2:
                g.add_node(name, op="add", x=srcs[0], y=srcs[1], output_shape=_shape(rng))
            else:
                g.add_node(name, op="concat", values=srcs, output_shape=_shape(rng))
            for s in srcs:
                g.add_edge(s, name)
        names.append(name)
    return g, [names[-1]] + rng.sample(names, 3)


def wide(n, rng):
    """One input read by n parallel layers, all joined by one concat."""
    g = OpGraph()
    g.add_node("x", op="external", output_shape=_shape(rng))
    names = [f"l{i}" for i in range(n)]
    for name in names:
        g.add_node(name, op="relu", x="x", output_shape=_shape(rng))
        g.add_edge("x", name)
    g.add_node("cat", op="concat", values=names, output_shape=_shape(rng))
    for name in names:
        g.add_edge(name, "cat")
    return g, ["cat"]


def _peak_mb():
    # The process's own high-water mark: ru_maxrss would also count what the
    # parent held when it forked this process.
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def wide_child(n, seed=7):
    """Runs in a process of its own: one planning of the wide graph."""
    g, outputs = wide(n, random.Random(seed))
    writer = KestravaExporter(ModelGraph(g, [], outputs), "bench")
    before = _peak_mb()
    out = io.StringIO()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(out):
        count = writer.memory_map(g, 1024, True, None, [])
    seconds = time.perf_counter() - t0
    print(json.dumps(dict(nodes=n + 2, seconds=seconds, peak=_peak_mb(), before=before, extent=count,
                          lower=int(re.findall(r"Min Blocks: (\d+)", out.getvalue())[-1]),
                          chosen=re.findall(r"Used (.*) Planning", out.getvalue())[-1])))


def bench_wide(n, repeat):
    """The wide graph planned in `repeat` processes of its own: the figures
    of the fastest, with the spread of the plan times."""
    runs = []
    for _ in range(repeat):
        done = subprocess.run([sys.executable, __file__, "--wide-child", str(n)], check=True, capture_output=True,
                              text=True)
        runs.append(json.loads(done.stdout.splitlines()[-1]))
    times = [r["seconds"] for r in runs]
    best = dict(min(runs, key=lambda r: r["seconds"]))
    best["seconds"] = (min(times), statistics.median(times), max(times))
    return best


class _Capture(KestravaExporter):
    """Keeps the strategies' inputs (used outside the timed runs)."""

    def greedy_step_map(self, layer_steps, layer_blocks, total_blocks):
        self.inputs = (layer_steps, layer_blocks, total_blocks)
        return super().greedy_step_map(layer_steps, layer_blocks, total_blocks)


def _extent(starts, blocks):
    return max((s + blocks[n] for n, s in starts.items()), default=0)


def _times(fn, repeat):
    """(best, median, worst) of `repeat` timed calls, and the last result."""
    times, result = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return (min(times), statistics.median(times), max(times)), result


def _shown(t):
    return "%.3f / %.3f / %.3f" % t


def bench(kind, make, n, repeat, seed=7):
    g, outputs = make(n, random.Random(seed))
    writer = KestravaExporter(ModelGraph(g, [], outputs), "bench")
    out = io.StringIO()

    def run():
        with contextlib.redirect_stdout(out):
            return writer.memory_map(g, 1024, True, None, [])

    seconds, count = _times(run, repeat)
    min_blocks = int(re.findall(r"Min Blocks: (\d+)", out.getvalue())[-1])
    total = int(re.findall(r"Max Blocks: (\d+)", out.getvalue())[-1])
    chosen = re.findall(r"Used (.*) Planning", out.getvalue())[-1]

    cap = _Capture(ModelGraph(g, [], outputs), "bench")
    with contextlib.redirect_stdout(io.StringIO()):
        cap.memory_map(g, 1024, True, None, [])
    steps, blocks, total_blocks = cap.inputs
    t_greedy, greedy = _times(lambda: writer.greedy_step_map(steps, blocks, total_blocks), repeat)
    t_largest, largest = _times(lambda: writer.largest_first_map(steps, blocks, total_blocks), repeat)
    live = sum(len(s) for s in steps) / max(len(steps), 1)
    return dict(kind=kind, nodes=n, planned=len(blocks), live=live, seconds=seconds, extent=count,
                lower=min_blocks, ratio=count / min_blocks if min_blocks else 1.0, total=total, chosen=chosen,
                greedy=_extent(greedy, blocks), t_greedy=t_greedy, largest=_extent(largest, blocks),
                t_largest=t_largest)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1000,10000,50000")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--wide", default="8000,20000", help="widths K of the wide graphs ('' for none)")
    ap.add_argument("--wide-child", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.wide_child is not None:
        wide_child(args.wide_child)
        return
    sizes = [int(s) for s in args.sizes.split(",") if s]
    if sizes:
        print("| graph | nodes | planned | mean live | plan time (s), best / median / worst | extent | lower bound | "
              "ratio | greedy extent / time (s), best / median / worst | largest-first extent / time (s), best / "
              "median / worst | kept |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for kind, make in (("chain", chain), ("diamonds", diamonds), ("random DAG", random_dag)):
        for n in sizes:
            r = bench(kind, make, n, args.repeat)
            print(f"| {r['kind']} | {r['nodes']} | {r['planned']} | {r['live']:.1f} | {_shown(r['seconds'])} | "
                  f"{r['extent']} | {r['lower']} | {r['ratio']:.3f} | {r['greedy']} / {_shown(r['t_greedy'])} | "
                  f"{r['largest']} / {_shown(r['t_largest'])} | {r['chosen']} |", flush=True)
    widths = [int(s) for s in args.wide.split(",") if s]
    if widths:
        print()
        print("| wide graph K | nodes | plan time (s), best / median / worst | peak RSS (MB) | peak RSS with the graph alone (MB) | extent | "
              "lower bound | kept |")
        print("|---:|---:|---:|---:|---:|---:|---:|---|")
    for n in widths:
        r = bench_wide(n, args.repeat)
        print(f"| {n} | {r['nodes']} | {_shown(r['seconds'])} | {r['peak']:.0f} | {r['before']:.0f} | {r['extent']} | "
              f"{r['lower']} | {r['chosen']} |", flush=True)


if __name__ == "__main__":
    main()
