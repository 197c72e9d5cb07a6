"""A signal handler of the program runs at once while the MMdnn importer
works (the IR graph's names, the nodes' handlers, the outputs found, the
clean-up), whatever the model's size, and its exception ends the import as
itself."""
import contextlib
import io

import pytest

import irbuild as b
from alarms import LATEST, lateness, shortest_time
from kestrava_bxn.corvish import MMdnnImporter

N = 100000


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    """N Sigmoid and Relu nodes, one after the other: the model files' prefix."""
    g = b.graph()
    b.data_input(g, "x", [1, 64])
    for i in range(N):
        b.node(g, f"t{i}", "Relu" if i % 2 else "Sigmoid", [f"t{i - 1}" if i else "x"], shapes=[[1, 64]])
    return b.save(g, tmp_path_factory.mktemp("chain") / "chain", weights={})


def imported(prefix):
    with contextlib.redirect_stdout(io.StringIO()):
        return MMdnnImporter(prefix).run()


@pytest.fixture(scope="module")
def import_time(chain):
    return shortest_time(imported, lambda: chain)


@pytest.mark.quiet_process
@pytest.mark.parametrize("moment", [0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 0.95])
def test_the_programs_handler_runs_at_once_while_the_importer_works(chain, import_time, moment):
    # An alarm at a moment of the import (a share of its time): the names,
    # the nodes' handlers, the outputs and the clean-up.
    assert lateness(imported, moment * import_time, lambda: chain) < LATEST
