"""How long a program's signal handler waits during a whole conversion.

A SIGALRM timer fires every 20 ms (ITIMER_REAL) in a process of its own per
conversion; its Python handler records the gap since its last call. A gap
of g seconds means a signal waited at least g - 0.02 s (and at most g) for
its handler: that wait is what is reported. For every wait over the
threshold (0.1 s) the report gives where the handler finally ran (the
Python frame it interrupted: the line after the C++ call or the loop that
held it), when in the conversion, and whether one of the interpreter's own
collections of cycles ran in that stretch, with its length (with --gc only:
the callbacks that time the collections are Python code, at which the
interpreter runs a pending handler, so they shorten the waits they watch;
the waits are measured without them).

Models: chains of N operations, Relu and Sigmoid one after the other, values
[1, 64] float32: ONNX made with onnx.helper and an NNEF text (the graphs of
stage_curves.py), a TensorFlow Lite model (RELU and LOGISTIC) made with the
tests' builder (tests/wenlor/tflbuild.py) and an MMdnn IR graph (Relu and
Sigmoid, with an empty weight file) made with tests/corvish/irbuild.py.
Ways in:
  cli  the command as the program (kestrava_bxn.program.run, with its own
       SIGINT/SIGTERM/SIGHUP handlers in place), writing a file
  api  kestrava_bxn.convert.convert(model, output) called from a program

    PYTHONPATH=build/<dir>/pkg python bench/signal_wait.py [--ops 1000000] [--formats onnx,nnef,tflite,mmdnn] \
        [--ways cli,api] [--threshold 0.1] [--repeat 1] [--gc]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from stage_curves import make_nnef, make_onnx  # noqa: E402

CHILD = r"""
import gc, json, os, signal, sys, time
way, model, output, report, threshold = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
watch_gc = sys.argv[6] == "1"
PERIOD = 0.02
start = time.monotonic()
last = [start]
longest = [0.0, 0.0, ""]
late = []
collections = []
collecting = [None]

def on_gc(phase, info):
    now = time.monotonic()
    if phase == "start":
        collecting[0] = now
    elif collecting[0] is not None:
        collections.append((collecting[0] - start, now - collecting[0], info.get("generation")))
        collecting[0] = None

def on_alarm(signum, frame):
    now = time.monotonic()
    wait = now - last[0] - PERIOD
    last[0] = now
    where, f = [], frame
    while f is not None and len(where) < 3:
        where.append(f"{os.path.basename(f.f_code.co_filename)}:{f.f_lineno} {f.f_code.co_name}")
        f = f.f_back
    where = " < ".join(where) or "?"
    if wait > longest[0]:
        longest[:] = [wait, now - start, where]
    if wait > threshold:
        late.append((now - start - wait, wait, where))

if watch_gc:
    gc.callbacks.append(on_gc)
signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, PERIOD, PERIOD)
status = None
try:
    if way == "cli":
        sys.argv = ["kestrava-convert", "-q", model, output]
        from kestrava_bxn.program import run
        try:
            run()
        except SystemExit as e:
            status = e.code
    else:
        from kestrava_bxn.convert import convert
        convert(model, output, progress=None)
        status = 0
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
    total = time.monotonic() - start
gc_long = sorted(collections, key=lambda c: -c[1])[:5]
stretches = []
for begin, wait, where in late:
    overlap = [c for c in collections if c[0] < begin + wait and c[0] + c[1] > begin]
    stretches.append(dict(at=round(begin, 3), wait=round(wait, 3), ran_at=where,
                          gc=round(sum(c[1] for c in overlap), 3)))
with open(report, "w") as f:
    json.dump(dict(status=status, total=total, longest=longest, stretches=stretches,
                   gc_longest=[dict(at=round(a, 3), seconds=round(s, 3), generation=g) for a, s, g in gc_long],
                   gc_count=len(collections), size=os.path.getsize(output) if os.path.exists(output) else None), f)
"""


def make_tflite(n, path):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "wenlor"))
    import tflbuild as t

    tensors = [t.T("x", [1, 64])] + [t.T(f"t{i}", [1, 64]) for i in range(n)]
    operators = [(i % 2, [i], [i + 1]) for i in range(n)]
    with open(path, "wb") as f:
        f.write(t.build(tensors, operators, inputs=[0], outputs=[n], opcodes=["LOGISTIC", "RELU"]))


def make_mmdnn(n, path):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "corvish"))
    import irbuild as b

    g = b.graph()
    b.data_input(g, "x", [1, 64])
    for i in range(n):
        b.node(g, f"t{i}", "Relu" if i % 2 else "Sigmoid", [f"t{i - 1}" if i else "x"], shapes=[[1, 64]])
    return b.save(g, path[: -len(".pb")], weights={}) + ".pb"


MAKERS = {"onnx": (".onnx", lambda n, path: make_onnx("chain", n, path)),
          "nnef": (".nnef", lambda n, path: make_nnef("chain", n, path)),
          "tflite": (".tflite", make_tflite), "mmdnn": (".pb", make_mmdnn)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ops", default="1000000")
    ap.add_argument("--formats", default="onnx,nnef")
    ap.add_argument("--ways", default="cli,api")
    ap.add_argument("--threshold", type=float, default=0.1)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--gc", action="store_true", help="time the interpreter's collections too (gc.callbacks)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for n in map(int, args.ops.split(",")):
            for fmt in args.formats.split(","):
                suffix, make = MAKERS[fmt]
                model = os.path.join(tmp, f"chain{n}" + suffix)
                made = time.monotonic()
                make(n, model)
                print(f"{fmt} {n:,} ops: model made in {time.monotonic() - made:.0f} s", flush=True)
                for way in args.ways.split(","):
                    for _ in range(args.repeat):
                        output, report = os.path.join(tmp, "out.bxn"), os.path.join(tmp, "report.json")
                        argv = [sys.executable, "-c", CHILD, way, model, output, report, str(args.threshold),
                                "1" if args.gc else "0"]
                        done = subprocess.run(argv, capture_output=True, text=True,
                                              env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
                        if done.returncode != 0 or not os.path.exists(report):
                            print(f"{fmt} {way} {n}: failed: {(done.stderr or done.stdout).strip()[-400:]}")
                            continue
                        with open(report) as f:
                            r = json.load(f)
                        os.unlink(report)
                        if os.path.exists(output):
                            os.unlink(output)
                        wait, at, where = r["longest"]
                        print(f"{fmt} {way} {n:,} ops: exit {r['status']}, {r['total']:.1f} s, {r['size']} bytes; "
                              f"longest wait {wait:.3f} s at {at:.1f} s (ran at {where}); "
                              f"{len(r['stretches'])} waits over {args.threshold} s"
                              + (f"; {r['gc_count']} collections, longest " +
                                 ", ".join(f"{c['seconds']:.3f} s (gen {c['generation']} at {c['at']:.1f} s)"
                                           for c in r["gc_longest"][:3]) if args.gc else ""), flush=True)
                        for s in r["stretches"]:
                            print(f"    wait {s['wait']:.3f} s from {s['at']:.2f} s, ran at {s['ran_at']}"
                                  + (f", collections in it {s['gc']:.3f} s" if args.gc else ""), flush=True)
                subprocess.run(["rm", "-rf", model] + ([model[:-3] + ".npy"] if fmt == "mmdnn" else []))


if __name__ == "__main__":
    main()
