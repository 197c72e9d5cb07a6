"""Ctrl-C during a conversion, on the command line: one line
("kestrava-convert: interrupted"), exit status 130, and nothing left in the
output directory, whatever the conversion was doing: loading an extension
module or a package it needs, reading the model, writing the bxn layers,
writing the file. SIGTERM and SIGHUP alike ("interrupted by SIGTERM", 143;
129). A signal that comes once the file is in place says so, with status 0.
The Python functions raise KeyboardInterrupt.

Each moment is made exact: the child sends SIGINT to itself when a module
is first imported, or at the first Python call made inside a step (an
importer's or the writer's run(), the writing of the file)."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap

import pytest

from signal_models import FINDER, RESNET, nnef_model, onnx_model, popen, run

TESTS = pathlib.Path(__file__).parent
ROOT = TESTS.parent

# Run in the child: arms the moment given as argv[1], then runs the command
# line on the rest.
CHILD = FINDER + textwrap.dedent("""
    import os, signal, sys

    kind, what = sys.argv[1].split(":", 1)
    signum = int(os.environ.get("SIGNAL", signal.SIGINT))

    def interrupt():
        os.kill(os.getpid(), signum)

    if kind == "import":  # when the module is first looked for (from Python or C++)
        sys.meta_path.insert(0, Finder())
    else:  # "run:F": at the first Python call inside the run() that function F calls; "call:F:N": at F's N-th call
        state = {"armed": False, "calls": 0}
        if kind == "run":
            # (the lines of F that call a run(): Python 3.12 reports no c_call
            # for a method of an extension type, only its c_return)
            import inspect
            from kestrava_bxn import conversion
            source, first = inspect.getsourcelines(getattr(conversion, what))
            run_lines = {first + k for k, line in enumerate(source) if ".run()" in line or "._run_to_file()" in line}
        def hook(frame, event, arg):
            if kind == "run":
                if event == "c_call" and getattr(arg, "__name__", "") in ("run", "_run_to_file") \
                        and frame.f_code.co_name == what:
                    state["armed"] = True
                elif event == "call" and (state["armed"] or (frame.f_back is not None and frame.f_back.f_code.co_name
                                                             == what and frame.f_back.f_lineno in run_lines)):
                    sys.setprofile(None)
                    interrupt()
            elif event == "call" and frame.f_code.co_name == what.split(":")[0]:
                state["calls"] += 1
                if state["calls"] == int(what.split(":")[1]):
                    sys.setprofile(None)
                    interrupt()
        sys.setprofile(hook)

    # The command line as its own process runs it (main() on sys.argv): it
    # takes the signals. (main([...]), a function of a program's, does not.)
    from kestrava_bxn.cli import main
    sys.argv[1:] = sys.argv[2:]
    sys.exit(main())
