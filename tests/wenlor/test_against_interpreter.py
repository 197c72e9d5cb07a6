"""The models of test_tflite_rules.EXACT run in TensorFlow Lite's own
interpreter (LiteRT): each converted file, computed by the NumPy evaluator,
must give the interpreter's outputs, shapes and values. The interpreter runs
in a child process, as it can end the process on a model it does not take."""
import os
import subprocess
import sys

import numpy as np
import pytest

import bxn_eval
import tflbuild as tb
from tflbuild import T
from test_tflite_rules import EXACT, REFUSED, convert, one, opts

pytest.importorskip("ai_edge_litert.interpreter")

CHILD = r"""
import sys
import numpy as np
from ai_edge_litert.interpreter import Interpreter
model, feeds_path, out_path = sys.argv[1:4]
it = Interpreter(model_path=model)
it.allocate_tensors()
feeds = np.load(feeds_path)
for d in it.get_input_details():
    it.set_tensor(d["index"], feeds[d["name"]].astype(d["dtype"]))
it.invoke()
np.savez(out_path, **{d["name"]: it.get_tensor(d["index"]) for d in it.get_output_details()})
"""


def child_env():
    # pytest's name of the running test is no business of the child's.
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_CURRENT_TEST"}
    return dict(env, TF_CPP_MIN_LOG_LEVEL="2")


def run_interpreter(tmp_path, model, feeds):
    """The child's completed process; its outputs in tmp_path / "out.npz"."""
    path = tmp_path / "m.tflite"
    path.write_bytes(model)
    np.savez(tmp_path / "feeds.npz", **feeds)
    return subprocess.run([sys.executable, "-c", CHILD, str(path), str(tmp_path / "feeds.npz"),
                           str(tmp_path / "out.npz")], capture_output=True, text=True, timeout=120,
                          env=child_env())


def interpreter_outputs(tmp_path, model, feeds):
    proc = run_interpreter(tmp_path, model, feeds)
    assert proc.returncode == 0, proc.stderr[-2000:]
    with np.load(tmp_path / "out.npz") as out:
        return {k: out[k] for k in out.files}


def graph_inputs(model):
    import tflbuild as tb
    m = tb.Model.Model.GetRootAs(model, 0)
    g = m.Subgraphs(0)
    for i in range(g.InputsLength()):
        t = g.Tensors(g.Inputs(i))
        yield t.Name().decode(), t.ShapeAsNumpy().tolist() if t.ShapeLength() else []


def assert_computes_what_the_interpreter_computes(tmp_path, model, written, seed, atol):
    """The written file gives, on random float inputs, the outputs TensorFlow
    Lite's interpreter gives for the model: the same names, shapes and values."""
    rng = np.random.default_rng(seed)
    feeds = {n: rng.standard_normal(shape).astype(np.float32) for n, shape in graph_inputs(model)}
    want = interpreter_outputs(tmp_path, model, feeds)
    got = bxn_eval.evaluate(written, {k: v.astype(np.float64) for k, v in feeds.items()}, exact_shapes=True)
    assert sorted(got) == sorted(want)
    for out, value in want.items():
        assert got[out].shape == value.shape, out
        np.testing.assert_allclose(got[out], value, rtol=1e-5, atol=atol)


@pytest.mark.parametrize("name", sorted(EXACT))
def test_converted_file_computes_what_the_interpreter_computes(tmp_path, name):
    assert_computes_what_the_interpreter_computes(tmp_path, EXACT[name], convert(EXACT[name]), 11, 1e-5)


# Refusals of models TensorFlow Lite reads past or computes (see
# test_tflite_rules): its interpreter runs these.
READ_PAST = ("its axis input holds 2 values", "new_axis_mask 11", "fused activation code 1", "holds 0 elements",
             "is not a positive height", "holds UINT8 elements but its output 'p'", "The constant tensor c is a scalar")


CHECKED = [r for r in REFUSED if not any(t in r[1] for t in READ_PAST)]


@pytest.mark.parametrize("model, match", CHECKED, ids=[m for _, m in CHECKED])
def test_refused_models_are_refused_by_the_interpreter_too(tmp_path, model, match):
    feeds = {n: np.ones(shape, np.float32) for n, shape in graph_inputs(model) if all(d >= 0 for d in shape)}
    assert run_interpreter(tmp_path, model, feeds).returncode != 0, match


# Integers whose result LiteRT computes otherwise than the real one the
# layers give: a MEAN of INT32 or INT64 data truncates toward zero. (An
# integer DIV computed at run time: tests/fuzz/test_found_cases.py.)
@pytest.mark.parametrize("type, dtype", [(tb.INT32, np.int32), (tb.INT64, np.int64)])
def test_an_integer_mean_is_refused_where_litert_truncates_it(tmp_path, type, dtype):
    model = one("MEAN", [T("x", [2, 3], type), T("axes", [1], tb.INT32, data=np.int32([1]))], [T("y", [2], type)],
                opts("ReducerOptions"))
    assert interpreter_outputs(tmp_path, model, {"x": np.array([[3, -7, 2], [-5, 8, 1]])})["y"].tolist() == [0, 1]
    with pytest.raises(ValueError, match=r"^operator 0 \(MEAN\), which writes 'y': averages integers computed at run "
                                         r"time \(its input 'x' holds INT(32|64) values\); the bxn mean layer computes "
                                         r"the real mean, not the integer one truncated toward zero$"):
        convert(model)
