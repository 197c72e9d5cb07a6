"""A service's day, shortened: programs convert all five formats through the
Python API for a while, each a host of its own kind, run side by side:

- service: one process converts in its main thread, in worker threads and
  in a pool of forked processes, while signals come at random moments to
  handlers of the program's own, some that return (a "reload", a "stop
  after this job") and some that raise (a time limit that resets itself
  before raising, a cancellation). It runs with the garbage collector off,
  with warnings turned into errors, with a seeded NumPy generator it checks
  after each conversion, and makes some of its calls inside an ``except``
  or ``finally`` block of an exception of its own;
- sigchld: the same threads and signals in a process that ignores SIGCHLD
  (no pool: the kernel reaps its children);
- unread stdout: threads convert while standard output is a pipe nobody
  reads; the main thread's end must end the process (the driver times it);
- logging later: a program that configures logging only after its first
  conversions: its later records go where it configured them, and the
  importers' records then reach its handler;
- gunicorn preload: a gunicorn server (sync workers, ``--preload``,
  ``max_requests``) whose application, loaded in the master, starts a
  warm-up thread there that goes on converting while the master forks and
  recycles its workers; client threads send it conversions of every model;
- gunicorn gevent: gunicorn's gevent workers serve conversions in greenlets
  of one thread, their standard output and log handler letting other
  greenlets run at each line;
- time limit: threads convert under a thread time-limit library's limit:
  once the time is up, at a random moment of the conversion, a timer
  injects the program's exception class into the converting thread
  (PyThreadState_SetAsyncExc);
- waits for children: after each round of conversions a program forks
  children of its own and waits for all its children (os.wait() until
  there are none, as supervisors and shells do);
- chdir: threads convert models given by relative paths into relative
  outputs while another thread moves the process between two directories
  that hold different models under the same names.
- forking worker: rq's forking worker, as its loop is (a plain os.fork()
  and os._exit() per job), the worker the reaper of every orphan, as PID 1
  of a container is: each job's child converts an NNEF model, or another;
- C fork: a master converts an NNEF model (a warm-up), then forks workers
  through libc's fork (no at-fork hook of Python's runs), as uWSGI does
  without --lazy-apps; each worker converts every format;
- daemon: after a warm-up, a child closes every descriptor, opens eight
  files of its own, converts again, and checks that its files are still
  its own;
- drops privileges: a program run as root converts, then a child of it
  drops to nobody and converts every format; no process of the package's
  runs as root for it.

    python bench/soak.py [SECONDS] [--json FILE] [--only HOST,...]

The driver runs the hosts side by side, each under a deadline (a host that
hangs has its threads' stacks printed, then is killed), makes itself the
reaper of every process the hosts leave behind, and gives each host a
temporary directory of its own. It prints, per host, the count of each
outcome: the right ones (the reference bytes; a refusal where the model is
refused; the program's own exception as itself, the old output as it was)
and every wrong one (other bytes, a good model refused, an exception
relabelled or lost, a hang, a worker or a server that does not end, a file
in the wrong directory or left behind, a descriptor left open), then the
processes and files the run left, and ends with the sum of the wrong ones;
it exits 0 only when that sum is 0. The JSON file holds every count, the
first examples of each wrong outcome in full, and the curve of the
service's resident memory, open descriptors and threads. Nothing here is a
test: the suite checks each behaviour; this measures a long run of them
together. The gunicorn hosts need gunicorn and gevent installed (see
bench/README.md)."""
import argparse
import collections
import contextlib
import ctypes
import http.client
import json
import multiprocessing
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path.insert(0, TESTS)

HOSTS = ("service", "sigchld", "unread stdout", "logging later", "gunicorn preload", "gunicorn gevent", "time limit",
         "waits for children", "chdir", "forking worker", "C fork", "daemon", "drops privileges")
# A host has this long past its run to report; then its stacks are
# printed (faulthandler, 30 s before) and it is killed.
GRACE = 240
OLD = b"\0\0\0\0BXNx an older file"  # an output file as the program left it before a call


class Timeout(Exception):
    pass


class Cancel(BaseException):
    pass


class Handled(Exception):
    """An exception of the program's that it is handling when it calls."""


class Sink:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def pool_job(args):
    """In a forked pool worker: one conversion, its outcome."""
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    fmt, path, reference = args
    try:
        data = convert_to_bytes(path, name="m")
        return "pool converted" if data == reference else f"pool {fmt}: other bytes"
    except ConversionError:
        return "pool refused" if fmt == "refused" else f"pool {fmt}: refused"
    except BaseException as exc:  # noqa: BLE001
        return f"pool {fmt}: {type(exc).__name__}: {exc}"


def make_all(work, large=False):
    """{kind: path} of a model of each format and the refused one; with
    large, also the large ONNX model ("onnx large")."""
    from signal_models import make_models, refused_model

    models = {fmt: str(p) for fmt, p in make_models(os.path.join(work, "models")).items()}
    models["refused"] = str(refused_model(os.path.join(work, "models", "refused.onnx")))
    if large:
        models["onnx large"] = large_onnx(os.path.join(work, "models", "large.onnx"))
    return models


def in_flight(call, how):
    """call() as the program makes it: plainly, inside an except block of an
    exception of its own, or in a finally block that one passes through."""
    if how == "except":
        try:
            raise Handled("handled by the program")
        except Handled:
            return call()
    if how == "finally":
        result = []
        try:
            try:
                raise Handled("passing through")
            finally:
                result.append(call())
        except Handled:
            return result[0]
    return call()


class Tally:
    """A host's outcomes: each right one counted by kind, each wrong one
    counted by kind, with the first examples in full."""

    def __init__(self):
        self.right = collections.Counter()
        self.wrong = collections.Counter()
        self.examples = []
        self._lock = threading.Lock()

    def ok(self, kind, count=1):
        with self._lock:
            self.right[kind] += count

    def bad(self, kind, detail=None):
        """A wrong outcome; its detail kept among the examples if it is one
        of the first five different ones of its kind."""
        with self._lock:
            self.wrong[kind] += 1
            example = f"{kind}: {detail}"[:1000]
            if (detail is not None and example not in self.examples
                    and sum(e.startswith(kind + ": ") for e in self.examples) < 5):
                self.examples.append(example)

    def result(self, **more):
        return {"outcomes": dict(self.right), "wrong": dict(self.wrong), "wrong examples": self.examples, **more}

    def add(self, result, where=""):
        """Counts the outcomes of another tally's result (a child's)."""
        for kind, n in result["outcomes"].items():
            self.ok(f"{kind}{where}", n)
        for kind, n in result["wrong"].items():
            examples = [e.partition(": ")[2] for e in result["wrong examples"] if e.startswith(kind + ": ")]
            for k in range(n):
                self.bad(f"{kind}{where}", examples[k] if k < len(examples) else None)


def descriptor_kinds():
    """This process's open descriptors, counted by what they are (the
    directory of a file, a pipe, a socket, an anonymous inode)."""
    kinds = collections.Counter()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        kinds[target.split(":")[0] if ":" in target else os.path.dirname(target)] += 1
    return dict(kinds)


