"""TFLite conversion benchmark: time and peak memory of converting large
TFLite models to bxn, against the floor (read the .tflite, write the output
bytes) and against two other converters run on the same file (MNN's
converter and OpenVINO's convert_model).

Two measurements per converter and run, each in a process of its own:
- in-process: the wall time of the work inside the process (imports and
  interpreter start excluded; the work starts 0.5 s after the imports, when
  the thread pools they started no longer spin), its peak resident set
  (ru_maxrss from wait4) and the extra memory (the peak minus the resident
  set just before the work);
- command line: the wall time of the whole process as a user runs it
  (interpreter start, imports, conversion, write), measured from outside:
  `kestrava-convert`, OpenVINO's `ovc`, and MNN's converter function in a
  Python process of its own.
The converters alternate run by run (the order rotates) instead of being
timed in blocks, the machine's pending writes flushed before each
measurement (os.sync, untimed; --no-sync leaves them); each time is given
as best / median / worst of --repeat runs (users feel the median and the
worst run, not the best).
Start-up costs are measured apart: the interpreter alone, and the import of
the package's front end, TFLite importer and writer.

Peers run without side effects: OpenVINO with telemetry opted out
(OPENVINO_TELEMETRY_OPTOUT=1), MNN through its conversion function
(_tools.mnnconvert), not the mnnconvert wrapper, whose import installs a
package with pip and which reports each conversion to a logging service.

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
import statistics
import subprocess
import sys
import tempfile
import time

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
    # (called once the imports are done: the work starts SETTLE seconds
    # after them, when the thread pools they started, NumPy's OpenBLAS
    # among them, no longer spin)
    time.sleep(SETTLE)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
src, dst = sys.argv[1], sys.argv[2]
""".replace("SETTLE", "0.5")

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
    # A program's conversion through the API, convert(); what its first
    # conversion of the format loads is loaded before the clock starts (the
    # builds before lazy loading loaded it with the API).
    "kestrava": WORKER_PRELUDE + r"""
import contextlib, io
from kestrava_bxn import convert as api, formats
formats.importer_class(formats.resolve(src).fmt)
if hasattr(formats, "load_writer"):
    formats.load_writer()
before = rss()
t0 = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    written = api.convert(src, dst)
seconds = time.perf_counter() - t0
print(json.dumps({"seconds": seconds, "rss_before": before, "out_bytes": int(written)}))
""",
    "mnn": WORKER_PRELUDE + r"""
import _tools  # MNN's converter itself (see the module description)
before = rss()
t0 = time.perf_counter()
argv = ["mnnconvert", "-f", "TFLITE", "--modelFile", src, "--MNNModel", dst, "--bizCode", "bench"]
with open(os.devnull, "w") as null:
    saved = os.dup(1)
    os.dup2(null.fileno(), 1)  # the converter prints a lot on its own
    try:
        _tools.mnnconvert(argv)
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

SUFFIX = {"floor": ".bin", "kestrava": ".bxn", "before": ".bxn", "mnn": ".mnn", "openvino": ".xml"}
KINDS = ("floor", "kestrava", "before", "mnn", "openvino")
# "before": this converter from another build (--before PKG_DIR), run as "kestrava" is.
WORKERS["before"] = WORKERS["kestrava"]

# Whole-process command lines, as users run them: {python}, {src}, {dst} and
# {size} are filled in.
CLI = {
    "floor": ["{python}", "-c", "import sys; d = open(sys.argv[1], 'rb').read(); o = bytearray(d[:int(sys.argv[3])]); "
              "o.extend(bytes(int(sys.argv[3]) - len(o))); open(sys.argv[2], 'wb').write(o)",
              "{src}", "{dst}", "{size}"],
    "kestrava": ["{python}", "-m", "kestrava_bxn.convert", "{src}", "{dst}", "--quiet"],
    "mnn": ["{python}", "-c", "import sys, _tools; _tools.mnnconvert(['mnnconvert', '-f', 'TFLITE', '--modelFile', "
            "sys.argv[1], '--MNNModel', sys.argv[2], '--bizCode', 'bench'])", "{src}", "{dst}"],
    "openvino": ["{ovc}", "{src}", "--output_model", "{dst}", "--compress_to_fp16=False"],
}

CLI["before"] = CLI["kestrava"]

STARTUP = {
    "interpreter start": "pass",
    "import kestrava_bxn (front end, TFLite importer, writer)":
        "import time; t = time.perf_counter(); import kestrava_bxn.convert, kestrava_bxn.wenlor, "
        "kestrava_bxn.gastrel; print(time.perf_counter() - t)",
}


def run_worker(python, kind, src, dst, extra=(), env=None):
    """One in-process run in a fresh process: (worker's JSON, peak RSS in bytes)."""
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
    info = json.loads(line)
    info["peak"] = usage.ru_maxrss * 1024
    info["extra"] = info["peak"] - info["rss_before"]
    return info


def run_cli(argv, env):
    """Wall time of one whole process, measured from outside."""
    t0 = time.perf_counter()
    proc = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(argv), proc.stderr.decode(errors="replace")[-2000:]))
    return seconds


