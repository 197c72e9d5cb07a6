"""The command that runs out of the memory it may take, at any step of a
conversion of any format, ends in one line and status 1 with no file left,
or converts: never a traceback, an abort or a crash (a C++ exception thrown
where none may pass, a MemoryError the C API raised inside the package,
the interpreter's own failure to put its state back)."""
import os

import pytest

from chain_models import chain_mmdnn, chain_nnef, chain_onnx, chain_tflite
from limited_memory import command_with_room

OPS = 20000


@pytest.mark.parametrize("make, name", [(chain_onnx, "m.onnx"), (chain_nnef, "m.nnef"), (chain_tflite, "m.tflite"),
                                        (chain_mmdnn, "m")], ids=["onnx", "nnef", "tflite", "mmdnn"])
def test_every_step_that_runs_out_of_memory_ends_in_one_line(tmp_path, make, name):
    model = make(tmp_path / name, OPS)
    output = tmp_path / "out.bxn"
    outcomes = []
    for room in range(16, 97, 4):  # (from the reading's first steps to the whole conversion)
        proc = command_with_room(model, output, room << 20)
        converted = proc.returncode == 0 and proc.stderr == "" and output.exists()
        refused = proc.returncode == 1 and proc.stderr.count("\n") == 1 and proc.stderr.startswith(
            f"kestrava-convert: error: cannot convert '{model}': there is not enough memory") and not output.exists()
        assert converted or refused, (room, proc.returncode, proc.stderr[-3000:])
        outcomes.append(converted)
        if output.exists():
            os.unlink(output)
    assert not outcomes[0] and outcomes[-1], outcomes  # (the rooms reach from too little to enough)


@pytest.mark.parametrize("make, name", [(chain_onnx, "m.onnx"), (chain_mmdnn, "m")], ids=["onnx", "mmdnn"])
def test_memory_that_runs_out_inside_the_protobuf_parse_is_one_line(tmp_path, make, name):
    # The rooms in which the model's parse runs out (libprotobuf leaves the
    # message it was filling unfit to be destroyed), each a few times: the
    # addresses differ from run to run, and so does where the parse stops.
    model = make(tmp_path / name, OPS)
    output = tmp_path / "out.bxn"
    for room in [r for r in range(14, 23) for _ in range(3)]:
        proc = command_with_room(model, output, room << 20)
        told = proc.stderr == "" if proc.returncode == 0 else proc.returncode == 1 and proc.stderr.count("\n") == 1
        assert told, (room, proc.returncode, proc.stderr[-3000:])


SWEEP = r"""
import contextlib, io, sys
import _testcapi
from kestrava_bxn.convert import ConversionError, convert_to_bytes
path, start, stop, step = sys.argv[1], *map(int, sys.argv[2:])
with contextlib.redirect_stdout(io.StringIO()):
    convert_to_bytes(path)  # (what a first conversion loads, loaded)
for n in range(start, stop, step):
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            _testcapi.set_nomemory(n, n + 1)  # (the n-th allocation from here fails, and no other)
            try:
                convert_to_bytes(path)
            finally:
                _testcapi.remove_mem_hooks()
        print(n, "converted")
        break
    except ConversionError as e:
        print(n, "refused:", str(e).split(": ", 1)[1])
    except MemoryError:
        print(n, "MemoryError")
    except BaseException as e:
        print(n, "other:", type(e).__name__, str(e)[:200])
"""


@pytest.mark.parametrize("make, name", [(chain_onnx, "m.onnx"), (chain_nnef, "m.nnef"), (chain_tflite, "m.tflite"),
                                        (chain_mmdnn, "m")], ids=["onnx", "nnef", "tflite", "mmdnn"])
def test_each_object_the_conversion_cannot_make_is_one_line(tmp_path, make, name):
    # One allocation of the interpreter's at a time fails (CPython's own
    # fault injection), at moments spread over a whole conversion: an object
    # the package's C++ code could not make was told in pybind11's words as
    # a RuntimeError ("Could not allocate dict object!"), not as the
    # MemoryError it was.
    pytest.importorskip("_testcapi")
    import subprocess
    import sys
    model = make(tmp_path / name, 1000)
    proc = subprocess.run([sys.executable, "-c", SWEEP, str(model), "0", "400000", "211"], capture_output=True,
                          text=True, timeout=600, env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr[-3000:]
    outcomes = [line.split(" ", 1)[1] for line in proc.stdout.splitlines()]
    assert outcomes[-1] == "converted", outcomes[-3:]
    wrong = [o for o in outcomes if o not in ("converted", "MemoryError") and not o.startswith(
        "refused: there is not enough memory (while ")]
    assert not wrong and any(o.startswith("refused:") for o in outcomes), wrong[:5]