""")


MODELS = {"tflite": lambda d: RESNET, "onnx": lambda d: onnx_model(d / "m.onnx"),
          "nnef": lambda d: nnef_model(d / "m.nnef")}
IMPORTER_MODULES = {"tflite": "kestrava_bxn.wenlor", "onnx": "kestrava_bxn.pilvane", "nnef": "nnef"}
MOMENTS = {
    "loading numpy": lambda fmt: "import:numpy",
    "loading the importer": lambda fmt: "import:" + IMPORTER_MODULES[fmt],
    "reading the model": lambda fmt: "run:_import",  # the importer's run()
    "writing the layers": lambda fmt: "run:_run",  # the writer's run()
    # As the file is to be written (it is made, written and put in place in
    # one step: a signal during that step takes effect once the file is in
    # place, as below).
    "writing the file": lambda fmt: "call:commit:1",
}


def converted(tmp_path, fmt, moment, signum=signal.SIGINT):
    (tmp_path / "in").mkdir()
    model = MODELS[fmt](tmp_path / "in")
    out = tmp_path / "out"
    out.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), SIGNAL=str(int(signum)))
    child = run([sys.executable, "-c", CHILD, moment, str(model), str(out / "m.bxn"), "-q"],
                           env=env, capture_output=True, text=True, timeout=300)
    return child, sorted(os.listdir(out))


@pytest.mark.parametrize("fmt", ["tflite", "onnx", "nnef"])
@pytest.mark.parametrize("moment", MOMENTS)
def test_an_interrupt_ends_in_one_line_and_exit_130(fmt, moment, tmp_path):
    child, left = converted(tmp_path, fmt, MOMENTS[moment](fmt))
    assert (child.returncode, child.stderr, left) == (130, "kestrava-convert: interrupted\n", [])


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("moment", MOMENTS)
def test_sigterm_and_sighup_end_it_as_ctrl_c_does(signum, moment, tmp_path):
    child, left = converted(tmp_path, "onnx", MOMENTS[moment]("onnx"), signum)
    assert (child.returncode, child.stderr, left) == \
        (128 + signum, f"kestrava-convert: interrupted by {signal.Signals(signum).name}\n", [])


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_once_the_file_is_in_place_says_it_was_written(signum, tmp_path):
    # Once the file is in place: while the summary is made.
    child, left = converted(tmp_path, "onnx", "call:summary:1", signum)
    by = "" if signum == signal.SIGINT else " by SIGTERM"
    assert (child.returncode, child.stderr, left) == \
        (0, f"kestrava-convert: interrupted{by} after '{tmp_path / 'out' / 'm.bxn'}' was written in full\n", ["m.bxn"])


def test_an_interrupt_of_the_command_reading_a_model(tmp_path):
    # The command itself, interrupted once the importer has said something.
    out = tmp_path / "m.bxn"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONUNBUFFERED="1")
    child = popen([sys.executable, "-m", "kestrava_bxn.convert", str(RESNET), str(out)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    child.stdout.readline()
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=300)
    # Done before the signal came, it says so (or, once it has ended, the
    # signal is ignored while Python exits); the model's free batch became 1
    # without a notice.
    notice = ""
    assert (child.returncode, err, os.listdir(tmp_path)) == (130, "kestrava-convert: interrupted\n", []) or \
        (child.returncode == 0 and err in (notice, notice + f"kestrava-convert: interrupted after '{out}' was written "
                                                             "in full\n")
         and os.listdir(tmp_path) == ["m.bxn"])


@pytest.mark.parametrize("raised", [KeyboardInterrupt, ImportError], ids=["KeyboardInterrupt", "ImportError"])
def test_what_a_formats_loading_raises_reaches_the_caller_as_itself(raised, tmp_path, monkeypatch):
    # An interrupt while a format loads is raised as itself; so is an
    # ImportError of a module that is there but does not load (the package's
    # extension modules' making runs no handler of the program's: an
    # ImportError is never one made in place of the program's exception).
    from kestrava_bxn import convert, formats

    exc = raised("initialization failed")

    def interrupted_load(name):
        raise exc

    monkeypatch.setattr(formats.importlib, "import_module", interrupted_load)
    monkeypatch.setattr(formats, "_loaded", set())  # (as in a process that has not loaded them yet)
    monkeypatch.delitem(sys.modules, "kestrava_bxn.wenlor", raising=False)
    with pytest.raises(raised) as caught:
        convert.convert(str(RESNET), str(tmp_path / "m.bxn"))
    assert caught.value is exc and os.listdir(tmp_path) == []


def test_what_the_nnef_package_raises_as_it_reads_weights_reaches_the_caller_as_itself(tmp_path, monkeypatch):
    # The nnef package reads a model's logical weights (one bit each); what
    # its code raises is no refusal of the package's: an ImportError caused by
    # an interrupt, here, reaches the caller as it is.
    import nnef
    import numpy as np

    from kestrava_bxn import convert

    def interrupted_read(*args, **kwargs):
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt as exc:
            raise ImportError("initialization failed") from exc

    model = tmp_path / "m.nnef"
    model.mkdir()
    (model / "graph.nnef").write_text("version 1.0;\ngraph G( x ) -> ( y )\n{\n    x = external<scalar>(shape = [1, 4]);\n"
                                      "    m = variable<logical>(shape = [1, 4], label = 'm');\n"
                                      "    y = select(m, x, 0.0);\n}\n")
    with open(model / "m.dat", "wb") as f:
        nnef.write_tensor(f, np.array([[True, False, True, True]]))
    monkeypatch.setattr(nnef, "read_tensor", interrupted_read)
    with pytest.raises(ImportError, match="^initialization failed$") as raised:
        convert.convert_to_bytes(str(model))
    assert isinstance(raised.value.__cause__, KeyboardInterrupt)


def attempts_until_one_is_ended(attempt, delays, ended):
    """attempt(k, delay) for each delay, three at a time; again with the
    delays halved (at most twice) where no attempt was ended by its signal:
    the machine was busier when the whole conversion was timed, and every
    attempt was done before its signal came. Every result, in order of k."""
    import concurrent.futures

    results = []
    for _ in range(3):
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            results += pool.map(attempt, range(len(results), len(results) + len(delays)), delays)
        if any(ended(rc) for rc, *_ in results):
            break
        delays = [delay / 2 for delay in delays]
    return results


def big_onnx_model(path):
    # 64 MB of weights: writing the file takes a while.
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    w = numpy_helper.from_array(np.full((4096, 4096), 0.01, np.float32), "w")
    graph = helper.make_graph([helper.make_node("Gemm", ["x", "w"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4096])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4096])], [w])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return path


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=["SIGTERM", "SIGHUP", "SIGINT"])
def test_real_signals_at_many_moments_tell_the_truth_about_the_output(signum, tmp_path):
    # The command replaces an existing bxn file; the signal comes from
    # outside at moments spread over the whole run. Whatever the moment, no
    # temporary file stays, and the status and the line say what happened:
    # 128 + n and the old file unchanged, or 0 and the new file in place.
    import time

    model = big_onnx_model(tmp_path / "big.onnx")
    old = (tmp_path / "old.bxn")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run([sys.executable, "-m", "kestrava_bxn.convert", str(onnx_model(tmp_path / "m.onnx")), str(old),
                    "-q"], env=env, check=True, capture_output=True)
    start = time.monotonic()
    run([sys.executable, "-m", "kestrava_bxn.convert", str(model), str(tmp_path / "timing.bxn"), "-q"],
                   env=env, check=True, capture_output=True)
    whole = time.monotonic() - start

    def attempt(k, delay):
        out = tmp_path / f"try{k}"
        out.mkdir()
        (out / "m.bxn").write_bytes(old.read_bytes())
        child = popen([sys.executable, "-m", "kestrava_bxn.convert", str(model), str(out / "m.bxn"), "-q"],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(delay)
        child.send_signal(signum)
        _, err = child.communicate(timeout=300)
        return child.returncode, err, sorted(os.listdir(out)), (out / "m.bxn").read_bytes() == old.read_bytes()

    results = attempts_until_one_is_ended(attempt, [whole * (0.2 + 0.9 * k / 11) for k in range(12)],
                                          lambda rc: rc == 128 + signum)
    by = "" if signum == signal.SIGINT else f" by {signal.Signals(signum).name}"
    for rc, err, left, unchanged in results:
        assert left == ["m.bxn"], (rc, err, left)
        if rc == 0:
            assert not unchanged and (err == "" or err.startswith(f"kestrava-convert: interrupted{by} after '")
                                      and err.endswith("/m.bxn' was written in full\n")), (rc, err)
        elif rc == -signum or "Fatal Python error" in err:  # in Python's own start-up, before the command runs
            assert unchanged and rc in (-signum, 1), (rc, err)
        else:
            assert (rc, err, unchanged) == (128 + signum, f"kestrava-convert: interrupted{by}\n", True)
    assert any(rc == 128 + signum for rc, *_ in results), results


def test_sigterm_ends_a_python_program_by_default_and_leaves_no_temporary_file(tmp_path):
    # The Python functions install no SIGTERM handler: the process still
    # ends by the signal, and leaves no temporary output (the new file has
    # no name until it is renamed into place).
    import time

    model = big_onnx_model(tmp_path / "big.onnx")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    program = ("import sys, contextlib, io\nfrom kestrava_bxn.convert import convert\n"
               "with contextlib.redirect_stdout(io.StringIO()):\n    convert(sys.argv[1], sys.argv[2])\n")
    start = time.monotonic()
    (tmp_path / "ref").mkdir()
    run([sys.executable, "-c", program, str(model), str(tmp_path / "ref" / "m.bxn")], env=env, check=True)
    whole = time.monotonic() - start

    def attempt(k, delay):
        out = tmp_path / f"try{k}"
        out.mkdir()
        child = popen([sys.executable, "-c", program, str(model), str(out / "m.bxn")], env=env,
                                 stderr=subprocess.PIPE, text=True)
        time.sleep(delay)
        child.send_signal(signal.SIGTERM)
        _, err = child.communicate(timeout=300)
        return child.returncode, err, sorted(os.listdir(out))

    results = attempts_until_one_is_ended(attempt, [whole * (0.3 + 0.8 * k / 11) for k in range(12)],
                                          lambda rc: rc == -signal.SIGTERM)
    written = (tmp_path / "ref" / "m.bxn").read_bytes()
    for k, (rc, err, left) in enumerate(results):
        # Ended by the signal with nothing written, or with the file in
        # place, whole (the signal came after it was renamed into place).
        assert rc in (0, -signal.SIGTERM) and err == "" and left in ([], ["m.bxn"]), (rc, err, left)
        assert not left or (tmp_path / f"try{k}" / "m.bxn").read_bytes() == written
    assert any(rc == -signal.SIGTERM for rc, *_ in results), results


def console_script():
    """What the installed console script runs: it imports the function its
    entry point names and calls it."""
    from importlib.metadata import entry_points

    module, _, function = next(iter(entry_points(group="console_scripts", name="kestrava-convert"))).value.partition(":")
    return ["-c", f"import sys\nfrom {module} import {function}\nsys.exit({function}())"]


# The command as its users start it: the console script and python -m.
ENTRIES = {"kestrava-convert": console_script(), "python -m": ["-m", "kestrava_bxn.convert"]}


# Python's report of a KeyboardInterrupt raised in the callback by which its
# import system drops a module's lock: an exception there cannot be raised,
# so Python prints it and the import goes on. No frame of the package's.
# (the weak reference callbacks of the import system's module locks: Python
# 3.11's in _get_module_lock, 3.12's in its _WeakValueDictionary)
LOST_IN_IMPORT = re.compile(r"Exception ignored in: <function (_get_module_lock\.<locals>\.cb|"
                            r"_WeakValueDictionary\.__init__\.<locals>\.KeyedRef\.remove) at 0x[0-9a-f]+>\n"
                            r"Traceback \(most recent call last\):\n"
                            r"  File \"<frozen importlib\._bootstrap>\", line \d+, in (cb|remove)\n"
                            r"KeyboardInterrupt: ?\n")


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_ctrl_c_from_the_packages_first_moment_is_one_line_and_130(entry, tmp_path):
    # Ctrl-C at moments spread over the command's start (the interactive
    # user's first conversion): once the package's code runs, the one line
    # and 130; before it (Python's own start-up), Python's own ending, which
    # goes through none of the package's code.
    import concurrent.futures
    import time

    model = onnx_model(tmp_path / "m.onnx")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def attempt(k):
        out = tmp_path / f"try{k}"
        out.mkdir()
        child = popen([sys.executable, *ENTRIES[entry], str(model), str(out / "m.bxn"), "-q"], env=env,
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(0.004 * k)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=300)
        return k, child.returncode, err, sorted(os.listdir(out))

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(attempt, range(60)))
    for k, rc, err, left in results:
        if rc == 130:
            assert (err, left) == ("kestrava-convert: interrupted\n", []), (k, err)
        elif rc == 0:
            # (or the signal met Python's import system in a module lock's
            # callback, where Python reports it as ignored and goes on, before
            # the command answers signals: the command then runs as if none came)
            assert left == ["m.bxn"] and (err in ("", f"kestrava-convert: interrupted after '{tmp_path}/try{k}/m.bxn' "
                                                      "was written in full\n") or LOST_IN_IMPORT.fullmatch(err)), (k, err)
        else:
            # (Python's start-up ends by the signal, or with status 1 where it
            # could not import its own modules, site or runpy, or the entry's
            # import of the package before any of its code ran: no frame of a
            # file of the package's)
            assert rc in (-signal.SIGINT, 1) and "kestrava_bxn/" not in err and left == [], (k, rc, err)


# Ctrl-C raised at the k-th line the command line's module runs while it is
# imported (its body and its classes' bodies; a line is where Python may
# raise a pending signal, and more), by the entry as its users start it.
AT_A_LINE_OF_THE_IMPORT = r"""
import os, signal, sys
entry, target = sys.argv.pop(1), int(sys.argv.pop(1))
lines = 0
def at_a_line(frame, event, arg):
    global lines
    code = frame.f_code
    if not code.co_filename.endswith(os.path.join("kestrava_bxn", "cli.py")) or code.co_flags & 1:  # a function's
        return None
    if event == "line":
        if lines == target:
            sys.settrace(None)
            os.kill(os.getpid(), signal.SIGINT)
        lines += 1
    return at_a_line
