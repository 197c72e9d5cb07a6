"""The cost of telling a model's format from its path: `formats.resolve` on
each path given (an MMdnn IR graph's .pb is read far enough to tell it from a
TensorFlow GraphDef: its fields' headers, the payloads skipped), best and
median of --repeat calls, the file in the page cache.

    python bench/format_bench.py [--repeat 50] PATH...
"""
import argparse
import statistics
import time

from kestrava_bxn import formats
from kestrava_bxn.errors import Unavailable


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=50)
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()
    for path in args.paths:
        times = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            try:
                what = formats.resolve(path).fmt.name
            except Unavailable as exc:
                what = str(exc).split(":")[0]
            times.append(time.perf_counter() - start)
        print(f"{path}: {what}; best {min(times) * 1e3:.3f} ms, median {statistics.median(times) * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
