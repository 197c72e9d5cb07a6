"""The cost of importing the API: time and resident memory of
`import kestrava_bxn.convert` in a fresh interpreter, beside NumPy's import
alone (what every conversion needs anyway), and whether the plotting library
is loaded.

Each run is a process of its own; the time is that of the import statement
inside it (the interpreter's start excluded), the memory the process's
resident set right after it (VmRSS) and its peak (VmHWM). The two imports
alternate run by run; best / median / worst of --repeat runs.

    python bench/import_bench.py [--repeat 10] [--python PYTHON]
"""
import argparse
import json
import statistics
import subprocess
import sys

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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=10)
    ap.add_argument("--python", default=sys.executable)
    args = ap.parse_args()
    modules = ("numpy", "kestrava_bxn.convert")
    runs = {m: [] for m in modules}
    for _ in range(args.repeat):
        for module in modules:
            out = subprocess.run([args.python, "-c", CHILD.format(module=module)], capture_output=True, text=True,
                                 check=True).stdout
            runs[module].append(json.loads(out))
    print("| import | time (s), best / median / worst | RSS after (MB, median) | peak RSS (MB, median) | "
          "matplotlib loaded |")
    print("|---|---:|---:|---:|---|")
    for module in modules:
        times = sorted(r["seconds"] for r in runs[module])
        print(f"| `{module}` | {times[0]:.3f} / {statistics.median(times):.3f} / {times[-1]:.3f} | "
              f"{statistics.median(r['rss'] for r in runs[module]):.0f} | "
              f"{statistics.median(r['peak'] for r in runs[module]):.0f} | "
              f"{'yes' if any(r['matplotlib'] for r in runs[module]) else 'no'} |")


if __name__ == "__main__":
    main()
