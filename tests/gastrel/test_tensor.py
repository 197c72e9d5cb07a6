import numpy as np
import pytest

from bxnfile import tensor as read_tensor
from kestrava import bxnx
from kestrava_bxn._core import OpGraph
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import BetterBuilder, KestravaExporter


@pytest.fixture
def writer():
    return KestravaExporter(ModelGraph(OpGraph(), [], []), "m")


def write(writer, shape=None, data=None, name="p"):
    b = BetterBuilder(0)
    t = writer.export_tensor(b, name, shape, data)
    b.Finish(t)
    return read_tensor(bxnx.Tensor.GetRootAs(b.Output(), 0))


def plain(t):
    out = dict(t)
    if "data" in out and hasattr(out["data"], "tolist"):
        out["data"] = out["data"].tolist()
    return out


F32 = np.float32
CASES = [
    # (shape, data, expected shape, field, data)
    ([1, 2, 2, 1], None, [1, 2, 2, 1], None, None),
    ([], None, [], None, None),
    (None, None, None, None, None),
    (None, "linear", [1], "DataStr", ["linear"]),
    (None, 3, [1], "DataI16", [3]),
    (None, True, [1], "DataI16", [1]),
    (None, False, [1], "DataI16", [0]),
    (None, 0.5, [1], "DataF32", [0.5]),
    (None, [4], [1], "DataI16", [4]),
    (None, [True, 2], [2], "DataI16", [1, 2]),
    (None, (1.0, 2.5), [2], "DataF32", [1.0, 2.5]),
    (None, ["a", "b"], [2], "DataStr", ["a", "b"]),
    (None, [], [0], "DataStr", []),
    (None, b"\x01\x02", [2], "DataI16", [1, 2]),
    (None, b"", [0], "DataStr", []),
    ([5], "x", [1], "DataStr", ["x"]),
    ([5], 7, [1], "DataI16", [7]),
    ([5], [1, 2], [2], "DataI16", [1, 2]),
    (None, np.float64(0.25), [1], "DataF32", [0.25]),
    (None, np.str_("t"), [1], "DataStr", ["t"]),
    (None, np.arange(6, dtype=F32).reshape(2, 3), [2, 3], "DataF32", [0, 1, 2, 3, 4, 5]),
    (None, np.arange(6, dtype=F32).reshape(2, 3).T, [3, 2], "DataF32", [0, 3, 1, 4, 2, 5]),
    ([6], np.arange(6, dtype=np.uint8), [6], "DataRaw", [0, 1, 2, 3, 4, 5]),
    ([5], np.arange(6, dtype=np.uint8), [5], "DataRaw", [0, 1, 2, 3, 4, 5]),
    (None, np.array([-1, 2], dtype=np.int8), [2], "DataI8", [-1, 2]),
    (None, np.array([-300, 2], dtype=np.int16), [2], "DataI16", [-300, 2]),
    (None, np.array([1 << 20], dtype=np.int32), [1], "DataI32", [1 << 20]),
    (None, np.array(1.5, dtype=F32), [], "DataF32", [1.5]),
    (None, np.zeros((0, 3), dtype=F32), [0, 3], "DataF32", []),
]


@pytest.mark.parametrize("shape, data, exp_shape, field, exp_data", CASES)
def test_kinds_of_data(writer, shape, data, exp_shape, field, exp_data):
    t = plain(write(writer, shape, data))
    assert t["name"] == "p"
    assert t["shape"] == exp_shape
    assert t.get("field") == field
    if field is not None:
        assert list(t["data"]) == exp_data