def spread(values):
    """Best, median and worst of a list of times."""
    return min(values), statistics.median(values), max(values)


def shown(values):
    return "%.3f / %.3f / %.3f" % spread(values)


OURS = ("floor", "kestrava", "before")


def runners(args):
    """Our environment, the kinds measured, and each kind's interpreter and
    environment; the peers run with no PYTHONPATH of ours and with
    OpenVINO's telemetry opted out; "before" with the other build's package
    directory (args.before) in place of ours."""
    ours_env = dict(os.environ)
    other_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    other_env["OPENVINO_TELEMETRY_OPTOUT"] = "1"
    before = getattr(args, "before", None)
    kinds = [k for k in KINDS if (k in OURS or args.other_python) and (k != "before" or before)]
    python_of = {k: sys.executable if k in OURS else args.other_python for k in kinds}
    env_of = {k: ours_env if k in OURS else other_env for k in kinds}
    if before:
        env_of["before"] = dict(ours_env, PYTHONPATH=os.path.abspath(before))
    ovc = str(pathlib.Path(args.other_python).parent / "ovc") if args.other_python else None
    return ours_env, kinds, python_of, env_of, ovc


def measure_startup(codes, repeat, env):
    """The wall times of each start-up snippet, and the times it prints
    itself, if any."""
    startup = {}
    for label, code in codes.items():
        walls, inner = [], []
        for _ in range(repeat):
            t0 = time.perf_counter()
            out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, check=True)
            walls.append(time.perf_counter() - t0)
            if out.stdout.strip():
                inner.append(float(out.stdout))
        startup[label] = (walls, inner or None)
    return startup


def measure_models(models, cli_table, args, kinds, python_of, env_of, ovc, workdir):
    """Each model through each converter, args.repeat times, alternating the
    converters and rotating their order: in-process figures and the command
    line's, per model and converter."""
    rows = []
    for src in models:
        size = None
        inproc = {k: [] for k in kinds}
        cli = {k: [] for k in kinds}
        loads = [os.getloadavg()[0]]  # the load average (1 minute) at the start and after each round
        for r in range(repeat_of(src, args)):
            order = kinds[r % len(kinds):] + kinds[:r % len(kinds)]  # alternate, rotating the order
            if size is None:  # the floor writes as many bytes as our output has
                order = ["kestrava"] + [k for k in order if k != "kestrava"]
            for kind in order:
                dst = workdir / (src.stem + "_" + kind + SUFFIX[kind])
                extra = [size] if kind == "floor" else []
                try:
                    settle(args)
                    info = run_worker(python_of[kind], kind, src, dst, extra, env_of[kind])
                    if kind == "kestrava":
                        size = info["out_bytes"]
                    inproc[kind].append(info)
                    argv = [a.format(python=python_of[kind], src=src, dst=dst, size=size, ovc=ovc)
                            for a in cli_table[kind]]
                    settle(args)
                    cli[kind].append(run_cli(argv, env_of[kind]))
                except RuntimeError as e:
                    print(e, file=sys.stderr)
            loads.append(os.getloadavg()[0])
        rows.append((src, inproc, cli, loads))
    return rows


