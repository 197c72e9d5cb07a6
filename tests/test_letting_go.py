"""What a conversion made is let go a piece at a time at its end (the
importer once its graph is taken, the graph once the file is made), a
pending signal's handler let in between the pieces: the end of a large
conversion is no stretch without a handler. The graph an importer gave
stays whole when the importer lets go."""
import contextlib
import io
import signal
import time

import pytest

from chain_models import chain_mmdnn, chain_nnef, chain_onnx, chain_tflite

N = 100000


def onnx_importer(tmp):
    from kestrava_bxn.pilvane import ONNXImporter

    return ONNXImporter(str(chain_onnx(tmp / "m.onnx", N)))


def tflite_importer(tmp):
    from kestrava_bxn.wenlor import TFLiteImporter

    return TFLiteImporter(str(chain_tflite(tmp / "m.tflite", N)))


def mmdnn_importer(tmp):
    from kestrava_bxn.corvish import MMdnnImporter

    return MMdnnImporter(str(chain_mmdnn(tmp / "m", N))[: -len(".pb")])


def nnef_importer(tmp):
    from kestrava_bxn.dulmark import NNEFImporter

    return NNEFImporter(str(chain_nnef(tmp / "m.nnef", N)), "nhwc")


def handler_calls(work):
    """How many times a timer every 2 ms ran its handler while work() ran: a
    step that lets none in runs it once, after it returns."""
    calls = []
    old = signal.signal(signal.SIGALRM, lambda signum, frame: calls.append(time.monotonic()))
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    try:
        work()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    return len(calls)


@pytest.mark.quiet_process
@pytest.mark.parametrize("make", [onnx_importer, tflite_importer, mmdnn_importer, nnef_importer],
                         ids=["onnx", "tflite", "mmdnn", "nnef"])
def test_an_importer_and_its_graph_let_go_a_piece_at_a_time(tmp_path, make):
    with contextlib.redirect_stdout(io.StringIO()):
        importer = make(tmp_path)
        graph, inputs, outputs = importer.run()
    size = len(graph)
    assert handler_calls(importer.let_go) >= 3
    assert len(graph) == size and list(outputs) == [f"t{N - 1}"]  # (what run() gave stays whole)
    del importer
    assert handler_calls(graph.let_go) >= 3
    assert len(graph) == 0 and graph.number_of_edges() == 0
    graph.add_node("a")  # (an empty graph, as any other)
    assert list(graph.nodes()) == ["a"]


def test_a_handlers_exception_while_the_graph_lets_go_leaves_it_empty():
    from kestrava_bxn._core import OpGraph

    class Stop(Exception):
        pass

    g = OpGraph()
    for i in range(200000):
        g.add_node(f"n{i}", op="relu")

    def stop(signum, frame):
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise Stop

    old = signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.02)  # (once it has begun)
    try:
        with pytest.raises(Stop):
            g.let_go()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert len(g) == 0
