"""A model rewritten in place while it is converted: what each conversion
gives.

Two versions of one ONNX model (a convolution of CHANNELS x CHANNELS 3x3
filters, every weight 0.25 in one version and -0.5 in the other, the files
of one size) are written over one file in turn by another process, without
truncating, in one of three ways:

- whole: each version in one write from the start of the file, at once;
- chunks: each version in writes of 64 KiB, front to back, at once;
- pauses: each version in one write, after a pause of up to 10 ms.

Meanwhile this process converts the file --count times (convert_to_bytes)
and counts what each conversion gives: the file of version a, that of
version b, a refusal (the model changed while it was read), or other bytes
(weights of both versions mixed). Run in each directory given (file systems
differ: ext4, tmpfs ...):

    PYTHONPATH=build/<dir>/pkg python bench/rewrite_race.py [--count 1000] [--channels 256] \
        [--dirs /tmp,/dev/shm]

A refusal is sure only for writes that fall within a read; a version written
in several writes leaves the file part old, part new between two of them,
and a read that falls there reads it as it stands ("chunks").
"""
import argparse
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import time

WRITER = """import os, random, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY)
way = sys.argv[2]
versions = [open(p, 'rb').read() for p in sys.argv[3:]]
print(flush=True)
while True:
    for v in versions:
        if way == 'chunks':
            for at in range(0, len(v), 65536):
                os.pwrite(fd, v[at:at + 65536], at)
        else:
            if way == 'pauses':
                time.sleep(random.random() * 0.01)
            os.pwrite(fd, v, 0)
"""


def version(value, channels):
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    w = numpy_helper.from_array(np.full((channels, channels, 3, 3), value, np.float32), "w")
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, channels, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, channels, 4, 4])], [w])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


def race(directory, way, count, channels):
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    def convert(path):
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            return convert_to_bytes(path)

    with tempfile.TemporaryDirectory(dir=directory) as tmp:
        files, known = {}, {}
        path = os.path.join(tmp, "m.onnx")
        for name, value in (("a", 0.25), ("b", -0.5)):
            files[name] = os.path.join(tmp, name + ".onnx")
            with open(files[name], "wb") as f:
                f.write(version(value, channels))
            with open(path, "wb") as f:
                f.write(version(value, channels))
            known[name] = convert(path)
        size = os.path.getsize(path)
        writer = subprocess.Popen([sys.executable, "-c", WRITER, path, way, files["a"], files["b"]],
                                  stdout=subprocess.PIPE)
        counts = {"a": 0, "b": 0, "refused": 0, "other bytes": 0, "other error": 0}
        try:
            writer.stdout.readline()
            start = time.monotonic()
            for _ in range(count):
                try:
                    data = convert(path)
                    counts[next((k for k, v in known.items() if v == data), "other bytes")] += 1
                except ConversionError as exc:
                    counts["refused" if "changed while it was being read" in str(exc) else "other error"] += 1
            seconds = time.monotonic() - start
        finally:
            writer.kill()
            writer.wait()
    return counts, seconds, size


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--channels", type=int, default=256)
    ap.add_argument("--dirs", default="/tmp,/dev/shm")
    ap.add_argument("--ways", default="whole,chunks,pauses")
    args = ap.parse_args()
    print("| directory | writes | model (bytes) | a | b | refused | mixed | other error | seconds |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for directory in args.dirs.split(","):
        for way in args.ways.split(","):
            counts, seconds, size = race(directory, way, args.count, args.channels)
            print(f"| {directory} | {way} | {size} | {counts['a']} | {counts['b']} | {counts['refused']} | "
                  f"{counts['other bytes']} | {counts['other error']} | {seconds:.1f} |", flush=True)


if __name__ == "__main__":
    main()
