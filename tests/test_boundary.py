"""A call of the API takes the program's state as given and leaves it as
found: the exception the program is handling at the call is never the
call's; the package knows its own errors, and every other exception that
comes during the call (a signal handler's, also one that resets itself or
that was installed during the call, the one in flight at the call raised
again, one injected into the thread, a log handler's, a sys.exit()) reaches
the program as itself, at any moment of the call; main([...]) leaves the
program's signals alone; NumPy's generator and error state, the standard
streams and the program's logging are its own; what an interrupted call
opened is gone once its exception has reached the caller, with the
collector off; an exit does not wait for a thread blocked on the program's
output; the plotting library is loaded only for the memory-map image.

The cases that need signals, a process-wide state of their own or an exit
run boundary_child.py or whose_child.py in a process of their own."""
import importlib.util
import io
import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest

from kestrava_bxn import boundary
from kestrava_bxn.convert import ConversionError, convert, convert_to_bytes, main
from signal_models import child_env, make_models, refused_model

TESTS = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(TESTS, "boundary_child.py")
WHOSE = os.path.join(TESTS, "whose_child.py")


def logging_models(directory):
    """An NNEF and an MMdnn model, each with an operation its importer does
    not convert: the importer logs it (then the conversion is refused)."""
    sys.path.insert(0, os.path.join(TESTS, "dulmark"))
    sys.path.insert(0, os.path.join(TESTS, "corvish"))
    import irbuild as b
    import nnef_graphs as ng

    text = ng.graph_text({"x": [1, 3, 4, 4]}, ["y = ceil(x);"], ["y"])
    (directory / "ceil").mkdir()
    nnef = ng.write_graph(directory / "ceil", text)
    g = b.graph()
    b.data_input(g, "x", [1, 8, 8, 3])
    b.node(g, "w", "Wobble", ["x"], [[1, 8, 8, 3]])
    return {"nnef": str(nnef), "mmdnn": b.save(g, str(directory / "wobble")) + ".pb"}


