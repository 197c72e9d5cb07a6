"""An interrupt during a first conversion in a long-lived interpreter (a
notebook, a service) raises KeyboardInterrupt and leaves the process able to
convert every format afterwards: no interrupt cuts a module's loading short.

Each try runs in a new Python process: SIGINT comes while a chosen module
is first being loaded (spread over every module a first conversion of that
format loads: the importer's extension module, numpy, onnx, protobuf, the
NNEF parser ...), or after a chosen delay; then one conversion of every
format in the same process must succeed."""
import concurrent.futures
import json
import sys

import pytest

from signal_models import FINDER, child_env, make_models, run

FORMATS = ("tflite", "onnx", "nnef", "mmdnn", "bxn")

CHILD = FINDER + r"""
import contextlib, io, json, os, signal, sys, threading

moment, first, models = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])

def interrupt():
    os.kill(os.getpid(), signal.SIGINT)

kind, _, what = moment.partition(":")
if kind == "module":  # when the module is first looked for: it is being loaded
    sys.meta_path.insert(0, Finder())

from kestrava_bxn.convert import convert_to_bytes
before = set(sys.modules)

def convert(fmt):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return convert_to_bytes(models[fmt])

timer = threading.Timer(float(what), interrupt) if kind == "after" else None
try:
    if timer is not None:
        timer.start()  # a short delay can end before start() returns
    convert(first)
    outcome = "converted"
except KeyboardInterrupt:
    outcome = "interrupted"
except BaseException as exc:
    outcome = f"{type(exc).__name__}: {exc}"
if timer is not None:  # one that came after the conversion had ended
    timer.cancel()
    try:
        timer.join()
        threading.Event().wait(0.05)
    except KeyboardInterrupt:
        pass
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


def spread(items, count):
    """count items spread evenly over the list, its first and last among them."""
    if len(items) <= count:
        return list(items)
    return [items[round(i * (len(items) - 1) / (count - 1))] for i in range(count)]


@pytest.mark.parametrize("first", FORMATS)
def test_an_interrupt_during_a_first_conversion_breaks_no_format(first, models):
    # What a first conversion of this format loads, in the order it loads it.
    loaded = run_child("none:", first, models)["loaded"]
    own = [m for m in loaded if m.startswith("kestrava")]
    moments = [f"module:{m}" for m in dict.fromkeys(spread(loaded, 6) + spread(own, 3))]
    # Timed tries land inside an extension module's own initialisation too
    # (most of them broke a format before).
    moments += [f"after:{t}" for t in (0.005, 0.01, 0.015, 0.02, 0.025, 0.03, 0.04, 0.06, 0.08, 0.1, 0.15)]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = dict(zip(moments, pool.map(lambda m: run_child(m, first, models), moments)))
    for moment, result in results.items():
        expected = ("converted", "interrupted") if moment.startswith("after:") else ("interrupted",)
        assert result["first"] in expected and result["failures"] == {}, (moment, result)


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
