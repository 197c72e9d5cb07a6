"""What today's producers write for normalisations, GELU, max reductions and
activations: LayerNorm and GroupNorm as SQUARED_DIFFERENCE or SQUARE, RSQRT
and BROADCAST_TO, GELU, REDUCE_MAX, and ELU, SELU and CELU as a comparison
with a SELECT. The fixtures (tests/fixtures/tflite/lowerings, made by
TensorFlow's converter and litert-torch) are converted and compared with
TensorFlow Lite's own interpreter (LiteRT), run in a child process: float
outputs to float rounding, quantised ones to one step of their grid. Built
models cover the forms the producers do not write, and the refusals."""
import pathlib

import numpy as np
import pytest

import bxn_eval
from litert_runs import interpreter_reports
import tflbuild as tb
from tflbuild import T
from select_graph import select_graph
from kestrava_bxn.convert import ConversionError, convert_to_bytes
from kestrava_bxn.wenlor import TFLiteImporter
from test_against_interpreter import assert_computes_what_the_interpreter_computes

pytest.importorskip("ai_edge_litert.interpreter")

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "tflite" / "lowerings"
CONVERTED = sorted(p.stem for p in FIXTURES.glob("*.tflite") if not p.stem.endswith(("_erf", "_erf_f32", "softplus")))


@pytest.fixture(scope="module")
def litert(tmp_path_factory):
    """{fixture: its interpreter run} for every fixture that converts."""
    runs = interpreter_reports(tmp_path_factory.mktemp("lowerings"),
                               {name: FIXTURES / (name + ".tflite") for name in CONVERTED}, seed=3, amplitude=3.0,
                               delegate=True)
    assert all(isinstance(run, dict) for run in runs.values()), runs
    return runs


def test_the_fixtures_hold_the_lowerings():
    """Each lowering the handlers take is in the fixtures as a producer
    writes it."""
    written = set()
    for path in FIXTURES.glob("*.tflite"):
        m = tb.Model.Model.GetRootAs(path.read_bytes(), 0)
        for i in range(m.OperatorCodesLength()):
            c = m.OperatorCodes(i)
            written.add({v: k for k, v in tb.OP.items()}[max(c.BuiltinCode(), c.DeprecatedBuiltinCode())])
    assert {"SQUARED_DIFFERENCE", "SQUARE", "RSQRT", "BROADCAST_TO", "REDUCE_MAX", "GELU", "GREATER_EQUAL",
            "GREATER", "SELECT"} <= written


@pytest.mark.parametrize("name", CONVERTED)
def test_converted_fixture_computes_what_litert_computes(name, litert):
    run = litert[name]
    written = convert_to_bytes(str(FIXTURES / (name + ".tflite")), progress=None)
    inputs = {k[3:]: v for k, v in run.items() if k.startswith("in:")}
    got = bxn_eval.evaluate(written, inputs, exact_shapes=True)
    outputs = {k[4:]: v for k, v in run.items() if k.startswith("out:")}
    assert sorted(got) == sorted(outputs)
    for out, want in outputs.items():
        step = float(run["step:" + out])
        assert got[out].shape == want.shape
        # One step of a quantised output's grid: LiteRT rounds in fixed point.
        np.testing.assert_allclose(got[out], want, rtol=1e-5, atol=step * 1.001 if step else 1e-5)


@pytest.mark.parametrize("name, refusal", [
    ("tf_gelu_erf_f32", r"operator 0 \(GELU\), which writes '.*': GELU with approximate false computes the error "
                        r"function erf, which no bxn layer computes \(GELU with approximate true, the tanh form, "
                        r"converts\)$"),
    ("lt_gelu_erf", r"GELU with approximate false computes the error function erf"),
    # softplus compares with 20, not 0, and takes a logarithm
    ("lt_softplus", r"operators this converter does not convert: LOG \(1\)$"),
])
def test_what_no_bxn_layer_computes_is_refused_in_one_line(name, refusal):
    with pytest.raises(ConversionError, match=refusal) as e:
        convert_to_bytes(str(FIXTURES / (name + ".tflite")), progress=None)
    assert "\n" not in str(e.value)


# --- built models ------------------------------------------------------------

def written(model):
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.gastrel import KestravaExporter

    graph, inputs, outputs = TFLiteImporter(model).run()
    return KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()


def scalar(name, value, type=tb.FLOAT32):
    return T(name, [], type, data=np.array(value, dtype=tb._NP[type]))


