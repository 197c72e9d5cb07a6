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
