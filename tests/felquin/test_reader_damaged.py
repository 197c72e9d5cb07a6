"""The reader on damaged files: only Python exceptions, never a crash.

The loop runs in a child interpreter so that a crash is reported as a
failure of this test instead of ending the test run.
"""
import os
import sys

from damage_driver import run_child
from kestrava_bxn.felquin import BXNImporter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import damage_loop  # noqa: E402


def test_the_undamaged_file_reads_whole(tmp_path):
    path = tmp_path / "m.bxn"
    layers = damage_loop.every_layer_type()
    path.write_bytes(damage_loop.model_bytes(layers))
    g = BXNImporter(str(path)).run()
    assert len(g) == len(layers) - 6  # every layer but the six of types that make no node
    assert g.nodes["gru"]["op"] == "cudnn_gru" and g.nodes["last"]["x"] == "gru"


def test_damaged_files_raise_only_python_exceptions(tmp_path):
    counts = run_child(os.path.join(HERE, "damage_loop.py"), 20261214, 4000, tmp_path)
    # the verifier, the table lookups and the bounds checks all took part
    assert int(counts.get("ValueError", 0)) > 0 and int(counts["read"]) > 0
