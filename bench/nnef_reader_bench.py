"""NNEF reader at scale: the time and peak memory of reading operation-heavy
NNEF texts, against the published parser, each read a process of its own.

Texts (made into a temporary directory):
  chain N     N relu operations, each reading the one before (about 30 bytes
              an operation: 1, 10 and 50 MB at 35,000, 350,000 and 1,750,000)
  fragment N  N invocations of a one-operation fragment (the same graph
              through the lowering of fragments)

Per text: ours (dulmark._load_graph: the text read, checked, lowered, the
Python graph made), the published parser (nnef.parse_string with the
fragments lowered), and with --stages the importer's stages (the
constructor: read and shapes; run(): the handlers and the layout rewrite;
the writer), each with its peak resident memory (the child's maxrss). With
--signals, the latest a program's SIGALRM handler ran during our read (a
timer every 20 ms).

    PYTHONPATH=build/<dir>/pkg python bench/nnef_reader_bench.py \
        [--ops 10000,100000,1000000] [--mb 1,10,50] [--repeat 3] [--stages] [--signals]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

EXT = "extension KHR_enable_fragment_definitions;\n"
FRAGMENT = "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    y = relu(x);\n}\n"


def write_text(path, kind, n):
    with open(path, "w") as f:
        f.write("version 1.0;\n")
        if kind == "fragment":
            f.write(EXT + FRAGMENT)
        f.write("graph G( x ) -> ( y )\n{\n    x = external<scalar>(shape = [1, 16]);\n")
        op = "relu" if kind == "chain" else "f"
        prev = "x"
        for i in range(n):
            f.write(f"    r{i} = {op}({prev});\n")
            prev = f"r{i}"
        f.write(f"    y = copy({prev});\n}}\n")
    return os.path.getsize(path)


CHILD = r"""
import json, resource, signal, sys, time
path, who, signals = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
late = [0.0]
if signals:
    due = [0.0]
    def on_alarm(signum, frame):
        now = time.monotonic()
        late[0] = max(late[0], now - due[0])
        due[0] = now + 0.02
    due[0] = time.monotonic() + 0.02
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
out = {}
if who == "ours":
    from kestrava_bxn import dulmark
    start = time.perf_counter()
    g = dulmark._load_graph(path.encode(), False, False)
    out["read"] = time.perf_counter() - start
    out["operations"] = len(g.operations)
elif who == "published":
    import nnef
    text = open(path).read()
    start = time.perf_counter()
    g = nnef.parse_string(text, lowered=["f"])
    out["read"] = time.perf_counter() - start
    out["operations"] = len(g.operations)
else:
    import contextlib, io
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.dulmark import NNEFImporter
    from kestrava_bxn.gastrel import KestravaExporter
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        start = time.perf_counter()
        importer = NNEFImporter(path, "nchw")
        out["open"] = time.perf_counter() - start
        start = time.perf_counter()
        graph, inputs, outputs = importer.run()
        out["import"] = time.perf_counter() - start
        start = time.perf_counter()
        data = KestravaExporter(ModelGraph(graph, inputs, outputs), "bench").run()
        out["write"] = time.perf_counter() - start
    out["operations"] = len(importer.graph.operations)
if signals:
    signal.setitimer(signal.ITIMER_REAL, 0)
    out["latest"] = late[0]
out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
"""


def run(path, who, signals=False):
    proc = subprocess.run([sys.executable, "-c", CHILD, path, who, "1" if signals else "0"], capture_output=True,
                          text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    if proc.returncode != 0:
        return {"failed": proc.stderr.strip().splitlines()[-1][:120] if proc.stderr else proc.returncode}
    return json.loads(proc.stdout)


def summary(runs, key):
    values = sorted(r[key] for r in runs if key in r)
    if not values:
        return "-"
    return f"{values[0]:.2f} / {statistics.median(values):.2f} / {values[-1]:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ops", default="10000,100000,1000000")
    parser.add_argument("--mb", default="1,10,50")
    parser.add_argument("--kinds", default="chain,fragment")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--stages", action="store_true")
    parser.add_argument("--signals", action="store_true")
    parser.add_argument("--no-published", action="store_true")
    args = parser.parse_args()
    sizes = [int(n) for n in args.ops.split(",") if n] + [int(float(m) * 37000) for m in args.mb.split(",") if m]
    with tempfile.TemporaryDirectory() as tmp:
        print("| text | operations | MB | who | read (s) | peak (MB) |" + (" latest handler (s) |" if args.signals else ""))
        print("|---|---:|---:|---|---:|---:|" + ("---:|" if args.signals else ""))
        for kind in args.kinds.split(","):
            for n in sorted(set(sizes)):
                path = os.path.join(tmp, f"{kind}{n}.nnef")
                size = write_text(path, kind, n)
                whos = ["ours"] + ([] if args.no_published else ["published"])
                runs = {w: [] for w in whos}
                for _ in range(args.repeat):
                    for w in whos:  # (alternating)
                        runs[w].append(run(path, w, args.signals and w == "ours"))
                for w in whos:
                    failed = [r["failed"] for r in runs[w] if "failed" in r]
                    if failed:
                        print(f"| {kind} | {n:,} | {size / 1e6:.1f} | {w} | failed: {failed[0]} | |")
                        continue
                    peak = statistics.median(r["peak_mb"] for r in runs[w])
                    late = (f" {max(r['latest'] for r in runs[w]):.3f} |" if args.signals and w == "ours" else
                            (" |" if args.signals else ""))
                    print(f"| {kind} | {n:,} | {size / 1e6:.1f} | {w} | {summary(runs[w], 'read')} | {peak:.0f} |" + late,
                          flush=True)
                if args.stages:
                    staged = [run(path, "stages") for _ in range(args.repeat)]
                    if any("failed" in r for r in staged):
                        print(f"| {kind} | {n:,} | stages failed: {staged[0].get('failed')} |")
                    else:
                        print(f"| {kind} | {n:,} | {size / 1e6:.1f} | stages: open {summary(staged, 'open')}, "
                              f"import {summary(staged, 'import')}, write {summary(staged, 'write')} | "
                              f"{statistics.median(r['peak_mb'] for r in staged):.0f} |", flush=True)
                os.unlink(path)


if __name__ == "__main__":
    main()
