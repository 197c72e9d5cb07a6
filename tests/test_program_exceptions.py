"""The program's exceptions reach it as themselves wherever the converter
meets them: a step that passes over an error, or asks whether an attribute
is there, lets any other pass; and what the converter raises without
refusing the model is not told as a refusal."""
import json
import subprocess
import sys
import types

import numpy as np
import pytest

from signal_models import child_env, onnx_model


class Program(Exception):
    """The program's own exception (a signal handler's, a time limit's)."""


def program_raises_in_python_code(call):
    """call() with a profile function of the program's that raises Program
    as soon as any Python function is entered; whether it raised."""
    fired = []

    def hook(frame, event, arg):
        if event == "call":
            sys.setprofile(None)
            fired.append(frame.f_code.co_name)
            raise Program(frame.f_code.co_name)

    sys.setprofile(hook)
    try:
        call()
    finally:
        sys.setprofile(None)
    return fired


class Compared:
    """A fill value of a plug-in's own class: comparing it is its code."""
    compared = 0

    def __eq__(self, other):
        Compared.compared += 1
        raise Program("compared")

    __hash__ = object.__hash__


# (fill value, folded into the convolution)
FILLS = {"none": (None, True), "0": (0, True), "0.0": (0.0, True), "-0.0": (-0.0, True), "False": (False, True),
         "float32 0": (np.float32(0), True), "int8 zeros": (np.zeros(2, np.int8), True), "1.5": (1.5, False),
         "float32 nan": (np.float32("nan"), False), "ones": (np.ones(1), False),
         "object zeros": (np.array([0], object), False), "text": ("0", False), "a plug-in's": (Compared(), False)}


@pytest.mark.parametrize("value,folded", FILLS.values(), ids=FILLS.keys())
def test_pad_folding_passes_the_programs_exception_and_runs_no_code_of_a_value(value, folded, tmp_path):
    from kestrava_bxn.pilvane import ONNXImporter

    imp = ONNXImporter(str(onnx_model(tmp_path / "m.onnx")))
    g = imp.nxgraph
    g.add_node("x", op="external", output_shape=[1, 3, 8, 8])
    g.add_node("p", op="pad", input="x", head=[0, 0, 1, 1], tail=[0, 0, 2, 2], output_shape=[1, 3, 11, 11],
               **({} if value is None else {"value": value}))
    g.add_node("c", op="conv", input="p", head=[0, 0], tail=[1, 0], output_shape=[1, 4, 10, 9])
    g.add_edges_from([("x", "p"), ("p", "c")])
    imp.output_names = ["c"]
    Compared.compared = 0
    try:
        fired = program_raises_in_python_code(imp.clean_pad)
    except Program:
        # Only NumPy's comparison of an array runs Python code here: what
        # the program raises there reaches it, the graph as it was.
        assert isinstance(value, (np.ndarray, np.generic)) and "p" in g
        return
    assert fired == [] and Compared.compared == 0
    assert ("p" not in g) is folded
    conv = g.nodes["c"]
    assert (conv["input"], conv["head"], conv["tail"]) == (("x", [1, 1], [3, 2]) if folded else ("p", [0, 0], [1, 0]))


def test_pad_folding_of_an_array_fill_lets_the_programs_exception_pass(tmp_path):
    # (the same graph; the exception comes in NumPy's Python code)
    from kestrava_bxn.pilvane import ONNXImporter

    imp = ONNXImporter(str(onnx_model(tmp_path / "m.onnx")))
    g = imp.nxgraph
    g.add_node("x", op="external", output_shape=[1, 3, 8, 8])
    g.add_node("p", op="pad", input="x", head=[0, 0, 1, 1], tail=[0, 0, 1, 1], value=np.float32(0),
               output_shape=[1, 3, 10, 10])
    g.add_node("c", op="conv", input="p", head=[0, 0], tail=[0, 0], output_shape=[1, 4, 8, 8])
    g.add_edges_from([("x", "p"), ("p", "c")])
    imp.output_names = ["c"]
    with pytest.raises(Program):
        program_raises_in_python_code(imp.clean_pad)
    assert "p" in g and g.nodes["c"]["input"] == "p"
    imp.clean_pad()
    assert "p" not in g and g.nodes["c"]["input"] == "x"


class Declared:
    """An NNEF operation of a plug-in's, whose element type is a property."""

    def __init__(self, name, raised):
        self.name = name
        self.inputs = {}
        self.outputs = {"output": "t"}
        self.attribs = {"shape": [1, 2], "value": [0.5]}
        self.raised = raised

    @property
    def dtype(self):
        raise self.raised


@pytest.mark.parametrize("operation", ["external", "constant"])
def test_an_nnef_operations_element_type_that_raises_is_the_programs(operation, tmp_path):
    import nnef_run

    imp = nnef_run.bare(tmp_path, {})
    handler = getattr(imp, f"import_{operation}")
    raised = Program("dtype")
    with pytest.raises(Program) as caught:
        handler(Declared(operation, raised))
    assert caught.value is raised and "t" not in imp.nxgraph
    # Its lookup's AttributeError is the protocol's answer: no element type.
    handler(Declared(operation, AttributeError("dtype")))
    assert "t" in imp.nxgraph