def files_open_under(directory):
    """The files under `directory` that this process holds open."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(directory + os.sep):
            held.append(target[len(directory) + 1:])
    return held


def children_of(parent):
    """[(pid, state, command, session)] of the processes whose parent is
    `parent` (the state as /proc shows it: Z for a zombie; a zombie's
    command is its name)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:  # it ended meanwhile
            continue
        name, _, rest = stat.rpartition(")")
        fields = rest.split()
        if int(fields[1]) == parent:
            found.append((int(entry), fields[0], command[:200] or name.partition("(")[2], int(fields[3])))
    return found


def run_threads(seconds, stop, targets):
    """A thread for each of `targets`, run for `seconds`; then `stop` is set
    and they are waited for."""
    threads = [threading.Thread(target=target) for target in targets]
    for t in threads:
        t.start()
    stop.wait(seconds)
    stop.set()
    for t in threads:
        t.join()


def count_held(tally, work):
    """A wrong outcome if this process still holds a file of the host's
    directory open (a model, an output), once its conversions are over."""
    held = files_open_under(work)
    if held:
        tally.bad("files of the host left open", held)


def references(models):
    """{format: the bytes it converts to}; none for the refused model."""
    from kestrava_bxn.convert import convert_to_bytes

    return {fmt: None if fmt == "refused" else bytes(convert_to_bytes(path, name="m")) for fmt, path in models.items()}


def large_onnx(path):
    """A deeper ONNX model (12 convolutions of 128 channels, 7 MB of
    weights): its conversion lasts long enough for a fork or a time limit
    to land inside its import and its write."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(54)
    nodes, weights, x = [], [], "x"
    for i in range(12):
        weights.append(numpy_helper.from_array(rng.standard_normal((128, 128, 3, 3), np.float32) * 0.03, f"w{i}"))
        nodes += [helper.make_node("Conv", [x, f"w{i}"], [f"c{i}"], pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"])]
        x = f"r{i}"
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 128, 32, 32])],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, 128, 32, 32])], weights)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return str(path)


def service(seconds, work, models, sigchld=False):
    """The service host (see the module's description); its result."""
    import gc
    import warnings

    import numpy as np

    gc.disable()
    warnings.simplefilter("error")
    if sigchld:
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    sys.stdout = sys.stderr = Sink()  # the conversions' progress and notices

    from kestrava_bxn.convert import ConversionError, convert, convert_to_bytes

    formats = [f for f in models if f != "refused"]
    reference = {f: bytes(convert_to_bytes(models[f], name="m")) for f in formats}
    reference["refused"] = b""
    tally = Tally()
    raised = []

    # The raising handlers raise only while the main thread converts (as a
    # service's time limit covers a job): elsewhere in this program's own
    # loop an exception would be its own business, not the conversion's.
    converting = []

    def on_alarm(signum, frame):
        signal.signal(signal.SIGALRM, signal.SIG_DFL)  # one-shot: the program sets it again for the next job
        if converting:
            raised.append(Timeout())
            raise raised[-1]

    def on_usr2(signum, frame):
        if converting:
            raised.append(Cancel())
            raise raised[-1]

    calls = collections.Counter()
    signal.signal(signal.SIGUSR2, on_usr2)
    for signum in (signal.SIGHUP, signal.SIGTERM, signal.SIGUSR1):  # reload, stop after this job, status
        signal.signal(signum, lambda s, f: calls.update([s]))

    def record(outcome):
        if ":" in outcome:
            tally.bad(outcome.split(":")[0], outcome)
        else:
            tally.ok(outcome)

    stop = threading.Event()

    def worker(k):
        out = os.path.join(work, f"w{k}")
        os.mkdir(out)
        while not stop.is_set():
            fmt = random.choice(formats + ["refused"])
            target = os.path.join(out, "m.bxn")
            try:
                if random.random() < 0.5:
                    data = convert_to_bytes(models[fmt], name="m")
                else:
                    convert(models[fmt], target, name="m")
                    with open(target, "rb") as f:
                        data = f.read()
                record("thread converted" if fmt != "refused" and data == reference[fmt] else
                       f"thread {fmt}: other bytes")
            except ConversionError:
                record("thread refused" if fmt == "refused" else f"thread {fmt}: refused")
            except BaseException as exc:  # noqa: BLE001
                record(f"thread {fmt}: {type(exc).__name__}: {exc}")

    def sender():
        while not stop.is_set():
            time.sleep(random.uniform(0.001, 0.05))
            signum = random.choice((signal.SIGHUP, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR1, signal.SIGUSR2))
            os.kill(os.getpid(), signum)

    curve = []

    def sampler():
        start = time.monotonic()
        while not stop.is_set():
            curve.append({"s": round(time.monotonic() - start), "rss_mb": round(rss_mb(), 1),
                          "fds": len(os.listdir("/proc/self/fd")), "threads": threading.active_count(),
                          "tasks": len(os.listdir("/proc/self/task"))})
            stop.wait(max(1.0, seconds / 60))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    threads += [threading.Thread(target=sender), threading.Thread(target=sampler)]
    for t in threads:
        t.start()
    pool = None if sigchld else multiprocessing.get_context("fork").Pool(2, maxtasksperchild=50)
    pending = []
    main_out = os.path.join(work, "main")
    os.mkdir(main_out)
    old = b"\0\0\0\0BXNx an older file"
    end = time.monotonic() + seconds
    draws = 0
    while True:
        try:
            if time.monotonic() >= end:
                break
            if pool is not None and len(pending) < 4:
                fmt = random.choice(formats + ["refused"])
                pending.append(pool.apply_async(pool_job, ((fmt, models[fmt], reference[fmt]),)))
            for p in [p for p in pending if p.ready()]:
                pending.remove(p)
                record(p.get())
            fmt = random.choice(formats + ["refused"])
            target = os.path.join(main_out, "m.bxn")
            with open(target, "wb") as f:
                f.write(old)
            del raised[:]
            outcome = None
            seed = draws = draws + 1
            np.random.seed(seed)
            how = random.choice(("plain", "plain", "except", "finally"))
            try:
                converting.append(True)
                signal.signal(signal.SIGALRM, on_alarm)
                if random.random() < 0.3:
                    signal.setitimer(signal.ITIMER_REAL, random.uniform(0.0005, 0.02))
                in_flight(lambda: convert(models[fmt], target, name="m"), how)
                converting.clear()
            except ConversionError as exc:
                outcome = exc if any(exc is r for r in raised) else ("refused", exc)
            except BaseException as exc:  # noqa: BLE001
                outcome = exc
            converting.clear()
            signal.setitimer(signal.ITIMER_REAL, 0)
            if np.random.random() != np.random.RandomState(seed).random_sample():
                record(f"main {fmt}: NumPy's global generator was drawn from or seeded")
            with open(target, "rb") as f:
                data = f.read()
            if outcome is None:
                record("main converted" if fmt != "refused" and data == reference[fmt] else
                       f"main {fmt}: returned, the file holds {len(data)} bytes")
            elif isinstance(outcome, tuple):
                record("main refused" if fmt == "refused" and data == old else
                       f"main {fmt}: refused ({outcome[1]}) with {raised!r} raised ({how})")
            elif any(outcome is r for r in raised):  # a second one may end the first's way out
                record("main the program's own exception" if data in (old, reference[fmt]) else
                       f"main {fmt}: {type(outcome).__name__} with the file holding {len(data)} bytes")
            else:
                record(f"main {fmt}: {type(outcome).__name__}: {outcome} ({how})")
            outcome = None
            try:
                leftovers = [n for n in os.listdir(main_out) if n != "m.bxn"]
            except OSError as exc:  # a descriptor closed twice somewhere would show here
                leftovers = [f"listdir: {exc}"]
            if leftovers:
                record(f"main {fmt}: left {leftovers}")
        except (Timeout, Cancel):  # a second signal while the first one's outcome is looked at
            converting.clear()
            tally.ok("the program's exception between two conversions")
    while True:  # the sender may send one more signal while it stops
        try:
            stop.set()
            signal.setitimer(signal.ITIMER_REAL, 0)
            for t in threads:
                t.join()
            for signum in (signal.SIGALRM, signal.SIGUSR2, signal.SIGHUP, signal.SIGTERM, signal.SIGUSR1):
                signal.signal(signum, signal.SIG_IGN)
            break
        except (Timeout, Cancel):
            tally.ok("the program's exception between two conversions")
    for p in pending:
        record(p.get())
    if pool is not None:
        pool.close()
        pool.join()
    del raised[:]
    open_before_collection = len(os.listdir("/proc/self/fd"))
    collected = gc.collect()  # what reference cycles held (with the collector off all along)
    return tally.result(**{
        "open at the end": open_before_collection, "open after a collection": descriptor_kinds(),
        "objects the collection freed": collected,
        "handler calls": {signal.Signals(s).name: n for s, n in calls.items()}, "curve": curve})


def unread_stdout(seconds, work, models):
    """Threads convert, their progress to a standard output nobody reads;
    the main thread returns once the time is up (the driver times the exit)."""
    from kestrava_bxn.convert import convert_to_bytes

    tally = Tally()
    formats = [f for f in models if f != "refused"]
    sys.stderr = Sink()  # (the notices; standard output stays the unread pipe)

    def worker():
        while True:
            fmt = random.choice(formats)
            try:
                convert_to_bytes(models[fmt], name="m")
                tally.ok("converted")
            except BaseException as exc:  # noqa: BLE001
                tally.bad(f"{type(exc).__name__}", f"{fmt}: {exc}")

    for _ in range(3):
        threading.Thread(target=worker, daemon=True).start()
    time.sleep(seconds)
    return tally.result()


def logging_later(seconds, work, models):
    """A program that configures logging after its first conversions."""
    import io
    import logging

    sys.path.insert(0, os.path.join(HERE, "..", "tests", "corvish"))
    import irbuild as b
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    g = b.graph()
    b.data_input(g, "x", [1, 8, 8, 3])
    b.node(g, "w", "Wobble", ["x"], [[1, 8, 8, 3]])  # the importer logs it, then the conversion is refused
    logged = b.save(g, os.path.join(work, "wobble")) + ".pb"
    counts = collections.Counter()
    sys.stdout = sys.stderr = Sink()
    formats = [f for f in models if f != "refused"]
    end = time.monotonic() + seconds
    mine = io.StringIO()
    rounds = 0
    while time.monotonic() < end:
        rounds += 1
        for fmt in formats:
            convert_to_bytes(models[fmt], name="m")
        try:
            convert_to_bytes(logged)
        except ConversionError:
            pass
        root = logging.getLogger()
        if rounds == 1:
            counts["root handlers after converting, before configuring"] = len(root.handlers)
            logging.basicConfig(level=logging.INFO, stream=mine, format="mine: %(message)s")
        logging.info("a record of the program's %d", rounds)
        text = mine.getvalue()
        counts["program records where configured"] += f"mine: a record of the program's {rounds}\n" in text
        counts["importer records reaching the program's handler"] += "mine: Unsupported operation: Wobble" in text
        mine.seek(0)
        mine.truncate()
    counts["rounds"] = rounds
    wrong = {"rounds whose record of the program's missed its handler":
             rounds - counts["program records where configured"],
             "rounds after it configured whose importer record missed its handler":
             rounds - 1 - counts["importer records reaching the program's handler"]}
    return {"outcomes": dict(counts), "wrong": {k: n for k, n in wrong.items() if n}}


class UnixHTTPConnection(http.client.HTTPConnection):
    """HTTP over the server's unix socket."""

    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.socket_path)


