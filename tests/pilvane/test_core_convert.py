"""kestrava-convert on ONNX models made of the element-wise operators, and
on models that use an operator without a handler."""
import os
import subprocess
import sys

import numpy as np
from onnx import helper

from kestrava_bxn.felquin import BXNImporter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_core_util import model  # noqa: E402

N = helper.make_node


def convert(tmp_path, m, *options):
    src = tmp_path / "m.onnx"
    src.write_bytes(m.SerializeToString())
    out = tmp_path / "m.bxn"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-m", "kestrava_bxn.convert", str(src), str(out), *options],
                          capture_output=True, text=True, env=env, timeout=300)
    return proc, out


def test_elementwise_model_converts(tmp_path):
    rng = np.random.default_rng(2)
    m = model([N("Mul", ["x", "w"], ["m"]), N("Add", ["m", "b"], ["a"]), N("Relu", ["a"], ["r"]),
               N("Sigmoid", ["r"], ["s"]), N("Tanh", ["s"], ["y"])],
              [("x", [1, 3, 4, 5])], [("y", None)],
              {"w": rng.random((3, 1, 1), dtype=np.float32), "b": rng.random((1, 3, 1, 1), dtype=np.float32)})
    proc, out = convert(tmp_path, m)
    assert proc.returncode == 0, proc.stderr
    assert "Cleaned model has" in proc.stdout and out.exists()
    g = BXNImporter(str(out)).run()
    assert sorted(d["op"] for _, d in g.nodes(data=True)) == sorted(
        ["external", "constant", "constant", "mul", "add", "relu", "sigmoid", "tanh"])


def test_model_with_an_operator_without_handler_is_refused(tmp_path):
    m = model([N("Relu", ["x"], ["r"]), N("Hardmax", ["r"], ["i"]), N("Tanh", ["i"], ["y"]),
               N("Hardmax", ["r"], ["z"])],
              [("x", [1, 4])], [("y", None), ("z", None)])
    proc, out = convert(tmp_path, m)
    assert proc.returncode != 0 and not out.exists()
    assert "Unsupported Op Type: Hardmax" in proc.stdout
    assert "Traceback" not in proc.stderr and len(proc.stderr.strip().splitlines()) == 1
    assert "Hardmax" in proc.stderr
