"""The ONNX importer on damaged models: only Python exceptions, never a
crash. The loop runs in a child interpreter so that a crash is reported as a
failure of this test instead of ending the test run."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def test_damaged_models_raise_only_python_exceptions():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, os.path.join(HERE, "onnx_damage_loop.py"), "20261214", "8000"],
                          capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-2000:])
    counts = dict(item.split("=") for item in proc.stdout.split())
    # the parser, the data checks and the lookups all took part, and some
    # damaged models still import
    assert int(counts.get("ValueError", 0)) > 0 and int(counts.get("KeyError", 0)) > 0 and int(counts["read"]) > 0
