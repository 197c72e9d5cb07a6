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
  importers' records then reach its handler.

    python bench/soak.py [SECONDS] [--json FILE]

It prints, and writes as JSON, the count of each outcome per host (every
conversion either gives the reference bytes, is refused with ConversionError
where the model is refused, or, in the main thread, raises the very
exception the program's handler raised with the old output file as it was),
every wrong one, and the curve of the service's resident memory, open
descriptors and threads. Nothing here is a test: the suite's
test_in_a_program.py and test_boundary.py check each behaviour; this
measures a long run of them together."""
import argparse
import collections
import json
import multiprocessing
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

HOSTS = ("service", "sigchld", "unread stdout", "logging later")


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


def make_all(work):
    from signal_models import make_models, refused_model

    models = {fmt: str(p) for fmt, p in make_models(os.path.join(work, "models")).items()}
    models["refused"] = str(refused_model(os.path.join(work, "models", "refused.onnx")))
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

    from kestrava_bxn import nnef_parse
    from kestrava_bxn.convert import ConversionError, convert, convert_to_bytes

    formats = [f for f in models if f != "refused"]
    reference = {f: bytes(convert_to_bytes(models[f], name="m")) for f in formats}
    reference["refused"] = b""
    outcomes = collections.Counter()
    wrong = []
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
        outcomes[outcome.split(":")[0] if ":" in outcome else outcome] += 1
        if ":" in outcome and len(wrong) < 50:
            wrong.append(outcome)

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
            outcomes["between conversions"] += 1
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
            outcomes["between conversions"] += 1
    for p in pending:
        record(p.get())
    if pool is not None:
        pool.close()
        pool.join()
    del raised[:]
    open_before_collection = len(os.listdir("/proc/self/fd"))
    collected = gc.collect()  # what reference cycles held (with the collector off all along)
    kinds = collections.Counter()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        kinds[target.split(":")[0] if ":" in target else os.path.dirname(target)] += 1
    return {"outcomes": dict(outcomes), "wrong": wrong, "open at the end": open_before_collection,
            "open after a collection": dict(kinds), "objects the collection freed": collected,
            "NNEF parse servers at the end": len(nnef_parse._live),
            "of them in the pool": sum(any(s is i for i in nnef_parse._idle) for s in nnef_parse._live),
            "handler calls": {signal.Signals(s).name: n for s, n in calls.items()}, "curve": curve}


def unread_stdout(seconds, work, models):
    """Threads convert, their progress to a standard output nobody reads;
    the main thread returns once the time is up (the driver times the exit)."""
    from kestrava_bxn.convert import convert_to_bytes

    counts = collections.Counter()
    formats = [f for f in models if f != "refused"]
    sys.stderr = Sink()  # (the notices; standard output stays the unread pipe)

    def worker():
        while True:
            fmt = random.choice(formats)
            try:
                convert_to_bytes(models[fmt], name="m")
                counts["converted"] += 1
            except BaseException as exc:  # noqa: BLE001
                counts[f"{fmt}: {type(exc).__name__}: {exc}"] += 1

    for _ in range(3):
        threading.Thread(target=worker, daemon=True).start()
    time.sleep(seconds)
    return {"outcomes": dict(counts)}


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
    return {"outcomes": dict(counts)}


def host(name, seconds, json_path):
    work = tempfile.mkdtemp(prefix="kestrava-soak-")
    models = make_all(work)
    if name in ("service", "sigchld"):
        result = service(seconds, work, models, sigchld=name == "sigchld")
    elif name == "unread stdout":
        result = unread_stdout(seconds, work, models)
    else:
        result = logging_later(seconds, work, models)
    with open(json_path, "w") as f:
        json.dump(result, f, indent=1)
    sys.__stderr__.write("host done\n")
    sys.__stderr__.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("seconds", nargs="?", type=float, default=1200)
    parser.add_argument("--json")
    parser.add_argument("--host", choices=HOSTS, help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.host is not None:
        return host(args.host, args.seconds, args.result)

    work = tempfile.mkdtemp(prefix="kestrava-soak-driver-")
    children = {}
    unread = os.pipe()  # the unread standard output's pipe: never read
    for name in HOSTS:
        result = os.path.join(work, name.replace(" ", "_") + ".json")
        stdout = unread[1] if name == "unread stdout" else subprocess.DEVNULL
        children[name] = (subprocess.Popen([sys.executable, __file__, str(args.seconds), "--host", name,
                                            "--result", result], stdout=stdout, stderr=subprocess.PIPE, text=True),
                          result)
    results = {}
    for name, (child, result) in children.items():
        # The host says it is done, then returns from its main thread: how
        # long its exit takes (threads still converting) is timed from there.
        line = child.stderr.readline()
        done = time.monotonic()
        try:
            child.wait(timeout=120)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        err = child.stderr.read()
        try:
            with open(result) as f:
                results[name] = json.load(f)
        except OSError:
            results[name] = {}
        results[name].update({"exit status": child.returncode, "exit took (s)": round(time.monotonic() - done, 2),
                              "said": (line + err)[-2000:]})
    os.close(unread[0])
    os.close(unread[1])
    print(json.dumps(results, indent=1))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    try:
        main()
    except BaseException:
        import traceback

        traceback.print_exc(file=sys.__stderr__)
        sys.exit(1)
