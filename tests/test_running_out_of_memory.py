"""The command that runs out of the memory it may take, at any step of a
conversion of any format, ends in one line and status 1 with no file left,
or converts: never a traceback, an abort or a crash (a C++ exception thrown
where none may pass, a MemoryError the C API raised inside the package,
the interpreter's own failure to put its state back)."""
import os
import pathlib
import sys

import pytest

from limited_memory import command_with_room

TESTS = pathlib.Path(__file__).parent
OPS = 20000


def chain_onnx(path):
    import onnx
    from onnx import TensorProto, helper

    nodes = [helper.make_node("Relu" if i % 2 else "Sigmoid", [f"t{i - 1}" if i else "x"], [f"t{i}"])
             for i in range(OPS)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64])],
                              [helper.make_tensor_value_info(f"t{OPS - 1}", TensorProto.FLOAT, [1, 64])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return path


def chain_nnef(path):
    lines = "".join(f"    t{i} = {'relu' if i % 2 else 'sigmoid'}({f't{i - 1}' if i else 'x'});\n" for i in range(OPS))
    path.mkdir()
    (path / "graph.nnef").write_text(f"version 1.0;\ngraph g( x ) -> ( t{OPS - 1} )\n{{\n"
                                     f"    x = external<scalar>(shape = [1, 64]);\n{lines}}}\n")
    return path


def chain_tflite(path):
    sys.path.insert(0, str(TESTS / "wenlor"))
    import tflbuild as t

    tensors = [t.T("x", [1, 64])] + [t.T(f"t{i}", [1, 64]) for i in range(OPS)]
    path.write_bytes(t.build(tensors, [(i % 2, [i], [i + 1]) for i in range(OPS)], inputs=[0], outputs=[OPS],
                             opcodes=["LOGISTIC", "RELU"]))
    return path


def chain_mmdnn(path):
    sys.path.insert(0, str(TESTS / "corvish"))
    import irbuild as b

    g = b.graph()
    b.data_input(g, "x", [1, 64])
    for i in range(OPS):
        b.node(g, f"t{i}", "Relu" if i % 2 else "Sigmoid", [f"t{i - 1}" if i else "x"], shapes=[[1, 64]])
    return pathlib.Path(b.save(g, str(path), weights={}) + ".pb")


@pytest.mark.parametrize("make, name", [(chain_onnx, "m.onnx"), (chain_nnef, "m.nnef"), (chain_tflite, "m.tflite"),
                                        (chain_mmdnn, "m")], ids=["onnx", "nnef", "tflite", "mmdnn"])
def test_every_step_that_runs_out_of_memory_ends_in_one_line(tmp_path, make, name):
    model = make(tmp_path / name)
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
