"""Operations without a bxn layer type, and models without an operator, in
every importer.

neg and add_n are written exactly (a multiplication by -1, a chain of
additions) and compared with the source format's own runtime or definition;
elu, sin and cos, which no bxn layer computes, are reported under their
source names and refused by the front end in one line; a model that holds no
operator is refused by its importer, naming the file. (Every file written in
the suite is also checked for layers of type none: tests/conftest.py.)
"""
import sys

import numpy as np
import pytest

import bxn_eval
from kestrava_bxn import convert
from kestrava_bxn.convert import ConversionError, ModelGraph
from kestrava_bxn.gastrel import KestravaExporter

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent / "wenlor"))
sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent / "dulmark"))
sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent / "corvish"))

import irbuild  # noqa: E402
import nnef_graphs as ng  # noqa: E402
import tflbuild as tb  # noqa: E402
from tflbuild import T  # noqa: E402


def rand(*shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def written(graph, inputs, outputs):
    return KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()


def refused(path, tmp_path, capsys):
    """The command line's one line of refusal (exit status 1, nothing written),
    after any notices."""
    out = tmp_path / "out.bxn"
    capsys.readouterr()
    assert convert.main([str(path), str(out)]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    errors = [line for line in err if line.startswith("kestrava-convert: error:")]
    assert len(errors) == 1 and err[-1] == errors[0] and not out.exists()
    return errors[0]


# ---------------------------------------------------------------------------
# TensorFlow Lite

ADD = {"type": "AddOptions", "fields": {"fused_activation_function": 0}}
MUL = {"type": "MulOptions", "fields": {"fused_activation_function": 0}}


def test_tflite_neg_is_a_multiplication_by_minus_one(tmp_path):
    from kestrava_bxn.wenlor import TFLiteImporter

    # y = NEG(x) * x, and the negation of a constant (TFLite: -x, elementwise).
    k = np.array([1.5, -2.0, 0.0], np.float32)
    tensors = [T("x", [1, 4, 4, 3]), T("n", [1, 4, 4, 3]), T("y", [1, 4, 4, 3]), T("k", [3], data=k), T("m", [3]),
               T("z", [1, 4, 4, 3])]
    ops = [(0, [0], [1]), (1, [1, 0], [2], MUL), (0, [3], [4]), (2, [2, 4], [5], ADD)]
    model = tb.build(tensors, ops, [0], [5], ["NEG", "MUL", "ADD"])
    graph, inputs, outputs = TFLiteImporter(model).run()
    assert graph.nodes["n"]["op"] == "mul" and "neg" not in {d["op"] for _, d in graph.nodes(data=True)}
    x = rand(1, 4, 4, 3).astype(np.float64)  # the evaluator computes in float64
    got = bxn_eval.evaluate(written(graph, inputs, outputs), {"x": x})["z"]
    np.testing.assert_array_equal(got, (-x) * x + (-k))


def test_tflite_elu_sin_cos_are_refused_by_name(tmp_path, capsys):
    # elu(-x) + sin(x), and cos(x) beside it. (The import stops at the first
    # operator that reads a result left out: the ADD, here after the others.)
    tensors = [T("x", [1, 8]), T("n", [1, 8]), T("e", [1, 8]), T("s", [1, 8]), T("y", [1, 8]), T("c", [1, 8])]
    ops = [(0, [0], [1]), (1, [1], [2]), (2, [0], [3]), (4, [0], [5]), (3, [2, 3], [4], ADD)]
    path = tmp_path / "m.tflite"
    path.write_bytes(tb.build(tensors, ops, [0], [4, 5], ["NEG", "ELU", "SIN", "ADD", "COS"]))
    line = refused(path, tmp_path, capsys)
    assert line.endswith(": ELU (1), SIN (1), COS (1)"), line


# ---------------------------------------------------------------------------
# ONNX: Neg, Elu, Sin, Cos and Sum have no handler; each is refused by name.

@pytest.mark.parametrize("op, n_inputs", [("Neg", 1), ("Elu", 1), ("Sin", 1), ("Cos", 1), ("Sum", 3)])
def test_onnx_ops_without_a_layer_are_refused(op, n_inputs, tmp_path, capsys):
    import onnx
    import onnxruntime as ort
    from onnx import TensorProto, helper

    names = [f"x{i}" for i in range(n_inputs)]
    graph = helper.make_graph([helper.make_node(op, names, ["y"])], "g",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 3, 4, 4]) for n in names],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    path = tmp_path / "m.onnx"
    path.write_bytes(model.SerializeToString())
    ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])  # a model ONNX Runtime runs
    line = refused(path, tmp_path, capsys)
    assert line.endswith(f": {op} (1)"), line


