"""Activation handlers: one-input activations and math, softmax, leaky ReLU,
PReLU and hard-swish, on one-operator models and on converter-made models."""
import json
import random
import pathlib

import numpy as np
import pytest

import bxnfile
import tflbuild as tb
from tflbuild import T
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.wenlor import TFLiteImporter

F32, I8 = np.dtype("float32"), np.dtype("int8")
FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "tflite" / "activations"
QUANT = {"scale": [0.5], "zero_point": [-3], "axis": 0}
# The output grids TensorFlow Lite's kernels fix for 8-bit data.
FIXED = {("LOGISTIC", tb.INT8): {"scale": [1 / 256], "zero_point": [-128]},
         ("LOGISTIC", tb.UINT8): {"scale": [1 / 256], "zero_point": [0]},
         ("SOFTMAX", tb.INT8): {"scale": [1 / 256], "zero_point": [-128]},
         ("SOFTMAX", tb.UINT8): {"scale": [1 / 256], "zero_point": [0]},
         ("L2_NORMALIZATION", tb.INT8): {"scale": [1 / 128], "zero_point": [0]},
         ("L2_NORMALIZATION", tb.UINT8): {"scale": [1 / 128], "zero_point": [128]}}

# builtin name -> (op, fold or None for a reporting handler)
ONE_INPUT = {
    "ABS": ("abs", np.absolute),
    "EXP": ("exp", np.exp),
    "FLOOR": ("floor", np.floor),
    "L2_NORMALIZATION": ("l2_normalization", None),
    "LOGISTIC": ("sigmoid", lambda x: 1 / (1 + np.exp(-x))),
    "NEG": ("neg", None),
    "RELU": ("relu", None),
    "RELU6": ("relu6", None),
    "SQRT": ("sqrt", None),
    "TANH": ("tanh", np.tanh),
}
OPTIONS = {"SOFTMAX": {"type": "SoftmaxOptions", "fields": {"beta": 1.0}},
           "LEAKY_RELU": {"type": "LeakyReluOptions", "fields": {"alpha": 0.2}}}


def one_op(name, in_tensor, out_type=tb.FLOAT32, out_quant=None, options="default", out_shape=None, extra=()):
    """Model: tensor 0 (input or constant) -> operator `name` -> tensor 1;
    `extra` tensors follow and are appended to the operator's inputs."""
    opts = OPTIONS.get(name) if options == "default" else options
    out = T("out", out_shape or in_tensor.shape or [1], type=out_type, quant=out_quant)
    tensors = [in_tensor, out] + list(extra)
    ins = [0] + list(range(2, 2 + len(extra)))
    graph_in = [] if in_tensor.data is not None else [0]
    return tb.build(tensors, [(0, ins, [1], opts)], graph_in, [1], [name])


def imported(data):
    """The importer after its operator stage, before any clean-up."""
    return tb.handled(data)


def convert(data, **options):
    graph, inputs, outputs = TFLiteImporter(data, **options).run()
    return graph, KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()


# --- one-input activations and math ------------------------------------------

@pytest.mark.parametrize("name", sorted(ONE_INPUT))
def test_one_input_node(name, capsys):
    imp = imported(one_op(name, T("in", [1, -1, 4])))
    g = imp.nxgraph
    node = g.nodes["out"]
    assert list(node.items()) == [("op", ONE_INPUT[name][0]), ("x", "in"), ("datatype", F32),
                                  ("output_shape", [1, -1, 4])]
    # The input's own shape list, except for L2_NORMALIZATION, which copies it.
    assert (node["output_shape"] is g.nodes["in"]["output_shape"]) == (name != "L2_NORMALIZATION")
    assert list(g.edges) == [("in", "out")] and imp.tensor_map == {0: "in", 1: "out"}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name", sorted(ONE_INPUT))
def test_one_input_constant(name, capsys):
    x = np.array([[-2.5, -0.5, 0.0, 1.5]], np.float32)
    imp = imported(one_op(name, T("c", [1, 4], data=x)))
    node = imp.nxgraph.nodes["out"]
    fold = ONE_INPUT[name][1]
    if fold is None:
        assert capsys.readouterr().out == "Calculation not implemented for %s\n" % name
        assert "np_tensor" not in node
    else:
        assert capsys.readouterr().out == ""
        assert node["np_tensor"].dtype == F32 and node["np_tensor"].shape == (1, 4)
        np.testing.assert_allclose(node["np_tensor"], fold(x.astype(np.float64)), rtol=1e-6)
        imp.modify_to_constants()
        assert node["op"] == "constant" and list(imp.nxgraph.edges) == []


