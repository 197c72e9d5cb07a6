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
