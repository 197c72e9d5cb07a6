"""Writing the output file: the ways of making, writing and putting the new
file in place, side by side, on each file system given (by default /tmp,
ext4 here, and /dev/shm, tmpfs).

Each run is a process of its own, as a conversion on the command line is:
it makes --size bytes (by default the size of ResNet50's bxn file) that
start like a bxn file, then writes them into the directory the way asked
and puts the file in place of the directory's `target.bxn`, which exists
(converting again over the last output). It reports:

- write: the write call or calls alone, wall time and the CPU time the
  process spent in them;
- whole: from making the new file to the file in place, wall time and CPU
  time (the rename over an existing file on ext4 starts the new file's
  write-back: auto_da_alloc).

The ways:

- unnamed: O_TMPFILE, one write, named (linkat through /proc) and renamed
  over the target;
- unnamed, fallocate / ftruncate first: the file's size set before the write;
- unnamed, 1 MiB writes: the data in 1 MiB writes;
- unnamed, named first: linkat before the write, then the write and rename;
- named: a hidden file made with O_EXCL, one write, renamed over the target;
- Output.commit: the package's own (kestrava_bxn.output).

The ways alternate run by run, in a rotating order. Times are best / median
/ worst of --repeat runs.

--pages then repeats, in one process, three writes of each way into new
files that are either kept or removed right after each write: where the
page cache gets its pages from (memory just freed, or memory the machine
has not used lately) decides the time of the write, whatever the way.

    PYTHONPATH=build/<dir>/pkg python bench/output_bench.py [--repeat 9] [--size 102165388] \\
        [--dir /tmp --dir /dev/shm] [--pages]
"""
import argparse
import json
import os
import secrets
import statistics
import subprocess
import sys
import tempfile
import time

WAYS = ["unnamed", "unnamed, fallocate first", "unnamed, ftruncate first", "unnamed, 1 MiB writes",
        "unnamed, named first", "named", "Output.commit"]

# The size of ResNet50's bxn file (torchvision, float32).
RESNET50_BXN = 102_165_388


