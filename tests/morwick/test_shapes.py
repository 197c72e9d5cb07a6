"""morwick: the six shape functions, as tables of cases."""
import os
import subprocess
import sys

import numpy as np
import pytest

from kestrava_bxn import morwick
from kestrava_bxn.morwick import (calc_binary_output, concat_shape, define_elementwise_binary_output_shape,
                                  fully_connected_shape, slice_shape, split_shape)


def rec(shape):
    return {"output_shape": shape}


# The output shape of a two-input element-wise operation is the broadcast
# shape, whichever operand has more elements; -1 (a size not yet known) meets
# only -1, 1 and a missing dimension and stays -1.
BROADCAST = [
    ([1, 8, 8, 16], [1, 8, 8, 16]),
    ([2, 3], [3]),
    ([3], [2, 3]),
    ([5], [2, 3, 5]),
    ([1, 3], [2, 1]),
    ([1, 4], [4, 1]),
    ([1, 3], [4, 1]),
    ([4, 1, 6], [5, 1]),
    ([], [3]),
    ([], []),
    ([0, 3], [3]),
    ([0, 3], [1, 1]),
]
UNKNOWN_SIZES = [
    ([-1, 4], [4], [-1, 4]),
    ([-1, 4], [-1, 1], [-1, 4]),
    ([1, 3], [-1, 1], [-1, 3]),
    ([-1], [-1, -1], [-1, -1]),
]
INCOMPATIBLE = [([2, 3], [4, 3]), ([-1, 4], [3, 4]), ([2], [1, 3]), ([0, 3], [2, 3])]


@pytest.mark.parametrize("fn", [define_elementwise_binary_output_shape, calc_binary_output])
@pytest.mark.parametrize("x,y,expected",
                         [(x, y, list(np.broadcast_shapes(tuple(x), tuple(y)))) for x, y in BROADCAST]
                         + UNKNOWN_SIZES)
def test_broadcast_result(fn, x, y, expected):
    rx, ry = rec(list(x)), rec(list(y))
    out = fn(rx, ry)
    assert out == expected
    assert fn(ry, rx) == expected
    assert out is not rx["output_shape"] and out is not ry["output_shape"]
    out.append(99)
    assert rx == rec(x) and ry == rec(y)


@pytest.mark.parametrize("x,y", INCOMPATIBLE)
def test_broadcast_incompatible_shapes(x, y):
    if -1 not in x + y:
        with pytest.raises(ValueError):
            np.broadcast_shapes(tuple(x), tuple(y))
    for fn in (define_elementwise_binary_output_shape, calc_binary_output):
        with pytest.raises(AssertionError) as e:
            fn(rec(x), rec(y))
        assert str(e.value) == f"Binary operands could not be broadcast together with shapes {x}, {y}"


def test_broadcast_same_record_and_keywords():
    r = rec([2, 2])
    assert define_elementwise_binary_output_shape(x=r, y=r) == [2, 2]
    assert calc_binary_output(node_x=r, node_y=rec([2])) == [2, 2]


def test_broadcast_is_the_same_when_assertions_are_off():
    code = ("from kestrava_bxn.morwick import calc_binary_output as f\n"
            "print(f({'output_shape': [1, 3]}, {'output_shape': [4, 1]}))\n"
            "try:\n"
            "    f({'output_shape': [2, 3]}, {'output_shape': [4, 3]})\n"
            "except AssertionError as e:\n"
            "    print('AssertionError:', e)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.stdout.splitlines() == [
        "[4, 3]",
        "AssertionError: Binary operands could not be broadcast together with shapes [2, 3], [4, 3]"], out.stderr


