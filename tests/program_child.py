"""A program that converts models the way a service does, with signal
handlers, threads, forks and an exit of its own; run by test_in_a_program.py
as `python program_child.py CASE MODELS_JSON WORK_DIR [SECONDS]`. It prints
one JSON line: what it saw."""
import builtins
import io
import json
import logging
import os
import random
import signal
import sys
import threading
import time

case, models, work = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0

from kestrava_bxn.convert import ConversionError, convert, convert_to_bytes  # noqa: E402

FORMATS = [fmt for fmt in models if fmt != "refused"]


class Sink(io.TextIOBase):
    """Where the conversions' progress and notices go (redirecting per call
    would not do: threads convert at the same time)."""

    def write(self, text):
        return len(text)


sys.stdout = sys.stderr = Sink()


def quietly(function, *args, **kwargs):
    return function(*args, **kwargs)


REFERENCE = {fmt: bytes(quietly(convert_to_bytes, models[fmt], name="m")) for fmt in FORMATS}
OLD = b"\0\0\0\0BXNx an older file"  # what each output holds before a conversion replaces it


def state():
    """What a library must leave as it found it."""
    root = logging.getLogger()
    handlers = tuple(signal.getsignal(s) for s in sorted(signal.valid_signals())
                     if s not in (signal.SIGKILL, signal.SIGSTOP))
    return handlers, builtins.__import__, root.level, tuple(root.handlers)


def open_descriptors():
    """This process's descriptors and what each is open on."""
    found = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            found[int(fd)] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
    return found


def leftovers():
    return sorted(n for n in os.listdir(work) if not n.endswith(".bxn"))


def report(**said):
    sys.__stdout__.write(json.dumps(said) + "\n")
    sys.__stdout__.flush()


def output(name):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(OLD)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- 1, 2: handlers that return; the process as it was found ---------------------

def returning():
    calls = {"n": 0}

    def handler(signum, frame):
        calls["n"] += 1

    for signum in (signal.SIGHUP, signal.SIGTERM, signal.SIGUSR1, signal.SIGALRM):
        signal.signal(signum, handler)
    before = state()
    stop = threading.Event()

    def sender():
        while not stop.is_set():
            os.kill(os.getpid(), random.choice((signal.SIGHUP, signal.SIGTERM, signal.SIGUSR1)))
            time.sleep(0.002)

    thread = threading.Thread(target=sender)
    thread.start()
    signal.setitimer(signal.ITIMER_REAL, 0.003, 0.003)
    counts = {"converted": 0, "refused": 0}
    wrong = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for fmt in FORMATS + ["refused"]:
            path = output(f"{fmt}.bxn")
            try:
                size = quietly(convert, models[fmt], path, name="m")
            except ConversionError:
                if fmt != "refused":
                    wrong.append(f"{fmt}: refused")
                counts["refused"] += 1
                if read(path) != OLD:
                    wrong.append(f"{fmt}: a refusal changed the output")
            else:
                data = read(path)
                if fmt == "refused" or size != len(REFERENCE[fmt]) or data != REFERENCE[fmt]:
                    wrong.append(f"{fmt}: returned {size}, the file holds {len(data)} bytes")
                counts["converted"] += 1
            if state() != before:
                wrong.append(f"{fmt}: the process's state changed")
    signal.setitimer(signal.ITIMER_REAL, 0)
    stop.set()
    thread.join()
    report(**counts, wrong=wrong[:10], wrong_count=len(wrong), calls=calls["n"], leftovers=leftovers())


# ---- 3: handlers that raise -------------------------------------------------------

class Timeout(Exception):
    pass


class Cancel(BaseException):
    pass