def settle(args):
    """Before each measurement (untimed): the files the machine has still to
    write are written (os.sync), so that a converter does not pay for the
    output of the one before it (a large model's output is past the kernel's
    background write-back threshold), unless --no-sync."""
    if not getattr(args, "no_sync", False):
        os.sync()


def repeat_of(src, args):
    """The rounds for a model: --repeat, or --large-repeat for one of at
    least --large MB."""
    large = getattr(args, "large", None)
    if large is not None and src.stat().st_size >= large * (1 << 20):
        return args.large_repeat
    return args.repeat


def print_startup(startup, repeat):
    print("Start-up (best / median / worst of %d):" % repeat)
    print()
    print("| step | whole process (s) | inside the process (s) |")
    print("|---|---:|---:|")
    for label, (wall, inner) in startup.items():
        print("| %s | %s | %s |" % (label, shown(wall), shown(inner) if inner else "-"))
    print()


def print_models(rows, kinds, suffix):
    """The table of every model and converter: times best / median / worst,
    memory the median of the runs."""
    mb = 1 << 20
    print("| model | %s (MB) | converter | in-process (s), best / median / worst | vs floor (best, median) | "
          "command line (s), best / median / worst | peak RSS (MB) | extra RSS (MB) | output (MB) |" % suffix)
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|")
    for src, inproc, cli, _ in rows:
        floor = spread([i["seconds"] for i in inproc["floor"]]) if inproc.get("floor") else None
        for kind in kinds:
            if not inproc[kind] or not cli[kind]:
                continue
            times = [i["seconds"] for i in inproc[kind]]
            t = spread(times)
            vs = "%.1fx, %.1fx" % (t[0] / floor[0], t[1] / floor[1]) if floor else "-"
            print("| %s | %.1f | %s | %s | %s | %s | %.0f | %.0f | %.1f |" % (
                src.stem, src.stat().st_size / mb, kind, shown(times), vs, shown(cli[kind]),
                statistics.median(i["peak"] for i in inproc[kind]) / mb,
                statistics.median(i["extra"] for i in inproc[kind]) / mb, inproc[kind][0]["out_bytes"] / mb))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default="/tmp/kestrava_tflite_bench")
    ap.add_argument("--tf-python", required=True, help="Python with TensorFlow (makes the models): the benchmark "
                    "venv's, BENCH_VENV/bin/python (see bench/README.md)")
    ap.add_argument("--other-python", default=None, help="Python of the venv with MNN and openvino")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--models", default="resnet50_f32,mobilenet_v2_f32")
    ap.add_argument("--before", default=None, help="package directory of another build, measured beside this one")
    ap.add_argument("--no-sync", action="store_true", help="no os.sync() before each measurement")
    args = ap.parse_args()

    workdir = pathlib.Path(args.workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    models = [workdir / (m + ".tflite") for m in args.models.split(",")]
    if not all(m.exists() for m in models):
        subprocess.run([args.tf_python, "-c", MAKE_MODELS, str(workdir)], check=True)

    ours_env, kinds, python_of, env_of, ovc = runners(args)
    startup = measure_startup(STARTUP, args.repeat, ours_env)

    rows = measure_models(models, CLI, args, kinds, python_of, env_of, ovc, workdir)

    print_startup(startup, args.repeat)
    print_models(rows, kinds, ".tflite")


if __name__ == "__main__":
    main()