GE = {"type": "GreaterEqualOptions", "fields": {}}


def select_model(then_steps, else_steps, compare="GREATER_EQUAL", zero=0.0, shape=(2, 3, 5), extra_outputs=(),
                 prefixes=("t", "e")):
    """select(compare(x, zero), then(x), else(x)) (select_graph), with the
    tensors named in `extra_outputs` as outputs too."""
    tensors, ops, codes, y = select_graph(then_steps, else_steps, compare, zero, shape, prefixes=prefixes)
    outputs = [y] + [next(i for i, t in enumerate(tensors) if t.name == n) for n in extra_outputs]
    return tb.build(tensors, ops, [0], outputs, codes)


ELU = [("EXP", None, False), ("SUB", 1.0, False), ("MUL", 0.7, False)]

# Branches that meet at 0, as converters write them and in other orders.
MEETING = {
    "elu": ([], ELU),
    "selu, constants first": ([("MUL", 1.05, True)], [("EXP", None, False), ("SUB", 1.0, False),
                                                      ("MUL", 1.76, True)]),
    "celu, greater": ([], [("DIV", 0.7, False), ("EXP", None, False), ("SUB", 1.0, False), ("MUL", 0.7, False)]),
    "leaky relu": ([], [("MUL", 0.1, False)]),
    "slope on both sides": ([("MUL", 2.0, False)], [("MUL", -0.5, True)]),
    "(x + 1) - 1": ([], [("ADD", 1.0, False), ("SUB", 1.0, False)]),
    "tanh below 0": ([], [("TANH", None, False)]),
    "the same branch": (ELU, ELU),
}


@pytest.mark.parametrize("case", MEETING)
def test_a_select_whose_branches_meet_at_zero_computes_what_litert_computes(case, tmp_path):
    then_steps, else_steps = MEETING[case]
    model = select_model(then_steps, else_steps, "GREATER" if "greater" in case else "GREATER_EQUAL")
    out = written(model)
    assert_computes_what_the_interpreter_computes(tmp_path, model, out, 5, 1e-6)
    # and at zero itself, of either sign, and far from it
    feeds = {"x": np.array([0.0, -0.0, 1e-30, -1e-30, 80.0, -80.0] * 5, np.float32).reshape(2, 3, 5)}
    from test_against_interpreter import interpreter_outputs
    want = interpreter_outputs(tmp_path, model, feeds)["y"]
    got = bxn_eval.evaluate(out, {"x": feeds["x"].astype(np.float64)})["y"]
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-30)


def test_model_tensors_named_as_the_nodes_the_select_makes_stay_apart(tmp_path):
    # the model's own tensors take the names the converter would make first
    model = select_model([("MUL", 1.05, True)], ELU, prefixes=("y_qx_then_", "y_qx_else_"))
    assert_computes_what_the_interpreter_computes(tmp_path, model, written(model), 5, 1e-6)


def test_a_select_of_a_slope_is_one_leaky_relu():
    graph, _, _ = TFLiteImporter(select_model([], [("MUL", 0.2, True)])).run()
    assert graph.nodes["y"]["op"] == "leaky_relu" and graph.nodes["y"]["alpha"] == pytest.approx(0.2)
    assert sorted(graph.nodes) == ["x", "y"]


@pytest.mark.parametrize("then_steps, else_steps, compare, zero", [
    ([], [("EXP", None, False)], "GREATER_EQUAL", 0.0),                 # exp(0) = 1: the branches do not meet
    ([], ELU, "GREATER_EQUAL", 1.0),                                    # compared with 1
    ([("ADD", 1.0, False)], [], "GREATER", 0.0),                        # x + 1 is 1 at 0
])
def test_a_select_of_another_form_is_reported_as_not_converted(then_steps, else_steps, compare, zero, tmp_path):
    model = select_model(then_steps, else_steps, compare, zero)
    imp = TFLiteImporter(model)
    imp.run()
    assert imp.unsupported_ops == ["SELECT"]
    path = tmp_path / "m.tflite"
    path.write_bytes(model)
    with pytest.raises(ConversionError, match=r"operators this converter does not convert: SELECT \(1\)$"):
        convert_to_bytes(str(path))


def test_a_comparison_read_otherwise_is_refused_in_one_line():
    with pytest.raises(ValueError, match=r"^operator \d+ \(GREATER_EQUAL\), which writes 'c': its result is read "
                                         r"otherwise than as the condition of a SELECT .*no bxn layer compares values$"):
        TFLiteImporter(select_model([], ELU, extra_outputs=["c"])).run()


