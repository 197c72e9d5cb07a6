"""A signal handler of the program runs at once while the ONNX importer
works (the import graph, the nodes, the clean-up passes), whatever the
model's size, and its exception ends the import as itself."""
import contextlib
import io

import pytest
from onnx import TensorProto, helper

from alarms import LATEST, lateness, shortest_time
from kestrava_bxn.pilvane import ONNXImporter

N = 100000


@pytest.fixture(scope="module")
def chain():
    """N Relu and Sigmoid nodes, one after the other: the serialized model."""
    nodes = [helper.make_node("Relu" if i % 2 else "Sigmoid", [f"t{i - 1}" if i else "x"], [f"t{i}"])
             for i in range(N)]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64])],
                          [helper.make_tensor_value_info(f"t{N - 1}", TensorProto.FLOAT, [1, 64])])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)]).SerializeToString()


def imported(data):
    with contextlib.redirect_stdout(io.StringIO()):
        return ONNXImporter(data).run()


@pytest.fixture(scope="module")
def import_time(chain):
    return shortest_time(imported, lambda: chain)


@pytest.mark.quiet_process
@pytest.mark.parametrize("moment", [0.1, 0.35, 0.6, 0.85])
def test_the_programs_handler_runs_at_once_while_the_importer_works(chain, import_time, moment):
    # An alarm at a moment of the import (a share of its time): the tensor
    # graph, the nodes' handlers, the passes.
    assert lateness(imported, moment * import_time, lambda: chain) < LATEST
