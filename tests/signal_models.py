"""Small models of every format the converter reads, made once per test
session, for the tests that stop conversions with signals."""
import os
import pathlib
import sys

TESTS = pathlib.Path(__file__).parent
RESNET = TESTS / "fixtures" / "tflite" / "models" / "small_resnet_f32.tflite"

# The start of a child program that stops itself: its Finder, put first on
# sys.meta_path, calls the program's interrupt() when the module named by
# the program's `what` is first looked for (while it is being loaded).
FINDER = """import sys

class Finder:
    def find_spec(self, name, path=None, target=None):
        if name == what:
            sys.meta_path.remove(self)
            interrupt()
        return None
"""


def onnx_model(path):
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    w = numpy_helper.from_array(np.full((4, 3, 3, 3), 0.1, np.float32), "w")
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]), helper.make_node("Relu", ["c"], ["y"])],
        "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], [w])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return path


def nnef_model(directory):
    import numpy as np

    sys.path.insert(0, str(TESTS / "dulmark"))
    from nnef_graphs import graph_text, write_model_dir

    text = graph_text({"input": [1, 3, 8, 8]}, ["output = relu(conv(input, w, b));"], ["output"],
                      variables=[("w", [4, 3, 3, 3]), ("b", [1, 4])])
    return write_model_dir(directory, text, {"w": np.full((4, 3, 3, 3), 0.1, np.float32),
                                             "b": np.zeros((1, 4), np.float32)})


def mmdnn_model(prefix):
    sys.path.insert(0, str(TESTS / "corvish"))
    import irbuild as b

    g = b.graph()
    b.data_input(g, "x", [1, 8, 8, 3])
    b.node(g, "r", "Relu", ["x"], [[1, 8, 8, 3]])
    return pathlib.Path(b.save(g, prefix) + ".pb")


def bxn_model(path, source):
    """A bxn file the reader reads back (convolutions only)."""
    import contextlib
    import io

    from kestrava_bxn.convert import convert

    with contextlib.redirect_stdout(io.StringIO()):
        convert(str(source), str(path))
    return path


def make_models(directory):
    """{format: path} of one small model per format, made in directory."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    onnx = onnx_model(directory / "m.onnx")
    return {"tflite": RESNET, "onnx": onnx, "nnef": nnef_model(directory / "m.nnef"),
            "mmdnn": mmdnn_model(directory / "ir"), "bxn": bxn_model(directory / "m.bxn", onnx)}


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def default_signals():
    """Run in a child before its program: SIGINT, SIGTERM and SIGHUP take
    their default action, also where the tests run with them ignored (a
    shell's background job ignores SIGINT, nohup SIGHUP), which a child
    would inherit."""
    import signal

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)


def run(*args, **kwargs):
    """subprocess.run, the child's signals at their default action."""
    import subprocess

    return subprocess.run(*args, preexec_fn=default_signals, **kwargs)


def popen(*args, **kwargs):
    """subprocess.Popen, the child's signals at their default action."""
    import subprocess

    return subprocess.Popen(*args, preexec_fn=default_signals, **kwargs)


def notices_dropped(err):
    """Standard error less the notice that a free input size is fixed (the
    small TFLite model's batch), which is no concern of these tests."""
    keep = lambda line: not (line.startswith("notice: ") and " has free sizes " in line)  # noqa: E731
    if isinstance(err, bytes):
        return b"".join(line for line in err.splitlines(keepends=True) if keep(line.decode(errors="replace")))
    return "".join(line for line in err.splitlines(keepends=True) if keep(line))


def refused_model(path):
    """An ONNX model the converter refuses: an operator of a domain of no one's."""
    import onnx
    from onnx import TensorProto, helper

    graph = helper.make_graph([helper.make_node("Frobnicate", ["x"], ["y"], domain="com.example")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid("com.example", 1)])
    onnx.save(model, str(path))
    return path