# The integer types each kernel computes (FLOOR none: the handler reports before any check).
FOLDED_TYPES = {"ABS": (tb.INT8, tb.INT32), "EXP": (tb.INT8,), "FLOOR": (tb.INT8, tb.INT32, tb.UINT8),
                "LOGISTIC": (tb.INT8, tb.UINT8), "TANH": (tb.INT8, tb.UINT8), "SOFTMAX": (tb.INT8, tb.UINT8)}


@pytest.mark.parametrize("name, in_type", [(n, t) for n, types in FOLDED_TYPES.items() for t in types])
def test_folds_compute_on_real_values_only(name, in_type, capsys):
    out_type = in_type
    # Quantised codes are not values: folding them would store a wrong
    # constant, so the handler reports instead and leaves the node as it is.
    x = np.array([[-3, 0, 5, 9]])
    data = one_op(name, T("c", [1, 4], type=in_type, data=x, quant=QUANT), out_type=out_type,
                  out_quant=FIXED.get((name, out_type), QUANT))
    node = imported(data).nxgraph.nodes["out"]
    assert capsys.readouterr().out == "Calculation not implemented for %s\n" % name
    assert "np_tensor" not in node and "quant_scale" in node


@pytest.mark.parametrize("name, x, value", [
    ("LOGISTIC", [0.0, -1000.0, 1000.0], [0.5, 0.0, 1.0]),
    ("EXP", [0.0, 1000.0], [1.0, np.inf]),
])
def test_folds_that_overflow_give_what_numpy_defines_under_any_error_state(name, x, value, capsys):
    # The stages run under the call's own NumPy error state, whatever the
    # program's (here every floating-point error raising), and leave it.
    with np.errstate(all="raise"):
        before = np.geterr()
        node = imported(one_op(name, T("c", [len(x)], data=np.array(x, np.float32)))).nxgraph.nodes["out"]
        assert np.geterr() == before
    assert node["np_tensor"].dtype == F32
    assert node["np_tensor"].tolist() == value
    assert capsys.readouterr().out == ""


def test_chains_of_constants(capsys):
    c = T("c", [2], data=np.array([-1.0, 2.0], np.float32))
    # constant -> RELU -> TANH: RELU reports, TANH has no constant to fold.
    tensors = [c, T("r", [2]), T("t", [2]), T("a", [2]), T("e", [2])]
    ops = [(0, [0], [1]), (1, [1], [2]), (2, [0], [3]), (3, [3], [4])]
    imp = TFLiteImporter(tb.build(tensors, ops, [], [2, 4], ["RELU", "TANH", "ABS", "EXP"]))
    g, _, _ = imp.run()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Calculation not implemented for RELU"
    assert "Calculation not implemented for TANH" not in lines
    assert (g.nodes["r"]["op"], g.nodes["t"]["op"]) == ("relu", "tanh")
    # constant -> ABS -> EXP: both fold and become constants.
    assert g.nodes["e"]["op"] == "constant" and "e" not in [v for _, v in g.edges]
    np.testing.assert_allclose(g.nodes["e"]["np_tensor"], np.exp([1.0, 2.0]), rtol=1e-6)


@pytest.mark.parametrize("quant, keys", [
    (QUANT, True),
    ({"scale": None, "zero_point": [1]}, False),
    ({"scale": [], "zero_point": []}, False),  # an empty scale vector is no quantisation
    (None, False),
])
def test_quantisation_comes_from_the_output_tensor(quant, keys):
    # An int8 output must be quantised (test_quantize refuses one that is
    # not); a float one may carry parameters or not.
    typ = tb.INT8 if keys else tb.FLOAT32
    src = T("in", [1, 4], type=typ, quant={"scale": [9.0], "zero_point": [9], "axis": 1})
    node = imported(one_op("RELU", src, out_type=typ, out_quant=quant)).nxgraph.nodes["out"]
    if keys:
        assert node["datatype"] == I8
        assert node["quant_scale"].tolist() == [0.5] and node["zero_point"].tolist() == [-3]
        assert node["quant_axis"] == 0 and list(node)[-3:] == ["quant_scale", "zero_point", "quant_axis"]
    else:
        assert not {"quant_scale", "zero_point", "quant_axis"} & set(node)