@pytest.mark.parametrize("data, text", [
    (np.zeros(2, np.float64), "Tensor data is unsupported:"),
    (np.zeros(2, np.int64), "Tensor data is unsupported:"),
    (np.zeros(2, np.uint64), "Tensor data is unsupported:"),
    (np.zeros(2, np.uint16), "Tensor data is unsupported:"),
    (np.zeros(2, np.uint32), "Tensor data is unsupported:"),
    (np.zeros(2, bool), "Numpy NDArray has unsupported type:"),
    (np.zeros(2, np.float16), "Numpy NDArray has unsupported type:"),
    (np.zeros(2, ">f4"), "Numpy NDArray has unsupported type:"),
    (np.array(["a"], dtype=object), "Numpy NDArray has unsupported type:"),
    ([1, 2.5], "Sequence has inconsistent or unsupported data:"),
    ([[1, 2], [3, 4]], "Sequence has inconsistent or unsupported data:"),
    ({"a": 1}, "Unsupported data type:"),
    (np.dtype("float32"), "Unsupported data type:"),
    (np.int32(3), "Unsupported data type:"),
    (object(), "Unsupported data type:"),
])
def test_refused_data(writer, data, text):
    with pytest.raises(ValueError) as info:
        write(writer, None, data)
    assert info.value.args[0] == text


@pytest.mark.parametrize("data", [40000, -40000, [1, 40000]])
def test_int16_range_is_enforced(writer, data):
    with pytest.raises(OverflowError):
        write(writer, None, data)


def test_float32_overflow_and_shape_range(writer):
    with pytest.raises(OverflowError):
        write(writer, None, 1e300)
    with pytest.raises(OverflowError):
        write(writer, [2**31], None)
    t = plain(write(writer, None, float("inf")))
    assert t["data"] == [float("inf")]


def _strided_views():
    """Non-contiguous arrays the importers hand over: permuted filters (the
    layouts of every importer), slices, reversed and broadcast axes."""
    rng = np.random.default_rng(3)
    f = rng.standard_normal((33, 17, 3, 5)).astype(F32)
    q = rng.integers(-128, 127, (20, 3, 3, 40), dtype=np.int8)
    return [
        f.transpose(2, 3, 1, 0), f.transpose(2, 3, 0, 1), f.transpose(1, 2, 3, 0), f.transpose(3, 0, 2, 1),
        q.transpose(1, 2, 3, 0), q.transpose(3, 1, 0, 2),
        rng.standard_normal((70, 1, 1, 50)).astype(F32).transpose(2, 3, 1, 0),  # a 1x1 filter
        f[::2, :, 1:, ::-1], f[:, ::-3], f.transpose(2, 3, 1, 0)[:, :, ::2],
        np.arange(40, dtype=np.int16)[::3], np.arange(10, dtype=np.int32)[::-1],
        np.broadcast_to(np.arange(7, dtype=F32), (3, 4, 7)), np.broadcast_to(np.float32(2), (5, 6)),
        np.zeros((4, 6), np.uint8)[:, ::2],
    ] + [
        # Filters of each element width, whose transposition runs in blocks
        # of 16 bytes a row with elements left over on both sides.
        rng.integers(-2**15, 2**15, (37, 19, 3, 3)).astype(dtype).transpose(2, 3, 1, 0)
        for dtype in (np.int8, np.int16, F32)
    ] + [
        # Larger than a tile of the copy on both sides, with a part of a
        # tile left over.
        rng.standard_normal((300, 70, 3, 3)).astype(F32).transpose(2, 3, 1, 0),
        rng.integers(-128, 127, (520, 300), dtype=np.int8).T,
    ]


@pytest.mark.parametrize("view", _strided_views(), ids=lambda v: "x".join(map(str, v.shape)) + "_" + v.dtype.name)
def test_strided_views_are_written_in_row_major_order(writer, view):
    # Written straight from the view, the same as from a contiguous copy.
    assert not view.flags.c_contiguous
    b1, b2 = BetterBuilder(0), BetterBuilder(0)
    b1.Finish(writer.export_tensor(b1, "p", None, view))
    b2.Finish(writer.export_tensor(b2, "p", None, np.ascontiguousarray(view)))
    assert b1.Output() == b2.Output()
    t = read_tensor(bxnx.Tensor.GetRootAs(b1.Output(), 0))
    assert list(t["shape"]) == list(view.shape)
    np.testing.assert_array_equal(np.asarray(t["data"]).reshape(view.shape), view)
