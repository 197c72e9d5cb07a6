"""What a conversion loads, and an interrupt during that loading.

Importing the API loads what every conversion uses (NumPy, the writer) and
the NNEF package (whose C module would lose an interrupt's exception); the
first conversion of a format loads what that format uses and no other
format's importer, in the caller's thread, as an import statement does: the
package starts no thread, and nothing of its own waits for anything of its
own (a fork, a log handler, an import hook of the program's run during a
first load are the program's, and take their own time). An interrupt during
a first conversion in a long-lived interpreter (a notebook, a service)
raises KeyboardInterrupt (or the exception the program's own handler raises:
a time limit), never an ImportError in its place; afterwards every format
converts, or, where Python's import system left an importer module empty at
one of its own steps (which the package does not repair), is refused saying
so.

Each try runs in a new Python process: SIGINT (or SIGALRM, whose handler
raises) comes after a chosen delay, or a trace function raises at a chosen
step of the loading; then conversions in the same process must succeed."""
import concurrent.futures
import json
import sys

import pytest

from signal_models import TESTS, child_env, make_models, run

FORMATS = ("tflite", "onnx", "nnef", "mmdnn", "bxn")

# The modules of each format's own that no conversion of another format loads.
OWN = {
    "tflite": ("kestrava_bxn.wenlor",),
    "onnx": ("kestrava_bxn.pilvane",),
    "nnef": ("kestrava_bxn.dulmark",),
    "mmdnn": ("kestrava_bxn.corvish", "kestrava_bxn.corvish_weights", "kestrava_bxn.kestrava_mmdnn_ir_pb2",
              "google.protobuf.descriptor"),
    "bxn": ("kestrava_bxn.felquin",),
}

LOADS = r"""
import contextlib, io, json, os, sys, threading

fmt, models, options, first = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[4]), json.loads(sys.argv[5])
from kestrava_bxn.convert import ConversionError, convert_to_bytes
at_import = sorted(m for m in ("numpy", "kestrava_bxn.gastrel", "nnef", "numpy.random",
                               "google.protobuf.internal.api_implementation",
                               *json.loads(sys.argv[3])) if m in sys.modules)
for module in first:  # (what the program imports itself before)
    __import__(module)
in_other_threads = []
# ImportErrors of `from ... import` that the loading takes: Python words
# them in C, and a signal handler's exception raised then is replaced by
# Python's own ("TypeError: expected a message argument")
cannot_import = []

def tracer(frame, event, arg):
    if event == "exception" and type(arg[1]) is ImportError and str(arg[1]).startswith("cannot import name"):
        cannot_import.append(f"{frame.f_code.co_filename}:{frame.f_lineno}: {arg[1]}")
    return tracer

class Finder:
    def find_spec(self, name, path=None, target=None):
        if threading.current_thread() is not threading.main_thread():
            in_other_threads.append(name)
        return None

sys.meta_path.insert(0, Finder())
threads = sorted(os.listdir("/proc/self/task"))
with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
    sys.settrace(tracer)
    try:
        convert_to_bytes(models[fmt], **options)
    except ConversionError:  # (a model refused once imported)
        pass
    finally:
        sys.settrace(None)
threads = [t for t in sorted(os.listdir("/proc/self/task")) if t not in threads]  # (started by the conversion)
print(json.dumps({"at_import": at_import, "in_other_threads": in_other_threads, "loaded": sorted(sys.modules),
                  "threads": threads, "cannot_import": sorted(set(cannot_import))}))
"""


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return {fmt: str(path) for fmt, path in make_models(tmp_path_factory.mktemp("models")).items()}


@pytest.fixture(scope="module")
def without_weights(tmp_path_factory):
    """An MMdnn model whose convolution's weights are missing: its importer
    draws placeholder values (and the conversion is refused after)."""
    sys.path.insert(0, str(TESTS / "corvish"))
    import irbuild as b

    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 2])
    b.node(g, "c", "Conv", ["x"], [[1, 4, 4, 2]], kernel_shape=[1, 1, 2, 2], strides=[1, 1, 1, 1], pads=[0] * 8,
           group=1, use_bias=False)
    return b.save(g, tmp_path_factory.mktemp("alone") / "ir") + ".pb"