def test_comparisons_of_constants_fold():
    a, b = np.float32([1, -2, 3]), np.float32([1, 0, 5])
    model = tb.build([T("a", [3], data=a), T("b", [3], data=b), T("c", [3], tb.BOOL)],
                     [(0, [0, 1], [2], GE)], [], [2], ["GREATER_EQUAL"])
    imp = tb.handled(model)
    assert imp.nxgraph.nodes["c"]["np_tensor"].tolist() == [True, False, False]


BROADCAST_TO = {"builtin": tb.OP["BROADCAST_TO"], "version": 2}  # LiteRT's first version
BROADCAST = [([3, 1], [2, 3, 5]), ([1, 4, 1, 1], [1, 4, 3, 1]), ([2, 1, 3], [2, 7, 3]), ([1], [8]),
             ([2, 3], [2, 3])]


@pytest.mark.parametrize("shape, target", BROADCAST)
def test_broadcast_to_computes_what_litert_computes(shape, target, tmp_path):
    model = tb.build([T("x", shape), T("s", [len(target)], tb.INT32, data=np.int32(target)), T("y", target)],
                     [(0, [0, 1], [2], {"type": "BroadcastToOptions", "fields": {}})], [0], [2],
                     [BROADCAST_TO])
    assert_computes_what_the_interpreter_computes(tmp_path, model, written(model), 3, 0)


def test_broadcast_to_of_a_constant_folds_and_a_shape_it_does_not_fit_is_refused():
    c = np.float32([[1], [2]])
    model = tb.build([T("c", [2, 1], data=c), T("s", [2], tb.INT32, data=np.int32([2, 3])), T("y", [2, 3])],
                     [(0, [0, 1], [2], {"type": "BroadcastToOptions", "fields": {}})], [], [2], [BROADCAST_TO])
    assert tb.handled(model).nxgraph.nodes["y"]["np_tensor"].tolist() == [[1, 1, 1], [2, 2, 2]]
    bad = tb.build([T("x", [2, 3]), T("s", [2], tb.INT32, data=np.int32([4, 3])), T("y", [4, 3])],
                   [(0, [0, 1], [2], {"type": "BroadcastToOptions", "fields": {}})], [0], [2], [BROADCAST_TO])
    with pytest.raises(ValueError, match=r"its input of shape \[2, 3\] does not broadcast to the shape \[4, 3\]"):
        tb.handled(bad)


def binary(name, a, b, out_type, a_data=None, b_data=None, opts=None):
    tensors = [T("a", [3], a, data=a_data), T("b", [3], b, data=b_data), T("y", [3], out_type)]
    inputs = [i for i, t in enumerate(tensors[:2]) if t.data is None]
    return tb.build(tensors, [(0, [0, 1], [2], opts or {"type": name.title().replace("_", "") + "Options",
                                                      "fields": {}})], inputs, [2], [name])


@pytest.mark.parametrize("name", ["SUB", "DIV", "ADD", "MUL", "SQUARED_DIFFERENCE"])
def test_integer_arithmetic_declared_float_is_refused(name):
    """LiteRT computes SUB, DIV, ADD and SQUARED_DIFFERENCE of int32 operands
    in int32 whatever the output declares (2 / 3 is 0), and MUL into a float
    output values of neither type: a layer of the declared type would
    compute another value."""
    model = binary(name, tb.INT32, tb.INT32, tb.FLOAT32)
    with pytest.raises(ValueError, match=r"its input 'a' holds INT32 elements but its output 'y' FLOAT32; TensorFlow "
                                         f"Lite's {name} (computes in|gives) its input's element type"):
        tb.handled(model)


def test_integer_squared_difference_folds_exactly_and_refuses_a_result_beyond_int32():
    a, b = np.int32([7, -3, 40000]), np.int32([2, 5, -40000])
    model = binary("SQUARED_DIFFERENCE", tb.INT32, tb.INT32, tb.INT32, a_data=a, b_data=np.int32([2, 5, 0]))
    assert tb.handled(model).nxgraph.nodes["y"]["np_tensor"].tolist() == [25, 64, 1600000000]
    with pytest.raises(ValueError, match=r"SQUARED_DIFFERENCE \(node y\): "):
        tb.handled(binary("SQUARED_DIFFERENCE", tb.INT32, tb.INT32, tb.INT32, a_data=a, b_data=b))