def raising():
    raised = []

    def on_alarm(signum, frame):
        raised.append(Timeout("time limit of the program"))
        raise raised[-1]

    def on_term(signum, frame):
        raised.append(Cancel())
        raise raised[-1]

    def on_usr1(signum, frame):  # the type of the conversion's own failures
        raised.append(ValueError("the program's own"))
        raise raised[-1]

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGUSR1, on_usr1)
    before = state()
    took = {}
    for fmt in FORMATS:
        start = time.monotonic()
        quietly(convert, models[fmt], output(f"{fmt}.bxn"), name="m")
        took[fmt] = time.monotonic() - start
    counts = {"converted": 0, "raised": 0}
    wrong = []
    descriptors = open_descriptors()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        fmt = random.choice(FORMATS)
        signum = random.choice((signal.SIGALRM, signal.SIGTERM, signal.SIGUSR1))
        delay = random.uniform(0, took[fmt] * 1.2)
        path = output(f"{fmt}.bxn")
        del raised[:]
        outcome, timer, returned = None, None, None
        try:
            try:
                if signum == signal.SIGALRM:
                    signal.setitimer(signal.ITIMER_REAL, delay)
                else:
                    timer = threading.Timer(delay, os.kill, (os.getpid(), signum))
                    timer.start()
                quietly(convert, models[fmt], path, name="m")
                # What was raised until now was raised while it converted; a
                # signal from here on comes in this loop's own steps.
                returned = len(raised)
            except BaseException as exc:  # noqa: BLE001
                outcome = exc
            # A signal that has not come by now is not sent; one that comes
            # once the conversion is over is no concern here.
            signal.setitimer(signal.ITIMER_REAL, 0)
            if timer is not None:
                timer.cancel()
                timer.join()
            time.sleep(0.002)
        except BaseException as late:  # noqa: BLE001
            if not raised or late is not raised[-1]:
                raise
        data = read(path)
        if outcome is None:
            counts["converted"] += 1
            where = []
            if raised[:returned or 0]:
                tb = raised[0].__traceback__
                while tb is not None:
                    where.append(tb.tb_frame.f_code.co_name)
                    tb = tb.tb_next
            if data != REFERENCE[fmt]:
                wrong.append(f"{fmt}: returned, the file holds {len(data)} bytes")
            if set(where) - {"raising", "on_alarm", "on_term", "on_usr1"}:  # raised inside, and passed over
                wrong.append(f"{fmt}: returned, though {raised[0]!r} was raised in {where}")
        else:
            counts["raised"] += 1
            names = []
            tb = outcome.__traceback__
            while tb is not None:
                names.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            if not raised or outcome is not raised[0]:
                wrong.append(f"{fmt}: {type(outcome).__name__}: {outcome} in place of the program's exception "
                             f"{raised!r}")
            elif not set(names) & {"on_alarm", "on_term", "on_usr1"}:
                wrong.append(f"{fmt}: the program's exception lost its traceback")
            elif data not in (OLD, REFERENCE[fmt]):
                wrong.append(f"{fmt}: the output holds {len(data)} bytes")
            elif data == REFERENCE[fmt]:
                counts["after_the_file"] = counts.get("after_the_file", 0) + 1
        if leftovers():
            wrong.append(f"{fmt}: left {leftovers()}")
            break
        if state() != before:
            wrong.append(f"{fmt}: the process's state changed")
    signal.setitimer(signal.ITIMER_REAL, 0)
    time.sleep(0.1)
    after = {}
    for fmt in FORMATS:
        after[fmt] = quietly(convert_to_bytes, models[fmt], name="m") == REFERENCE[fmt]
    del raised[:]
    outcome = None
    import gc

    gc.collect()  # what the exceptions' tracebacks held is let go
    lost = {fd: target for fd, target in open_descriptors().items() if descriptors.get(fd) != target}
    report(**counts, wrong=wrong[:10], wrong_count=len(wrong), after=after, descriptors_lost=lost)


# ---- 4: threads -------------------------------------------------------------------