# (model, writer options, what the program imports before) of each case:
# one model of each format, and the paths that draw with NumPy's
# generators: the memory-map image, an MMdnn model's placeholder weights.
# The memory-map image loads matplotlib, whose own loading is matplotlib's
# (with python-dateutil 2, it takes the ImportError of `from six.moves
# import winreg`): the README tells a program that minds to import it
# first, as this case does; the package's own loading around it meets none.
CASES = {**{fmt: (fmt, {}, ()) for fmt in FORMATS},
         "onnx with the memory-map image": ("onnx", {"save_map": "map.png"}, ("matplotlib.figure",)),
         "mmdnn without its weights": ("mmdnn without weights", {}, ())}


@pytest.mark.parametrize("case", CASES)
def test_a_conversion_loads_its_format_alone_in_the_callers_thread(case, models, without_weights, tmp_path):
    fmt, options, first = CASES[case]
    models = dict(models, **{"mmdnn without weights": without_weights})
    options = {k: str(tmp_path / v) for k, v in options.items()}
    everyone = [m for modules in OWN.values() for m in modules]
    child = run([sys.executable, "-c", LOADS, fmt, json.dumps(models), json.dumps(everyone), json.dumps(options),
                 json.dumps(first)],
                env=child_env(), capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    said = json.loads(child.stdout)
    # (what every conversion uses comes with the API, and what would lose an
    # interrupt's exception as it loads; no thread is started)
    assert said["at_import"] == ["google.protobuf.internal.api_implementation", "kestrava_bxn.gastrel", "nnef", "numpy",
                                 "numpy.random"]
    assert said["cannot_import"] == []
    assert said["in_other_threads"] == []
    assert said["threads"] == []
    own = OWN[fmt.split()[0]]
    others = [m for modules in OWN.values() if modules is not own for m in modules]
    assert [m for m in others if m in said["loaded"]] == []
    assert own[0] in said["loaded"]


# What a child does once its first conversion is over: every format
# converted in the same process, the failures noted by format.
EVERY_FORMAT = r"""
for fmt in models:
    try:
        convert(fmt)
    except BaseException as exc:
        failures[fmt] = f"{type(exc).__name__}: {exc}"
"""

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
failures = {}
""" + EVERY_FORMAT + r"""
# (to the process's own output: an interrupt that comes inside
# redirect_stdout's exit, this child's code, leaves the StringIO in place)
print(json.dumps({"first": outcome, "failures": failures}), file=sys.__stdout__)
"""


def run_child(moment, first, models):
    child = run([sys.executable, "-c", CHILD, moment, first, json.dumps(models)], env=child_env(),
                capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1])


@pytest.mark.parametrize("first", FORMATS)
def test_an_interrupt_during_a_first_conversion_breaks_no_format(first, models):
    times = (0.001, 0.003, 0.005, 0.01, 0.015, 0.02, 0.025, 0.03, 0.04, 0.06, 0.08, 0.1, 0.15)
    moments = [f"after:{t}" for t in times] + [f"alarm:{t}" for t in times]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = dict(zip(moments, pool.map(lambda m: run_child(m, first, models), moments)))
    for moment, result in results.items():
        left_empty = {fmt: why for fmt, why in result["failures"].items()
                      if "was left empty by an import that an exception cut short" in why}
        assert result["first"] in ("converted", "interrupted") and result["failures"] == left_empty, (moment, result)


# An extension module of the package's is made by C++ code that runs
# neither Python code nor the program's signal handlers (see
# src/core/include/kestrava/module.hpp): so no handler of the program's can
# run inside a making, to cut it short halfway (its classes registered, the
# module never made again) or to have its exception turned into pybind11's
# ImportError. A repeating timer keeps a signal pending all through the
# API's import and a first conversion of every format; its handler records
# where it runs while a module of the package's is made (its creation and
# execution, _imp.create_dynamic and _imp.exec_dynamic), and a profile hook
# every Python function called there.
MAKING = r"""
import contextlib, io, json, signal, sys

models = json.loads(sys.argv[1])
state = {"making": None, "ran": [], "handled": [], "made": []}

def making(frame, arg):
    # (the module or its spec: the argument _call_with_frames_removed passes)
    given = (frame.f_locals.get("args") or (None,))[0]
    name = getattr(given, "name", None) or getattr(given, "__name__", None) or ""
    return name if name.startswith("kestrava_bxn.") else None

def watch(frame, event, arg):
    if event in ("c_call", "c_return") and getattr(arg, "__name__", "") in ("create_dynamic", "exec_dynamic"):
        name = making(frame, arg)
        if name is not None:
            state["making"] = name if event == "c_call" else None
            if event == "c_call":
                state["made"].append(name)
    elif event == "call" and state["making"] is not None and not ours(frame) and not import_systems(frame):
        state["ran"].append(f"{state['making']}: {frame.f_code.co_filename}:{frame.f_code.co_name}")

def ours(frame):
    # (this program's own hook and handler, and what they call)
    return frame.f_code in (watch.__code__, making.__code__, handler.__code__, import_systems.__code__, ours.__code__)

def import_systems(frame):
    # (the import system's own Python code, which its C functions run around
    # a making, from Python 3.13 on: a spec's has_location, and so on)
    return frame.f_code.co_filename.startswith("<frozen importlib") and frame.f_code.co_name != "_call_with_frames_removed"

def handler(signum, frame):
    # (run from the making's own steps, its frame is the import system's
    # that called it; this hook's own frame runs before and after them)
    if state["making"] is not None and not ours(frame) and not import_systems(frame):
        state["handled"].append(f"{state['making']}: {frame.f_code.co_name}")

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.00005, 0.00005)
sys.setprofile(watch)
from kestrava_bxn.convert import convert_to_bytes
for fmt in ("tflite", "onnx", "nnef", "mmdnn", "bxn"):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        convert_to_bytes(models[fmt])
sys.setprofile(None)
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps(state))
"""


def test_a_modules_making_runs_neither_python_code_nor_signal_handlers(models):
    done = run([sys.executable, "-c", MAKING, json.dumps(models)], env=child_env(), capture_output=True, text=True,
               timeout=300)
    assert done.returncode == 0, done.stderr
    state = json.loads(done.stdout.splitlines()[-1])
    assert state["ran"] == [] and state["handled"] == [], (state["ran"][:20], state["handled"][:20])
    assert {"kestrava_bxn._core", "kestrava_bxn.gastrel", "kestrava_bxn.wenlor", "kestrava_bxn.pilvane",
            "kestrava_bxn.dulmark", "kestrava_bxn.corvish", "kestrava_bxn.felquin"} <= set(state["made"]), state


# Ctrl-C in the first moments of the API's import (a SIGINT at each of many
# delays): the import ends, or the program gets its KeyboardInterrupt, never
# an ImportError that a module of the package's made in its place.
IMPORT = r"""
import json, signal, sys
signal.signal(signal.SIGALRM, signal.default_int_handler)
signal.setitimer(signal.ITIMER_REAL, float(sys.argv[1]))
said = None
try:
    try:
        import kestrava_bxn.convert
        said = "imported"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
