"""What the package reaches of pybind11 and the C++ runtime beyond what they
publish (src/core/include/kestrava/internals.hpp): the stacks of call frames
set aside while the program's code runs. Two greenlets of one thread convert,
each switching to the other from inside the program's code that a bound call
of the package's runs (its progress stream): where the stacks were not set
aside, or no longer are where the internals moved, pybind11 ends the
process ("loader_life_support: internal error")."""
import json
import os
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import io, json, sys
import greenlet
from kestrava_bxn.convert import convert_to_bytes

models = json.loads(sys.argv[1])
expected = {fmt: convert_to_bytes(path, progress=None) for fmt, path in models.items()}
got, done = {}, []


class Switching(io.StringIO):
    # (the program's stream: it hands over to the other greenlet at each line)
    def __init__(self, other):
        super().__init__()
        self.other = other

    def write(self, text):
        if self.other[0] is not None and not self.other[0].dead:
            self.other[0].switch()
        return super().write(text)


first, second = [None], [None]


def convert(fmt, other):
    got[fmt] = convert_to_bytes(models[fmt], progress=Switching(other))
    done.append(fmt)


a = greenlet.greenlet(lambda: convert("tflite", second))
b = greenlet.greenlet(lambda: convert("onnx", first))
first[0], second[0] = a, b
for _ in range(1000):
    for g in (a, b):
        if not g.dead:
            g.switch()
    if a.dead and b.dead:
        break
print(json.dumps({"same": {fmt: got.get(fmt) == expected[fmt] for fmt in models}, "done": sorted(done)}))
"""


def test_greenlets_that_switch_inside_the_programs_code_convert(tmp_path):
    pytest.importorskip("greenlet")
    sys.path.insert(0, TESTS)
    from signal_models import child_env, make_models

    models = {fmt: str(path) for fmt, path in make_models(tmp_path).items() if fmt in ("tflite", "onnx")}
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(models)], env=child_env(), capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    said = json.loads(child.stdout.splitlines()[-1])
    assert said == {"same": {"tflite": True, "onnx": True}, "done": ["onnx", "tflite"]}, said
