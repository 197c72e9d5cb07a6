"""A signal handler of the program runs at once while the ONNX importer
works (the import graph, the nodes, the clean-up passes), whatever the
model's size, and its exception ends the import as itself."""
import contextlib
import io
import signal
import time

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


@pytest.mark.quiet_process
def test_the_programs_handler_runs_inside_each_long_step(chain):
    # The model's parse and the clean-up passes, each on its own. A timer every 2 ms: a step that
    # lets a pending handler run is entered by it many times; one that does
    # not runs it once, after it returns. Each step here takes 50 ms or more
    # on this model (a million nodes: 0.5 to 1.5 s).
    calls = []
    old = signal.signal(signal.SIGALRM, lambda signum, frame: calls.append(time.monotonic()))
    inside = {}

    def timed(step, call):
        calls.clear()
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
        try:
            result = call()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        inside[step] = len(calls)
        return result

    try:
        with contextlib.redirect_stdout(io.StringIO()):
            importer = timed("parse the model", lambda: ONNXImporter(chain))
            importer.output_names = [f"t{N - 1}"]
            for step in ("generate_import_graph", "import_inputs", "import_constants", "import_nodes",
                         "back_propagate_format"):
                getattr(importer, step)()
            for step in ("clean_pad", "clean_clip_to_relu6", "clean_expand_mul_to_resize_quant",
                         "clean_nchw_to_nhwc", "clean_transpose", "clean_filters", "clean_reduce_ops",
                         "clean_params", "clean_constants", "clean_quant_dequant", "find_subgraph_inputs",
                         "prune_graph", "check_writable"):
                timed(step, getattr(importer, step))
    finally:
        signal.signal(signal.SIGALRM, old)
    slow = {step: n for step, n in inside.items() if n < 3 and step != "find_subgraph_inputs"}
    assert not slow, f"steps that let no handler in while they ran (handler calls): {slow}"