@pytest.mark.parametrize("call,error", [
    (lambda: define_elementwise_binary_output_shape({}, rec([1])), KeyError),
    (lambda: define_elementwise_binary_output_shape(rec([1]), {"shape": [1]}), KeyError),
    (lambda: fully_connected_shape(rec([1]), {}), KeyError),
    (lambda: concat_shape([], 0), IndexError),
    (lambda: concat_shape([rec([1, 2]), rec([1, 2])], 2), IndexError),
    (lambda: concat_shape([rec([1, 2]), rec([1])], 1), IndexError),
    (lambda: split_shape([0], [4, 6], 1), IndexError),
    (lambda: slice_shape([1, 2], [0, 1, 2], [0, 0, 0], [1, 2, 3]), IndexError),
    (lambda: slice_shape([1, 2], [0, 1], [0], [1, 2]), IndexError),
    (lambda: slice_shape([1], [0], ["a"], [1]), TypeError),
    (lambda: calc_binary_output(rec([1])), TypeError),
    (lambda: calc_binary_output(rec([1]), rec([1]), rec([1])), TypeError),
    (lambda: calc_binary_output(x=rec([1]), y=rec([1])), TypeError),
    (lambda: split_shape(begin=[0], end=[1], axis=0), TypeError),
    (lambda: slice_shape([1], [0], [0]), TypeError),
])
def test_host_errors(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("x,w,expected", [
    ([1, 256], [256, 10], [1, 10]),
    ([1, 100], [256, 10], [1, 10]),  # the inner sizes are not compared
    ([8], [8, 4], [4]),
    ([], [8, 4], [4]),
    ([2, 8], [8], [2]),
    ([2, 3, 8], [8, 5, 6], [2, 3, 5, 6]),
])
def test_fully_connected_shape(x, w, expected):
    rx, rw = rec(list(x)), rec(list(w))
    assert fully_connected_shape(node_input=rx, node_weights=rw) == expected
    assert rx == rec(x) and rw == rec(w)


@pytest.mark.parametrize("begin,end,axis,expected", [
    ([0, 0, 4, 0], [1, 16, 8, 3], 2, [1, 16, 4, 3]),
    ([0, 0, 4, 0], [1, 16, 8, 3], -1, [1, 16, 8, 3]),
    ([0], [4, 6], 0, [4, 6]),
    ([0], [4, 6], 5, [4, 6]),
    ([5, 9], [4, 6], 1, [4, -3]),  # not clamped
    ([], [], 0, []),
])
def test_split_shape(begin, end, axis, expected):
    e = list(end)
    out = split_shape(begin=begin, end=e, split_axis=axis)
    assert out == expected and out is not e and e == end


@pytest.mark.parametrize("shapes,axis,expected", [
    ([[1, 4, 4, 8]], 3, [1, 4, 4, 8]),
    ([[1, 4, 4, 8], [1, 4, 4, 16]], 3, [1, 4, 4, 24]),
    ([[1, 4, 4, 8], [1, 4, 4, 16]], -1, [1, 4, 4, 24]),
    ([[1, -1], [1, 5]], 1, [1, 4]),
    ([[2, 3], [9, 4, 7], [5, 5]], 1, [2, 12]),  # only the axis entry of later records is read
    ([[2, 3], [1, 4]], 0, [3, 3]),
])
def test_concat_shape(shapes, axis, expected):
    records = [rec(list(s)) for s in shapes]
    out = concat_shape(nodes=records, axis=axis)
    assert out == expected
    assert [r["output_shape"] for r in records] == shapes


@pytest.mark.parametrize("shape,axes,begin,end,expected", [
    ([1, 10, 10, 3], [0, 1, 2, 3], [0, 2, 2, 0], [1, 8, 8, 3], [1, 6, 6, 3]),
    ([1, 10, 10, 3], [0, 1, 2, 3], [0, 2, 2, 0], [1, 2, 8, 3], [1, 10, 6, 3]),
    ([1, 10, 10, 3], [], [], [], [1, 10, 10, 3]),
    ([4, 4], [0], [0.5], [3], [2, 4]),  # 2.5 truncated
    ([4, 4], [0, 1], [0, 0], [0, -1], [4, 4]),  # lengths <= 0 keep the input size
    ([4, 4, 4], [2, 1], [0, 1], [2, 3], [2, 2, 4]),  # the k-th length goes to index k
])
def test_slice_shape(shape, axes, begin, end, expected):
    s = list(shape)
    out = slice_shape(input_shape=s, axes=axes, begin=begin, end=end)
    assert out == expected and out is not s and s == shape


def test_module_holds_exactly_the_six_functions():
    public = sorted(n for n in dir(morwick) if not n.startswith("_"))
    assert public == ["calc_binary_output", "concat_shape", "define_elementwise_binary_output_shape",
                      "fully_connected_shape", "slice_shape", "split_shape"]