def gunicorn_host(seconds, work, gevent):
    """A gunicorn server (soak_gunicorn.py: sync workers with --preload and
    the warm-up thread, or gevent workers) and client threads sending it
    conversions of every model for `seconds`; then SIGTERM ends the server,
    and what its hooks and its log say of each worker is counted."""
    import urllib.parse

    sys.stdout = sys.stderr = Sink()
    models = make_all(work, large=not gevent)
    reference = references(models)
    for sub in ("ref", "out"):
        os.mkdir(os.path.join(work, sub))
    for fmt, data in reference.items():
        if data is not None:
            with open(os.path.join(work, "ref", fmt + ".bxn"), "wb") as f:
                f.write(data)
    setup = {"models": models, "workers": 2 if gevent else 3, "worker_class": "gevent" if gevent else "sync",
             "preload": not gevent, "warm_up": not gevent, "max_requests": 300 if gevent else 60}
    with open(os.path.join(work, "setup.json"), "w") as f:
        json.dump(setup, f)
    tally = Tally()
    path = os.path.join(work, "g.sock")
    env = dict(os.environ, KESTRAVA_SOAK_DIR=work, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with open(os.path.join(work, "server.err"), "wb") as err:
        server = subprocess.Popen([sys.executable, "-m", "gunicorn", "-c", "python:soak_gunicorn",
                                   "soak_gunicorn:app()"], cwd=HERE, env=env, stdout=subprocess.DEVNULL, stderr=err)
    up = time.monotonic() + 120
    while not os.path.exists(path) and server.poll() is None and time.monotonic() < up:
        time.sleep(0.1)
    stop = threading.Event()
    if not os.path.exists(path):
        tally.bad("the server did not start", f"exit status {server.poll()}")
        stop.set()

    def client():
        while not stop.is_set():
            fmt, how = random.choice(list(models)), random.choice(("bytes", "file"))
            connection = UnixHTTPConnection(path, timeout=60)
            try:
                connection.request("GET", "/?" + urllib.parse.urlencode({"fmt": fmt, "how": how}))
                answer = connection.getresponse()
                status, body = answer.status, answer.read()
            except TimeoutError:
                tally.bad("no answer in 60 s", fmt)
                continue
            except (OSError, http.client.HTTPException) as exc:
                tally.bad("the connection lost", f"{fmt}: {type(exc).__name__}: {exc}")
                continue
            finally:
                connection.close()
            if status == 200 and fmt != "refused" and body == reference[fmt]:
                tally.ok("converted")
            elif status == 422 and fmt == "refused":
                tally.ok("refused")
            elif status == 422:
                tally.bad("a good model refused", f"{fmt}: {body.decode(errors='replace')}")
            elif status == 200:
                tally.bad("other bytes", f"{fmt} ({how}): {len(body)} bytes")
            else:
                tally.bad(f"HTTP {status}", f"{fmt} ({how}): {body.decode(errors='replace')}")

    run_threads(seconds, stop, [client] * (8 if gevent else 4))
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(timeout=60)
    except subprocess.TimeoutExpired:
        tally.bad("the server still running 60 s after SIGTERM")
        server.kill()
        server.wait()
    if server.returncode != 0:
        tally.bad("the server's exit status", str(server.returncode))

    workers = count_workers(work, tally, setup["warm_up"])
    with open(os.path.join(work, "server.err"), errors="replace") as f:
        said = f.read()[-2000:]
    return tally.result(workers=workers, **{"the server's standard error": said})


def count_workers(work, tally, warm_up):
    """What became of each worker and of the master, from the hooks'
    events and gunicorn's log, counted in `tally`; the workers' figures."""
    import re

    def lines(name):  # (none where the server never started)
        try:
            with open(os.path.join(work, name), errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    events = [json.loads(line) for line in lines("events.jsonl")]
    booted = {e["pid"]: e for e in events if e["event"] == "booted"}
    exiting = {e["pid"]: e for e in events if e["event"] == "exiting"}
    reaped = {e["worker"]: e for e in events if e["event"] == "reaped"}
    log = lines("gunicorn.log")
    sent = {int(m[1]): m[2] for m in (re.search(r"Worker \(pid:(\d+)\) was sent (\w+)", line) for line in log) if m}
    codes = {int(m[1]): int(m[2]) for m in (re.search(r"Worker \(pid:(\d+)\) exited with code (\d+)", line)
                                            for line in log) if m}
    silent = {int(m[1]) for m in (re.search(r"WORKER TIMEOUT \(pid:(\d+)\)", line) for line in log) if m}
    exits = []
    for pid in booted:
        took = reaped[pid]["t"] - exiting[pid]["t"] if pid in reaped and pid in exiting else None
        if took is not None:
            exits.append(took)
        if pid not in reaped or sent.get(pid) == "SIGKILL" and pid not in silent:
            # The master stopped waiting for it: SIGKILL at the graceful time-out's end.
            tally.bad("a worker still running at the server's end, then killed",
                      f"pid {pid}, {'its exit begun' if pid in exiting else 'its exit never begun'}")
        elif pid in sent and sent[pid] != "SIGTERM":
            if pid in exiting:
                tally.bad("a worker hung at its exit: the master killed it", f"pid {pid}: {sent[pid]} "
                          f"{took if took is None else round(took, 1)} s after its exit began")
            else:
                tally.bad(f"a worker ended by {sent[pid]} while it served", f"pid {pid}")
        elif pid in codes:
            tally.bad("a worker's exit status", f"pid {pid}: {codes[pid]}")
        elif took is not None and took > 5:
            tally.bad("a worker took more than 5 s to exit", f"pid {pid}: {took:.1f} s")
        else:
            tally.ok("workers that ended of themselves (max_requests, the server's end)")
        for name in exiting.get(pid, {}).get("work_files_open", []):
            tally.bad("a worker held a model or an output open at its exit" + (
                ", inherited from a conversion of the master's" if name in booted[pid]["work_files_open"] else ""),
                name)
    for line in log:
        if ("[ERROR]" in line or "[CRITICAL]" in line) and not re.search(
                r"WORKER TIMEOUT|Worker \(pid:\d+\) (was sent|exited with code)", line):
            tally.bad("gunicorn logged an error", line)
    master = [e for e in events if e["event"] == "master exit"]
    if not master:
        tally.bad("the master ended without its exit hook")
    elif warm_up:
        warm = master[0]["warm_up"]
        for kind, count in warm["outcomes"].items():
            tally.ok(kind, count)
        for kind, count in warm["wrong"].items():
            tally.wrong[kind] += count
        tally.examples += warm["wrong examples"]
        if not master[0]["warm_up_ended"]:
            tally.bad("the warm-up thread still converting 30 s after the master's exit began")
    if master and master[0]["work_files_open"]:
        tally.bad("the master held a model or an output open at its exit", master[0]["work_files_open"])
    for name in os.listdir(os.path.join(work, "out")):  # the application removes its outputs once read
        if not re.fullmatch(r"\d+-\d+\.bxn", name):
            tally.bad("a file left in the output directory", name)
    exits.sort()
    return {"booted": len(booted),
            "forked while the warm-up thread converted": sum(e["during_warm_up_conversion"] for e in booted.values()),
            "exits, from the start of one to its reaping (s): median, slowest":
                [round(exits[len(exits) // 2], 2), round(exits[-1], 2)] if exits else None,
            "silent past the time-out (WORKER TIMEOUT)": len(silent),
            "signals that ended workers": dict(collections.Counter(sent.values()))}


class TimeLimit(Exception):
    """The program's time limit, which its thread time-limit library raises
    in the thread it limits. Each instance is kept, by the thread that made
    it (the one it is raised in), so that the one the program catches can
    be told to be the one delivered."""

    made = collections.defaultdict(list)

    def __init__(self, *args):
        super().__init__(*args)
        TimeLimit.made[threading.get_ident()].append(self)


def time_limit(seconds, work):
    """Two threads convert (to a file over an old one, or to bytes), each
    under a time limit as thread time-limit libraries set it: a timer that,
    once the time is up, injects the program's exception class into the
    converting thread with PyThreadState_SetAsyncExc. The time is drawn
    from 0 to 1.2 times the model's conversion time, so that it comes at a
    random moment of the conversion, or never."""
    from kestrava_bxn.convert import ConversionError, convert, convert_to_bytes

    sys.stdout = sys.stderr = Sink()
    models = make_all(work, large=True)
    reference = references(models)
    took = {}
    for fmt, model in models.items():
        start = time.perf_counter()
        for _ in range(3):
            try:
                convert_to_bytes(model, name="m")
            except ConversionError:
                pass
        took[fmt] = (time.perf_counter() - start) / 3
    tally = Tally()
    stop = threading.Event()
    injections = collections.Counter()

    def limited(k):
        me = threading.get_ident()
        made = TimeLimit.made[me]
        out = os.path.join(work, f"t{k}")
        os.mkdir(out)
        target = os.path.join(out, "m.bxn")
        lock = threading.Lock()
        state = {"calling": False, "injected": False}

        def time_up():
            with lock:
                if state["calling"]:
                    state["injected"] = True
                    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(me), ctypes.py_object(TimeLimit))

        while not stop.is_set():
            fmt = random.choice(list(models))
            to_file = random.random() < 0.6
            with open(target, "wb") as f:
                f.write(OLD)
            del made[:]
            state["injected"] = False
            timer = threading.Timer(random.uniform(0, 1.2 * took[fmt]), time_up)
            raised = late = data = None
            try:
                try:
                    # (started first: an exception injected into Thread.start()
                    # breaks the program's own threading, a KeyError of its
                    # bookkeeping, before the call is made)
                    timer.start()
                    with lock:
                        state["calling"] = True
                    try:
                        if to_file:
                            convert(models[fmt], target, name="m")
                        else:
                            data = bytes(convert_to_bytes(models[fmt], name="m"))
                    finally:
                        with lock:
                            state["calling"] = False
                except BaseException as exc:  # noqa: BLE001
                    raised = exc
                for _ in range(100):  # an injection still pending arrives here at the latest
                    pass
            except TimeLimit as exc:  # it came in the program's code, once the call had returned
                late = exc
            timer.cancel()
            timer.join()
            injections["injected" if state["injected"] else "not injected (the call ended first)"] += 1
            if to_file:
                with open(target, "rb") as f:
                    data = f.read()
            ref = reference[fmt]
            mine = isinstance(raised, TimeLimit) or (raised is None and late is not None)
            if mine:
                own = raised if raised is not None else late
                if not any(own is m for m in made):
                    tally.bad("a TimeLimit other than the one delivered", fmt)
                elif to_file and data not in (OLD, ref):
                    tally.bad("its exception, with the output holding other bytes", f"{fmt}: {len(data)} bytes")
                else:
                    tally.ok("the program's exception, as itself" + (", the old output as it was or the new one whole"
                                                                      if to_file else ""))
            elif raised is None:
                if state["injected"]:
                    tally.bad("the program's exception lost: the call returned", fmt)
                elif ref is None:
                    tally.bad("the refused model converted")
                elif data == ref:
                    tally.ok("converted")
                else:
                    tally.bad("other bytes", f"{fmt}: {len(data)} bytes")
            elif isinstance(raised, ConversionError):
                if state["injected"] and late is None:
                    kind = ("the program's exception lost behind a refusal" if fmt == "refused" else
                            "the program's exception relabelled as a refusal")
                    tally.bad(kind, f"{fmt}: {raised}")
                elif fmt != "refused":
                    tally.bad("a good model refused", f"{fmt}: {raised}")
                elif to_file and data != OLD:
                    tally.bad("refused, the old output changed", fmt)
                else:
                    tally.ok("refused")
            else:
                tally.bad(f"{type(raised).__name__} raised", f"{fmt}: {raised}")
            left = [n for n in os.listdir(out) if n != "m.bxn"]
            if left:
                tally.bad("a file left beside the output", left)

    run_threads(seconds, stop, [lambda: limited(0), lambda: limited(1)])
    count_held(tally, work)
    return tally.result(injections=dict(injections), **{"conversion time (ms)": {
        fmt: round(t * 1000, 1) for fmt, t in took.items()}, "descriptors at the end": descriptor_kinds()})


def waits_for_children(seconds, work):
    """Rounds of a program that converts every model, forks a few children
    of its own (each exits with a status of its own), then waits for all its
    children, os.wait() until there is none (ECHILD): it must get its own
    children's statuses and never block on a process of the package's. A
    wait still blocked after 5 s is ended by the program's alarm and
    counted."""
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    sys.stdout = sys.stderr = Sink()
    models = make_all(work)
    reference = references(models)
    tally = Tally()

    class WaitedTooLong(Exception):
        pass

    def on_alarm(signum, frame):
        raise WaitedTooLong()

    signal.signal(signal.SIGALRM, on_alarm)
    end = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < end:
        rounds += 1
        for fmt, model in models.items():
            try:
                data = convert_to_bytes(model, name="m")
                if data == reference[fmt]:
                    tally.ok("converted")
                else:
                    tally.bad("other bytes", fmt)
            except ConversionError as exc:
                if fmt == "refused":
                    tally.ok("refused")
                else:
                    tally.bad("a good model refused", f"{fmt}: {exc}")
        mine = {}
        for status in range(1, random.randint(2, 4)):
            delay = random.uniform(0, 0.02)
            pid = os.fork()
            if pid == 0:
                time.sleep(delay)
                os._exit(status)
            mine[pid] = status
        before = {pid: command for pid, _, command, _ in children_of(os.getpid())}
        reaped = {}
        finished = False
        try:
            try:
                signal.setitimer(signal.ITIMER_REAL, 5)
                while True:
                    pid, status = os.wait()
                    reaped[pid] = status
            except ChildProcessError:
                finished = True
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except WaitedTooLong:
            pass
        if finished:
            tally.ok("waited until it had no child left")
        else:
            tally.bad("os.wait() still blocked after 5 s", "; ".join(
                f"{pid} ({state}) {command}" for pid, state, command, _ in children_of(os.getpid())))
        for pid, status in mine.items():
            if pid not in reaped:
                status_now = os.waitpid(pid, 0)[1]
                reaped[pid] = status_now
            if os.waitstatus_to_exitcode(reaped[pid]) != status:
                tally.bad("its child's exit status changed", f"{os.waitstatus_to_exitcode(reaped[pid])} for {status}")
        for pid in reaped:
            if pid not in mine:
                tally.bad("os.wait() gave a process it never started", f"{pid} {before.get(pid, '(not seen)')}")
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    count_held(tally, work)
    return tally.result(rounds=rounds, **{"children at the end": [c[:3] for c in children_of(os.getpid())],
                                          "descriptors at the end": descriptor_kinds()})


def converted(tally, models, reference, fmt, where=""):
    """One conversion of models[fmt] to bytes, counted in tally."""
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    try:
        data = convert_to_bytes(models[fmt], name="m")
    except ConversionError as exc:
        if fmt == "refused":
            tally.ok(f"refused{where}")
        else:
            tally.bad(f"a good model refused{where}", f"{fmt}: {exc}")
        return
    except Exception as exc:  # noqa: BLE001
        tally.bad(f"an exception{where}", f"{fmt}: {type(exc).__name__}: {exc}")
        return
    if data == reference[fmt]:
        tally.ok(f"converted{where}")
    else:
        tally.bad(f"other bytes{where}", fmt)


def in_child(tally, job, fork=os.fork, where=""):
    """job(its own tally) in a child (made by fork(): os.fork, or libc's
    fork through ctypes, which runs none of Python's at-fork hooks) that
    ends by os._exit, as a forking worker ends its job: its outcomes come
    back through a pipe and are counted in tally."""
    read, write = os.pipe()
    pid = fork()
    if pid == 0:
        os.close(read)
        child = Tally()
        job(child)
        os.write(write, json.dumps(child.result()).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        said = f.read()
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0 or not said:
        tally.bad(f"a child{where} ended otherwise", os.waitstatus_to_exitcode(status))
        return
    tally.add(json.loads(said), where)


def converting(models, reference, formats, where=""):
    """A job that converts each of formats."""
    def job(child):
        for fmt in formats:
            converted(child, models, reference, fmt, where)
    return job


def become_subreaper():
    """Orphans of this host's come to it (PR_SET_CHILD_SUBREAPER), as to a
    worker that is PID 1 of its container."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(36, 1, 0, 0, 0)


def reaping_host(work):
    """A host that reaps its orphans (become_subreaper), its output going
    nowhere: its models, their reference bytes, its tally."""
    sys.stdout = sys.stderr = Sink()
    become_subreaper()
    models = make_all(work)
    return models, references(models), Tally()


def count_strays(tally, mine=()):
    """Every process of this host's that it did not start (a helper of the
    package's, running or a zombie) is a wrong outcome; reaped."""
    for pid, state, command, _ in children_of(os.getpid()):
        if pid in mine:
            continue
        tally.bad("a process the host never started" + (" (a zombie)" if state == "Z" else ""), command)
        if state != "Z":
            os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            os.waitpid(pid, 0)


def forking_worker(seconds, work):
    """rq's forking worker, as its loop is: the worker (orphans' reaper, as
    PID 1 of a container) forks a child for each job, which converts (an
    NNEF model most of the time) and ends by os._exit."""
    models, reference, tally = reaping_host(work)
    end = time.monotonic() + seconds
    jobs = 0
    while time.monotonic() < end:
        in_child(tally, converting(models, reference, ["nnef"]))
        in_child(tally, converting(models, reference, [random.choice(list(models))]))
        jobs += 2
        count_strays(tally)
    count_held(tally, work)
    return tally.result(jobs=jobs, **{"descriptors at the end": descriptor_kinds()})


def c_fork(seconds, work):
    """uWSGI's default: the master converts an NNEF model (a warm-up), then
    forks its workers at C level (libc's fork, no at-fork hook of Python's
    runs), while it goes on converting itself; each worker converts every
    format."""
    models, reference, tally = reaping_host(work)
    libc = ctypes.CDLL(None, use_errno=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        converted(tally, models, reference, "nnef", " by the master")
        in_child(tally, converting(models, reference, list(models)), libc.fork, " by a worker")
        converted(tally, models, reference, random.choice(list(models)), " by the master")
        count_strays(tally)
    count_held(tally, work)
    return tally.result(**{"descriptors at the end": descriptor_kinds()})


def daemon(seconds, work):
    """A program (a child of the host's, each round) that daemonises after a
    warm-up conversion: closes every descriptor (its standard streams put
    on /dev/null), opens files of its own, converts again, and checks that
    its files are its own still."""
    models, reference, tally = reaping_host(work)
    end = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < end:
        rounds += 1
        pid = os.fork()
        if pid == 0:
            outcome = Tally()
            converted(outcome, models, reference, "nnef", " before")  # (the daemon's warm-up)
            os.closerange(0, 65536)
            null = os.open(os.devnull, os.O_RDWR)
            os.dup2(null, 1), os.dup2(null, 2)
            own = {}
            for k in range(8):
                path = os.path.join(work, f"daemon-{os.getpid()}-{k}")
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
                os.write(fd, f"file {k}\n".encode())
                own[fd] = path
            for fmt in ("nnef", random.choice(list(models))):
                converted(outcome, models, reference, fmt, "")
            for fd, path in own.items():
                os.lseek(fd, 0, 0)
                if os.read(fd, 100) != f"file {list(own).index(fd)}\n".encode() or \
                        os.readlink(f"/proc/self/fd/{fd}") != path:
                    outcome.bad("a file of the daemon's taken", path)
                else:
                    outcome.ok("the daemon's files its own")
                os.unlink(path)
            with open(os.path.join(work, f"daemon-{os.getpid()}.json"), "w") as f:
                json.dump(outcome.result(), f)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        said = os.path.join(work, f"daemon-{pid}.json")
        if os.waitstatus_to_exitcode(status) != 0 or not os.path.exists(said):
            tally.bad("the daemon ended otherwise", os.waitstatus_to_exitcode(status))
            continue
        with open(said) as f:
            tally.add(json.load(f))
        os.unlink(said)
        count_strays(tally)
    count_held(tally, work)
    return tally.result(rounds=rounds)


def drops_privileges(seconds, work):
    """A program started as root converts (an NNEF warm-up), then a child
    of it drops to nobody (setgid, setuid) and converts every format: no
    process of the package's runs as root for it afterwards."""
    sys.stdout = sys.stderr = Sink()
    tally = Tally()
    if os.getuid() != 0:
        tally.bad("not run as root: the host cannot drop privileges")
        return tally.result()
    become_subreaper()
    # (nobody must reach the models: the soak's own directories above them
    # are made searchable)
    directory = work
    while directory != os.path.dirname(directory):
        st = os.stat(directory)
        if not st.st_mode & 0o001:
            os.chmod(directory, stat.S_IMODE(st.st_mode) | 0o005)
        directory = os.path.dirname(directory)
    models = make_all(work)
    for directory, dirs, files in os.walk(work):
        for name in dirs:
            os.chmod(os.path.join(directory, name), 0o755)
        for name in files:
            os.chmod(os.path.join(directory, name), 0o644)
    reference = references(models)

    def as_nobody(child):
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
        converting(models, reference, list(models), " as nobody")(child)
        for task in os.listdir("/proc"):
            if task.isdigit() and int(task) != os.getpid():
                with contextlib.suppress(OSError):
                    with open(f"/proc/{task}/status") as f:
                        status = dict(line.split(":", 1) for line in f if ":" in line)
                    if int(status["PPid"]) == os.getpid() and status["Uid"].split()[0] == "0":
                        child.bad("a process of the package's runs as root for nobody", status["Name"])

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        converted(tally, models, reference, "nnef", " as root")
        in_child(tally, as_nobody)
        count_strays(tally)
    count_held(tally, work)
    return tally.result()


RELATIVE = {"tflite": "m.tflite", "onnx": "m.onnx", "nnef": "m.nnef", "mmdnn": "ir.pb", "bxn": "m.bxn",
            "refused": "refused.onnx"}
DATA = b"the program's own data, not a bxn file\n"


def directory_models(directory, variant):
    """The chdir host's models in one of its two directories, under the same
    names in both (RELATIVE): the two differ in weights and in the graph
    (a ReLU in one, a sigmoid in the other), so that a model read from one
    directory with the other's weight file gives the bytes of neither. The
    ONNX model keeps its weights in a file of its own (external data)."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    from signal_models import RESNET, bxn_model, refused_model

    sys.path.insert(0, os.path.join(TESTS, "dulmark"))
    sys.path.insert(0, os.path.join(TESTS, "corvish"))
    import irbuild as b
    from nnef_graphs import graph_text, write_model_dir

    os.makedirs(os.path.join(directory, "out"))
    scale, act = (0.1, "Relu") if variant == 0 else (0.2, "Sigmoid")
    shutil.copy(RESNET if variant == 0 else str(RESNET).replace("_f32", "_int8"), os.path.join(directory, "m.tflite"))
    w = numpy_helper.from_array(np.full((4, 3, 3, 3), scale, np.float32), "w")
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]), helper.make_node(act, ["c"], ["y"])],
        "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], [w])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), os.path.join(directory, "m.onnx"),
              save_as_external_data=True, location="m.onnx.data", size_threshold=0)
    text = graph_text({"input": [1, 3, 8, 8]}, [f"output = {act.lower()}(conv(input, w, b));"], ["output"],
                      variables=[("w", [4, 3, 3, 3]), ("b", [1, 4])])
    write_model_dir(os.path.join(directory, "m.nnef"), text, {"w": np.full((4, 3, 3, 3), scale, np.float32),
                                                              "b": np.zeros((1, 4), np.float32)})
    g = b.graph()
    b.data_input(g, "x", [1, 8, 8, 3])
    b.node(g, "c", "Conv", ["x"], [[1, 8, 8, 4]], kernel_shape=[1, 1, 3, 4], strides=[1, 1, 1, 1], pads=[0] * 8,
           group=1, use_bias=False)
    b.node(g, "r", act, ["c"], [[1, 8, 8, 4]])
    b.save(g, os.path.join(directory, "ir"), {"c": {"weights": np.full((1, 1, 3, 4), scale, np.float32)}})
    bxn_model(os.path.join(directory, "m.bxn"), os.path.join(directory, "m.onnx"))
    refused_model(os.path.join(directory, "refused.onnx"))


def chdir_host(seconds, work):
    """Two threads convert models given by relative paths (RELATIVE), to
    bytes or into relative outputs out/NAME, while a third moves the
    process between directories a and b at random moments. A relative path
    means the directory at the call: a call during which the directory
    stayed put must give that directory's model (its bytes, or its file in
    that directory's out/); one during which it moved, the model and the
    output of one directory, a or b. Some output names are, in one of the
    two directories, a file of the program's that is not a bxn file: a call
    made there is refused, and that file is never replaced."""
    from kestrava_bxn.convert import ConversionError, convert, convert_to_bytes

    sys.stdout = sys.stderr = Sink()
    dirs = {key: os.path.join(work, key) for key in ("a", "b")}
    for variant, directory in enumerate(dirs.values()):
        directory_models(directory, variant)
    reference = {key: references({fmt: os.path.join(d, rel) for fmt, rel in RELATIVE.items()})
                 for key, d in dirs.items()}
    assert all(reference["a"][fmt] != reference["b"][fmt] for fmt in RELATIVE if fmt != "refused")
    tally = Tally()
    stop = threading.Event()
    lock = threading.Lock()
    moves = [0]
    os.chdir(dirs["a"])

    def mover():
        while not stop.is_set():
            with lock:
                os.chdir(dirs["b"] if os.getcwd() == dirs["a"] else dirs["a"])
                moves[0] += 1
            time.sleep(random.choice((random.uniform(0, 0.002), random.uniform(0.002, 0.05))))

    def describe(value):
        if isinstance(value, BaseException):
            return f"{type(value).__name__}: {value}"
        if value is None or value == "refused":
            return "nothing" if value is None else "refused"
        if value == DATA:
            return "the program's file"
        owners = [key for key in dirs if any(value == ref for ref in reference[key].values() if ref is not None)]
        return f"{' and '.join(owners)}'s model" if owners else f"{len(value)} bytes of neither directory's model"

    def misled(fmt, got, files, prepared, data_in):
        """What went wrong, in a few words."""
        def owner(value):
            return next((key for key in dirs if value == reference[key][fmt]), None)

        written = {key: v for key, v in files.items() if v != prepared[key]}
        if any(files[key] != DATA for key in data_in):
            return "the program's file that is not a bxn file replaced"
        if isinstance(got, BaseException):
            return f"{type(got).__name__} raised"
        if got == "refused":
            return "a good model refused"
        if got is not None:
            return ("bytes of neither directory's model (a mix of the two)" if owner(got) is None else
                    "the other directory's model, the directory unmoved during the call")
        if len(written) != 1:
            return "no output written" if not written else "outputs written in both directories"
        (key, value), = written.items()
        if owner(value) is None:
            return "an output of neither directory's model (a mix of the two)"
        return ("the output in the other directory than its model's" if owner(value) != key else
                "the other directory's model and output, the directory unmoved during the call")

    def converter(k):
        names = {f"o{k}.bxn": (), f"x{k}.bxn": ("b",), f"y{k}.bxn": ("a",)}  # name: where it is the program's file
        for name, data_in in names.items():
            for key in data_in:
                with open(os.path.join(dirs[key], "out", name), "wb") as f:
                    f.write(DATA)
        while not stop.is_set():
            fmt, name = random.choice(list(RELATIVE)), random.choice(list(names))
            how = "bytes" if random.random() < 0.4 else "file"
            with lock:
                moved_before, here = moves[0], os.path.basename(os.getcwd())
            try:
                if how == "bytes":
                    got = bytes(convert_to_bytes(RELATIVE[fmt], name="m"))
                else:
                    convert(RELATIVE[fmt], os.path.join("out", name), name="m")
                    got = None
            except ConversionError as exc:
                got, refusal = "refused", str(exc)
            except Exception as exc:  # noqa: BLE001
                got = exc
            with lock:
                still = moves[0] == moved_before
            files = {}
            for key, directory in dirs.items():
                try:
                    with open(os.path.join(directory, "out", name), "rb") as f:
                        files[key] = f.read()
                except FileNotFoundError:
                    files[key] = None
            prepared = {key: DATA if key in names[name] else None for key in dirs}

            def expected(key):
                if how == "bytes":
                    return ("refused" if fmt == "refused" else reference[key][fmt]), prepared
                if key in names[name] or fmt == "refused":
                    return "refused", prepared
                return None, dict(prepared, **{key: reference[key][fmt]})

            if any(got == want and files == want_files for want, want_files in
                   (expected(key) for key in ([here] if still else dirs))):
                tally.ok(("refused" if got == "refused" else "converted") +
                         ("" if still else " (the directory moved during the call)"))
            else:
                detail = (f"{fmt} to {'bytes' if how == 'bytes' else 'out/' + name} called in {here}"
                          f"{'' if still else ', moved during the call'}: "
                          f"{describe(got) if got != 'refused' else 'refused: ' + refusal}; out/{name}: "
                          + ", ".join(f"{key} {describe(v)}" for key, v in files.items()))
                tally.bad(misled(fmt, got, files, prepared, names[name]), detail)
            for key, directory in dirs.items():  # as before the call
                if files[key] != prepared[key]:
                    if prepared[key] is None:
                        os.remove(os.path.join(directory, "out", name))
                    else:
                        with open(os.path.join(directory, "out", name), "wb") as f:
                            f.write(DATA)

    run_threads(seconds, stop, [lambda: converter(0), lambda: converter(1), mover])
    os.chdir(work)
    known = {f"{kind}{k}.bxn" for kind in "oxy" for k in range(2)}
    for key, directory in dirs.items():
        left = sorted(set(os.listdir(os.path.join(directory, "out"))) - known)
        if left:
            tally.bad("files left in an output directory", f"{key}: {left}")
    count_held(tally, work)
    return tally.result(**{"moves of the directory": moves[0], "descriptors at the end": descriptor_kinds()})


def host(name, seconds, json_path):
    """One host, in a process of its own, in a temporary directory it removes."""
    import faulthandler

    faulthandler.dump_traceback_later(seconds + GRACE - 30, exit=False)  # a hang shows where
    failed = []

    def thread_failed(args):  # a fault of this script's, not an outcome: shown, and the host's result says so
        import traceback

        failed.append(args.thread.name)
        traceback.print_exception(args.exc_type, args.exc_value, args.exc_traceback, file=sys.__stderr__)

    threading.excepthook = thread_failed
    work = tempfile.mkdtemp(prefix="kestrava-soak-")
    try:
        if name in ("service", "sigchld"):
            result = service(seconds, work, make_all(work), sigchld=name == "sigchld")
        elif name == "unread stdout":
            result = unread_stdout(seconds, work, make_all(work))
        elif name == "logging later":
            result = logging_later(seconds, work, make_all(work))
        elif name.startswith("gunicorn"):
            result = gunicorn_host(seconds, work, gevent=name == "gunicorn gevent")
        else:
            result = {"time limit": time_limit, "waits for children": waits_for_children,
                      "chdir": chdir_host, "forking worker": forking_worker, "C fork": c_fork, "daemon": daemon,
                      "drops privileges": drops_privileges}[name](seconds, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failed:
        result.setdefault("wrong", {})["a thread of the soak's own failed (its traceback in what the host said)"] = \
            len(failed)
    with open(json_path, "w") as f:
        json.dump(result, f, indent=1)
    faulthandler.cancel_dump_traceback_later()
    sys.__stderr__.write("host done\n")
    sys.__stderr__.flush()


def be_the_reaper():
    """Processes the hosts leave behind become this process's children
    (PR_SET_CHILD_SUBREAPER), as under a container's init: they are found,
    and none outlives the run."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


class Reaper:
    """What the hosts leave behind, which comes to this process: a zombie
    (a process that ended, its parent gone without reaping it) is counted
    by the host whose session it was in and by how it ended, then reaped,
    every few seconds while the hosts run; at the end, every process left
    is counted, then killed and reaped."""

    def __init__(self, hosts):
        self.hosts = hosts  # {pid: name}; each host leads a session of its own
        self.zombies = collections.Counter()
        self.ends = collections.defaultdict(collections.Counter)
        self.running = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.sweeping, daemon=True)
        self.thread.start()

    def sweep(self, kill):
        strays = [c for c in children_of(os.getpid()) if c[0] not in self.hosts]
        for pid, state, command, session in strays:
            host = self.hosts.get(session, f"session {session}")
            if state != "Z":
                if not kill:
                    continue
                self.running.append(f"{host}: {pid} {command}")
                os.kill(pid, signal.SIGKILL)
            try:
                status = os.waitpid(pid, 0)[1]
            except ChildProcessError:
                continue
            if state == "Z":
                self.zombies[host] += 1
                self.ends[host][f"killed by {signal.Signals(os.WTERMSIG(status)).name}" if os.WIFSIGNALED(status)
                                else f"exit status {os.WEXITSTATUS(status)}"] += 1
        return strays

    def sweeping(self):
        while not self.stop.wait(5):
            self.sweep(kill=False)

    def finish(self):
        self.stop.set()
        self.thread.join()
        time.sleep(2)  # what ends with its host has ended by now
        for _ in range(20):
            if not self.sweep(kill=True):
                break
            time.sleep(0.5)  # the killed ones' own children come to this process next
        return {"processes left running": self.running,
                "zombies (ended, never reaped), by host": dict(self.zombies),
                "how the zombies had ended": {host: dict(ends) for host, ends in self.ends.items()}}


def summary(seconds, results, after):
    """The counts as lines for a reader; the sum of the wrong ones."""
    lines = [f"bench/soak.py: {len(results)} hosts side by side for {seconds:g} s (every count in the JSON file)", ""]
    total = 0
    for name, result in results.items():
        wrong = result.get("wrong", {})
        total += sum(wrong.values())
        lines.append(f"{name} (exit status {result.get('exit status')}, exit took {result.get('exit took (s)')} s)")
        lines.append("  right: " + ("; ".join(f"{k} {n:,}" for k, n in result.get("outcomes", {}).items()) or "none"))
        lines.append("  wrong: " + ("; ".join(f"{k} {n:,}" for k, n in wrong.items()) or "0"))
        for example in result.get("wrong examples", [])[:3]:
            lines.append(f"    e.g. {example[:300]}")
    lines.append("")
    for kind, items in after.items():
        if kind == "how the zombies had ended":
            lines.append(f"  {kind}: " + "; ".join(f"{host}: {', '.join(f'{k} {n:,}' for k, n in ends.items())}"
                                                    for host, ends in items.items()))
            continue
        count = sum(items.values()) if isinstance(items, dict) else len(items)
        total += count
        shown = [f"{k}: {n:,}" for k, n in items.items()] if isinstance(items, dict) else items[:10]
        lines.append(f"left by the hosts, {kind}: {count:,}" + "".join(f"\n    {item}" for item in shown))
    lines.append(f"\nwrong outcomes in all: {total:,}")
    return "\n".join(lines), total


def main():
    parser = argparse.ArgumentParser(description=(
        "Thirteen programs, each a host of its own kind, convert side by side; prints each host's right and wrong "
        "outcomes and what the hosts left behind, and exits 0 only when no outcome is wrong. The gunicorn hosts "
        "need gunicorn and gevent (bench/README.md)."))
    parser.add_argument("seconds", nargs="?", type=float, default=1200, help="how long each host runs (1200)")
    parser.add_argument("--json", help="write every count to this file")
    parser.add_argument("--only", help="the hosts to run, by name, comma-separated (default: all)")
    parser.add_argument("--host", choices=HOSTS, help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.host is not None:
        return host(args.host, args.seconds, args.result)

    import importlib.util

    hosts = HOSTS if args.only is None else tuple(name for name in HOSTS if name in args.only.split(","))
    missing = [name for name in ("gunicorn", "gevent") if importlib.util.find_spec(name) is None]
    if missing and any(name.startswith("gunicorn") for name in hosts):
        print(f"bench/soak.py: the gunicorn hosts need {' and '.join(missing)}, which this Python lacks: "
              f"{sys.executable} -m pip install {' '.join(missing)}", file=sys.stderr)
        return 2
    be_the_reaper()
    base = tempfile.mkdtemp(prefix="kestrava-soak-driver-")
    temporary = os.path.join(base, "tmp")  # every host's temporary directory: what is left there is seen
    os.mkdir(temporary)
    env = dict(os.environ, TMPDIR=temporary)
    children, said, done = {}, {}, {}
    unread = os.pipe()  # the unread standard output's pipe: never read
    results = {}
    reaper = None
    try:
        for name in hosts:
            result = os.path.join(base, name.replace(" ", "_") + ".json")
            stdout = unread[1] if name == "unread stdout" else subprocess.DEVNULL
            child = subprocess.Popen([sys.executable, __file__, str(args.seconds), "--host", name, "--result", result],
                                     stdout=stdout, stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
            children[name] = (child, result)
            said[name], done[name] = [], threading.Event()

            def read(child=child, lines=said[name], event=done[name]):
                for line in child.stderr:
                    lines.append(line)
                    if line == "host done\n":
                        event.set()
                event.set()

            threading.Thread(target=read, daemon=True).start()
        reaper = Reaper({child.pid: name for name, (child, _) in children.items()})
        deadline = time.monotonic() + args.seconds + GRACE
        for name, (child, result) in children.items():
            # The host says it is done, then returns from its main thread: how
            # long its exit takes (threads still converting) is timed from there.
            reported = done[name].wait(max(0.0, deadline - time.monotonic())) and "host done\n" in said[name]
            finished = time.monotonic()
            try:
                child.wait(timeout=120 if reported else 0)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
            try:
                with open(result) as f:
                    results[name] = json.load(f)
            except (OSError, ValueError):
                results[name] = {}
            took = round(time.monotonic() - finished, 2)
            wrong = results[name].setdefault("wrong", {})
            if not reported:
                wrong["the host hung: killed at its deadline (its threads' stacks in what it said)"] = 1
            elif child.returncode != 0:
                wrong[f"the host's exit status {child.returncode}"] = 1
            elif took > 10:
                wrong["the host's exit took more than 10 s once its main thread returned"] = 1
            results[name].update({"exit status": child.returncode, "exit took (s)": took,
                                  "said": "".join(said[name])[-4000:]})
    finally:
        for child, _ in children.values():
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        os.close(unread[0])
        os.close(unread[1])
        after = reaper.finish() if reaper else {}
        after["entries left in the temporary directory"] = sorted(os.listdir(temporary))
        shutil.rmtree(base, ignore_errors=True)
    text, total = summary(args.seconds, results, after)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"seconds": args.seconds, "hosts": results, "left by the hosts": after,
                       "wrong outcomes in all": total}, f, indent=1)
    return 1 if total else 0


if __name__ == "__main__":
    try:
        status = main()
    except SystemExit:  # (--help, a wrong argument)
        raise
    except BaseException:
        import traceback

        traceback.print_exc(file=sys.__stderr__)
        sys.exit(1)
    sys.exit(status)
