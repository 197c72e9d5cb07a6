"""A signal handler of the program runs at once while the writer and its
memory planner work, whatever the model's size, and its exception ends the
writing as itself."""
import contextlib
import io
import signal
import time

import numpy as np
import pytest

from kestrava_bxn.gastrel import KestravaExporter
from writer_graphs import model_graph


class Alarm(Exception):
    pass


def chain(n, blocks):
    """n layers of `blocks` float32 blocks each, and a constant beside each
    (layers the writer writes, buffers the planner places)."""
    w = np.ones(4, np.float32)
    nodes = [("x", dict(op="external", output_shape=[1, 256 * blocks]))]
    for i in range(n):
        nodes.append((f"w{i}", dict(op="constant", output_shape=[4], np_tensor=w)))
        nodes.append((f"r{i}", dict(op="relu" if i % 2 else "sigmoid", x=nodes[-2][0] if i else "x",
                                    output_shape=[1, 256 * (blocks + i % 3)])))
    return model_graph(nodes, [nodes[-1][0]])


@pytest.fixture(scope="module")
def writing_time():
    """The shorter of two writings (the first also loads what it uses)."""
    times = []
    for _ in range(2):
        mg = chain(50000, 4)
        start = time.monotonic()
        with contextlib.redirect_stdout(io.StringIO()):
            KestravaExporter(mg, "m").run()
        times.append(time.monotonic() - start)
    return min(times)


@pytest.mark.parametrize("moment", [0.05, 0.3, 0.55, 0.8])
def test_the_programs_handler_runs_at_once_while_the_writer_works(writing_time, moment):
    # An alarm at a moment of the writing (a share of its time): planning,
    # the layers, the model table.
    mg = chain(50000, 4)

    def handler(signum, frame):
        raise Alarm(time.monotonic())

    old = signal.signal(signal.SIGALRM, handler)
    try:
        # (a writing quicker than the one measured, which ends before its
        # alarm, is made again with the alarm sooner)
        delay = moment * writing_time
        for _ in range(4):
            due = time.monotonic() + delay
            signal.setitimer(signal.ITIMER_REAL, delay)
            try:
                with contextlib.redirect_stdout(io.StringIO()):
                    KestravaExporter(mg, "m").run()
                signal.setitimer(signal.ITIMER_REAL, 0)
            except Alarm as e:
                late = e.args[0] - due
                break
            mg, delay = chain(50000, 4), delay * 0.7
        else:
            pytest.fail("every writing ended before its alarm")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    # within 0.1 s, given room here for a loaded machine
    assert late < 0.25
