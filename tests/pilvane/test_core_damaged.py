"""The ONNX importer on damaged models: only Python exceptions, never a
crash. The loop runs in a child interpreter so that a crash is reported as a
failure of this test instead of ending the test run."""
import os

from damage_driver import run_child

HERE = os.path.dirname(os.path.abspath(__file__))


def test_damaged_models_raise_only_python_exceptions():
    counts = run_child(os.path.join(HERE, "onnx_damage_loop.py"), 20261214, 8000)
    # the parser and the data checks took part, and some damaged models
    # still import; every refusal is a ValueError naming what is wrong (no
    # bare lookup reaches the user)
    assert int(counts.get("ValueError", 0)) > 0 and int(counts["read"]) > 0
    assert not counts.get("KeyError") and not counts.get("IndexError"), counts
