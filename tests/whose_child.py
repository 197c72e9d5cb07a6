"""A program whose own exceptions come while the converter works: run by
test_boundary.py as `python whose_child.py CASE MODELS_JSON WORK_DIR
[STEP]`. It prints one JSON line: what it saw."""
import contextlib
import ctypes
import io
import json
import os
import random
import signal
import sys
import threading

case, models, work = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
step = int(sys.argv[4]) if len(sys.argv) > 4 else 1
sys.excepthook = lambda kind, value, tb: __import__("traceback").print_exception(kind, value, tb, file=sys.__stderr__)

from kestrava_bxn import boundary  # noqa: E402
from kestrava_bxn.convert import ConversionError, ModelGraph, convert, convert_to_bytes, importer_for, main  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402

FORMATS = ("tflite", "onnx", "nnef", "mmdnn", "bxn")


class Timeout(Exception):
    """The program's own time limit."""


class Refusal(ConversionError):
    """An exception class of the program's, derived from the converter's."""


class Injected(Exception):
    """What a thread time-limit library injects into the converting thread."""


def report(**said):
    sys.__stdout__.write(json.dumps(said) + "\n")
    sys.__stdout__.flush()


_set_async = ctypes.pythonapi.PyThreadState_SetAsyncExc
_set_async.argtypes = (ctypes.c_ulong, ctypes.py_object)
# (the same function given NULL: drops an exception set and not raised yet)
_clear_async = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p)(
    ("PyThreadState_SetAsyncExc", ctypes.pythonapi))


def direct(fmt):
    """The importer and the writer, run by the program itself."""
    source = models[fmt][:-3] if fmt == "mmdnn" else models[fmt]
    args = ("nchw",) if fmt == "nnef" else ()
    graph, inputs, outputs = importer_for(models[fmt])(source, *args).run()
    return KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()


CALLS = {f"convert {fmt}": (lambda fmt=fmt: convert(models[fmt], os.path.join(work, "o.bxn"), name="m"))
         for fmt in FORMATS}
CALLS["convert refused"] = lambda: convert(models["refused"], os.path.join(work, "r.bxn"))
CALLS["main onnx"] = lambda: main([models["onnx"], os.path.join(work, "m.bxn")])
CALLS["main refused"] = lambda: main([models["refused"], os.path.join(work, "r.bxn")])
CALLS.update({f"direct {fmt}": (lambda fmt=fmt: direct(fmt)) for fmt in ("tflite", "onnx", "nnef", "mmdnn")})


def events(call):
    """How many profile events a call gives."""
    count = [0]

    def hook(frame, event, arg):
        count[0] += 1

    sys.setprofile(hook)
    try:
        with contextlib.suppress(ConversionError):
            call()
    finally:
        sys.setprofile(None)
    return count[0]


def at_moment(call, k, exc):
    """Runs call with the program's exception at its k-th profile event:
    raised there as a signal handler raises it (exc, an exception object),
    or injected into the thread (exc None). Its outcome: "itself", "before"
    (no k-th event: the call ended first) or what went wrong. An injected
    exception that comes once the call has ended was not taken by it: that
    too is "itself"."""
    state = {"n": 0, "fired": False}
    ended = []
    try:
        _attempt(call, k, exc, state, ended)
        for _ in range(100):  # (an injected one that comes once the call has ended is raised here)
            pass
    except Injected:
        return "itself" if exc is None else "wrong: Injected"
    if boundary.current() is not None:  # a record left in the program's context
        return "wrong: a call record is left"
    if not state["fired"] and ended[0] in ("returned", "refused"):
        return "before"
    return "itself" if ended[0] == "itself" else f"wrong: {ended[0]}"[:300] + f" at {state.get('at')}"


def _attempt(call, k, exc, state, ended):
    me = threading.get_ident()

    def hook(frame, event, arg):
        state["n"] += 1
        if state["n"] == k:
            sys.setprofile(None)
            state["fired"] = True
            where, f = [], frame
            while f is not None and len(where) < 4:
                where.append(f"{f.f_code.co_name} ({os.path.basename(f.f_code.co_filename)}:{f.f_lineno})")
                f = f.f_back
            state["at"] = f"{event} {getattr(arg, '__name__', '')} in " + " < ".join(where)
            if exc is None:
                _set_async(me, Injected)
            else:
                raise exc

    try:
        sys.setprofile(hook)
        try:
            result = call()
        finally:
            sys.setprofile(None)
        ended.append("returned" if type(result) is not int or result == 0 else f"status {result}")
        if call is CALLS["main refused"] and result == 1:
            ended[0] = "refused"
    except Injected:
        raise
    except BaseException as caught:  # noqa: BLE001
        if exc is not None and caught is exc:
            ended.append("itself")
        elif type(caught) is ConversionError and call is CALLS["convert refused"]:
            ended.append("refused")
        else:
            ended.append(f"{type(caught).__name__}: {caught}")


