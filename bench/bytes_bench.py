"""The writer's bytes: how the finished buffer becomes the bytes object
KestravaExporter.run() returns, the writer's way against the way that uses
only CPython's public functions.

The FlatBuffers builder builds from the end of its area, a bytes object of
its own that it grows by doubling: the finished file is the last SIZE bytes
of an area of the next power of two. Each run, a process of its own, makes
such an area, writes the file's bytes into its end (the builder's writes,
which fault the pages in), then times one way of making the result:

- resize (the writer's): the bytes moved to the front of the area, which is
  then cut to SIZE bytes (_PyBytes_Resize: realloc, which gives back the
  rest of a large block without copying);
- copy (public functions alone): a new bytes object of SIZE bytes made from
  them (PyBytes_FromStringAndSize), the area freed.

The ways alternate run by run. Times are best / median / worst of --repeat
runs, in milliseconds; the peak figure is the process's maximum resident
memory over the area's alone (the second area the copy makes).

    python bench/bytes_bench.py [--repeat 9] [--mb 4 --mb 32 --mb 128 --mb 512]
"""
import argparse
import ctypes
import json
import resource
import statistics
import subprocess
import sys
import time

api = ctypes.pythonapi
api.PyBytes_FromStringAndSize.restype = ctypes.c_void_p
api.PyBytes_FromStringAndSize.argtypes = (ctypes.c_void_p, ctypes.c_ssize_t)
api.PyBytes_AsString.restype = ctypes.c_void_p
api.PyBytes_AsString.argtypes = (ctypes.c_void_p,)
api._PyBytes_Resize.restype = ctypes.c_int
api._PyBytes_Resize.argtypes = (ctypes.POINTER(ctypes.c_void_p), ctypes.c_ssize_t)
api.Py_DecRef.argtypes = (ctypes.c_void_p,)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def one(way, size):
    area_size = 1 << (size - 1).bit_length()
    area = api.PyBytes_FromStringAndSize(None, area_size)
    start = api.PyBytes_AsString(area)
    ctypes.memset(start + area_size - size, 7, size)  # (the builder's writes)
    before = peak_mb()
    t = time.perf_counter()
    if way == "resize":
        ctypes.memmove(start, start + area_size - size, size)
        result = ctypes.c_void_p(area)
        if api._PyBytes_Resize(ctypes.byref(result), size) != 0:
            raise MemoryError
        result = result.value
    else:
        result = api.PyBytes_FromStringAndSize(start + area_size - size, size)
        api.Py_DecRef(area)
    took = time.perf_counter() - t
    grown = peak_mb() - before
    api.Py_DecRef(result)
    return took, grown


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--mb", type=int, action="append")
    parser.add_argument("--one", nargs=2)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(one(args.one[0], int(args.one[1]))))
        return
    ways = ("resize", "copy")
    print("| size | resize (the writer's), ms | copy (public functions), ms | peak added: resize, copy (MB) |")
    print("|---:|---|---|---|")
    for mb in args.mb or [4, 32, 128, 512]:
        size = mb * 1_000_000 + 12345  # (not a power of two: the area is larger)
        got = {way: [] for way in ways}
        for k in range(args.repeat):
            for way in (ways if k % 2 == 0 else ways[::-1]):
                out = subprocess.run([sys.executable, __file__, "--one", way, str(size)], capture_output=True,
                                     text=True, check=True).stdout
                got[way].append(json.loads(out))

        def shown(way):
            times = sorted(1000 * t for t, _ in got[way])
            return f"{times[0]:.1f} / {statistics.median(times):.1f} / {times[-1]:.1f}"

        peaks = ", ".join(f"{statistics.median(g for _, g in got[way]):.0f}" for way in ways)
        print(f"| {mb} MB | {shown('resize')} | {shown('copy')} | {peaks} |")


if __name__ == "__main__":
    main()