# ---------------------------------------------------------------------------
# NNEF: neg and add_n against nnef-tools' interpreter; elu, sin, cos refused.

def test_nnef_neg_and_add_n_compute_what_nnef_computes(tmp_path):
    pytest.importorskip("nnef_tools.interpreter.pytorch")
    externals = {"x": [1, 3, 4, 5], "y": [1, 3, 4, 5]}
    body = ["n = neg(x);", "s = add_n([n, y, x, y]);", "t = add_n([y]);", "u = mul(n, t);"]
    path = ng.write_graph(tmp_path, ng.graph_text(externals, body, ["n", "s", "u"]))
    ng.check_written(path, externals, ["n", "s", "u"])


@pytest.mark.parametrize("op", ["elu", "sin", "cos"])
def test_nnef_elu_sin_cos_are_refused_by_name(op, tmp_path, capsys):
    body = [f"a = {op}(x);", "b = relu(a);"]
    path = ng.write_graph(tmp_path, ng.graph_text({"x": [1, 3, 4, 5]}, body, ["b"]))
    imp, _, _, _ = ng.run_importer(path)
    assert list(imp.unsupported_ops) == [op]
    line = refused(path, tmp_path, capsys)
    assert line.endswith(f": {op} (1)"), line


# ---------------------------------------------------------------------------
# MMdnn IR: Neg and AddN against TensorFlow's definitions; Elu, Sin, Cos refused.

def test_mmdnn_neg_and_add_n_are_exact(tmp_path):
    from kestrava_bxn.corvish import MMdnnImporter

    g = irbuild.graph()
    irbuild.data_input(g, "x", [1, 4, 4, 3])
    irbuild.data_input(g, "y", [1, 4, 4, 3])
    irbuild.node(g, "n", "Neg", ["x"], shapes=[[1, 4, 4, 3]])
    irbuild.node(g, "s", "AddN", ["n", "y", "y"], shapes=[[1, 4, 4, 3]])
    importer = MMdnnImporter(irbuild.save(g, tmp_path / "m"))
    graph, inputs, outputs = importer.run()
    x, y = rand(1, 4, 4, 3), rand(1, 4, 4, 3, seed=1)
    got = bxn_eval.evaluate(written(graph, inputs, outputs), {"x": x, "y": y})["s"]
    np.testing.assert_array_equal(got, (-x.astype(np.float64) + y) + y)


@pytest.mark.parametrize("op", ["Elu", "Sin", "Cos"])
def test_mmdnn_elu_sin_cos_are_refused_by_name(op, tmp_path, capsys):
    g = irbuild.graph()
    irbuild.data_input(g, "x", [1, 8])
    irbuild.node(g, "a", op, ["x"], shapes=[[1, 8]])
    irbuild.node(g, "b", "Relu", ["a"], shapes=[[1, 8]])
    prefix = irbuild.save(g, tmp_path / "m")
    line = refused(prefix + ".pb", tmp_path, capsys)
    assert line.endswith(f": {op} (1)"), line


# ---------------------------------------------------------------------------
# The writer refuses a node whose op no layer type computes.

