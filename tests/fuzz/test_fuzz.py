"""The structure-aware fuzzers run in a child process, bounded in time: a
crash, an unexpected exception type or a run past the memory limit fails
the test. scripts/fuzz.sh runs the same fuzzers longer under the sanitizers."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def child(script, *args, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, os.path.join(HERE, script), *map(str, args)], capture_output=True,
                          text=True, env=env, timeout=300, cwd=cwd)
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-2000:])
    return dict(item.split("=") for item in proc.stdout.split())


# The last item names the count of written files whose values were compared
# with the source framework's: a reference that stopped working (a child
# process that died at its start) would otherwise leave every file unchecked.
@pytest.mark.parametrize("script, args, converted, compared", [
    ("tflite_fuzz.py", (20261214, 2500, 15), "converted", "checked_values"),
    ("bxn_fuzz.py", (20261214, 1500, 15), "rewritten", "compared"),
    ("onnx_fuzz.py", (20261214, 2500, 15), "converted", "compared"),
    ("mmdnn_fuzz.py", (20261214, 1500, 15), "converted", "compared"),
    ("nnef_fuzz.py", (20261214, 1500, 15), "converted", "compared"),
])
def test_fuzzed_models_end_in_a_file_or_a_clear_error(tmp_path, script, args, converted, compared):
    extra = (tmp_path,) if script == "bxn_fuzz.py" else ()
    counts = child(script, *args, *extra, cwd=tmp_path)
    refused = sum(int(v) for k, v in counts.items() if k.endswith("Error"))
    assert compared is None or int(counts.get(compared, 0)) > 0, counts
    assert int(counts["cases"]) > 0 and int(counts[converted]) > 0 and refused > 0


def test_the_onnx_fuzzer_judges_an_integer_pow_by_onnx_definition():
    # Pow(2^63 - 1, 1) folded by the converter is 2^63 - 1, as ONNX defines
    # it; ONNX Runtime computes it through double precision (2^63, which
    # wraps to -2^63): the fuzzer's reference must be ONNX's value, or every
    # long run stops at its first such Pow.
    import contextlib
    import io

    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(HERE, ".."))
    import bxn_eval
    import onnx_fuzz
    import onnxruntime as ort
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.gastrel import KestravaExporter
    from kestrava_bxn.pilvane import ONNXImporter

    big = np.int64(2**63 - 1)
    graph = helper.make_graph(
        [helper.make_node("Pow", ["a", "c"], ["p"]), helper.make_node("Cast", ["p"], ["y"], to=TensorProto.FLOAT),
         helper.make_node("Relu", ["x"], ["r"])],
        "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2])],
        [helper.make_tensor_value_info("r", TensorProto.FLOAT, [1, 2]),
         helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])],
        [numpy_helper.from_array(np.array([big, -3], np.int64), "a"),
         numpy_helper.from_array(np.array([1, 39], np.int64), "c")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    feeds = {"x": np.ones((1, 2), np.float32)}

    def run(data):
        return ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(["y"], feeds)[0]

    exact = onnx_fuzz.exact_integer_pow(model)
    assert exact is not None and not any(n.op_type == "Pow" for n in onnx.load_from_string(exact).graph.node)
    want = np.array([2**63 - 1, -(3**39)], np.float32)
    np.testing.assert_array_equal(run(exact), want)
    assert not np.array_equal(run(model.SerializeToString()), want)  # ONNX Runtime's double
    with contextlib.redirect_stdout(io.StringIO()):
        data = KestravaExporter(ModelGraph(*ONNXImporter(model.SerializeToString()).run()), "m").run()
    np.testing.assert_array_equal(bxn_eval.evaluate(data, feeds)["y"].reshape(-1), want)
    # A value the type cannot hold is left to the converter, which refuses it.
    over = model.graph.initializer[1]
    over.CopyFrom(numpy_helper.from_array(np.array([2, 40], np.int64), "c"))
    assert onnx_fuzz.exact_integer_pow(model) is None
