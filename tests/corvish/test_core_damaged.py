"""Damaged IR graph and weight files: only Python exceptions, never a crash.

The loop runs in a child interpreter so that a crash is reported as a
failure of this test instead of ending the test run.
"""
import os

import pytest

from damage_driver import run_child

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("damaged", ["graph", "weights"])
def test_damaged_files_raise_only_python_exceptions(tmp_path, damaged):
    counts = run_child(os.path.join(HERE, "damage_loop.py"), 20261214, 1500, tmp_path, damaged)
    # The file's checks took part (its damage refused, naming what is wrong),
    # and damage to what the import does not read leaves a model that imports.
    assert int(counts["read"]) > 0 and int(counts.get("ValueError", 0)) > 0, counts