@pytest.mark.parametrize("name", sorted(ONE_INPUT) + ["SOFTMAX", "LEAKY_RELU", "HARD_SWISH"])
def test_lookups_fail_before_the_graph_changes(name):
    # Input tensor without a node (no operator writes it).
    tensors = [T("in", [2]), T("mid", [2]), T("out", [2])]
    imp = TFLiteImporter(tb.build(tensors, [(0, [1], [2], OPTIONS.get(name))], [0], [2], [name]))
    imp.generate_import_graph(), imp.import_inputs(), imp.import_constants()
    with pytest.raises(ValueError, match="tensor 1 \\('mid'\\) of shape \\[2\\] \\(2 elements\\), an input of operator 0"):
        imp.import_operations()
    assert list(imp.nxgraph.nodes) == ["in"] and imp.tensor_map == {0: "in"}
    # Output type code outside the type table (refused as another element
    # type than the input's, or by the table).
    imp = TFLiteImporter(one_op(name, T("in", [2]), out_type=11))
    imp.generate_import_graph(), imp.import_inputs(), imp.import_constants()
    with pytest.raises(ValueError):
        imp.import_operations()
    assert list(imp.nxgraph.nodes) == ["in"] and imp.tensor_map == {0: "in"}


# --- softmax -----------------------------------------------------------------

@pytest.mark.parametrize("shape", [[1, 10], [1, 4, 4, 3], [5]])
def test_softmax_node_works_on_the_last_axis(shape, capsys):
    imp = imported(one_op("SOFTMAX", T("in", shape), options={"type": "SoftmaxOptions", "fields": {"beta": 1.0}}))
    g = imp.nxgraph
    node = g.nodes["out"]
    assert list(node.items()) == [("op", "softmax"), ("x", "in"), ("axes", [len(shape) - 1]), ("beta", 1.0),
                                  ("datatype", F32), ("format", "none"), ("output_shape", shape)]
    assert node["output_shape"] is not g.nodes["in"]["output_shape"]
    assert list(g.edges) == [("in", "out")] and imp.tensor_map == {0: "in", 1: "out"}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("x, beta, expected", [
    ([[0, np.log(3)], [0, 0]], 1.0, [[0.25, 0.75], [0.5, 0.5]]),
    ([[0, 2 * np.log(3)]], 0.5, [[0.25, 0.75]]),
    ([[1, 2, 3]], 0.0, [[1 / 3] * 3]),
    ([0, np.log(3)], 1.0, [0.25, 0.75]),  # one dimension: its only axis
    # Along the last axis: [0, ln 3] at [0, 0, 0, :], [0, 0] at [0, 1, 0, :].
    ([[[[0, np.log(3)]], [[0, 0]]]], 1.0, [[[[0.25, 0.75]], [[0.5, 0.5]]]]),
    # Large inputs still give their quotient, not inf / inf.
    ([[100.0, 100.0 + np.log(3)]], 1.0, [[0.25, 0.75]]),
])
def test_softmax_fold(x, beta, expected, capsys):
    x = np.array(x, np.float32)
    opts = {"type": "SoftmaxOptions", "fields": {"beta": beta}}
    imp = imported(one_op("SOFTMAX", T("c", list(x.shape), data=x), options=opts))
    folded = imp.nxgraph.nodes["out"]["np_tensor"]
    assert folded.dtype == F32
    np.testing.assert_allclose(folded, expected, rtol=1e-5)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name", ["SOFTMAX", "LEAKY_RELU"])
@pytest.mark.parametrize("options, error, match", [
    # No table: TensorFlow Lite reads beta and alpha as 0 (test_declared_reads).
    ({"type": "ReshapeOptions", "fields": {}}, ValueError, r"^operator 0 \((SOFTMAX|LEAKY_RELU)\), which writes 'out': its "
                                                          r"builtin options are a ReshapeOptions table, but TensorFlow "
                                                          r"Lite's \1 reads a (SoftmaxOptions|LeakyReluOptions) table$")])
