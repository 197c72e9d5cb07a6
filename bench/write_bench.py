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

    PYTHONPATH=build/<dir>/pkg python bench/write_bench.py [--mb 256] [--repeat 12] [--model resnet50.onnx] \
        [--filter] [--before build/<other dir>/pkg]

--filter times the writer's copy of a permuted convolution filter (its
layout's strided view, 1024x1024x3x3 float32) against a plain copy of the
same bytes, --filter-copies times in each of --repeat processes.

With --before, each model's write is also timed with the build there (its
package directory first on PYTHONPATH), the two builds alternating run by
run. For each model, the resident memory with the imported model and the
written bytes both alive is split into anonymous memory (the process's own:
the output, and the model where it was read into memory) and pages of
mapped files (the model where it is mapped).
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


def filter_copies(args):
    """The writer's copy of a convolution filter in its layout: a permuted
    (strided) view of a 1024x1024x3x3 float32 filter, and the same bytes
    contiguous (a plain copy), each written --filter-copies times as a
    tensor into a builder of its own; the best and median times of each."""
    from kestrava_bxn._core import OpGraph
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.gastrel import BetterBuilder, KestravaExporter

    g = OpGraph()
    g.add_node("x", op="external", output_shape=[1])
    writer = KestravaExporter(ModelGraph(g, ["x"], ["x"]), "bench")
    view = np.random.default_rng(0).standard_normal((1024, 1024, 3, 3), dtype=np.float32).transpose(2, 3, 1, 0)
    got = {}
    for kind, array in (("strided", view), ("contiguous", np.ascontiguousarray(view))):
        times = []
        for _ in range(args.filter_copies):
            b = BetterBuilder(0)
            t = time.perf_counter()
            b.Finish(writer.export_tensor(b, "w", None, array))
            times.append(time.perf_counter() - t)
            del b
        got[kind] = (min(times), statistics.median(times))
    print(json.dumps(got))


def run_one(kind, args):
    """Runs in a child process so that each peak is measured on its own."""
    if kind == "filter":
        filter_copies(args)
        return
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
    # What is resident with the model and the output both alive: anonymous
    # memory (the process's own) and pages of mapped files (the model's).
    with open("/proc/self/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    anon, mapped = (int(status[key].split()[0]) / 1024 for key in ("RssAnon", "RssFile"))
    print(json.dumps({"seconds": elapsed, "peak": peak, "size": size, "anon": anon, "mapped": mapped}))


def child(kind, args, extra=(), env=None):
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--mb", str(args.mb),
                          "--constants", str(args.constants), *extra], check=True, capture_output=True, text=True,
                         env=env)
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
    ap.add_argument("--filter", action="store_true", help="time the copy of a permuted convolution filter")
    ap.add_argument("--filter-copies", type=int, default=9)
    ap.add_argument("--child", choices=["copy", "write", "model", "filter"])
    ap.add_argument("--model-file", help=argparse.SUPPRESS)
    ap.add_argument("--before", default=None, help="package directory of the build compared with")
    args = ap.parse_args()
    if args.child:
        run_one(args.child, args)
        return
    builds = {"this build": None}
    if args.before:
        builds["before"] = dict(os.environ, PYTHONPATH=os.path.abspath(args.before))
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
        print("| model | build | output (MB) | KestravaExporter.run() (s), best / median / worst | "
              "runs over 1.5x the median | anonymous / mapped-file RSS after it (MB) |")
        print("|---|---|---:|---:|---:|---:|")
    for path in args.model:
        runs = {build: [] for build in builds}
        for r in range(args.repeat):
            for build in (list(builds) if r % 2 == 0 else list(builds)[::-1]):  # alternating
                runs[build].append(child("model", args, ["--model-file", path], builds[build]))
        for build, got in runs.items():
            b, m, w = spread(got)
            slow = sum(r["seconds"] > 1.5 * m for r in got)
            print(f"| {os.path.basename(path)} | {build} | {got[0]['size'] / (1 << 20):.1f} | {b:.3f} / {m:.3f} / "
                  f"{w:.3f} | {slow} of {len(got)} | {statistics.median(r['anon'] for r in got):.0f} / "
                  f"{statistics.median(r['mapped'] for r in got):.0f} |")
    if args.filter:
        print()
        print("| filter 1024x1024x3x3 float32, written as a tensor | build | strided view (s), best / median | "
              "contiguous copy (s), best / median |")
        print("|---|---|---:|---:|")
        for r in range(args.repeat):
            for build in (list(builds) if r % 2 == 0 else list(builds)[::-1]):
                got = child("filter", args, ["--filter-copies", str(args.filter_copies)], builds[build])
                print(f"| session {r + 1} | {build} | {got['strided'][0]:.3f} / {got['strided'][1]:.3f} | "
                      f"{got['contiguous'][0]:.3f} / {got['contiguous'][1]:.3f} |")
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