def threads():
    signal.signal(signal.SIGTERM, lambda signum, frame: None)
    stop = threading.Event()
    outcomes = []

    def worker(k):
        while not stop.is_set():
            fmt = (FORMATS + ["refused"])[k % (len(FORMATS) + 1)]
            k += 1
            try:
                data = quietly(convert_to_bytes, models[fmt], name="m")
                outcomes.append("converted" if fmt != "refused" and data == REFERENCE[fmt] else f"{fmt}: wrong bytes")
            except ConversionError:
                outcomes.append("refused" if fmt == "refused" else f"{fmt}: refused")
            except BaseException as exc:  # noqa: BLE001
                outcomes.append(f"{fmt}: {type(exc).__name__}: {exc}")

    workers = [threading.Thread(target=worker, args=(k,)) for k in range(3)]
    for w in workers:
        w.start()
    caught = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            os.kill(os.getpid(), random.choice((signal.SIGINT, signal.SIGTERM)))
            time.sleep(0.05)
        except KeyboardInterrupt:
            caught += 1
    stop.set()
    for w in workers:
        w.join()
    wrong = sorted({o for o in outcomes if o not in ("converted", "refused")})
    report(converted=outcomes.count("converted"), refused=outcomes.count("refused"), wrong=wrong[:10],
           caught=caught)


# ---- 6: fork ----------------------------------------------------------------------

def in_the_child():
    """A forked child: every format converts."""
    signal.alarm(120)  # a hang ends the child
    try:
        for fmt in FORMATS:
            if quietly(convert_to_bytes, models[fmt], name="m") != REFERENCE[fmt]:
                sys.__stderr__.write(f"{fmt}: other bytes in the child\n")
                os._exit(1)
    except BaseException:  # noqa: BLE001
        import traceback

        traceback.print_exc(file=sys.__stderr__)
        os._exit(1)
    os._exit(0)


def fork():
    stop = threading.Event()

    def worker():
        while not stop.is_set():
            quietly(convert_to_bytes, models["nnef"], name="m")

    thread = threading.Thread(target=worker)
    thread.start()
    children = []
    for _ in range(int(seconds)):
        time.sleep(random.uniform(0.05, 0.3))
        pid = os.fork()
        if pid == 0:
            in_the_child()
        children.append(pid)
    stop.set()
    thread.join()
    statuses = []
    for pid in children:
        _, status = os.waitpid(pid, 0)
        statuses.append(os.waitstatus_to_exitcode(status))
    report(statuses=statuses)


# ---- 7: a conversion in a signal handler ------------------------------------------

def reentrant():
    nested = []
    inside = []

    def handler(signum, frame):
        if inside:  # the timer came again while the handler converts
            return
        inside.append(True)
        try:
            nested.append(quietly(convert_to_bytes, models["nnef"], name="m") == REFERENCE["nnef"])
        finally:
            inside.pop()

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.05)
    outer = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        outer.append(quietly(convert_to_bytes, models["nnef"], name="m") == REFERENCE["nnef"])
    signal.setitimer(signal.ITIMER_REAL, 0)
    report(outer=len(outer), nested=len(nested), all_equal=all(outer + nested))


# ---- 8: an exit while daemon threads convert --------------------------------------

def exit_with_daemons():
    """Each failure a daemon thread's conversion meets is written to
    WORK/failures as `format: text` (a thread can still write there while the
    interpreter exits)."""
    log = os.open(os.path.join(work, "failures"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)

    def worker(k):
        while True:
            fmt = FORMATS[k % len(FORMATS)]
            k += 1
            try:
                quietly(convert_to_bytes, models[fmt], name="m")
            except Exception as exc:  # noqa: BLE001  (refused once the interpreter exits)
                os.write(log, f"{fmt}: {type(exc).__name__}: {exc}".replace("\n", " ").encode() + b"\n")

    for k in range(4):
        threading.Thread(target=worker, args=(k,), daemon=True).start()
    time.sleep(random.uniform(0.1, seconds))
    sys.exit(0)


try:
    {"returning": returning, "raising": raising, "threads": threads, "fork": fork,
     "reentrant": reentrant, "exit": exit_with_daemons}[case]()
except Exception:
    import traceback

    traceback.print_exc(file=sys.__stderr__)
    sys.exit(1)
