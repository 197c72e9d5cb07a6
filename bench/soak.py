"""A service's day, shortened: one process converts all five formats through
the Python API for a while, in its main thread, in worker threads and in a
pool of forked processes, while signals come at random moments to handlers
of the program's own, some that return (a "reload", a "stop after this
job") and some that raise (a time limit, a cancellation).

    python bench/soak.py [SECONDS] [--json FILE]

It prints, and writes as JSON, the count of each outcome (every conversion
either gives the reference bytes, is refused with ConversionError where the
model is refused, or, in the main thread, raises the very exception the
program's handler raised with the old output file as it was), every wrong
one, and the curve of the process's resident memory, open descriptors and
threads. Nothing here is a test: the suite's test_in_a_program.py checks
each behaviour; this measures a long run of them together."""
import argparse
import collections
import json
import multiprocessing
import os
import random
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))


class Timeout(Exception):
    pass


class Cancel(BaseException):
    pass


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("seconds", nargs="?", type=float, default=1200)
    parser.add_argument("--json")
    args = parser.parse_args()

    from signal_models import make_models, refused_model

    work = tempfile.mkdtemp(prefix="kestrava-soak-")
    models = {fmt: str(p) for fmt, p in make_models(os.path.join(work, "models")).items()}
    models["refused"] = str(refused_model(os.path.join(work, "models", "refused.onnx")))
    real_stdout = sys.stdout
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
        if converting:
            raised.append(Timeout())
            raise raised[-1]

    def on_usr2(signum, frame):
        if converting:
            raised.append(Cancel())
            raise raised[-1]

    calls = collections.Counter()
    signal.signal(signal.SIGALRM, on_alarm)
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
            stop.wait(max(1.0, args.seconds / 60))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    threads += [threading.Thread(target=sender), threading.Thread(target=sampler)]
    for t in threads:
        t.start()
    pool = multiprocessing.get_context("fork").Pool(2, maxtasksperchild=50)
    pending = []
    main_out = os.path.join(work, "main")
    os.mkdir(main_out)
    old = b"\0\0\0\0BXNx an older file"
    end = time.monotonic() + args.seconds
    while True:
        try:
            if time.monotonic() >= end:
                break
            if len(pending) < 4:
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
            try:
                converting.append(True)
                if random.random() < 0.3:
                    signal.setitimer(signal.ITIMER_REAL, random.uniform(0.0005, 0.02))
                convert(models[fmt], target, name="m")
                converting.clear()
            except ConversionError as exc:
                outcome = exc if any(exc is r for r in raised) else ("refused", exc)
            except BaseException as exc:  # noqa: BLE001
                outcome = exc
            converting.clear()
            signal.setitimer(signal.ITIMER_REAL, 0)
            with open(target, "rb") as f:
                data = f.read()
            if outcome is None:
                record("main converted" if fmt != "refused" and data == reference[fmt] else
                       f"main {fmt}: returned, the file holds {len(data)} bytes")
            elif isinstance(outcome, tuple):
                record("main refused" if fmt == "refused" and data == old else
                       f"main {fmt}: refused ({outcome[1]}) with {raised!r} raised")
            elif any(outcome is r for r in raised):  # a second one may end the first's way out

                record("main the program's own exception" if data in (old, reference[fmt]) else
                       f"main {fmt}: {type(outcome).__name__} with the file holding {len(data)} bytes")
            else:
                record(f"main {fmt}: {type(outcome).__name__}: {outcome}")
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
    pool.close()
    pool.join()
    import gc

    open_before_collection = len(os.listdir("/proc/self/fd"))
    gc.collect()  # what exceptions' tracebacks held in reference cycles is let go
    kinds = collections.Counter()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        kinds[target.split(":")[0] if ":" in target else os.path.dirname(target)] += 1
    result = {"seconds": args.seconds, "outcomes": dict(outcomes), "wrong": wrong,
              "open at the end": open_before_collection, "open after a collection": dict(kinds),
              "NNEF parse servers at the end": len(nnef_parse._live),
              "handler calls": {signal.Signals(s).name: n for s, n in calls.items()}, "curve": curve}
    sys.stdout = real_stdout
    print(json.dumps(result, indent=1))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    try:
        main()
    except BaseException:
        import traceback

        traceback.print_exc(file=sys.__stderr__)
        sys.exit(1)
