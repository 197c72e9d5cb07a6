"""The cost of starting: time and resident memory of `import
kestrava_bxn.convert` in a fresh interpreter, beside NumPy's import alone
(what every conversion needs anyway), whether the plotting library is
loaded; and, with --model, what `python -X importtime` counts for the
command line converting that model (`python -m kestrava_bxn.convert MODEL
OUT --quiet`): the modules imported, the time of all imports, NumPy's share
of it, and the whole process's wall and CPU time.

Each run is a process of its own; the import's time is that of the import
statement inside it (the interpreter's start excluded), the memory the
process's resident set right after it (VmRSS) and its peak (VmHWM). With
--before PKG_DIR, the same is measured for the build there (its package
directory first on PYTHONPATH), the builds alternating run by run;
best / median / worst of --repeat runs.

    PYTHONPATH=build/<dir>/pkg python bench/import_bench.py [--repeat 10] [--before build/<other dir>/pkg] \\
        [--model squeezenet1_1.onnx]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import json, sys, time
start = time.perf_counter()
import {module}
took = time.perf_counter() - start
status = dict(line.split(":", 1) for line in open("/proc/self/status") if ":" in line)
mb = lambda key: int(status[key].split()[0]) / 1024
print(json.dumps({{"seconds": took, "rss": mb("VmRSS"), "peak": mb("VmHWM"),
                  "matplotlib": "matplotlib" in sys.modules}}))
"""


def spread(values):
    values = sorted(values)
    return "%.3f / %.3f / %.3f" % (values[0], statistics.median(values), values[-1])


def import_times(stderr):
    """From -X importtime's lines: the modules it lists, the time of all
    imports (the sum of each module's own time), NumPy's (its modules').
    (A module that importlib.import_module loads, as the package's loader
    does, is not listed itself, only the modules it imports: the time of its
    own code, or of an extension module's loading, is not counted. The
    command's wall and CPU time count everything.)"""
    total, numpy, count = 0, 0, 0
    for line in stderr.splitlines():
        m = re.match(r"import time:\s+(\d+) \|\s+(\d+) \|( *)(\S+)", line)
        if not m:
            continue
        count += 1
        total += int(m.group(1))
        if m.group(4) == "numpy" or m.group(4).startswith("numpy."):
            numpy += int(m.group(1))
    return count, total / 1e6, numpy / 1e6


def command_line(python, env, model, out):
    """One command line under -X importtime: (modules, imports s, NumPy s,
    wall s, CPU s)."""
    before = os.times()
    t0 = time.perf_counter()
    proc = subprocess.run([python, "-X", "importtime", "-m", "kestrava_bxn.convert", model, out, "--quiet"], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    wall = time.perf_counter() - t0
    after = os.times()
    cpu = after.children_user + after.children_system - before.children_user - before.children_system
    return (*import_times(proc.stderr), wall, cpu)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=10)
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--before", default=None, help="package directory of the build compared with")
    ap.add_argument("--model", default=None, help="a model the command line converts under -X importtime")
    args = ap.parse_args()
    builds = {"this build": dict(os.environ)}
    if args.before:
        builds["before"] = dict(os.environ, PYTHONPATH=os.path.abspath(args.before))
    modules = ("numpy", "kestrava_bxn.convert")
    runs = {(b, m): [] for b in builds for m in modules}
    cli = {b: [] for b in builds}
    with tempfile.TemporaryDirectory() as work:
        for _ in range(args.repeat):
            for build, env in builds.items():
                for module in modules:
                    out = subprocess.run([args.python, "-c", CHILD.format(module=module)], env=env, capture_output=True,
                                         text=True, check=True).stdout
                    runs[build, module].append(json.loads(out))
                if args.model:
                    cli[build].append(command_line(args.python, env, args.model, os.path.join(work, "out.bxn")))
    print("| build | import | time (s), best / median / worst | RSS after (MB, median) | peak RSS (MB, median) | "
          "matplotlib loaded |")
    print("|---|---|---:|---:|---:|---|")
    for (build, module), got in runs.items():
        if module == "numpy" and build != "this build":
            continue
        print(f"| {build} | `{module}` | {spread(r['seconds'] for r in got)} | "
              f"{statistics.median(r['rss'] for r in got):.0f} | {statistics.median(r['peak'] for r in got):.0f} | "
              f"{'yes' if any(r['matplotlib'] for r in got) else 'no'} |")
    if args.model:
        print()
        print("| build | modules listed | all imports (s) | NumPy's modules (s) | command, wall (s) | command, CPU (s) |")
        print("|---|---:|---:|---:|---:|---:|")
        for build, got in cli.items():
            print(f"| {build} | {statistics.median(g[0] for g in got):.0f} | {spread(g[1] for g in got)} | "
                  f"{spread(g[2] for g in got)} | {spread(g[3] for g in got)} | {spread(g[4] for g in got)} |")
    print()
    print("load average %.1f" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