sys.settrace(at_a_line)
if target < 0:
    import kestrava_bxn.cli
    print(lines)
elif entry == "python -m":
    import runpy
    runpy.run_module("kestrava_bxn.convert", run_name="__main__", alter_sys=True)
else:
    exec(entry)
"""


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_ctrl_c_while_the_command_line_loads_is_one_line_and_130(entry, tmp_path):
    import concurrent.futures

    model = onnx_model(tmp_path / "m.onnx")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    script = ENTRIES[entry][1] if entry != "python -m" else entry
    lines = int(run([sys.executable, "-c", AT_A_LINE_OF_THE_IMPORT, script, "-1"], env=env, capture_output=True,
                    text=True, check=True).stdout)
    assert lines > 20

    def attempt(k):
        out = tmp_path / f"try{k}"
        out.mkdir()
        done = run([sys.executable, "-c", AT_A_LINE_OF_THE_IMPORT, script, str(k), str(model), str(out / "m.bxn"), "-q"],
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=300)
        return k, done.returncode, done.stderr, sorted(os.listdir(out))

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(attempt, range(lines)))
    assert [r for r in results if r[1:] != (130, "kestrava-convert: interrupted\n", [])] == []
    assert sum(rc == 130 for _, rc, _, _ in results) > 10, [(k, rc) for k, rc, _, _ in results]