def moment(call, k, how):
    if how == "injected":
        return at_moment(call, k, None)
    if how == "in flight":
        # The exception the program is handling at the call, raised again
        # by its handler (a retry inside the except block).
        try:
            raise Timeout("in flight")
        except Timeout as in_flight:
            return at_moment(call, k, in_flight)
    return at_moment(call, k, {"Timeout": Timeout("time is up"), "TimeoutError": TimeoutError("time is up"),
                               "Refusal": Refusal("the program's own")}[how])


if case == "every moment":
    # The program's exception at every step-th moment of each call, in
    # turn of every kind: raised by a handler (an Exception, a TimeoutError,
    # an exception class derived from ConversionError), the one in flight
    # at the call raised again, one injected into the thread.
    hows = ("Timeout", "TimeoutError", "Refusal", "in flight", "injected")
    sys.stdout = sys.stderr = io.StringIO()
    said = {}
    # SHARE=i/n: the calls i, i + n, i + 2n ... of CALLS (the test runs the
    # shares side by side)
    share, shares = map(int, os.environ.get("SHARE", "0/1").split("/"))
    for index, (name, call) in enumerate(CALLS.items()):
        if os.environ.get("ONLY") and name != os.environ["ONLY"] or index % shares != share:
            continue
        total = events(call)
        counts, wrong = {}, {}
        for k in range(1, total + 1, step):
            how = hows[(k // step) % len(hows)]
            got = moment(call, k, how)
            key = got if got in ("itself", "before") else "wrong"
            counts[key] = counts.get(key, 0) + 1
            if key == "wrong":
                wrong.setdefault(f"{how}: {got}", k)
            sys.stdout = sys.stderr = io.StringIO()
        said[name] = {"events": total, **counts, "examples": dict(list(wrong.items())[:5])}
    # Later direct calls print as they should: no record of an earlier
    # call left with its lost streams.
    sys.stdout = printed = io.StringIO()
    direct("onnx")
    sys.stdout = sys.__stdout__
    report(calls=said, printed=len(printed.getvalue().splitlines()))

elif case == "one-shot handler":
    # A handler the program installs during the call (its output stream does,
    # at the first line), which puts the default action back before it
    # raises, with a natural timer.
    class Installing(io.TextIOBase):
        def write(self, text):
            if not armed:
                armed.append(True)
                signal.signal(signal.SIGALRM, one_shot)
                signal.setitimer(signal.ITIMER_REAL, random.uniform(0.0001, 0.004))
            return len(text)

    def one_shot(signum, frame):
        signal.signal(signum, signal.SIG_DFL)
        raise Timeout("time is up")

    calls = {"main": lambda fmt: main([models[fmt], os.path.join(work, "m.bxn")]),
             "convert": lambda fmt: convert(models[fmt], os.path.join(work, "o.bxn"), name="m"),
             "bytes": lambda fmt: convert_to_bytes(models[fmt], name="m")}
    outcomes = {"itself": 0, "converted": 0, "wrong": []}
    sys.stdout = Installing()
    for k in range(int(sys.argv[4])):
        fmt, how = FORMATS[k % len(FORMATS)], list(calls)[k % len(calls)]
        armed = []
        try:
            try:
                result = calls[how](fmt)
                for _ in range(20000):  # (the alarm may come once the call has returned)
                    pass
                if how == "main" and result != 0:
                    outcomes["wrong"].append(f"{how} {fmt}: status {result}")
                else:
                    outcomes["converted"] += 1
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, signal.SIG_DFL)
        except Timeout:
            outcomes["itself"] += 1
        except BaseException as exc:  # noqa: BLE001
            outcomes["wrong"].append(f"{how} {fmt}: {type(exc).__name__}: {exc}"[:300])
    sys.stdout = sys.__stdout__
    report(**outcomes)

elif case == "signals of main":
    # main([...]) is a function of the program's: the program's signals stay
    # its own during the call and after it.
    import _signal

    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop(signum)

    def kept(signum, frame):
        pass

    def handlers():
        return {s: repr(_signal.getsignal(s)) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}

    class Doing(io.TextIOBase):
        """The program's standard output, which acts at the first line."""

        def __init__(self, act):
            self.act, self.seen = act, []

        def write(self, text):
            if not self.seen:
                self.seen.append(handlers())
                self.act()
            return len(text)

    def run(act):
        sys.stdout = doing = Doing(act)
        try:
            return main([models["onnx"], os.path.join(work, "m.bxn")]), doing.seen
        except BaseException as exc:  # noqa: BLE001
            return type(exc).__name__, doing.seen
        finally:
            sys.stdout = sys.__stdout__

    said = {}
    before = handlers()
    status, seen = run(lambda: None)
    said["during"] = seen == [before] and status == 0
    said["SIGINT"] = run(lambda: os.kill(os.getpid(), signal.SIGINT))[0]
    signal.signal(signal.SIGTERM, stop)
    said["SIGTERM"] = run(lambda: os.kill(os.getpid(), signal.SIGTERM))[0]
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    run(lambda: signal.signal(signal.SIGHUP, kept))
    said["installed during the call"] = _signal.getsignal(signal.SIGHUP) is kept
    report(**said)

elif case == "log set-up":
    # The log's first set-up, where nothing has configured logging: the
    # program's exception at its k-th call of C. (In a process of its own:
    # raised in the middle of logging's own code, it can leave logging's
    # lock held.)
    from kestrava_bxn import utils

    said = {"raised": 0, "wrong": []}
    for kind in (TimeoutError, Timeout):
        for k in range(1, 400):
            # (a log of its own for each moment: every handler made stays)
            os.environ["XDG_CACHE_HOME"] = os.path.join(work, f"{kind.__name__}{k}")
            count, exc = [0], kind("time is up")

            def hook(frame, event, arg):
                if event == "c_call" and frame.f_globals is not globals():  # (not this program's own calls)
                    count[0] += 1
                    if count[0] == k:
                        sys.setprofile(None)
                        raise exc

            caught, path = None, None
            sys.setprofile(hook)
            try:
                path = utils.setup_logger()
            except BaseException as raised:  # noqa: BLE001
                caught = raised
            finally:
                sys.setprofile(None)
            if caught is None and count[0] < k:
                break  # (done before its k-th call)
            if caught is not exc:
                said["wrong"].append(f"{kind.__name__} at {k}: {caught!r}, log {path}"[:200])
                continue
            said["raised"] += 1
            expected = os.path.join(work, f"{kind.__name__}{k}", "kestrava_bxn", "kestrava_bxn.log")
            if utils.setup_logger() != expected:
                said["wrong"].append(f"{kind.__name__} at {k}: the log is off")
    report(**said)

elif case in ("injected", "C handler"):
    # Exceptions of the program's classes that a parser's own answers have
    # too, at any moment of an NNEF conversion of 1,500 operations and of an
    # MMdnn model's weight read: ValueError and KeyError injected into the
    # converting thread (PyThreadState_SetAsyncExc, as thread time-limit
    # libraries do), or a TypeError of a signal handler written in C (len,
    # called with the handler's two arguments). Each reaches the program as
    # itself, never as a refusal of the model. (MODELS_JSON's "many" models:
    # see test_boundary.py.)
    said = {"itself": 0, "converted": 0, "wrong": []}
    target = threading.get_ident()
    rng = random.Random(step)
    tries = 60 if case == "injected" else 40

    def check(fmt, caught):
        if caught is None:
            said["converted"] += 1
        elif type(caught) in (ValueError, KeyError, TypeError) and (case == "C handler" or caught.args == ()):
            said["itself"] += 1
        else:
            said["wrong"].append(f"{fmt}: {type(caught).__name__}: {caught}"[:300])

    for fmt in ("nnef", "mmdnn"):
        source = models["many"][fmt]
        # (how long one conversion takes here, to spread the moments over it)
        took = [__import__("time").monotonic()]
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            convert_to_bytes(source)
        took = __import__("time").monotonic() - took[0]
        for n in range(tries):
            caught, timer = None, None
            delay = rng.uniform(0, took)
            try:
                if case == "injected":
                    kind = (ValueError, KeyError)[n % 2]
                    timer = threading.Timer(delay, lambda kind=kind: _set_async(target, kind))
                    timer.start()
                else:
                    signal.signal(signal.SIGALRM, len)
                    signal.setitimer(signal.ITIMER_REAL, max(delay, 1e-4))
                with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                    convert_to_bytes(source)
                # (one that comes once the conversion is over is raised here,
                # as itself)
                if timer is not None:
                    timer.join()
                for _ in range(10000):
                    pass
                signal.setitimer(signal.ITIMER_REAL, 0)
            except BaseException as exc:  # noqa: BLE001
                caught = exc
            finally:
                if timer is not None:
                    timer.join()
                    _clear_async(target, None)
                else:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    signal.signal(signal.SIGALRM, signal.SIG_DFL)
            check(fmt, caught)
    report(**said)
