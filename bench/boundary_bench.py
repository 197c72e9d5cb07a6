"""What the API's boundary costs: `import kestrava_bxn.convert` in a fresh
interpreter, and a small conversion of each format in process (the models
tests/signal_models.py makes, and an MMdnn model whose weight file holds
3,000 entries: the weight file's reading), each the median of --repeat
conversions after a first one, in a fresh process per run.

With --before PKG_DIR, the same is measured for the build there (its
package directory first on PYTHONPATH), the builds alternating run by run;
best / median / worst of the runs' figures.

    PYTHONPATH=build/wheel/<cache tag>/pkg python bench/boundary_bench.py [--runs 10] [--repeat 20] \\
        [--before OTHER/pkg]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")

IMPORT = r"""
import json, time
start = time.perf_counter()
import kestrava_bxn.convert
print(json.dumps(time.perf_counter() - start))
"""

CONVERT = r"""
import contextlib, io, json, statistics, sys, time
from kestrava_bxn.convert import convert_to_bytes
models, repeat = json.loads(sys.argv[1]), int(sys.argv[2])
said = {}
for fmt, path in models.items():
    convert_to_bytes(path, progress=None)
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        with contextlib.redirect_stderr(io.StringIO()):
            convert_to_bytes(path, progress=None)
        times.append(time.perf_counter() - start)
    said[fmt] = statistics.median(times)
print(json.dumps(said))
"""


def make_models(directory):
    sys.path.insert(0, TESTS)
    sys.path.insert(0, os.path.join(TESTS, "corvish"))
    import numpy as np

    import irbuild as b
    from signal_models import make_models as small

    models = {fmt: str(path) for fmt, path in small(directory).items()}
    g = b.graph()
    b.data_input(g, "x", [1, 8, 8, 3])
    b.node(g, "r", "Relu", ["x"], [[1, 8, 8, 3]])
    weights = {f"unused{k}": {"weights": np.full(4, k, np.float32), "bias": np.float32(k)} for k in range(3000)}
    models["mmdnn 3,000 weights"] = b.save(g, os.path.join(directory, "weighty"), weights) + ".pb"
    return models


def child(code, package, *args):
    env = dict(os.environ, PYTHONPATH=package, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def spread(values):
    values = sorted(values)
    return "%.4f / %.4f / %.4f" % (values[0], statistics.median(values), values[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--before")
    args = ap.parse_args()
    after = next(p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p) \
        if os.environ.get("PYTHONPATH") else os.path.dirname(os.path.dirname(__import__("kestrava_bxn").__file__))
    builds = {"after": after}
    if args.before:
        builds = {"before": args.before, "after": after}
    with tempfile.TemporaryDirectory() as directory:
        models = make_models(directory)
        imports = {name: [] for name in builds}
        conversions = {name: {fmt: [] for fmt in models} for name in builds}
        for _ in range(args.runs):
            for name, package in builds.items():
                imports[name].append(child(IMPORT, package))
                for fmt, seconds in child(CONVERT, package, json.dumps(models), str(args.repeat)).items():
                    conversions[name][fmt].append(seconds)
    print(f"best / median / worst of {args.runs} runs, in s")
    print("| measure | " + " | ".join(builds) + " |")
    print("|---|" + "---:|" * len(builds))
    print("| `import kestrava_bxn.convert` | " + " | ".join(spread(imports[n]) for n in builds) + " |")
    for fmt in models:
        print(f"| {fmt} in process (median of {args.repeat}) | " +
              " | ".join(spread(conversions[n][fmt]) for n in builds) + " |")


if __name__ == "__main__":
    main()