except BaseException as exc:
    said = said or f"{type(exc).__name__}: {exc}"[:300]
print(json.dumps(said))
"""


def test_ctrl_c_while_the_api_is_imported_reaches_the_program_as_itself():
    delays = [0.002 * k for k in range(1, 151)]

    def child(delay):
        # (a KeyboardInterrupt that passed through an exec() of a text, which
        # some modules run as they load, ends the process by SIGINT at its
        # exit: Python's own report of it)
        done = run([sys.executable, "-c", IMPORT, str(delay)], env=child_env(), capture_output=True, text=True,
                   timeout=300)
        assert done.returncode in (0, -2) and done.stdout, done.stderr
        return json.loads(done.stdout.splitlines()[-1])

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        said = dict(zip(delays, pool.map(child, delays)))
    # (Third-party extension modules that load with the API, NumPy's, the nnef
    # package's C module and NumPy's generators made by Cython, turn an
    # interrupt while they load into an error of their own: theirs, as their
    # own import is. Never pybind11's "initialization failed" of a module of
    # the package's.)
    wrong = {delay: what for delay, what in said.items() if "initialization failed" in what}
    assert wrong == {}, wrong
    assert "KeyboardInterrupt: " in said.values(), said


# A handler of the program's can raise at any step of the program's thread
# (Python runs handlers between two steps of Python code, and only in the
# main thread). A trace function raises the program's exception at step N
# of the loading's own code in the main thread, in a child forked for each N
# from a process that has imported the API, until no step is left: the
# exception must reach the program as itself, and the same process must then
# convert another format to the bytes of an undisturbed conversion, and the
# format whose loading it cut short to those bytes too, or refuse it saying
# that its importer module was left empty by the import that was cut short
# (Python's import system can leave a module so, at a few of its steps; the
# package does not repair the import system: see the README).
EVERY_STEP = r"""
import contextlib, io, json, os, sys, time