@pytest.mark.parametrize("op, keys, how", [
    ("cos", {"x": "i"}, "no bxn layer type computes it"),
    ("elu", {"x": "i"}, "no bxn layer type computes it"),
    ("sin", {"x": "i"}, "no bxn layer type computes it"),
    ("neg", {"x": "i"}, "write it as a multiplication by -1"),
    ("add_n", {"values": ["i", "i"]}, "write it as a chain of additions"),
])
def test_writer_refuses_ops_without_a_layer_type(op, keys, how):
    from kestrava_bxn._core import OpGraph

    g = OpGraph()
    g.add_node("i", op="external", output_shape=[1, 4])
    g.add_node("n", op=op, output_shape=[1, 4], **keys)
    g.add_edge("i", "n")
    with pytest.raises(ValueError, match=f"^node 'n' of op '{op}' has no bxn layer: {how}"):
        written(g, ["i"], ["n"])


def test_the_common_layer_writer_refuses_type_none():
    from kestrava.bxnx import Op
    from kestrava_bxn._core import OpGraph
    from kestrava_bxn.gastrel import BetterBuilder

    g = OpGraph()
    g.add_node("i", op="external", output_shape=[1, 4])
    writer = KestravaExporter(ModelGraph(g, ["i"], ["i"]), "m")
    b = BetterBuilder(0)
    name = b.CreateString("n")
    with pytest.raises(ValueError, match="a layer of type none computes nothing; the node of op 'gelu'"):
        writer.generate_layer(b, {"op": "gelu", "output_shape": [1, 4]}, Op.none, name, 0)


# ---------------------------------------------------------------------------
# Models without an operator, in every format: refused by the importer
# (ValueError naming the file) and so by the command line.

def _tflite_without_operator(tmp_path):
    path = tmp_path / "m.tflite"
    path.write_bytes(tb.build([T("x", [1, 4])], [], [0], [0], []))
    return path, "the TFLite model holds no operator"


def _onnx_empty_file(tmp_path):
    path = tmp_path / "m.onnx"
    path.write_bytes(b"")
    return path, "holds no ONNX graph"


def _onnx_without_node(tmp_path):
    from onnx import TensorProto, helper

    info = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])
    model = helper.make_model(helper.make_graph([], "g", [info], [info]))
    path = tmp_path / "m.onnx"
    path.write_bytes(model.SerializeToString())
    return path, "holds no operator: its ONNX graph has no node"


def _nnef_without_operation(tmp_path):
    # (The parser refuses a graph whose output is its input.)
    text = ("version 1.0;\ngraph G( x ) -> ( c )\n{\n    x = external<scalar>(shape = [1, 4]);\n"
            "    c = constant<scalar>(shape = [1, 4], value = [1.0]);\n}\n")
    return ng.write_graph(tmp_path, text), "the NNEF graph 'G' holds no operation"


def _mmdnn_without_node(tmp_path):
    return irbuild.save(irbuild.graph(), tmp_path / "m") + ".pb", "holds no operation: there is no graph"


def _mmdnn_inputs_only(tmp_path):
    g = irbuild.graph()
    irbuild.data_input(g, "x", [1, 4])
    irbuild.const(g, "c", np.ones(4, np.float32))
    return irbuild.save(g, tmp_path / "m") + ".pb", "holds no operation, only inputs and constants"


@pytest.mark.parametrize("make", [_tflite_without_operator, _onnx_empty_file, _onnx_without_node,
                                  _nnef_without_operation, _mmdnn_without_node, _mmdnn_inputs_only],
                         ids=lambda f: f.__name__.lstrip("_"))
def test_models_without_an_operator_are_refused(make, tmp_path, capsys):
    path, text = make(tmp_path)
    cls = convert.importer_for(str(path))
    if str(path).endswith(".pb"):  # the MMdnn importer takes the path without .pb
        make_importer = lambda: cls(str(path)[:-3])  # noqa: E731
    elif str(path).endswith(".nnef"):
        make_importer = lambda: cls(str(path), "nchw")  # noqa: E731
    else:
        make_importer = lambda: cls(str(path))  # noqa: E731
    with pytest.raises(ValueError) as info:
        make_importer().run()
    message = str(info.value)
    assert text in message and str(path) in message, message
    line = refused(path, tmp_path, capsys)
    assert text in line, line
