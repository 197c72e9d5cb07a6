"""Damaged IR graph and weight files: only Python exceptions, never a crash.

The loop runs in a child interpreter so that a crash is reported as a
failure of this test instead of ending the test run.
"""
import os

from damage_driver import run_child

HERE = os.path.dirname(os.path.abspath(__file__))


def test_damaged_files_raise_only_python_exceptions(tmp_path):
    counts = run_child(os.path.join(HERE, "damage_loop.py"), 20261214, 3000, tmp_path)
    assert int(counts["read"]) > 0 and int(counts["ValueError"]) > 0 and int(counts.get("KeyError", 0)) >= 0