def test_options_missing_or_of_another_type(name, options, error, match):
    imp = TFLiteImporter(one_op(name, T("in", [1, 4]), options=options))
    imp.generate_import_graph(), imp.import_inputs(), imp.import_constants()
    with pytest.raises(error, match=match):
        imp.import_operations()
    assert list(imp.nxgraph.nodes) == ["in"] and imp.tensor_map == {0: "in"}


def test_softmax_with_another_beta_is_refused_not_written_wrong():
    # The softmax layer has no beta: writing one would compute softmax(x)
    # where the model computes softmax(beta * x).
    imp = TFLiteImporter(one_op("SOFTMAX", T("in", [1, 4]), options={"type": "SoftmaxOptions",
                                                                      "fields": {"beta": 0.5}}))
    imp.generate_import_graph(), imp.import_inputs(), imp.import_constants()
    with pytest.raises(ValueError, match="beta 0.5"):
        imp.import_operations()
    assert list(imp.nxgraph.nodes) == ["in"]


def test_softmax_of_a_scalar_is_refused():
    imp = TFLiteImporter(one_op("SOFTMAX", T("in", []), out_shape=[]))
    imp.generate_import_graph(), imp.import_inputs(), imp.import_constants()
    with pytest.raises(ValueError):
        imp.import_operations()
    assert list(imp.nxgraph.nodes) == ["in"]


# --- leaky ReLU and PReLU ------------------------------------------------------

@pytest.mark.parametrize("fields, alpha", [
    ({"alpha": 0.2}, float(np.float32(0.2))),
    ({}, 0.0),
    ({"alpha": -0.5}, -0.5),
    ({"alpha": 3.0}, 3.0),
])
def test_leaky_relu(fields, alpha, capsys):
    imp = imported(one_op("LEAKY_RELU", T("in", [1, 8, 8, 16]), options={"type": "LeakyReluOptions",
                                                                          "fields": fields}))
    g = imp.nxgraph
    node = g.nodes["out"]
    assert list(node.items()) == [("op", "leaky_relu"), ("x", "in"), ("alpha", alpha), ("datatype", F32),
                                  ("output_shape", [1, 8, 8, 16])]
    assert type(node["alpha"]) is float and node["output_shape"] is g.nodes["in"]["output_shape"]
    assert list(g.edges) == [("in", "out")] and imp.tensor_map == {0: "in", 1: "out"}
    assert capsys.readouterr().out == ""


def test_prelu(capsys):
    slopes = T("slopes", [1, 1, 4], data=np.full((1, 1, 4), 0.25, np.float32))
    imp = imported(one_op("PRELU", T("in", [1, 2, 2, 4]), extra=[slopes]))
    g = imp.nxgraph
    node = g.nodes["out"]
    assert list(node.items()) == [("op", "prelu"), ("x", "in"), ("scales", "slopes"), ("datatype", F32),
                                  ("output_shape", [1, 2, 2, 4])]
    assert list(g.predecessors("out")) == ["in", "slopes"]
    assert imp.tensor_map == {0: "in", 1: "out", 2: "slopes"}
    assert capsys.readouterr().out == ""


def test_prelu_slopes_from_another_operator_and_same_tensor():
    tensors = [T("in", [1, 4]), T("s", [1, 4]), T("out", [1, 4]), T("out2", [1, 4])]
    ops = [(0, [0], [1]), (1, [0, 1], [2]), (1, [0, 0], [3])]
    imp = imported(tb.build(tensors, ops, [0], [2, 3], ["RELU", "PRELU"]))
    g = imp.nxgraph
    assert g.nodes["out"]["scales"] == "s" and list(g.predecessors("out")) == ["in", "s"]
    assert g.nodes["out2"]["x"] == g.nodes["out2"]["scales"] == "in" and list(g.predecessors("out2")) == ["in"]


@pytest.mark.parametrize("ins, error", [
    ([0, 1], ValueError),   # slope tensor that no operator writes
    ([0, -1], ValueError),  # omitted slope input
    ([0], ValueError),    # no second input at all: PRELU takes two
])
def test_prelu_without_slope_node_changes_nothing(ins, error):
    tensors = [T("in", [1, 4]), T("s", [1, 4]), T("out", [1, 4])]
    imp = TFLiteImporter(tb.build(tensors, [(0, ins, [2])], [0], [2], ["PRELU"]))
    imp.generate_import_graph(), imp.import_inputs(), imp.import_constants()
    with pytest.raises(error):
        imp.import_operations()
    assert list(imp.nxgraph.nodes) == ["in"] and imp.tensor_map == {0: "in"}