def test_squared_difference_and_rsqrt_broadcast_as_litert(tmp_path):
    tensors = [T("x", [2, 4, 3]), T("m", [2, 1, 3]), T("d", [2, 4, 3]), T("r", [2, 4, 3])]
    model = tb.build(tensors, [(0, [0, 1], [2], {"type": "SquaredDifferenceOptions", "fields": {}}), (1, [2], [3])],
                     [0, 1], [3], ["SQUARED_DIFFERENCE", "RSQRT"])
    assert_computes_what_the_interpreter_computes(tmp_path, model, written(model), 9, 1e-6)


def test_reduce_max_moves_codes_and_refuses_another_output_grid():
    q = {"scale": [0.1], "zero_point": [3]}
    model = tb.build([T("x", [1, 4, 4, 2], tb.INT8, quant=q), T("ax", [2], tb.INT32, data=np.int32([1, 2])),
                      T("y", [1, 2], tb.INT8, quant={"scale": [0.2], "zero_point": [3]})],
                     [(0, [0, 1], [2], {"type": "ReducerOptions", "fields": {}})], [0], [2], ["REDUCE_MAX"])
    with pytest.raises(ValueError, match=r"TensorFlow Lite's REDUCE_MAX moves the integer codes as they stand"):
        tb.handled(model)


Q16 = {"scale": [0.01], "zero_point": [0]}


@pytest.mark.parametrize("name, type, options, refusal", [
    # LiteRT computes int16 RSQRT, but not 1 / sqrt near 0
    ("RSQRT", tb.INT16, None, r"its input 'x' holds INT16 values, but TensorFlow Lite's RSQRT of INT16 data gives "
                              r"values far from 1 / sqrt for its smallest inputs \(487.94 for 0.02 on a grid of 0.02, "
                              r"where 1 / sqrt gives 7.07\), which no bxn layer computes"),
    ("SQUARE", tb.INT32, {"type": "SquareOptions", "fields": {}},
     r"its input 'x' holds INT32 elements, which TensorFlow Lite's SQUARE does not compute \(it takes FLOAT32\)"),
    # no options: approximate false
    ("GELU", tb.FLOAT32, None, r"GELU with approximate false computes the error function erf"),
])
def test_data_the_kernels_do_not_compute_is_refused(name, type, options, refusal):
    quant = Q16 if type == tb.INT16 else None
    model = tb.build([T("x", [2, 3], type, quant=quant), T("y", [2, 3], type, quant=quant)],
                     [(0, [0], [1], options)], [0], [1], [name])
    with pytest.raises(ValueError, match=refusal):
        tb.handled(model)


GELU_TANH = {"type": "GeluOptions", "fields": {"approximate": True}}


def int16_gelu(y_zero=0):
    return tb.build([T("x", [8, 512], tb.INT16, quant={"scale": [6 / 32768], "zero_point": [0]}),
                     T("y", [8, 512], tb.INT16, quant={"scale": [6 / 32768], "zero_point": [y_zero]})],
                    [(0, [0], [1], GELU_TANH)], [0], [1], ["GELU"])


def test_int16_gelu_computes_what_litert_computes(tmp_path):
    # LiteRT tabulates GELU for int16 data, 2 steps off the function at most;
    # the file computes the function and rounds it to the output's grid.
    run = interpreter_reports(tmp_path, {"gelu": int16_gelu()}, seed=4, amplitude=6.0)["gelu"]
    got = bxn_eval.evaluate(written(int16_gelu()), {"x": run["in:x"]}, exact_shapes=True)["y"]
    step = float(run["step:y"])
    assert np.abs(got - run["out:y"]).max() <= 2 * step + 1e-9


def test_int16_gelu_of_another_output_zero_point_is_refused(tmp_path):
    # LiteRT writes its codes as if the output's zero point were 0: here 9
    # steps off the values the codes stand for.
    run = interpreter_reports(tmp_path, {"gelu": int16_gelu(-7)}, seed=4, amplitude=6.0)["gelu"]
    x = run["in:x"]
    exact = 0.5 * x * (1 + np.tanh(np.sqrt(2 / np.pi) * (x + 0.044715 * x ** 3)))
    assert np.abs(run["out:y"] - exact).max() > 6 * float(run["step:y"])
    with pytest.raises(ValueError, match=r"^operator 0 \(GELU\), which writes 'y': its output 'y' is quantised with "
                                         r"scale .* and zero point -7, but TensorFlow Lite's GELU of INT16 data writes "
                                         r"its codes as if the zero point were 0"):
        written(int16_gelu(-7))
