"""A program that calls the converter with its own state around the call:
run by test_boundary.py as `python boundary_child.py CASE MODELS_JSON WORK_DIR`.
It prints one JSON line: what it saw."""
import contextlib
import gc
import json
import logging
import os
import random
import signal
import sys
import threading
import time

case, models, work = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
# (whatever the case does with sys.stderr, a failure of the child's own is told)
sys.excepthook = lambda kind, value, tb: __import__("traceback").print_exception(kind, value, tb, file=sys.__stderr__)

from kestrava_bxn.convert import ConversionError, convert, convert_to_bytes  # noqa: E402

FORMATS = [fmt for fmt in models if fmt not in ("refused", "logging")]


class Timeout(Exception):
    """The program's own time limit."""


def report(**said):
    sys.__stdout__.write(json.dumps(said) + "\n")
    sys.__stdout__.flush()


def descriptors():
    """This process's open descriptors."""
    found = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            found[int(fd)] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:  # (the listing's own, closed since)
            continue
    return found


def children():
    """The processes this one started that are still there (zombies too)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid():
            found.append(fields[0])
    return found


class Quiet:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


def interrupted(attempts, handler, fmt_list, convert_one, seconds=0.01):
    """Each attempt converts with a timer that runs handler a random moment
    in; the outcomes, by kind."""
    outcomes = {"converted": 0, "raised": 0, "wrong": []}
    for k in range(attempts):
        fmt = fmt_list[k % len(fmt_list)]
        try:
            # (armed inside: the handler of an alarm of the attempt before
            # may run as it is armed, which Python does at its first look)
            signal.signal(signal.SIGALRM, handler)
            signal.setitimer(signal.ITIMER_REAL, random.uniform(0.0005, seconds))
            try:
                convert_one(fmt, k)
                outcomes["converted"] += 1
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except Timeout:  # (also one that came once the conversion had returned)
            outcomes["raised"] += 1
        except BaseException as exc:  # noqa: BLE001
            outcomes["wrong"].append(f"{fmt}: {type(exc).__name__}: {exc}"[:300])
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
    return outcomes


def to_bytes(fmt, k):
    convert_to_bytes(models[fmt], name="m")


if case == "resetting":
    # A handler that puts the default action back, then raises: its
    # exception is the program's, whatever is installed when it is looked at.
    sys.stdout = sys.stderr = Quiet()

    def handler(signum, frame):
        signal.signal(signum, signal.SIG_DFL)
        raise Timeout("time is up")

    report(**interrupted(120, handler, FORMATS, to_bytes, seconds=0.005))

elif case == "gc":
    # With the collector off, an interrupted conversion leaves no descriptor,
    # no file and no process once its exception has reached the caller.
    gc.disable()
    sys.stdout = sys.stderr = Quiet()

    def handler(signum, frame):
        raise Timeout("time is up")

    def to_file(fmt, k):
        convert(models[fmt], os.path.join(work, f"o{k % 3}.bxn"), name="m")

    before = descriptors()
    grown = []
    outcomes = {"converted": 0, "raised": 0, "wrong": []}
    for round_ in range(4):
        got = interrupted(50, handler, FORMATS, to_file, seconds=0.005)
        for key in ("converted", "raised"):
            outcomes[key] += got[key]
        outcomes["wrong"] += got["wrong"]
        now = descriptors()
        if now.keys() - before.keys():
            grown.append({fd: now[fd] for fd in now.keys() - before.keys()})
    leftovers = sorted(n for n in os.listdir(work) if not n.endswith(".bxn"))
    report(grown=grown, leftovers=leftovers, children=children(), **outcomes)

elif case == "log handlers":
    # The program's log handler raises, or calls sys.exit(), while an
    # importer logs: that exception reaches the program as itself.
    class Failing(logging.Handler):
        def emit(self, record):
            if mode == "exit":
                sys.exit(3)
            raise RuntimeError("the program's handler")

    logging.getLogger().addHandler(Failing())
    said = {}
    for mode in ("exit", "raise"):
        for fmt in ("nnef", "mmdnn"):
            try:
                convert_to_bytes(models["logging"][fmt])
                said[f"{mode} {fmt}"] = "converted"
            except SystemExit as exc:
                said[f"{mode} {fmt}"] = f"SystemExit {exc.code}"
            except RuntimeError as exc:
                said[f"{mode} {fmt}"] = f"RuntimeError {exc}"
            except BaseException as exc:  # noqa: BLE001
                said[f"{mode} {fmt}"] = f"{type(exc).__name__}: {exc}"[:300]
    report(**said)

elif case == "numpy":
    # The program's global generator and error state are its own.
    import warnings

    import numpy as np

    sys.stdout = Quiet()
    np.random.seed(7)
    expected = np.random.random(4).tolist()
    np.random.seed(7)
    convert_to_bytes(models["onnx"], save_map=os.path.join(work, "map.png"))
    drawn = np.random.random(4).tolist()
    errors = []
    state = np.geterr()

    def handler(signum, frame):
        raise Timeout("time is up")

    for _ in range(3):
        interrupted(40, handler, ["mmdnn", "onnx", "tflite"], to_bytes)
        if np.geterr() != state:
            errors.append(np.geterr())
            np.seterr(**state)
    warnings.simplefilter("error")
    try:
        convert_to_bytes(models["overflowing"])
        overflowing = "converted"
    except BaseException as exc:  # noqa: BLE001
        overflowing = f"{type(exc).__name__}: {exc}"
    report(same_draws=drawn == expected, errstate_changed=[str(e) for e in errors], overflowing=overflowing,
           image=os.path.getsize(os.path.join(work, "map.png")))

elif case == "streams":
    # A standard output or error that is missing or closed takes no line,
    # and the conversion goes on; what a stream of the program's raises
    # reaches the program as itself.
    import io

    class Raising(io.TextIOBase):
        def write(self, text):
            raise RuntimeError("this stream takes nothing")

    class Broken(io.TextIOBase):
        def write(self, text):
            raise BrokenPipeError(32, "Broken pipe")

    closed = io.StringIO()
    closed.close()
    said = {}
    for label, stream in (("closed", closed), ("broken pipe", Broken()), ("raising", Raising()), ("none", None)):
        for which in ("stdout", "stderr"):
            setattr(sys, which, stream)
            try:
                for fmt in FORMATS:
                    convert(models[fmt], os.path.join(work, f"{fmt}.bxn"))
                said[f"{which} {label}"] = "converted"
            except BaseException as exc:  # noqa: BLE001
                said[f"{which} {label}"] = f"{type(exc).__name__}: {exc}"[:300]
            finally:
                sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
    report(**said)

elif case == "exit while printing":
    # A daemon thread converts while standard output is a pipe nobody
    # reads; the main thread's end ends the process.
    def work_forever():
        while True:
            convert_to_bytes(models["tflite"])

    threading.Thread(target=work_forever, daemon=True).start()
    time.sleep(3)
    sys.__stderr__.write("main thread done\n")

elif case == "drawing":
    # The plotting library is loaded by the first conversion that draws the
    # memory-map image; the program's exception that cuts its loading short
    # (here its import hook's) reaches it, and the next conversion loads it.
    loaded_at_import = "matplotlib" in sys.modules

    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name == "matplotlib.figure":
                sys.meta_path.remove(self)
                raise KeyboardInterrupt
            return None

    sys.stdout = Quiet()
    sys.meta_path.insert(0, Finder())
    said = {"loaded_at_import": loaded_at_import}
    for attempt, options in (("first", {"save_map": work}), ("second", {"save_map": work}), ("without", {})):
        try:
            convert_to_bytes(models["onnx"], **options)
            said[attempt] = "converted"
        except KeyboardInterrupt:
            said[attempt] = "KeyboardInterrupt"
        except ConversionError as exc:
            said[attempt] = str(exc)
    report(**said)

elif case == "signal storm":
    # The program's handler raises every few milliseconds while NNEF models
    # convert in the main thread (and threads convert beside it): whatever
    # moment it comes in, no process is left.
    class Cancel(BaseException):
        pass

    converting = []

    def cancel(signum, frame):
        if converting:
            raise Cancel

    def time_up(signum, frame):
        if converting:
            raise Timeout

    signal.signal(signal.SIGUSR2, cancel)
    signal.signal(signal.SIGALRM, time_up)
    sys.stdout = sys.stderr = Quiet()
    stop = threading.Event()

    def worker():
        while not stop.is_set():
            convert_to_bytes(models["nnef"])

    def sender():
        while not stop.is_set():
            time.sleep(random.uniform(0.001, 0.03))
            os.kill(os.getpid(), signal.SIGUSR2)

    # The format loaded before the handlers raise, as the README asks of a
    # program whose handlers raise (an import cut short in the import
    # system's own steps can leave its lock held: Python's, not repaired).
    convert_to_bytes(models["nnef"])
    threads = [threading.Thread(target=worker) for _ in range(3)] + [threading.Thread(target=sender)]
    for t in threads:
        t.start()
    counts = {"converted": 0, "raised": 0}
    end = time.monotonic() + 20
    while time.monotonic() < end:
        try:
            try:  # (a handler's exception right after the timer is set must not skip the clean-up)
                converting.append(True)
                signal.setitimer(signal.ITIMER_REAL, random.uniform(0.0005, 0.02))
                convert_to_bytes(models["nnef"])
                counts["converted"] += 1
            finally:
                converting.clear()
                signal.setitimer(signal.ITIMER_REAL, 0)
        except (Cancel, Timeout):
            counts["raised"] += 1
    stop.set()
    for t in threads:
        t.join()
    report(children=children(), **counts)

elif case == "state":
    # Everything of the program's that a call could change, looked at before
    # and after conversions of every format (a refused one too), made inside
    # an except block of the program's, with the collector off, in the main
    # thread, in another thread and in a forked child.
    import _signal
    import gc
    import warnings

    import numpy as np

    class Handled(Exception):
        pass

    def umask():
        with open("/proc/self/status") as f:
            return next(line.split()[1] for line in f if line.startswith("Umask:"))

    def snapshot():
        root = logging.getLogger()
        return {
            "handling": repr(sys.exc_info()[1]),
            "handlers": [(s, repr(_signal.getsignal(s))) for s in sorted(_signal.valid_signals())
                         if s not in (signal.SIGKILL, signal.SIGSTOP)],
            "umask": umask(),
            "generator": repr(np.random.get_state()[1][:4].tolist() + [np.random.get_state()[2]]),
            "errstate": np.geterr(),
            "warnings": repr(warnings.filters),
            "logging": [root.level, [repr(h) for h in root.handlers]],
            "streams": [id(sys.stdout), id(sys.stderr), id(sys.stdin)],
            "gc": gc.isenabled(),
            "descriptors": descriptors(),
            "files": sorted(os.listdir(work)),
        }

    def child_pids():
        found = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                            found.append(pid)
                except OSError:
                    pass
        return sorted(set(found))

    def convert_all(tag):
        for fmt in FORMATS + ["refused"]:
            try:
                convert(models[fmt], os.path.join(work, f"{tag}-{fmt}.bxn"), name="m")
            except ConversionError:
                pass
            try:
                os.unlink(os.path.join(work, f"{tag}-{fmt}.bxn"))
            except FileNotFoundError:
                pass

    sys.stdout = sys.stderr = Quiet()
    signal.signal(signal.SIGUSR1, lambda s, f: None)
    signal.signal(signal.SIGCHLD, lambda s, f: None)  # (ignored, it would reap the fork below itself)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    os.umask(0o027)
    np.random.seed(11)
    np.seterr(over="raise")
    warnings.simplefilter("error")
    logging.basicConfig(level=logging.WARNING, stream=sys.__stderr__)
    convert_all("warm")
    gc.disable()
    said = {}
    for where in ("main", "thread", "fork"):
        try:
            raise Handled("the program's")
        except Handled:
            before = snapshot(), child_pids()
            if where == "main":
                convert_all(where)
            elif where == "thread":
                t = threading.Thread(target=convert_all, args=(where,))
                t.start()
                t.join()
            else:
                pid = os.fork()
                if pid == 0:
                    try:
                        child_before = snapshot(), child_pids()
                        convert_all(where)
                        same = (snapshot(), child_pids()) == child_before
                    finally:
                        os._exit(0 if same else 3)
                _, status = os.waitpid(pid, 0)
                said["fork child"] = os.waitstatus_to_exitcode(status)
            after = snapshot(), child_pids()
        said[where] = {k: [before[0][k], after[0][k]] for k in before[0] if before[0][k] != after[0][k]}
        if before[1] != after[1]:
            said[where]["children"] = [before[1], after[1]]
    report(**said)

elif case == "fork while converting":
    # The main thread forks while another thread is inside an importer's
    # run() (held there in the program's log handler): the child converts,
    # and exits at sys.exit(), which waits for no call of a thread the child
    # does not have.
    worker, inside, forked = None, threading.Event(), threading.Event()

    class Gate(logging.Handler):
        def emit(self, record):
            if threading.current_thread() is worker and not forked.is_set():
                inside.set()
                forked.wait()

    logging.getLogger().addHandler(Gate())
    sys.stdout = Quiet()
    statuses = []

    def refused(fmt):
        with contextlib.suppress(ConversionError):  # (it logs the operation it does not convert)
            convert_to_bytes(models["logging"][fmt])

    for fmt in ("nnef", "mmdnn") * 3:
        inside.clear()
        forked.clear()
        worker = threading.Thread(target=refused, args=(fmt,))
        worker.start()
        inside.wait()
        pid = os.fork()
        if pid == 0:
            converted = bytes(convert_to_bytes(models["onnx"], name="m"))[4:8] == b"BXNx"
            sys.exit(0 if converted else 3)  # an exit, as a worker process ends
        forked.set()
        worker.join()
        deadline = time.monotonic() + 30
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                statuses.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                statuses.append("hung at its exit")
                break
            time.sleep(0.01)
    report(statuses=statuses)

elif case == "program context":
    # The program's code that a conversion runs (its output stream, its
    # log handler, its signal handler) runs in the program's context, under
    # the program's NumPy error state: what it sets stays set.
    import contextvars
    import decimal
    import io

    import numpy as np

    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.gastrel import KestravaExporter
    from kestrava_bxn.pilvane import ONNXImporter

    request = contextvars.ContextVar("request", default=None)
    seen = {"stream": set(), "log handler": set()}

    def programs_code(where):
        request.set(where)
        decimal.getcontext().prec = 7
        try:
            np.float64(1.0) / np.float64(0.0)
            seen[where].add("inf")
        except FloatingPointError:
            seen[where].add("FloatingPointError")

    class Stream(io.TextIOBase):
        def write(self, text):
            programs_code("stream")
            return len(text)

    class Handler(logging.Handler):
        def emit(self, record):
            programs_code("log handler")

    np.seterr(all="raise")
    said = {}

    def after(label, call):
        request.set(None)
        decimal.getcontext().prec = 28
        try:
            call()
        except ConversionError:
            pass
        said[label] = [request.get(), decimal.getcontext().prec]

    sys.stdout = Stream()
    after("convert_to_bytes", lambda: convert_to_bytes(models["onnx"]))
    after("importer", lambda: KestravaExporter(ModelGraph(*ONNXImporter(models["onnx"]).run()), "m").run())
    sys.stdout = Quiet()
    logging.getLogger().addHandler(Handler())
    after("logged", lambda: convert_to_bytes(models["logging"]["nnef"]))
    # A signal handler's context variable, set at many moments of
    # conversions in the main thread.
    ticks = contextvars.ContextVar("ticks", default=0)
    handled = []

    def tick(signum, frame):
        ticks.set(ticks.get() + 1)
        handled.append(signum)

    signal.signal(signal.SIGALRM, tick)
    for k in range(40):
        signal.setitimer(signal.ITIMER_REAL, random.uniform(0.0005, 0.01))
        convert_to_bytes(models[FORMATS[k % len(FORMATS)]])
        signal.setitimer(signal.ITIMER_REAL, 0)
    report(seen={k: sorted(v) for k, v in seen.items()}, after=said, ticks=[ticks.get(), len(handled)],
           errstate=np.geterr())

elif case in ("arithmetic of direct calls", "arithmetic of direct calls, NumPy's public functions"):
    # An importer and the writer run directly under the program's strictest
    # settings convert as convert_to_bytes does (also where NumPy keeps its
    # error state in no context variable, as before NumPy 2).
    import warnings

    import numpy as np

    from kestrava_bxn import boundary

    if case.endswith("public functions"):
        boundary.arithmetic_state = lambda: (boundary._program_arithmetic, boundary._ErrorState(),
                                             (dict.fromkeys(np.geterr(), "ignore"), None, np.getbufsize()))

    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.formats import importer_for
    from kestrava_bxn.gastrel import KestravaExporter

    sys.stdout = sys.stderr = Quiet()
    np.seterr(all="raise")
    warnings.simplefilter("error")
    said = {}
    for fmt in ("tflite", "onnx", "nnef", "mmdnn", "overflowing"):
        source = models[fmt][:-3] if fmt == "mmdnn" else models[fmt]
        try:
            expected = bytes(convert_to_bytes(models[fmt], name="m"))
            importer = importer_for(models[fmt])
            result = importer(source, "nchw").run() if fmt == "nnef" else importer(source).run()
            direct = bytes(KestravaExporter(ModelGraph(*result), "m").run())
            said[fmt] = "same" if direct == expected else "differs"
        except BaseException as exc:  # noqa: BLE001
            said[fmt] = f"{type(exc).__name__}: {exc}"[:300]
    report(said=said, errstate=np.geterr())

elif case in ("greenlets gevent", "greenlets eventlet"):
    # Conversions in greenlets of one thread, whose output stream, log
    # handler and writer plug-in switch to another greenlet (as a stream or
    # a handler that does I/O under gevent or eventlet does): each converts
    # what it converts alone.
    import io
    import types

    if case.endswith("gevent"):
        import gevent

        spawn, switch = gevent.spawn, lambda: gevent.sleep(0)

        def results(jobs):
            gevent.joinall(jobs)
            return [job.get() for job in jobs]
    else:
        import eventlet

        spawn, switch = eventlet.spawn, lambda: eventlet.sleep(0)

        def results(jobs):
            return [job.wait() for job in jobs]

    class Stream(io.TextIOBase):
        def write(self, text):
            switch()
            return len(text)

    class Handler(logging.Handler):
        def emit(self, record):
            switch()

    class Plugin:
        @staticmethod
        def KestravaExporter(writer):
            switch()
            return types.SimpleNamespace()

    def outcome(source):
        try:
            return bytes(convert_to_bytes(source, name="m", user_ops=[Plugin]))
        except ConversionError as exc:
            return str(exc)

    sys.stdout = sys.stderr = Quiet()
    logging.getLogger().addHandler(Handler())
    sources = [models[fmt] for fmt in FORMATS] + list(models["logging"].values())
    expected = [outcome(source) for source in sources]
    sys.stdout = sys.stderr = Stream()
    said = {"rounds": 0, "wrong": []}
    for _ in range(3):
        got = results([spawn(outcome, source) for source in sources for _ in range(2)])
        said["wrong"] += [source for k, source in enumerate(sources) if got[2 * k] != expected[k] or
                          got[2 * k + 1] != expected[k]]
        said["rounds"] += 1
    report(**said)