@pytest.mark.parametrize("name", ["LEAKY_RELU", "PRELU", "HARD_SWISH"])
def test_quantised_slope_and_swish_operators(name, capsys):
    slopes = T("slopes", [4], type=tb.INT8, data=np.ones(4, np.int8), quant=QUANT)
    data = one_op(name, T("c", [1, 4], type=tb.INT8, data=np.ones((1, 4), np.int8), quant={"scale": [2.0],
                                                                                           "zero_point": [0]}),
                  out_type=tb.INT8, out_quant=QUANT, extra=[slopes] if name == "PRELU" else [])
    node = imported(data).nxgraph.nodes["out"]
    # The output tensor's quantisation; a constant input is reported, not folded.
    assert node["datatype"] == I8 and node["quant_scale"].tolist() == [0.5] and node["zero_point"].tolist() == [-3]
    assert "np_tensor" not in node
    assert capsys.readouterr().out == "Calculation not implemented for %s\n" % name


# --- hard-swish ------------------------------------------------------------------

@pytest.mark.parametrize("constant_input", [False, True])
def test_hard_swish_float32_decomposition(constant_input, capsys):
    src = T("in", [1, 3], data=np.array([[-4, 0, 4]], np.float32) if constant_input else None)
    imp = imported(one_op("HARD_SWISH", src, out_quant=QUANT))
    g = imp.nxgraph
    names = ["out_qx_3", "out_qx_plus_3", "out_qx_relu6", "out_qx_6", "out_qx_div6", "out"]
    assert list(g.nodes) == ["in"] + names
    assert [g.nodes[n]["op"] for n in names] == ["constant", "add", "relu6", "constant", "div", "mul"]
    for n, value in [("out_qx_3", 3.0), ("out_qx_6", 6.0)]:
        r = g.nodes[n]
        assert (r["output_shape"], r["datatype"]) == ([1], F32)
        assert r["np_tensor"].dtype == F32 and r["np_tensor"].tolist() == [value]
    inputs = {"out_qx_plus_3": ["in", "out_qx_3"], "out_qx_relu6": ["out_qx_plus_3"],
              "out_qx_div6": ["out_qx_relu6", "out_qx_6"], "out": ["in", "out_qx_div6"]}
    for n, preds in inputs.items():
        r = g.nodes[n]
        assert list(g.predecessors(n)) == preds
        assert [r[k] for k in ("x", "y") if k in r] == preds
        assert r["output_shape"] is g.nodes["in"]["output_shape"] and r["datatype"] == F32
    assert list(g.nodes["out"]) == ["op", "x", "y", "output_shape", "datatype"]
    assert g.number_of_edges() == 7 and imp.tensor_map == {0: "in", 1: "out"}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("out_type", [tb.INT8, tb.UINT8])
