"""Writer throughput and steadiness.

Two measurements, each run in a fresh process per run, so that every run
meets the machine as a user's conversion does:

- constants: writes a graph of float32 constants totalling --mb megabytes
  (default 256) with the writer's default options, and compares it, in the
  same run, with a plain numpy copy of the same bytes; the two alternate run
  by run. Reports time and the peak memory each step adds on top of what the
  process held before it.
- models (--model FILE, repeatable): imports the model (.onnx or .tflite) and
  times the writer's in-memory build alone, KestravaExporter(...).run().

Times are best / median / worst of --repeat runs (users feel the median and
the worst run, not the best); the memory figure is that of the fastest run.

    PYTHONPATH=build/<dir>/pkg python bench/write_bench.py [--mb 256] [--repeat 12] [--model resnet50.onnx]
"""
import argparse
import contextlib
import gc
import io
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def make_graph(total_mb, n_constants):
    from kestrava_bxn._core import OpGraph
    from kestrava_bxn.convert import ModelGraph

    g = OpGraph()
    g.add_node("input", op="external", output_shape=[1, 1024])
    per = total_mb * 1024 * 1024 // 4 // n_constants
    rng = np.random.default_rng(0)
    for i in range(n_constants):
        data = rng.standard_normal(per, dtype=np.float32)
        g.add_node(f"w{i}", op="constant", output_shape=[per], np_tensor=data)
    return ModelGraph(g, ["input"], [f"w{n_constants - 1}"])


def imported(path):
    from kestrava_bxn.convert import ModelGraph

    if path.endswith(".tflite"):
        from kestrava_bxn.wenlor import TFLiteImporter as Importer
    else:
        from kestrava_bxn.pilvane import ONNXImporter as Importer
    with contextlib.redirect_stdout(io.StringIO()):
        return ModelGraph(*Importer(path).run())


def run_one(kind, args):
    """Runs in a child process so that each peak is measured on its own."""
    mg = imported(args.model_file) if kind == "model" else make_graph(args.mb, args.constants)
    gc.collect()
    base = peak_rss_mb()
    t = time.perf_counter()
    if kind == "copy":
        out = [np.copy(a) for a in mg.tensor_dict.values()]
    else:
        from kestrava_bxn.gastrel import KestravaExporter

        with contextlib.redirect_stdout(io.StringIO()):
            out = KestravaExporter(mg, "bench").run()
    elapsed = time.perf_counter() - t
    peak = peak_rss_mb() - base
    size = sum(len(o) if isinstance(o, bytes) else o.nbytes for o in (out if isinstance(out, list) else [out]))
    print(json.dumps({"seconds": elapsed, "peak": peak, "size": size}))


def child(kind, args, extra=()):
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--mb", str(args.mb),
                          "--constants", str(args.constants), *extra], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def spread(runs):
    times = [r["seconds"] for r in runs]
    return min(times), statistics.median(times), max(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", type=int, default=256)
    ap.add_argument("--constants", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=12)
    ap.add_argument("--model", action="append", default=[], help="a .onnx or .tflite model whose write is timed")
    ap.add_argument("--no-constants", action="store_true", help="only the models")
    ap.add_argument("--child", choices=["copy", "write", "model"])
    ap.add_argument("--model-file", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        run_one(args.child, args)
        return
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")
    if not args.no_constants:
        results = {"copy": [], "write": []}
        for r in range(args.repeat):
            for kind in (("copy", "write") if r % 2 == 0 else ("write", "copy")):  # alternating
                results[kind].append(child(kind, args))
        data_mb = args.mb
        copy_best = spread(results["copy"])
        print(f"data: {data_mb} MB of float32 in {args.constants} constants; {args.repeat} runs")
        print("| step | time (s), best / median / worst | peak added (MB) | peak / data | time / copy (best, median) |")
        print("|---|---:|---:|---:|---:|")
        for kind in ("copy", "write"):
            b, m, w = spread(results[kind])
            peak = min(results[kind], key=lambda x: x["seconds"])["peak"]
            print(f"| {'numpy copy' if kind == 'copy' else 'KestravaExporter.run()'} | {b:.3f} / {m:.3f} / {w:.3f} | "
                  f"{peak:.0f} | {peak / data_mb:.2f} | {b / copy_best[0]:.2f}, {m / copy_best[1]:.2f} |")
    if args.model:
        print()
        print("| model | output (MB) | KestravaExporter.run() (s), best / median / worst | runs over 1.5x the median |")
        print("|---|---:|---:|---:|")
    for path in args.model:
        runs = [child("model", args, ["--model-file", path]) for _ in range(args.repeat)]
        b, m, w = spread(runs)
        slow = sum(r["seconds"] > 1.5 * m for r in runs)
        print(f"| {os.path.basename(path)} | {runs[0]['size'] / (1 << 20):.1f} | {b:.3f} / {m:.3f} / {w:.3f} | "
              f"{slow} of {len(runs)} |")
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
