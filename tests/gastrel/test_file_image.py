"""A file the package writes itself takes its large constant arrays from
where they lie only as it is written (views of a bytes object, which
nothing can change), never through a copy of the whole file first: the file
written is byte for byte the bytes run() returns, and holds each array's
values, whatever the arrays' layout and wherever they fall in the file."""
import contextlib
import io

import numpy as np
import pytest

import bxnfile
from kestrava_bxn._core import OpGraph
from kestrava_bxn.convert import ModelGraph, convert
from kestrava_bxn.gastrel import KestravaExporter

RNG = np.random.default_rng(3)
SOURCE = RNG.standard_normal(300_000).astype(np.float32).tobytes()  # (the model file, read whole)


def in_source(count, offset=0):
    """A read-only view of `count` float32 values of the bytes object."""
    return np.frombuffer(SOURCE, np.float32, count, offset * 4)


ARRAYS = {
    "contiguous view": lambda: in_source(256 * 256).reshape(256, 256),
    "permuted view (a filter in the writer's layout)":
        lambda: in_source(64 * 32 * 3 * 3, 7).reshape(64, 32, 3, 3).transpose(0, 2, 3, 1),
    "view through a memoryview": lambda: np.frombuffer(memoryview(SOURCE)[400:400 + 4 * 40_000], np.float32),
    "small view": lambda: in_source(10),
    "array of its own": lambda: np.arange(128 * 200, dtype=np.float32).reshape(128, 200),
    "read-only view of a bytearray": lambda: _read_only(np.frombuffer(bytearray(SOURCE[:4 * 50_000]), np.float32)),
    "int8 permuted view": lambda: np.frombuffer(SOURCE, np.int8, 96 * 40 * 5 * 5).reshape(96, 40, 5, 5)
    .transpose(2, 3, 1, 0),
}


def _read_only(a):
    a.flags.writeable = False
    return a


def model(names):
    g = OpGraph()
    arrays = {}
    for name in names:
        value = ARRAYS[name]()
        arrays[name] = value
        g.add_node(name, op="constant", output_shape=list(value.shape), np_tensor=value)
    return ModelGraph(g, [], list(names)), arrays


@pytest.mark.parametrize("names", [
    list(ARRAYS),
    list(reversed(ARRAYS)),
    ["permuted view (a filter in the writer's layout)"],  # one deferred array, the file's first piece and last
    ["contiguous view", "small view"],
])
def test_written_file_is_what_run_returns(names, tmp_path):
    expected = KestravaExporter(model(names)[0], "net", mem_map=False).run()
    graph, arrays = model(names)
    out = tmp_path / "m.bxn"
    with contextlib.redirect_stdout(io.StringIO()):
        written = convert(graph, str(out), name="net", mem_map=False)
    data = out.read_bytes()
    assert written == len(data) == len(expected)
    assert data == expected
    by_name = {layer["name"]: layer for layer in bxnfile.layers(data)}
    for name, value in arrays.items():
        held = by_name[name]["params"][0]["data"]
        assert np.array_equal(held, np.ascontiguousarray(value).reshape(-1)), name


def test_a_converted_model_file(tmp_path):
    """A model read from its file (the arrays view the bytes read): the file
    written and the bytes returned are the same, and a file replaced is."""
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper, numpy_helper

    from kestrava_bxn.convert import convert_to_bytes

    w = RNG.standard_normal((64, 32, 3, 3)).astype(np.float32)
    fc = RNG.standard_normal((10, 64 * 8 * 8)).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["r"]),
             helper.make_node("Flatten", ["r"], ["f"]),
             helper.make_node("Gemm", ["f", "fc"], ["y"], transB=1)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 32, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 10])],
                              [numpy_helper.from_array(w, "w"), numpy_helper.from_array(fc, "fc")])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    src = tmp_path / "m.onnx"
    onnx.save(m, str(src))
    out = tmp_path / "m.bxn"
    with contextlib.redirect_stdout(io.StringIO()):
        expected = bytes(convert_to_bytes(str(src), name="m"))
        for _ in range(2):  # made, then replaced
            assert convert(str(src), str(out)) == len(expected)
            assert out.read_bytes() == expected
