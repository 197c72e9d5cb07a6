"""Damaged IR graph and weight files: only Python exceptions, never a crash.

The loop runs in a child interpreter so that a crash is reported as a
failure of this test instead of ending the test run.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def test_damaged_files_raise_only_python_exceptions(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, os.path.join(HERE, "damage_loop.py"), "20261214", "3000", str(tmp_path)],
                          capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-2000:])
    counts = dict(item.split("=") for item in proc.stdout.split())
    assert int(counts["read"]) > 0 and int(counts["ValueError"]) > 0 and int(counts.get("KeyError", 0)) >= 0
