"""Writer throughput: a graph holding large float32 constants.

Writes a graph of float32 constants totalling --mb megabytes (default 256)
with the writer's default options, and compares it, in the same run, with a
plain numpy copy of the same bytes. Reports time (best of --repeat) and the
peak memory each step adds on top of what the process held before it.

    PYTHONPATH=build/<dir>/pkg python bench/write_bench.py [--mb 256] [--repeat 3]
"""
import argparse
import gc
import resource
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


def run_one(kind, total_mb, n_constants):
    """Runs in a child process so that each peak is measured on its own."""
    mg = make_graph(total_mb, n_constants)
    gc.collect()
    base = peak_rss_mb()
    t = time.perf_counter()
    if kind == "copy":
        out = [np.copy(a) for a in mg.tensor_dict.values()]
    else:
        from kestrava_bxn.gastrel import KestravaExporter

        out = KestravaExporter(mg, "bench").run()
    elapsed = time.perf_counter() - t
    peak = peak_rss_mb() - base
    size = sum(len(o) if isinstance(o, bytes) else o.nbytes for o in (out if isinstance(out, list) else [out]))
    print(f"{elapsed:.4f} {peak:.1f} {size}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=256)
    ap.add_argument("--constants", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", choices=["copy", "write"])
    args = ap.parse_args()
    if args.child:
        import contextlib
        import io

        with contextlib.redirect_stdout(io.StringIO()) as buf:
            pass
        run_one(args.child, args.mb, args.constants)
        return
    results = {}
    for kind in ("copy", "write"):
        runs = []
        for _ in range(args.repeat):
            out = subprocess.run([sys.executable, __file__, "--child", kind, "--mb", str(args.mb),
                                  "--constants", str(args.constants)], check=True, capture_output=True, text=True)
            t, peak, size = out.stdout.strip().splitlines()[-1].split()
            runs.append((float(t), float(peak), int(size)))
        results[kind] = min(runs)
    data_mb = args.mb
    print(f"data: {data_mb} MB of float32 in {args.constants} constants")
    print("| step | time (s) | peak added (MB) | peak / data | time / copy |")
    print("|---|---:|---:|---:|---:|")
    for kind in ("copy", "write"):
        t, peak, size = results[kind]
        print(f"| {'numpy copy' if kind == 'copy' else 'KestravaExporter.run()'} | {t:.3f} | {peak:.0f} | "
              f"{peak / data_mb:.2f} | {t / results['copy'][0]:.2f} |")


if __name__ == "__main__":
    main()
