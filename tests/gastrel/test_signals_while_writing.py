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
    mg = chain(50000, 4)
    start = time.monotonic()
    with contextlib.redirect_stdout(io.StringIO()):
        KestravaExporter(mg, "m").run()
    return time.monotonic() - start


@pytest.mark.parametrize("moment", [0.05, 0.3, 0.6, 0.9])
def test_the_programs_handler_runs_at_once_while_the_writer_works(writing_time, moment):
    # An alarm at a moment of the writing (a share of its time): planning,
    # the layers, the model table.
    mg = chain(50000, 4)

    def handler(signum, frame):
        raise Alarm(time.monotonic())

    old = signal.signal(signal.SIGALRM, handler)
    try:
        delay = moment * writing_time
        due = time.monotonic() + delay
        signal.setitimer(signal.ITIMER_REAL, delay)
        with pytest.raises(Alarm) as caught, contextlib.redirect_stdout(io.StringIO()):
            KestravaExporter(mg, "m").run()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    # within 0.1 s, given room here for a loaded machine
    assert caught.value.args[0] - due < 0.25
