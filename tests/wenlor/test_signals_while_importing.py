"""A signal handler of the program runs at once while the TFLite importer
works (the tensor graph, the tensors' names, the operators, the clean-up
passes), whatever the model's size, and its exception ends the import as
itself."""
import contextlib
import io

import pytest

import tflbuild as t
from alarms import LATEST, lateness, shortest_time
from kestrava_bxn.wenlor import TFLiteImporter

N = 100000


@pytest.fixture(scope="module")
def chain():
    """N LOGISTIC and RELU operators, one after the other: the model's bytes."""
    tensors = [t.T("x", [1, 64])] + [t.T(f"t{i}", [1, 64]) for i in range(N)]
    operators = [(i % 2, [i], [i + 1]) for i in range(N)]
    return t.build(tensors, operators, inputs=[0], outputs=[N], opcodes=["LOGISTIC", "RELU"])


def imported(data):
    with contextlib.redirect_stdout(io.StringIO()):
        return TFLiteImporter(data).run()


@pytest.fixture(scope="module")
def import_time(chain):
    return shortest_time(imported, lambda: chain)


@pytest.mark.quiet_process
@pytest.mark.parametrize("moment", [0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 0.95])
def test_the_programs_handler_runs_at_once_while_the_importer_works(chain, import_time, moment):
    # An alarm at a moment of the import (a share of its time): the tensor
    # graph and names, the operators' handlers, the passes.
    assert lateness(imported, moment * import_time, lambda: chain) < LATEST