# A program that starts a conversion in another thread once its exit has
# begun: its exit function, registered before the package's (which runs
# first and marks the exit), lets a waiting thread convert and reports what
# it met. (The thread is made before the exit: Python 3.12 starts none once
# the interpreter shuts down.)
AT_EXIT = r"""
import atexit, json, queue, sys, threading

calls, met = queue.Queue(), queue.Queue()

def worker():
    while True:
        call = calls.get()
        try:
            call()
            met.put(None)
        except BaseException as exc:
            met.put([type(exc).__name__, isinstance(exc, ConversionError), str(exc)])

def at_exit():
    said = []
    for call in (lambda: convert_to_bytes(sys.argv[1], progress=None), lambda: ONNXImporter(sys.argv[1])):
        calls.put(call)
        said.append(met.get(timeout=120))
    sys.__stdout__.write(json.dumps(said) + "\n")

atexit.register(at_exit)
from kestrava_bxn.convert import ConversionError, convert_to_bytes
from kestrava_bxn.pilvane import ONNXImporter
threading.Thread(target=worker, daemon=True).start()
convert_to_bytes(sys.argv[1], progress=None)  # (a conversion before the exit: its modules are loaded)
"""


def test_a_conversion_started_once_the_exit_has_begun_is_a_runtime_error_not_a_refusal(tmp_path):
    child = subprocess.run([sys.executable, "-c", AT_EXIT, str(onnx_model(tmp_path / "m.onnx"))], env=child_env(),
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    ending = "the Python interpreter is exiting: no conversion starts in another thread now"
    assert json.loads(child.stdout.splitlines()[-1]) == [["RuntimeError", False, ending]] * 2


class Amount:
    """A pad amount of a plug-in's own class, whose __index__ is its code."""

    def __init__(self, raised):
        self.raised = raised

    def __index__(self):
        raise self.raised


def test_pad_folding_passes_what_an_amounts_own_index_raises(tmp_path):
    from kestrava_bxn.pilvane import ONNXImporter

    imp = ONNXImporter(str(onnx_model(tmp_path / "m.onnx")))
    g = imp.nxgraph
    raised = Program("index")
    g.add_node("x", op="external", output_shape=[1, 3, 8, 8])
    g.add_node("p", op="pad", input="x", head=[0, 0, 1, Amount(raised)], tail=[0, 0, 1, 1], value=0,
               output_shape=[1, 3, 10, 10])
    g.add_node("c", op="conv", input="p", head=[0, 0], tail=[0, 0], output_shape=[1, 4, 8, 8])
    g.add_edges_from([("x", "p"), ("p", "c")])
    imp.output_names = ["c"]
    with pytest.raises(Program) as caught:
        imp.clean_pad()
    assert caught.value is raised and g.nodes["c"]["input"] == "p"
    # An amount beyond 64 bits is no amount a pad folds: the pad stays.
    g.nodes["p"]["head"] = [0, 0, 1, 2 ** 64]
    imp.clean_pad()
    assert g.nodes["c"]["input"] == "p"


# The writer's builder reads each integer it is given once, as operator.index
# does, and refuses one outside its type in its own words.
PREPENDED = [("PrependInt8", 127, None), ("PrependInt8", np.int16(-128), None),
             ("PrependInt8", 128, (OverflowError, "value 128 out of range for int8")),
             ("PrependInt64", 2 ** 63, (OverflowError, "value 9223372036854775808 out of range for int64")),
             ("PrependInt64", -2 ** 70, (OverflowError, f"value {-2 ** 70} out of range for int64")),
             ("PrependInt32", 1.0, (TypeError, "bad number 1.0 for type int32")),
             ("PrependUint64", 2 ** 64 - 1, None),
             ("PrependUint64", -1, (OverflowError, "value -1 out of range for uint64")),
             ("PrependUint64", 2 ** 64, (OverflowError, "value 18446744073709551616 out of range for uint64")),
             ("PrependUint64", 2.0, (TypeError, "bad number 2.0 for type uint64"))]


@pytest.mark.parametrize("method,value,refused", PREPENDED)
def test_the_builders_integers(method, value, refused):
    from kestrava_bxn.gastrel import BetterBuilder

    prepend = getattr(BetterBuilder(0), method)
    if refused is None:
        prepend(value)
    else:
        with pytest.raises(refused[0]) as caught:
            prepend(value)
        assert str(caught.value) == refused[1]
    raised = Program("index")
    with pytest.raises(Program) as caught:
        prepend(Amount(raised))
    assert caught.value is raised


def test_the_memory_planners_integers():
    from kestrava_bxn._core import OpGraph
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.gastrel import KestravaExporter

    g = OpGraph()
    g.add_node("x", op="external", output_shape=[1, 4])
    writer = KestravaExporter(ModelGraph(g, ["x"], ["x"]), "m", mem_map=False)
    assert writer.greedy_step_map([["a"]], {"a": np.int32(2)}, 10) == {"a": 0}
    for size, refused in ((2 ** 64, (OverflowError, "integer too large for the memory planner")),
                          (1.5, (TypeError, "'float' object cannot be interpreted as an integer"))):
        with pytest.raises(refused[0]) as caught:
            writer.greedy_step_map([["a"]], {"a": size}, 10)
        assert str(caught.value) == refused[1]
    raised = Program("index")
    with pytest.raises(Program) as caught:
        writer.greedy_step_map([["a"]], {"a": Amount(raised)}, 10)
    assert caught.value is raised