def data_of(size):
    """size bytes that a bxn check takes for a bxn file."""
    head = b"\0\0\0\0BXNx"
    block = os.urandom(1 << 20)
    body = block * ((size - len(head)) // len(block) + 1)
    return head + body[:size - len(head)]


def hidden(directory):
    return os.path.join(directory, f".kestrava-bench-{secrets.token_hex(8)}.tmp")


def write_all(fd, data, chunk=None):
    view = memoryview(data)
    step = chunk or len(view)
    while view:
        view = view[os.write(fd, view[:step]):]


def link(fd, name):
    """Names the unnamed file behind fd (linkat through /proc, following it)."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, at_symlink_follow = -100, 0x400
    if libc.linkat(at_fdcwd, f"/proc/self/fd/{fd}".encode(), at_fdcwd, os.fsencode(name), at_symlink_follow) != 0:
        raise OSError(ctypes.get_errno(), "linkat", name)


def one_run(way, directory, data):
    """Writes data the way asked and puts it in place of directory/target.bxn:
    {write, write_cpu, whole, whole_cpu} in seconds (no write of its own
    for Output.commit)."""
    target = os.path.join(directory, "target.bxn")
    if way == "Output.commit":
        from kestrava_bxn.output import Output

        out = Output(target)
        t0, c0 = time.perf_counter(), time.thread_time()
        out.commit(data)
        return {"write": None, "write_cpu": None, "whole": time.perf_counter() - t0,
                "whole_cpu": time.thread_time() - c0}
    t0, wc0 = time.perf_counter(), time.thread_time()
    name = None
    if way == "named":
        name = hidden(directory)
        fd = os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY | os.O_CLOEXEC, 0o666)
    else:
        fd = os.open(directory, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666)
        if way == "unnamed, fallocate first":
            os.posix_fallocate(fd, 0, len(data))
        elif way == "unnamed, ftruncate first":
            os.ftruncate(fd, len(data))
        elif way == "unnamed, named first":
            name = hidden(directory)
            link(fd, name)
    w0, c0 = time.perf_counter(), time.thread_time()
    write_all(fd, data, 1 << 20 if way == "unnamed, 1 MiB writes" else None)
    write, write_cpu = time.perf_counter() - w0, time.thread_time() - c0
    if name is None:
        name = hidden(directory)
        link(fd, name)
    os.rename(name, target)
    os.close(fd)
    return {"write": write, "write_cpu": write_cpu, "whole": time.perf_counter() - t0,
            "whole_cpu": time.thread_time() - wc0}


def child(way, directory, size):
    out = subprocess.run([sys.executable, __file__, "--child", way, "--dir", directory, "--size", str(size)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def shown(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return "%.3f / %.3f / %.3f" % (min(values), statistics.median(values), max(values))


def file_system(directory):
    with open("/proc/mounts") as f:
        mounts = [line.split() for line in f]
    best = max((m for m in mounts if os.path.realpath(directory).startswith(m[1].rstrip("/") + "/")
                or os.path.realpath(directory) == m[1]), key=lambda m: len(m[1]))
    return best[2]


def pages(directory, size, runs=3):
    """Three writes of each way into new files, kept or removed after each
    write, in this one process."""
    data = data_of(size)
    print()
    print(f"Pages ({file_system(directory)}, {directory}): write (s) of {runs} runs in one process, into new "
          "files kept until the end or removed after each write")
    print()
    print("| way | files | write (s), run by run |")
    print("|---|---|---|")
    for keep in (True, False):
        kept = []
        for way in ("unnamed", "named"):
            times = []
            for _ in range(runs):
                name = hidden(directory)
                if way == "named":
                    fd = os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY | os.O_CLOEXEC, 0o600)
                else:
                    fd = os.open(directory, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o600)
                    if keep:
                        link(fd, name)
                t = time.perf_counter()
                write_all(fd, data)
                times.append(time.perf_counter() - t)
                os.close(fd)
                if keep:
                    kept.append(name)
                elif way == "named":
                    os.unlink(name)
            print(f"| {way} | {'kept' if keep else 'removed'} | {' '.join('%.3f' % t for t in times)} |")
        for name in kept:
            os.unlink(name)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=9)
    ap.add_argument("--size", type=int, default=RESNET50_BXN)
    ap.add_argument("--dir", action="append", help="a directory to write in (repeatable; default /tmp and /dev/shm)")
    ap.add_argument("--ways", default=";".join(WAYS), help="ways separated by semicolons (default: all)")
    ap.add_argument("--pages", action="store_true", help="also the kept / removed files comparison")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        import kestrava_bxn.output  # noqa: F401  (every way runs in a process that has loaded the package)

        data = data_of(args.size)
        print(json.dumps(one_run(args.child, args.dir[0], data)))
        return
    ways = args.ways.split(";")
    print(f"load average at the start: {os.getloadavg()[0]:.1f}; {args.size:,} bytes; {args.repeat} runs")
    for base in args.dir or ["/tmp", "/dev/shm"]:
        directory = tempfile.mkdtemp(prefix="kestrava-output-bench-", dir=base)
        try:
            with open(os.path.join(directory, "target.bxn"), "wb") as f:
                f.write(data_of(args.size))
            results = {w: [] for w in ways}
            for r in range(args.repeat):
                for way in ways[r % len(ways):] + ways[:r % len(ways)]:
                    results[way].append(child(way, directory, args.size))
            print()
            print(f"{file_system(directory)} ({base}):")
            print()
            print("| way | write (s) | write, CPU (s) | whole (s) | whole, CPU (s) |")
            print("|---|---:|---:|---:|---:|")
            for way in ways:
                rs = results[way]
                print(f"| {way} | {shown([r['write'] for r in rs])} | {shown([r['write_cpu'] for r in rs])} | "
                      f"{shown([r['whole'] for r in rs])} | {shown([r['whole_cpu'] for r in rs])} |")
            if args.pages:
                pages(directory, args.size)
            left = sorted(set(os.listdir(directory)) - {"target.bxn"})
            if left:
                print(f"left in {directory}: {left}")
        finally:
            for name in os.listdir(directory):
                os.unlink(os.path.join(directory, name))
            os.rmdir(directory)
    print()
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