models = json.loads(sys.argv[1])
from kestrava_bxn import formats
from kestrava_bxn.convert import convert_to_bytes

def convert(fmt):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return convert_to_bytes(models[fmt])

class Programs(KeyboardInterrupt):
    pass

def attempt(step):
    steps = [0]

    def in_load(frame, event, arg):
        steps[0] += 1
        if steps[0] == step:
            raise Programs()
        return in_load

    def calls(frame, event, arg):
        # Every step of the program's thread while it loads: in the loading's
        # own code and in all it calls there.
        caller = frame
        while caller is not None and caller.f_code is not formats.load.__code__:
            caller = caller.f_back
        if caller is None:
            return None
        return in_load(frame, event, arg)

    sys.settrace(calls)
    try:
        convert("onnx")
        first = "converted"
    except Programs:
        first = "interrupted"
    except BaseException as exc:
        first = f"{type(exc).__name__}: {exc}"
    finally:
        sys.settrace(None)
    after = {}
    for fmt in ("onnx", "tflite"):
        try:
            after[fmt] = convert(fmt).hex()
        except BaseException as exc:
            after[fmt] = f"{type(exc).__name__}: {exc}"
    # (a fork of the program's waits for nothing the cut load left)
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    return {"first": first, "steps": steps[0], "after": after, "forked": time.monotonic() - start}

results = []
step = 1
while True:
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        with os.fdopen(write, "w") as out:
            out.write(json.dumps(attempt(step)))
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as got:
        result = json.loads(got.read())
    os.waitpid(pid, 0)
    results.append(result)
    # It ran to its end before step N (or steps seem endless); at its very last
    # step the exception comes in a weak reference's callback of the import
    # system's, which Python reports as ignored: it ends too.
    if result["steps"] < step or (result["steps"] == step and result["first"] == "converted") or step == 2000:
        break
    step += 1
print(json.dumps(results))
"""


def test_an_exception_at_every_step_of_a_formats_loading_is_the_programs_and_leaves_no_wrong_file(models):
    child = run([sys.executable, "-c", EVERY_STEP, json.dumps(models)], env=child_env(), capture_output=True,
                text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    results = json.loads(child.stdout.splitlines()[-1])
    *interrupted, undisturbed = results
    assert len(interrupted) > 10 and undisturbed["first"] == "converted"
    left_empty = "ONNX models cannot be converted in this process: its importer module kestrava_bxn.pilvane was left " \
                 "empty by an import that an exception cut short; restart the process"
    for step, result in enumerate(interrupted, 1):
        assert result["first"] == "interrupted", (step, result)
        assert result["after"]["tflite"] == undisturbed["after"]["tflite"], (step, result)
        assert result["after"]["onnx"] in (undisturbed["after"]["onnx"], f"ConversionError: cannot convert "
                                           f"'{models['onnx']}': {left_empty}"), (step, result)
        assert result["forked"] < 5, (step, result)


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


FORKS = r"""
import contextlib, io, json, os, sys, threading, time

first, delay, models, said = sys.argv[1], float(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4]

from kestrava_bxn.convert import convert_to_bytes

def convert(fmt):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return convert_to_bytes(models[fmt])

# Each format loaded (a warm-up), then a thread converts while the main
# thread forks a worker, as a gunicorn master with --preload does: the
# package holds nothing across the fork that the child could wait for.
for fmt in models:
    convert(fmt)
worker = threading.Thread(target=convert, args=(first,))
worker.start()
time.sleep(delay)
start = time.monotonic()
pid = os.fork()
if pid == 0:
    failures = {}
    for fmt in models:
        try:
            convert(fmt)
        except BaseException as exc:
            failures[fmt] = f"{type(exc).__name__}: {exc}"[:300]
    with open(said, "w") as f:
        json.dump(failures, f)
    os._exit(0)
