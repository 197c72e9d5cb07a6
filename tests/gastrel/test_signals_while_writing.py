"""A signal handler of the program runs at once while the writer and its
memory planner work, whatever the model's size, and its exception ends the
writing as itself."""
import contextlib
import io

import numpy as np
import pytest

from alarms import LATEST, lateness, shortest_time
from kestrava_bxn.gastrel import KestravaExporter
from writer_graphs import model_graph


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


def write(mg):
    with contextlib.redirect_stdout(io.StringIO()):
        KestravaExporter(mg, "m").run()


def fifty_thousand():
    return chain(50000, 4)


@pytest.fixture(scope="module")
def writing_time():
    return shortest_time(write, fifty_thousand)


@pytest.mark.parametrize("moment", [0.05, 0.3, 0.55, 0.8])
def test_the_programs_handler_runs_at_once_while_the_writer_works(writing_time, moment):
    # An alarm at a moment of the writing (a share of its time): planning,
    # the layers, the model table.
    assert lateness(write, moment * writing_time, fifty_thousand) < LATEST
