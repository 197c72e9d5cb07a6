"""The package inside someone else's program (a service): the program's
signal handlers, threads, forks, exit and logging stay its own.

Each case runs program_child.py in a process of its own, converting all
five formats (and a model that is refused) while signals come from a timer
and from threads at many moments:
- handlers that return let the conversion go on: convert() returns only
  with the file in place, byte for byte convert_to_bytes()'s, and leaves
  every signal handler, the import function and the root logger as they were;
- an exception a handler raises reaches the caller as itself (the same
  object, its traceback through the handler), the old output file as it was
  and nothing else left, no descriptor lost; later conversions work;
- threads convert while the main thread takes Ctrl-C: a worker meets only
  what its own conversion meets;
- a forked child converts every format;
- a conversion in a signal handler during another converts, never hangs;
- sys.exit() while daemon threads convert ends with the program's status,
  each of their conversions told that the process is ending;
"""
import json
import os
import subprocess
import sys
import time

import pytest

from signal_models import child_env, make_models, refused_model

TESTS = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(TESTS, "program_child.py")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    directory = tmp_path_factory.mktemp("models")
    found = {fmt: str(path) for fmt, path in make_models(directory).items()}
    found["refused"] = str(refused_model(directory / "refused.onnx"))
    return found


def run_case(case, models, work, seconds, timeout=300):
    work.mkdir(exist_ok=True)
    child = subprocess.run([sys.executable, CHILD, case, json.dumps(models), str(work), str(seconds)],
                           env=child_env(), capture_output=True, text=True, timeout=timeout)
    assert child.returncode == 0, child.stderr[-3000:]
    return json.loads(child.stdout.splitlines()[-1])


def test_handlers_that_return_let_every_conversion_go_on(models, tmp_path):
    said = run_case("returning", models, tmp_path / "work", 6)
    assert said["wrong"] == [] and said["leftovers"] == [], said
    assert said["converted"] > 20 and said["refused"] > 4 and said["calls"] > 500, said


def test_an_exception_a_handler_raises_reaches_the_caller_as_itself(models, tmp_path):
    said = run_case("raising", models, tmp_path / "work", 12)
    assert said["wrong"] == [] and all(said["after"].values()), said
    # No descriptor is lost (once the exceptions' tracebacks are let go).
    assert said["descriptors_lost"] == {}, said
    assert said["raised"] > 30 and said["converted"] > 5, said


def test_threads_meet_only_what_their_own_conversions_meet(models, tmp_path):
    said = run_case("threads", models, tmp_path / "work", 5)
    assert said["wrong"] == [], said
    assert said["caught"] > 10 and said["converted"] > 10 and said["refused"] > 2, said


def test_a_forked_child_converts_every_format(models, tmp_path):
    said = run_case("fork", models, tmp_path / "work", 6)
    assert said["statuses"] == [0] * 6, said


def test_a_conversion_in_a_signal_handler_during_another(models, tmp_path):
    said = run_case("reentrant", models, tmp_path / "work", 5, timeout=120)
    assert said["all_equal"] and said["outer"] > 5 and said["nested"] > 5, said


# What a conversion that a daemon thread runs meets while the interpreter
# exits: the core does not start one (a RuntimeError, no refusal of the model).
ENDING = "RuntimeError: the Python interpreter is exiting: no conversion starts in another thread now"


def test_an_exit_while_daemon_threads_convert_ends_with_the_programs_status(models, tmp_path):
    import concurrent.futures

    def once(k):
        work = tmp_path / f"work{k}"
        work.mkdir()
        child = subprocess.run([sys.executable, CHILD, "exit", json.dumps(models), str(work), "0.6"],
                               env=child_env(), capture_output=True, text=True, timeout=300)
        failures = (work / "failures").read_text().splitlines() if (work / "failures").exists() else []
        return child.returncode, child.stderr[-2000:], failures

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = list(pool.map(once, range(9)))
    assert [(rc, err) for rc, err, _ in results] == [(0, "")] * 9
    failures = [line for _, _, lines in results for line in lines]
    assert [line for line in failures if not line.endswith(ENDING)] == []


@pytest.mark.parametrize("step", ["checked", "written"])
@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed file", "temporary file"])
def test_an_exception_at_every_step_of_writing_the_file_leaves_one_file_and_no_descriptor(step, unnamed, tmp_path,
                                                                                          monkeypatch):
    # The program's exception is raised at each call and return in turn,
    # Python's and C's, while the output is checked (a new file is made and
    # removed: can it be written?) or written and put in place. Where
    # unnamed files cannot be made the new file has a name while it exists.
    # The collector is off: what is left is left, not waiting for it.
    import gc
    from kestrava_bxn import output

    if not unnamed:
        monkeypatch.setattr(output, "unnamed_files_named", lambda: False)
    target = tmp_path / "m.bxn"
    old, new = (b"\0\0\0\0" + output.BXN_IDENTIFIER + text for text in (b"old", b"new"))
    target.write_bytes(old)

    class Program(Exception):
        pass

    def descriptors():
        return sorted(os.listdir("/proc/self/fd"))

    here = sys._getframe().f_code
    collecting = gc.isenabled()
    gc.disable()
    try:
        before = descriptors()
        moments = 0
        while True:
            moments += 1
            state = {"events": 0}

            def hook(frame, event, arg):
                if frame.f_code is here:  # the test's own calls
                    return
                state["events"] += 1
                if state["events"] == moments:
                    sys.setprofile(None)
                    raise Program(moments)

            out = output.Output(str(target)) if step == "written" else None
            try:
                sys.setprofile(hook)
                if out is None:
                    out = output.Output(str(target))
                else:
                    out.commit(new)
            except Program:
                pass
            finally:
                sys.setprofile(None)
            done = state["events"] < moments
            assert os.listdir(tmp_path) == ["m.bxn"], moments
            content = target.read_bytes()
            assert content == (new if step == "written" and (done or out.in_place()) else old), moments
            assert descriptors() == before, moments
            if done:
                break
            target.write_bytes(old)
    finally:
        if collecting:
            gc.enable()
    assert out.unnamed is unnamed
    assert moments > 4
