"""An interrupt during a first conversion in a long-lived interpreter (a
notebook, a service) raises KeyboardInterrupt (or the exception the
program's own handler raises: a time limit) and leaves the process able to
convert every format afterwards: importing the API loads every module a
conversion uses, so that no conversion loads one, and no interrupt cuts a
module's loading short.

Each try runs in a new Python process: SIGINT (or SIGALRM, whose handler
raises) comes after a chosen delay; then one conversion of every format in
the same process must succeed."""
import concurrent.futures
import json
import sys

import pytest

from signal_models import child_env, make_models, run

FORMATS = ("tflite", "onnx", "nnef", "mmdnn", "bxn")

CHILD = r"""
import contextlib, io, json, os, signal, sys, threading

moment, first, models = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])

class Timeout(Exception):
    pass

def time_limit(signum, frame):
    raise Timeout()

def interrupt():
    os.kill(os.getpid(), signal.SIGINT)

kind, _, what = moment.partition(":")
if kind == "alarm":
    signal.signal(signal.SIGALRM, time_limit)

from kestrava_bxn.convert import convert_to_bytes
before = set(sys.modules)

def convert(fmt):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return convert_to_bytes(models[fmt])

timer = threading.Timer(float(what), interrupt) if kind == "after" else None
try:
    if timer is not None:
        timer.start()  # a short delay can end before start() returns
    if kind == "alarm":
        signal.setitimer(signal.ITIMER_REAL, float(what))
    convert(first)
    signal.setitimer(signal.ITIMER_REAL, 0)
    outcome = "converted"
except (KeyboardInterrupt, Timeout):
    outcome = "interrupted"
except BaseException as exc:
    outcome = f"{type(exc).__name__}: {exc}"
if timer is not None or kind == "alarm":  # one that came after the conversion had ended
    try:
        if timer is not None:
            timer.cancel()
            timer.join()
        threading.Event().wait(0.05)
        signal.setitimer(signal.ITIMER_REAL, 0)
    except (KeyboardInterrupt, Timeout):
        signal.setitimer(signal.ITIMER_REAL, 0)
loaded = [m for m in sys.modules if m not in before]
failures = {}
for fmt in models:
    try:
        convert(fmt)
    except BaseException as exc:
        failures[fmt] = f"{type(exc).__name__}: {exc}"
print(json.dumps({"first": outcome, "failures": failures, "loaded": loaded}))
"""


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return {fmt: str(path) for fmt, path in make_models(tmp_path_factory.mktemp("models")).items()}


def run_child(moment, first, models):
    child = run([sys.executable, "-c", CHILD, moment, first, json.dumps(models)], env=child_env(),
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1])


@pytest.mark.parametrize("first", FORMATS)
def test_an_interrupt_during_a_first_conversion_breaks_no_format(first, models):
    # A first conversion of this format loads nothing: the API did.
    assert run_child("none:", first, models)["loaded"] == []
    times = (0.001, 0.003, 0.005, 0.01, 0.015, 0.02, 0.025, 0.03, 0.04, 0.06, 0.08, 0.1, 0.15)
    moments = [f"after:{t}" for t in times] + [f"alarm:{t}" for t in times]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = dict(zip(moments, pool.map(lambda m: run_child(m, first, models), moments)))
    for moment, result in results.items():
        assert result["first"] in ("converted", "interrupted") and result["failures"] == {}, (moment, result)


def test_a_conversion_leaves_the_handlers_and_the_import_function_as_they_were(models):
    import builtins
    import contextlib
    import io
    import signal
    import threading

    from kestrava_bxn.convert import convert_to_bytes

    before = ([signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)], builtins.__import__)
    results = []
    # In another thread nothing is held (Python runs handlers in the main
    # thread only), and a conversion there works as in the main thread.
    worker = threading.Thread(target=lambda: results.append(len(convert_to_bytes(models["onnx"]))))
    with contextlib.redirect_stdout(io.StringIO()):
        worker.start()
        worker.join()
        results.append(len(convert_to_bytes(models["onnx"])))
    assert results[0] == results[1] > 0
    after = ([signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)], builtins.__import__)
    assert after == before