def test_hard_swish_other_types_give_one_swish_node(out_type):
    quant = QUANT
    imp = imported(one_op("HARD_SWISH", T("in", [1, 3], type=out_type, quant=quant), out_type=out_type,
                          out_quant=quant))
    g = imp.nxgraph
    node = g.nodes["out"]
    keys = ["op", "x", "hard", "beta", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis"]
    assert list(node) == keys and list(g.nodes) == ["in", "out"] and list(g.edges) == [("in", "out")]
    assert (node["op"], node["x"], node["hard"], node["beta"]) == ("swish", "in", 1, 1)
    assert type(node["hard"]) is int and type(node["beta"]) is int


# --- end to end ------------------------------------------------------------------

def layer_shapes(buf):
    return {L["name"]: L["shape"] for L in bxnfile.layers(buf)}


@pytest.mark.parametrize("name", sorted(ONE_INPUT) + ["SOFTMAX", "LEAKY_RELU", "PRELU", "HARD_SWISH"])
@pytest.mark.parametrize("quantised", [False, True])
def test_one_operator_models_convert(name, quantised, capsys):
    typ, quant = (tb.INT8, QUANT) if quantised else (tb.FLOAT32, None)
    extra = [T("slopes", [1, 1, 4], type=typ, data=np.ones((1, 1, 4)), quant=quant)] if name == "PRELU" else []
    data = one_op(name, T("in", [1, 2, 2, 4], type=typ, quant=quant), out_type=typ,
                  out_quant=FIXED.get((name, typ), quant), extra=extra)
    if name == "NEG" and quantised:
        # A negation is written as a multiplication by -1, exact on real
        # values only: a quantised one is refused, naming the node.
        with pytest.raises(ValueError, match=r"^node 'out' \(neg\) cannot be written: the negation of int8 "
                                             r"quantised values has no exact bxn form$"):
            convert(data)
        return
    if name in ("FLOOR", "L2_NORMALIZATION"):
        # No layer writer: the writer reports the node, and then has no
        # layer for the model output.
        with pytest.raises(KeyError):
            convert(data)
        assert "WARNING: unsupported op " + ONE_INPUT[name][0] in capsys.readouterr().err
        return
    graph, buf = convert(data)
    out = capsys.readouterr().out
    shapes = layer_shapes(buf)
    assert "not supported" not in out and "unsupported" not in out
    assert shapes["in"] == shapes["out"] == [1, 2, 2, 4]
    for n, shape in shapes.items():
        assert shape == ([1] if graph.nodes[n]["op"] == "constant" and n.startswith(("out_qx", "out_minus_one")) else
                         [1, 1, 4] if n == "slopes" else [1, 2, 2, 4])


@pytest.mark.parametrize("fixture, ops", [
    ("activations_f32", {"relu", "relu6", "sigmoid", "tanh", "softmax", "leaky_relu", "prelu", "exp",
                         "abs", "sqrt", "add", "div", "mul"}),
    ("activations_int8", {"relu", "relu6", "sigmoid", "tanh", "softmax", "leaky_relu", "prelu", "swish"}),
])
def test_converter_made_models(fixture, ops, capsys):
    info = json.loads((FIXTURES / (fixture + ".json")).read_text())
    tensors = {t["name"]: t for t in info["tensors"]}
    data = (FIXTURES / (fixture + ".tflite")).read_bytes()
    options = {}
    if "ELU" in info["operators"]:
        # No bxn layer computes ELU: it is reported, and no other operator is
        # imported. The other outputs are converted without it.
        imp = TFLiteImporter(data)
        graph, _, outputs = imp.run()
        assert imp.unsupported_ops == ["ELU"] and not any(o in graph for o in outputs)
        elu_outputs = set(tb.operator_outputs(data, "ELU"))
        kept = [o for o in outputs if o not in elu_outputs]
        assert len(kept) == len(outputs) - 1
        options["subgraph_names"] = [[], kept]
    capsys.readouterr()
    graph, buf = convert(data, **options)
    out = capsys.readouterr().out
    assert "not supported" not in out and "unsupported" not in out and "Calculation" not in out
    nodes = dict(graph.nodes(data=True))
    assert {r["op"] for r in nodes.values()} - {"external", "constant"} == ops
    layers = bxnfile.layers(buf)
    assert len(layers) == len(nodes)
    for L in layers:
        name = L["name"]
        if name in tensors:
            assert L["shape"] == tensors[name]["shape"], name
            assert nodes[name]["datatype"] == np.dtype(tensors[name]["type"]), name
            assert ("scale" in L) == (tensors[name]["type"] == "int8"), name
        else:  # the parts of a float32 hard-swish
            base, _, part = name.partition("_qx_")
            assert base in tensors and part in ("3", "plus_3", "relu6", "6", "div6")
            assert L["shape"] == ([1] if part in ("3", "6") else tensors[base]["shape"])
    softmax = [r for r in nodes.values() if r["op"] == "softmax"]
    assert [r["axes"] for r in softmax] == [[3]]


def test_damaged_fixture_raises_only_python_errors(capsys):
    """Random byte changes (fixed seed) of a converter-made model: a normal
    return or a Python exception, never a crash. Options that are missing or
    of another type raise AttributeError."""
    good = (FIXTURES / "activations_f32.tflite").read_bytes()
    rng = random.Random(8)
    allowed = (ValueError, KeyError, IndexError, TypeError, AttributeError)
    for _ in range(2000):
        data = bytearray(good)
        for _ in range(rng.randint(1, 6)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        try:
            TFLiteImporter(bytes(data)).run()
        except allowed:
            pass
    capsys.readouterr()