def overflowing_model(path):
    """An ONNX model whose folding overflows (a constant 1e30 squared): inf
    is the value the model computes, folded without a warning."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    big = numpy_helper.from_array(np.full((1, 4), 1e30, np.float32), "big")
    graph = helper.make_graph([helper.make_node("Mul", ["big", "big"], ["sq"]), helper.make_node("Add", ["x", "sq"], ["y"])],
                              "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], [big])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return path


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    directory = tmp_path_factory.mktemp("models")
    found = {fmt: str(path) for fmt, path in make_models(directory).items()}
    found["refused"] = str(refused_model(directory / "refused.onnx"))
    found["logging"] = logging_models(directory)
    found["overflowing"] = str(overflowing_model(directory / "overflowing.onnx"))
    return found


def run_case(case, models, work, *more, timeout=300, child=CHILD, **kwargs):
    work.mkdir(exist_ok=True)
    child = subprocess.run([sys.executable, child, case, json.dumps(models), str(work), *map(str, more)],
                           env=child_env(), capture_output=True, text=True, timeout=timeout, **kwargs)
    assert child.returncode == 0, child.stderr[-3000:]
    return json.loads(child.stdout.splitlines()[-1])


# ---------------------------------------------------------------------------
# The exception the program is handling at the call

class Timeout(Exception):
    pass


@pytest.mark.parametrize("event", ["c_call", "c_return"])
def test_the_programs_exception_as_the_call_record_is_put_back_leaves_no_record(event):
    # A handler's exception that comes at the very call that puts the call's
    # record back (a profile hook raising there stands for it) reaches the
    # program as itself; the record was left in the program's context.
    sets = []

    def hook(frame, ev, arg):
        # (the second set of the call's record is the one that puts it back)
        if ev == event and getattr(arg, "__name__", "") in ("set", "reset") \
                and getattr(arg, "__self__", None) is boundary._call:
            sets.append(arg)
            if len(sets) == 2:
                sys.setprofile(None)
                raise Timeout("time is up")

    sys.setprofile(hook)
    try:
        with pytest.raises(Timeout):
            boundary.run(lambda: None)
    finally:
        sys.setprofile(None)
    assert len(sets) == 2
    assert boundary.current() is None


def _inside_except(kind, call):
    try:
        raise kind("the program's")
    except kind:
        return call()


def _inside_finally(call):
    result = []
    with pytest.raises(Timeout):
        try:
            raise Timeout("passing through")
        finally:
            result.append(call())
    return result[0]


@pytest.mark.parametrize("where", ["except KeyboardInterrupt", "except Timeout", "finally"])
def test_the_exception_the_program_is_handling_is_not_the_calls(where, models, tmp_path, capsys):
    def calls():
        size = convert(models["onnx"], tmp_path / "m.bxn")
        data = convert_to_bytes(models["tflite"])
        with pytest.raises(ConversionError, match="Frobnicate"):
            convert(models["refused"], tmp_path / "r.bxn")
        status = main([models["nnef"], str(tmp_path / "n.bxn"), "-q"])
        return size, data, status

    if where == "finally":
        size, data, status = _inside_finally(calls)
    else:
        size, data, status = _inside_except(KeyboardInterrupt if "Keyboard" in where else Timeout, calls)
    assert size == os.path.getsize(tmp_path / "m.bxn") and data[4:8] == b"BXNx"
    assert status == 0 and (tmp_path / "n.bxn").exists() and not (tmp_path / "r.bxn").exists()


def test_a_handler_that_resets_itself_before_raising_is_still_the_programs(models, tmp_path):
    said = run_case("resetting", models, tmp_path / "work")
    assert said["wrong"] == [] and said["raised"] > 10, said


# ---------------------------------------------------------------------------
# What the program's own code raises during the call

def test_the_programs_log_handler_raises_or_exits_as_itself(models, tmp_path):
    said = run_case("log handlers", models, tmp_path / "work")
    assert said == {"exit nnef": "SystemExit 3", "exit mmdnn": "SystemExit 3",
                    "raise nnef": "RuntimeError the program's handler",
                    "raise mmdnn": "RuntimeError the program's handler"}


# ---------------------------------------------------------------------------
# NumPy's state, the standard streams

def test_numpys_generator_and_error_state_stay_the_programs(models, tmp_path):
    said = run_case("numpy", models, tmp_path / "work")
    assert said["same_draws"] and said["image"] > 0, said
    assert said["errstate_changed"] == [] and said["overflowing"] == "converted", said


def test_a_stream_that_takes_no_line_fails_no_conversion_and_one_that_raises_is_the_programs(models, tmp_path):
    said = run_case("streams", models, tmp_path / "work")
    for which in ("stdout", "stderr"):
        assert said[f"{which} closed"] == said[f"{which} none"] == "converted", said
    # (every conversion prints progress; a notice on standard error only some)
    assert said["stdout broken pipe"] == "BrokenPipeError: [Errno 32] Broken pipe", said
    assert said["stdout raising"] == "RuntimeError: this stream takes nothing", said
    assert said["stderr broken pipe"] in ("converted", said["stdout broken pipe"]), said
    assert said["stderr raising"] in ("converted", said["stdout raising"]), said


def _notice_model(path):
    """An ONNX model with a free batch size: its conversion gives a notice."""
    import onnx
    from onnx import TensorProto, helper

    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 4])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return str(path)


@pytest.mark.parametrize("stderr", ["closed", "full"])
def test_the_command_lines_exit_says_whether_the_file_is_in_place_whatever_standard_error_takes(stderr, tmp_path):
    model = _notice_model(tmp_path / "m.onnx")
    target = tmp_path / "m.bxn"
    redirect = "2>&-" if stderr == "closed" else "2>/dev/full"
    child = subprocess.run(f"'{sys.executable}' -m kestrava_bxn.convert '{model}' '{target}' -q {redirect}",
                           shell=True, env=child_env(), capture_output=False, stdout=subprocess.PIPE, text=True,
                           timeout=300)
    assert child.returncode == 0 and target.exists(), child.stdout
    assert "error" not in child.stdout


# ---------------------------------------------------------------------------
# What an interrupted call opened, with the collector off

def test_an_interrupted_call_leaves_nothing_for_the_collector(models, tmp_path):
    said = run_case("gc", models, tmp_path / "work", timeout=600)
    assert said["wrong"] == [] and said["raised"] > 20, said
    assert said["grown"] == [] and said["leftovers"] == [], said
    assert said["children"] == [], said  # no process is started


def test_a_storm_of_the_programs_exceptions_leaves_no_process(models, tmp_path):
    said = run_case("signal storm", models, tmp_path / "work")
    assert said["raised"] > 100 and said["children"] == [], said


def test_the_programs_state_is_as_before_after_calls_in_every_place(models, tmp_path):
    # (its exception being handled, signal handlers and dispositions, umask,
    # NumPy's generator and error state, warning filters, logging, streams,
    # descriptors, child processes beyond the pool's, files; in the main
    # thread, another thread and a forked child, with the collector off)
    said = run_case("state", models, tmp_path / "work")
    assert said == {"main": {}, "thread": {}, "fork": {}, "fork child": 0}, said


# ---------------------------------------------------------------------------
# Exit, import

@pytest.mark.quiet_process
def test_an_exit_does_not_wait_for_a_thread_blocked_on_the_programs_output(models, tmp_path):
    read, write = os.pipe()  # nobody reads it
    try:
        start = time.monotonic()
        child = subprocess.Popen([sys.executable, CHILD, "exit while printing", json.dumps(models), str(tmp_path)],
                                 env=child_env(), stdout=write, stderr=subprocess.PIPE, text=True)
        try:
            _, err = child.communicate(timeout=60)
        finally:
            child.kill()
        took = time.monotonic() - start
    finally:
        os.close(read)
        os.close(write)
    assert child.returncode == 0 and "main thread done" in err, err[-2000:]
    assert took < 30, took


def test_the_plotting_library_is_loaded_only_for_the_image(models, tmp_path):
    # The program's exception that cut its loading short reaches it as
    # itself; the next conversion loads what is left.
    said = run_case("drawing", models, tmp_path / "work")
    assert said == {"loaded_at_import": False, "first": "KeyboardInterrupt", "second": "converted",
                    "without": "converted"}


def test_an_importer_called_directly_inside_the_programs_except_block(models, capsys):
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.formats import importer_for
    from kestrava_bxn.gastrel import KestravaExporter

    def written():
        files = {}
        for fmt, args in (("tflite", ()), ("onnx", ()), ("nnef", ("nchw",)), ("mmdnn", ())):
            source = models[fmt][:-3] if fmt == "mmdnn" else models[fmt]
            graph, inputs, outputs = importer_for(models[fmt])(source, *args).run()
            files[fmt] = bytes(KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run())
        return files

    expected = written()
    assert _inside_except(KeyboardInterrupt, written) == expected
    assert _inside_finally(written) == expected


def test_a_call_leaves_no_reference_cycle(models, tmp_path, capsys):
    # (a program that runs with the collector off keeps none of it)
    import gc

    calls = [lambda fmt=fmt: convert(models[fmt], tmp_path / "m.bxn") for fmt in models
             if fmt not in ("logging", "overflowing")]
    calls.append(lambda: convert(str(tmp_path / "no-such.onnx"), tmp_path / "m.bxn"))
    calls.append(lambda: convert(models["mmdnn"][:-3], tmp_path / "m.bxn"))  # (its weight file is missing)
    calls += [lambda argv=argv: main(argv) for argv in ([models["onnx"], str(tmp_path / "m.bxn")],
                                                         [models["refused"], str(tmp_path / "r.bxn")],
                                                         [str(tmp_path / "no-such.onnx"), str(tmp_path / "m.bxn")])]
    # Each call made once first: what a process's first call builds once
    # (the command line's parser, whose making leaves argparse's formatters
    # in cycles) is not left by a call; the test sees the same wherever it
    # runs, first in its process or after others.
    for call in calls:
        try:
            call()
        except ConversionError:
            pass
    enabled = gc.isenabled()
    gc.disable()
    try:
        gc.collect()
        for call in calls:
            try:
                call()
            except ConversionError:
                pass
        gc.set_debug(gc.DEBUG_SAVEALL)
        gc.collect()
        left = [type(o).__name__ for o in gc.garbage]
    finally:
        gc.set_debug(0)
        del gc.garbage[:]
        if enabled:
            gc.enable()
    assert left == []


# ---------------------------------------------------------------------------
# Whose exception: the package knows its own errors (its refusals, the OS
# errors of its own system calls, the errors of the parsers it wraps); any
# other exception that arrives, whatever its class and whoever raised it,
# is the program's. The cases with profile hooks, exceptions injected into
# a thread and signals run whose_child.py in a process of their own.

@pytest.mark.parametrize("share", range(4))
def test_the_programs_exception_at_every_moment_of_a_call_reaches_it_as_itself(models, tmp_path, monkeypatch, share):
    # Each of convert (every format, a refused model), main([...]) and an
    # importer and the writer run directly; at every 7th moment of each (a
    # call or return of Python's or C's) the program's exception, in turn: a
    # handler's Exception, TimeoutError (an OSError) or exception of a class
    # derived from ConversionError, the exception it was handling at the
    # call raised again, an exception injected into the thread. (The calls
    # in four shares, each a child of its own, that can run side by side.)
    monkeypatch.setenv("SHARE", f"{share}/4")
    said = run_case("every moment", models, tmp_path / "work", 7, child=WHOSE, timeout=900)
    assert said["calls"]
    wrong = {name: got["examples"] for name, got in said["calls"].items() if got.get("wrong")}
    assert wrong == {}, wrong
    for name, got in said["calls"].items():
        assert got["itself"] > 40, (name, got)
    assert said["printed"] > 0  # (a later direct call prints: no record of an earlier one is left)


def test_a_one_shot_handler_installed_during_the_call_is_the_programs(models, tmp_path):
    # Installed by the program's own output stream at the call's first line,
    # it puts the default action back before it raises; a natural timer.
    said = run_case("one-shot handler", models, tmp_path / "work", 90, child=WHOSE)
    assert said["wrong"] == [] and said["itself"] > 10, said


def test_main_called_by_a_program_leaves_its_signals_alone(models, tmp_path):
    # No handler of the command line's during the call; Ctrl-C and the
    # program's SIGTERM handler raise out of main as they would anywhere; a
    # handler installed during the call stays.
    said = run_case("signals of main", models, tmp_path / "work", child=WHOSE)
    assert said == {"during": True, "SIGINT": "KeyboardInterrupt", "SIGTERM": "Stop",
                    "installed during the call": True}


def test_the_programs_exception_while_the_log_is_set_up_is_raised_and_leaves_no_log_off(models, tmp_path):
    # At each call of C the log's first set-up makes (a directory made, a
    # file opened, a look of os.path's ...): the program's exception (a
    # TimeoutError, an OSError, and another) reaches it, and nothing is kept
    # in the log's place; set up again, the log is on.
    said = run_case("log set-up", models, tmp_path / "work", child=WHOSE)
    assert said["wrong"] == [] and said["raised"] > 40, said


def test_what_a_programs_stream_raises_is_the_programs(tmp_path):
    # The stream is the program's: what its write raises (its own failure,
    # or a handler's exception that comes while it writes) reaches the
    # program as itself; a stream that is missing or closed takes no line.
    class Raising(io.TextIOBase):
        def write(self, text):
            raise RuntimeError("this stream takes nothing")

    class Interrupted(io.TextIOBase):
        def write(self, text):
            handler()

    def handler():
        raise TimeoutError("time is up")

    closed = io.StringIO()
    closed.close()
    assert boundary.to_stream(None, "write", "x\n") is False
    assert boundary.to_stream(closed, "write", "x\n") is False
    with pytest.raises(RuntimeError, match="takes nothing"):
        boundary.to_stream(Raising(), "write", "x\n")
    with pytest.raises(TimeoutError, match="time is up"):
        boundary.to_stream(Interrupted(), "write", "x\n")


def test_the_package_marks_its_own_system_calls_errors_only(tmp_path):
    # Its system calls are made in C++, which marks the OSError it makes of
    # the call's errno; a handler's OSError that comes while one waits (a
    # read of a pipe nobody writes) is the program's.
    import signal

    from kestrava_bxn import _core

    with pytest.raises(FileNotFoundError) as found:
        _core.stat(str(tmp_path / "missing"))
    assert boundary.is_own(found.value)
    with pytest.raises(IsADirectoryError) as found:
        with _core.open_file(str(tmp_path), os.O_RDONLY) as f:
            f.read()
    assert boundary.is_own(found.value)

    def time_limit(signum, frame):
        raise TimeoutError(62, "Timer expired")

    read, write = os.pipe()
    previous = signal.signal(signal.SIGALRM, time_limit)
    try:
        with _core.open_file(f"/proc/self/fd/{read}", os.O_RDONLY) as f:
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            with pytest.raises(TimeoutError) as found:
                f.read()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        os.close(read)
        os.close(write)
    assert found.value.errno == 62 and not boundary.is_own(found.value)


# ---------------------------------------------------------------------------
# The program's context, a fork while another thread converts

def test_the_programs_code_runs_in_the_programs_context_and_arithmetic(models, tmp_path):
    # (its output stream, log handler and signal handler: context variables
    # and a decimal context they set stay set; NumPy's error state is the
    # program's in its stream and log handler)
    said = run_case("program context", models, tmp_path / "work")
    assert said["seen"] == {"stream": ["FloatingPointError"], "log handler": ["FloatingPointError"]}, said
    assert said["after"] == {"convert_to_bytes": ["stream", 7], "importer": ["stream", 7],
                             "logged": ["log handler", 7]}, said
    assert said["ticks"][0] == said["ticks"][1] > 0, said
    assert set(said["errstate"].values()) == {"raise"}, said


@pytest.mark.parametrize("state", ["", ", NumPy's public functions"])
def test_an_importer_run_directly_under_strict_settings_converts_as_the_api_does(state, models, tmp_path):
    # (np.seterr(all="raise") and warnings as errors: a model whose folding
    # overflows converts)
    said = run_case("arithmetic of direct calls" + state, models, tmp_path / "work")
    assert said["said"] == dict.fromkeys(("tflite", "onnx", "nnef", "mmdnn", "overflowing"), "same"), said
    assert set(said["errstate"].values()) == {"raise"}, said


def test_a_child_forked_while_another_thread_converts_exits(models, tmp_path):
    said = run_case("fork while converting", models, tmp_path / "work")
    assert said["statuses"] == [0] * 6, said


@pytest.mark.parametrize("library", ["gevent", "eventlet"])
def test_greenlets_of_one_thread_that_switch_inside_the_programs_code_convert(library, models, tmp_path):
    # (the program's stream, log handler and writer plug-in switch to
    # another greenlet, which converts meanwhile)
    if importlib.util.find_spec(library) is None:  # (not imported here: eventlet hooks every later fork)
        pytest.skip(f"{library} is not installed")
    said = run_case(f"greenlets {library}", models, tmp_path / "work")
    assert said == {"rounds": 3, "wrong": []}, said


def _long_models(directory):
    """An NNEF model of 1,500 operations, and an MMdnn model whose weight
    file holds 3,000 entries: conversions that take a while in the parts a
    third-party parser did (the NNEF shapes, the MMdnn weight file's
    unpickling)."""
    sys.path.insert(0, os.path.join(TESTS, "dulmark"))
    sys.path.insert(0, os.path.join(TESTS, "corvish"))
    import irbuild as b
    import nnef_graphs as ng

    body = [f"y{k + 1} = {'relu' if k % 2 else 'neg'}(y{k});" for k in range(1, 1500)]
    text = ng.graph_text({"y1": [1, 3, 4, 4]}, body, ["y1500"])
    (directory / "long").mkdir()
    nnef = ng.write_graph(directory / "long", text)
    g = b.graph()
    b.data_input(g, "x", [1, 8, 8, 3])
    b.node(g, "r", "Relu", ["x"], [[1, 8, 8, 3]])
    weights = {f"unused{k}": {"weights": np.full(4, k, np.float32), "bias": np.float32(k)} for k in range(3000)}
    return {"nnef": str(nnef), "mmdnn": b.save(g, str(directory / "weighty"), weights) + ".pb"}


@pytest.mark.parametrize("case", ["injected", "C handler"])
def test_the_programs_exception_of_a_parsers_class_is_never_a_refusal(case, models, tmp_path):
    # ValueError and KeyError injected into the converting thread, and a
    # signal handler of C (len) raising TypeError, at random moments of an
    # NNEF conversion of 1,500 operations and of an MMdnn weight file's read:
    # each reaches the program as itself, never as a refusal of the model.
    many = dict(models, many=_long_models(tmp_path))
    said = run_case(case, many, tmp_path / "work", 68, child=WHOSE, timeout=900)
    assert said["wrong"] == [] and said["itself"] > 20, said