forked = time.monotonic() - start
worker.join()
_, status = os.waitpid(pid, 0)
print(json.dumps({"status": status, "forked": forked}))
"""


@pytest.mark.quiet_process
@pytest.mark.parametrize("first", ("onnx", "nnef"))
def test_a_fork_while_a_thread_converts_gives_the_child_every_format(first, models, tmp_path):
    def one(delay):
        said = tmp_path / f"said-{delay}.json"
        child = run([sys.executable, "-c", FORKS, first, str(delay), json.dumps(models), str(said)], env=child_env(),
                    capture_output=True, text=True, timeout=300)
        assert child.returncode == 0, child.stderr
        result = json.loads(child.stdout.splitlines()[-1])
        return delay, result, json.loads(said.read_text())

    delays = (0.0, 0.002, 0.005, 0.01, 0.02, 0.03, 0.05, 0.08, 0.12, 0.2)
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        for delay, result, failures in pool.map(one, delays):
            # (the fork waits for nothing of the package's)
            assert result["status"] == 0 and failures == {} and result["forked"] < 1, (delay, result, failures)


# The program's own code that runs during a first load (a log handler that
# matplotlib's first records reach, an import hook) or around a fork (an
# at-fork hook), in the program's own thread: what it starts is as the
# program would start it anywhere, and nothing waits for anything of the
# package's.
PROGRAMS_CODE = r"""
import contextlib, io, json, logging, os, signal, subprocess, sys, time

case, models, work = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
from kestrava_bxn.convert import ConversionError, convert_to_bytes

def convert(fmt, **options):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return convert_to_bytes(models[fmt], **options)

said = {}
image = {"save_map": os.path.join(work, "map.png")}

class Handler(logging.Handler):
    def emit(self, record):
        if said.get("handler") is not None or not record.name.startswith("matplotlib"):
            return
        said["handler"] = "running"
        if case == "log handler converts":
            try:
                said["handler"] = len(convert("onnx", save_map=os.path.join(work, "inner.png"))) > 0
            except ConversionError as exc:
                said["handler"] = str(exc)
        elif case == "log handler starts a process":
            child = subprocess.Popen(["sleep", "60"])
            status = dict(line.split(":", 1) for line in open(f"/proc/{child.pid}/status") if ":" in line)
            said["handler"] = status["SigBlk"].strip()
            child.send_signal(signal.SIGTERM)
            said["ended by SIGTERM"] = child.wait(timeout=10) == -signal.SIGTERM

class ForksOnLoad:
    def find_spec(self, name, path=None, target=None):
        if name == "kestrava_bxn.pilvane" and "forked" not in said:
            start = time.monotonic()
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
            said["forked"] = time.monotonic() - start
        return None

start = time.monotonic()
if case.startswith("log handler"):
    logging.basicConfig(level=logging.DEBUG, handlers=[Handler()])
    said["outer"] = len(convert("onnx", **image)) > 0
elif case == "import hook forks":
    sys.meta_path.insert(0, ForksOnLoad())
    said["outer"] = len(convert("onnx")) > 0
elif case == "at-fork hook converts":
    os.register_at_fork(before=lambda: said.setdefault("in hook", len(convert("tflite")) > 0))
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
said["took"] = time.monotonic() - start
said["program's mask"] = next(line.split(":", 1)[1].strip() for line in open("/proc/self/status")
                               if line.startswith("SigBlk"))
print(json.dumps(said))
"""


@pytest.mark.quiet_process
@pytest.mark.parametrize("case", ["log handler converts", "log handler starts a process", "import hook forks",
                                  "at-fork hook converts"])
def test_the_programs_code_during_a_first_load_runs_as_the_programs_own(case, models, tmp_path):
    child = run([sys.executable, "-c", PROGRAMS_CODE, case, json.dumps(models), str(tmp_path)], env=child_env(),
                capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    said = json.loads(child.stdout.splitlines()[-1])
    assert said["took"] < 15, said  # (20 s and more when something waited for itself)
    if case == "log handler converts":
        # (inside matplotlib's own first load, the image may not be drawn:
        # a refusal, never a wait)
        assert said["outer"] is True and (said["handler"] is True or said["handler"].startswith("cannot convert")), \
            said
    elif case == "log handler starts a process":
        assert said["handler"] == said["program's mask"] and said["ended by SIGTERM"], said
    elif case == "import hook forks":
        assert said["outer"] is True and said["forked"] < 5, said
    else:
        assert said["in hook"] is True, said
