"""TFLite conversion benchmark: time and peak memory of converting large
TFLite models to bxn, against the floor (read the .tflite, write the output
bytes) and against two other converters run on the same file (MNN's
converter and OpenVINO's convert_model).

Every measurement runs in a process of its own; its peak memory is that
process's peak resident set (ru_maxrss from wait4), its time the wall time
of the work inside the process (imports and interpreter start excluded),
best of --repeat runs. "Extra memory" is the peak minus the resident set
just before the work starts (after the imports).

    PYTHONPATH=build/<dir>/pkg python bench/tflite_bench.py \
        --tf-python /path/to/tensorflow/python --other-python /path/to/bench-venv/python

The models (Keras ResNet50 and MobileNetV2, float32, random weights) are
made once with --tf-python into --workdir. The other converters are
installed only in the benchmark venv:
    python -m venv <venv> && <venv>/bin/pip install MNN openvino
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

MAKE_MODELS = r"""
import os, sys
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
import tensorflow as tf, keras
keras.utils.set_random_seed(1)
out = sys.argv[1]
models = {
    "resnet50_f32": lambda: keras.applications.ResNet50(weights=None),
    "mobilenet_v2_f32": lambda: keras.applications.MobileNetV2(weights=None),
}
for name, make in models.items():
    path = os.path.join(out, name + ".tflite")
    if os.path.exists(path):
        continue
    data = tf.lite.TFLiteConverter.from_keras_model(make()).convert()
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)
    print(name, len(data), "bytes")
"""

# Each worker prints one JSON line: {"seconds": ..., "rss_before": bytes, "out_bytes": ...}.
WORKER_PRELUDE = r"""
import json, os, sys, time
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
src, dst = sys.argv[1], sys.argv[2]
"""

WORKERS = {
    "floor": WORKER_PRELUDE + r"""
size = int(sys.argv[3])
before = rss()
t0 = time.perf_counter()
with open(src, "rb") as f:
    data = f.read()
# The output bytes, filled for real (untouched zero pages would cost nothing).
out = bytearray(memoryview(data)[:size])
if size > len(out):
    out.extend(bytes(size - len(out)))
with open(dst, "wb") as f:
    f.write(out)
seconds = time.perf_counter() - t0
print(json.dumps({"seconds": seconds, "rss_before": before, "out_bytes": size}))
""",
    "kestrava": WORKER_PRELUDE + r"""
import contextlib, io
from kestrava_bxn.wenlor import TFLiteImporter
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
before = rss()
t0 = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    graph, inputs, outputs = TFLiteImporter(src).run()
    data = KestravaExporter(ModelGraph(graph, inputs, outputs), "model").run()
with open(dst, "wb") as f:
    f.write(data)
seconds = time.perf_counter() - t0
print(json.dumps({"seconds": seconds, "rss_before": before, "out_bytes": len(data)}))
""",
    "mnn": WORKER_PRELUDE + r"""
from MNN.tools import mnnconvert
before = rss()
t0 = time.perf_counter()
argv = ["mnnconvert", "-f", "TFLITE", "--modelFile", src, "--MNNModel", dst, "--bizCode", "bench"]
with open(os.devnull, "w") as null:
    saved = os.dup(1)
    os.dup2(null.fileno(), 1)  # the converter prints a lot on its own
    try:
        mnnconvert.convert(argv)  # the converter itself, without the wrapper's usage log
    finally:
        os.dup2(saved, 1)
seconds = time.perf_counter() - t0
print(json.dumps({"seconds": seconds, "rss_before": before, "out_bytes": os.path.getsize(dst)}))
""",
    "openvino": WORKER_PRELUDE + r"""
import openvino as ov
before = rss()
t0 = time.perf_counter()
model = ov.convert_model(src)
ov.save_model(model, dst, compress_to_fp16=False)
seconds = time.perf_counter() - t0
out = os.path.getsize(dst) + os.path.getsize(dst[:-4] + ".bin")
print(json.dumps({"seconds": seconds, "rss_before": before, "out_bytes": out}))
""",
}

SUFFIX = {"floor": ".bin", "kestrava": ".bxn", "mnn": ".mnn", "openvino": ".xml"}


def run_worker(python, kind, src, dst, extra=(), env=None):
    """One run in a fresh process: (worker's JSON, peak RSS in bytes)."""
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([python, "-c", WORKERS[kind], str(src), str(dst), *map(str, extra)],
                                stdout=subprocess.PIPE, stderr=err, env=env)
        out = proc.stdout.read()
        proc.stdout.close()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            raise RuntimeError("%s failed on %s:\n%s" % (kind, src, err.read().decode(errors="replace")[-2000:]))
    line = out.decode().strip().splitlines()[-1]
    return json.loads(line), usage.ru_maxrss * 1024


def measure(python, kind, src, workdir, repeat, extra=(), env=None):
    best = None
    for _ in range(repeat):
        dst = workdir / (pathlib.Path(src).stem + "_" + kind + SUFFIX[kind])
        info, peak = run_worker(python, kind, src, dst, extra, env)
        info["peak"] = peak
        info["extra"] = peak - info["rss_before"]
        if best is None or info["seconds"] < best["seconds"]:
            best = info
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default="/tmp/kestrava_tflite_bench")
    ap.add_argument("--tf-python", default="/work/tfenv/bin/python", help="Python with TensorFlow (makes the models)")
    ap.add_argument("--other-python", default=None, help="Python of the venv with MNN and openvino")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--models", default="resnet50_f32,mobilenet_v2_f32")
    args = ap.parse_args()

    workdir = pathlib.Path(args.workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    models = [workdir / (m + ".tflite") for m in args.models.split(",")]
    if not all(m.exists() for m in models):
        subprocess.run([args.tf_python, "-c", MAKE_MODELS, str(workdir)], check=True)

    env = dict(os.environ)
    rows = []
    for src in models:
        ours = measure(sys.executable, "kestrava", src, workdir, args.repeat, env=env)
        floor = measure(sys.executable, "floor", src, workdir, args.repeat, extra=[ours["out_bytes"]])
        row = {"model": src.stem, "size": src.stat().st_size, "floor": floor, "kestrava": ours}
        if args.other_python:
            other_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            for kind in ("mnn", "openvino"):
                try:
                    row[kind] = measure(args.other_python, kind, src, workdir, args.repeat, env=other_env)
                except RuntimeError as e:
                    print(e, file=sys.stderr)
                    row[kind] = None
        rows.append(row)

    mb = 1 << 20
    print("| model | .tflite (MB) | converter | time (s) | vs floor | peak RSS (MB) | extra RSS (MB) | output (MB) |")
    print("|---|---:|---|---:|---:|---:|---:|---:|")
    for row in rows:
        for kind in ("floor", "kestrava", "mnn", "openvino"):
            r = row.get(kind)
            if r is None:
                continue
            print("| %s | %.1f | %s | %.3f | %.1fx | %.0f | %.0f | %.1f |" % (
                row["model"], row["size"] / mb, kind, r["seconds"], r["seconds"] / row["floor"]["seconds"],
                r["peak"] / mb, r["extra"] / mb, r["out_bytes"] / mb))


if __name__ == "__main__":
    main()
