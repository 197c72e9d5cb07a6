"""How late a program's signal handler runs while the package works: an
alarm comes at a moment of a piece of work (a share of its measured time),
and its handler's exception records when it ran."""
import gc
import signal
import time

import pytest


class Alarm(Exception):
    pass


def shortest_time(work, make=lambda: None, runs=2):
    """The shortest of `runs` runs of work(make()) (the first also loads what
    it uses); make() is not timed."""
    times = []
    for _ in range(runs):
        made = make()
        start = time.monotonic()
        work(made)
        times.append(time.monotonic() - start)
    return min(times)


def lateness(work, delay, make=lambda: None, tries=4):
    """How long after an alarm due `delay` seconds into work(make()) its
    handler ran. A run quicker than the one measured, which ends before its
    alarm, is made again with the alarm sooner."""
    def handler(signum, frame):
        raise Alarm(time.monotonic())

    # The objects the test process holds already (a whole suite's, where it
    # was collected) are set aside from the interpreter's collections: their
    # pauses, over objects not the package's, would be timed as its own.
    gc.collect()
    gc.freeze()
    old = signal.signal(signal.SIGALRM, handler)
    try:
        for _ in range(tries):
            made = make()
            due = time.monotonic() + delay
            signal.setitimer(signal.ITIMER_REAL, delay)
            try:
                work(made)
                signal.setitimer(signal.ITIMER_REAL, 0)
            except Alarm as e:
                return e.args[0] - due
            delay *= 0.7
        pytest.fail("every run ended before its alarm")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        gc.unfreeze()


# Within 0.1 s, given room here for a loaded machine.
LATEST = 0.25
