"""Small ONNX files that ask for huge values computed at import, and values
of the wrong kind where integers are read: each is refused in one line that
names the node, before anything large is allocated."""
import contextlib
import io
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from onnx import helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_core_util import model, run_importer  # noqa: E402

from kestrava_bxn.pilvane import ONNXImporter  # noqa: E402

HUGE = 2**31
n = helper.make_node


def expand_of_shape():
    # Shape(x) of an input with a dimension of 2**31 feeds Expand: the ones
    # it multiplies by would take 24 GiB.
    return model([n("Shape", ["x"], ["s"]), n("Expand", ["c", "s"], ["y"])], [("x", [HUGE, 3, 1])], [("y", None)],
                 {"c": np.ones(1, np.float32)})


def gather_of_constants():
    # 512 KiB of indices into a [1, 32768] constant: 8 GiB taken.
    return model([n("Gather", ["d", "i"], ["y"], axis=0)], [("x", [1])], [("y", None)],
                 {"d": np.ones((1, 32768), np.float32), "i": np.zeros(65536, np.int64)})


def add_of_constants(rows=65536, columns=65536):
    # [65536, 1] + [1, 65536]: 16 GiB from two 256 KiB constants.
    return model([n("Add", ["a", "b"], ["y"])], [("x", [1])], [("y", None)],
                 {"a": np.ones((rows, 1), np.float32), "b": np.ones((1, columns), np.float32)})


def concat_of_one_constant():
    # One 1 MiB constant joined with itself 4096 times: 4 GiB.
    return model([n("Concat", ["c"] * 4096, ["y"], axis=0)], [("x", [1])], [("y", None)],
                 {"c": np.ones(1 << 18, np.float32)})


# Each in a child process whose address space is limited to 2 GiB, so that
# an allocation made before the check fails the test rather than the machine.
CHILD = r"""
import json, os, resource, sys
if "ASAN_OPTIONS" not in os.environ:  # ASan reserves far more address space
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
from kestrava_bxn.pilvane import ONNXImporter
import contextlib, io
for path in sys.argv[1:]:
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            ONNXImporter(open(path, "rb").read()).run()
        print(json.dumps(["converted", ""]))
    except BaseException as e:
        print(json.dumps([type(e).__name__, str(e)]))
"""


def made(node):
    """What a refusal says the node makes at conversion: an Expand makes the
    ones it multiplies its input by (whatever that input is)."""
    if node.startswith("Expand"):
        return "the constant of ones it multiplies its input by to expand it"
    return "the constant value it computes"


def test_folded_values_beyond_a_bxn_file_are_refused_before_allocation(tmp_path):
    cases = {"Expand node 'y'": (expand_of_shape(), "(2147483648, 3, 1)"),
             "Gather node 'y'": (gather_of_constants(), "(65536, 32768)"),
             "Add node 'y'": (add_of_constants(), "(65536, 65536)"),
             "Concat node 'y'": (concat_of_one_constant(), "(1073741824,)")}
    paths = []
    for k, (m, _) in enumerate(cases.values()):
        paths.append(str(tmp_path / f"m{k}.onnx"))
        with open(paths[-1], "wb") as f:
            f.write(m.SerializeToString())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", CHILD, *paths], capture_output=True, text=True, env=env,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = [json.loads(line) for line in proc.stdout.splitlines()]
    for (node, (_, shape)), (kind, text) in zip(cases.items(), results):
        assert kind == "ValueError", (node, kind, text)
        assert text == (f"{node}: {made(node)}, of shape {shape}, is larger than the 2 GiB "
                        "a bxn file can hold")


# Values a bxn file could hold, but far larger than the model they come from
# (64 times its size, and at least 256 MiB): each refused before it is made.
FAR_LARGER = {
    # 77 bytes of Expand asking for 1 GiB.
    "Expand": (model([n("Expand", ["c", "s"], ["y"])], [("x", [1])], [("y", None)],
                     {"c": np.ones(1, np.float32), "s": np.array([1 << 28])}), "(268435456,)", 1 << 30),
    "Add": (add_of_constants(8192, 16384), "(8192, 16384)", 1 << 29),
    "Concat": (model([n("Concat", ["c"] * 300, ["y"], axis=0)], [("x", [1])], [("y", None)],
                     {"c": np.ones(1 << 18, np.float32)}), "(78643200,)", 300 << 20),
    "Gather": (model([n("Gather", ["d", "i"], ["y"], axis=0)], [("x", [1])], [("y", None)],
                     {"d": np.ones((1, 4096), np.float32), "i": np.zeros(70000, np.int64)}), "(70000, 4096)",
               70000 * 4096 * 4),
    # The zero bias of a fully-connected Gemm whose B is a graph input.
    "Gemm": (model([n("Gemm", ["a", "b"], ["y"], transB=1)], [("a", [1, 1]), ("b", [1 << 27, 1])], [("y", None)]),
             "(134217728,)", 1 << 29),
}


@pytest.mark.parametrize("op", sorted(FAR_LARGER))
def test_folded_values_far_larger_than_the_model_are_refused(op):
    m, shape, size = FAR_LARGER[op]
    data = m.SerializeToString()
    budget = max(256 << 20, 64 * len(data))
    assert size > budget
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as e:
        ONNXImporter(data).run()
    assert str(e.value) == (f"{op} node 'y': {made(op)}, of shape {shape}, takes {size} bytes, "
                            f"more than the {budget} a value computed at conversion may take (64 times the model's "
                            f"{len(data)} bytes, and at least 256 MiB)")


def test_an_empty_expansion_whose_other_sizes_numpy_cannot_count():
    # numpy refuses even an empty array of these sizes ("array is too big").
    m = model([n("Expand", ["c", "s"], ["y"])], [("x", [1])], [("y", None)],
              {"c": np.ones(1, np.float32), "s": np.array([0, 2**62, 2**62], np.int64)})
    with pytest.raises(ValueError, match="^Expand node 'y': the constant of ones it multiplies its input by to "
                                         "expand it, of shape "
                                         r"\(0, 4611686018427387904, 4611686018427387904\), is larger"):
        run_importer(m)


def test_folds_within_the_bound_still_compute():
    m = model([n("Shape", ["x"], ["s"]), n("Expand", ["c", "s"], ["y"]),
               n("Gather", ["d", "i"], ["g"], axis=1), n("Concat", ["d", "d"], ["j"], axis=0),
               n("Add", ["a", "b"], ["z"])],
              [("x", [1, 3, 2])], [("y", None), ("g", None), ("j", None), ("z", None)],
              {"c": np.ones(1, np.float32), "d": np.arange(6, dtype=np.float32).reshape(2, 3),
               "i": np.array([[2, 0]], np.int64), "a": np.ones((2, 1), np.float32),
               "b": np.arange(3, dtype=np.float32)})
    _, g, _, _ = run_importer(m)
    rec = dict(g.nodes(data=True))
    assert rec["y_qx_ones"]["np_tensor"].shape == (1, 3, 2)
    np.testing.assert_array_equal(rec["g"]["np_tensor"], np.arange(6, dtype=np.float32).reshape(2, 3)[:, [[2, 0]]])
    assert rec["j"]["np_tensor"].shape == (4, 3)
    np.testing.assert_array_equal(rec["z"]["np_tensor"], np.ones((2, 1)) + np.arange(3))



@pytest.mark.parametrize("nodes, inits, text", [
    # Float indices, starts and steps used to meet operator.index deep in the
    # importer: "'float' object cannot be interpreted as an integer".
    ([n("Gather", ["d", "i"], ["y"])], {"d": np.ones(4, np.float32), "i": np.array([1.5], np.float32)},
     "Gather node 'y': indices input 'i' does not hold integers"),
    ([n("Slice", ["d", "s", "e"], ["y"])], {"d": np.ones(4, np.float32), "s": np.array([0.5], np.float32),
                                            "e": np.array([2], np.int64)},
     "Slice node 'y': starts input 's' does not hold integers"),
    ([n("Slice", ["d", "s", "e", "a", "t"], ["y"])],
     {"d": np.ones(4, np.float32), "s": np.array([0], np.int64), "e": np.array([2], np.int64),
      "a": np.array([0], np.int64), "t": np.array([1.0], np.float32)},
     "Slice node 'y': steps input 't' does not hold integers"),
    ([n("Gather", ["d", "i"], ["y"])], {"d": np.ones(4, np.float32), "i": np.array([2**63], np.uint64)},
     "Gather node 'y': indices input 'i' holds a value beyond the 64-bit integers"),
    # HardSigmoid spelled out in the input's element type: an alpha of 1e30
    # is no int32 constant (an infinite one is refused before).
    ([n("HardSigmoid", ["c"], ["y"], alpha=float("inf"))], {"c": np.ones(4, np.int32)},
     "HardSigmoid node 'y': attribute 'alpha' is inf; only finite values are supported"),
    ([n("HardSigmoid", ["c"], ["y"], alpha=1e30)], {"c": np.ones(4, np.int32)},
     "HardSigmoid node 'y': needs the constant 6.000000090284797e+30, which its input's element type int32 "
     "cannot hold"),
    # Gemm folds alpha into an integer constant B.
    ([n("Gemm", ["a", "b"], ["y"], alpha=1e30)], {"a": np.ones((2, 2), np.int64), "b": np.ones((2, 2), np.int64)},
     "Gemm node 'y': needs the constant 1.0000000150474662e+30, which its input's element type int64 cannot hold"),
])
def test_values_of_the_wrong_kind_are_refused_naming_the_node(nodes, inits, text):
    m = model(nodes, [("x", [1])], [("y", None)], inits)
    with pytest.raises(ValueError) as e:
        run_importer(m)
    assert str(e.value) == text


STRINGS = np.array([b"a", b"b"], dtype=object)  # an ONNX STRING tensor
U8_ZERO = np.array([0], np.uint8)


# Values computed at import (folds, scales, fill values) of an element type
# that holds no numbers: the fuzzer's Mul of a STRING constant ended in
# numpy's "can't multiply sequence by non-int of type 'bytes'".
@pytest.mark.parametrize("nodes, inits, text", [
    ([n("Mul", ["f", "s"], ["y"])], {"f": np.ones(2, np.float32), "s": STRINGS},
     "Mul node 'y': its constant input 's' holds STRING values, where it takes numbers"),
    ([n("Add", ["b", "b"], ["y"])], {"b": np.array([True, False])},
     "Add node 'y': its constant input 'b' holds bool values, where it takes numbers"),
    ([n("Pow", ["i", "j"], ["y"])], {"i": np.array([2], np.int64), "j": np.array([-1], np.int64)},
     "Pow node 'y': computes 2 ** -1, an integer to a negative power, which is no integer"),
    ([n("Gemm", ["a", "s"], ["y"], transB=1)], {"a": np.ones((2, 2), np.float32), "s": STRINGS.reshape(1, 2)},
     "Gemm node 'y': its constant input 's' holds STRING values, where it takes numbers"),
    ([n("Cast", ["s"], ["y"], to=1)], {"s": STRINGS},
     "Cast node 'y': casts STRING values to float32; string tensors are not converted"),
    ([n("Cast", ["f"], ["y"], to=8)], {"f": np.ones(2, np.float32)},
     "Cast node 'y': casts float32 values to STRING; string tensors are not converted"),
    ([n("QuantizeLinear", ["f", "s", "z"], ["y"])], {"f": np.ones(2, np.float32), "s": STRINGS[:1], "z": U8_ZERO},
     "QuantizeLinear node 'y': its scale input 's' holds STRING values, where it takes numbers"),
    ([n("QLinearAdd", ["q", "k", "z", "q", "k", "z", "s", "z"], ["y"], domain="com.microsoft")],
     {"q": np.ones(2, np.uint8), "k": np.array([0.5], np.float32), "z": U8_ZERO, "s": STRINGS[:1]},
     "QLinearAdd node 'y': its scale or zero-point input 's' holds STRING values, where it takes numbers"),
    ([n("Pad", ["f", "p", "s"], ["y"])], {"f": np.ones(2, np.float32), "p": np.array([1, 1], np.int64),
                                         "s": STRINGS[:1]},
     "Pad node 'y': its constant_value input 's' holds STRING values, where it takes numbers"),
])
def test_values_that_are_no_numbers_are_refused_naming_the_node_and_type(nodes, inits, text):
    m = model(nodes, [("x", [1])], [("y", None)], inits)
    with pytest.raises(ValueError) as e:
        run_importer(m)
    assert str(e.value) == text


BIG = 2**63 - 1
W33 = np.ones((1, 1, 3, 3), np.float32)


# Sizes, axes, pads and strides from the model in 64-bit arithmetic that
# wrapped (UBSan: signed integer overflow; the ONNX fuzzer under the
# sanitizers stopped on the first within 6,000-34,000 cases of every seed).
@pytest.mark.parametrize("nodes, x, inits, opset, text", [
    ([n("Add", ["x", "c"], ["y"], broadcast=1, axis=BIG)], [1, 2, 3], {"c": np.ones(3, np.float32)}, 6,
     "Add node 'y': broadcasts its second input from axis 9223372036854775807 (operator set 6), outside the 3 "
     "dimensions of its first input"),
    ([n("ConvTranspose", ["x", "w"], ["y"], strides=[2**62, 1], output_shape=[BIG, 4])], [1, 1, 0, 4],
     {"w": W33}, 13, "ConvTranspose node 'y': its sizes overflow 64-bit arithmetic (-4611686018427387901 - "
                     "9223372036854775807)"),
    ([n("ConvTranspose", ["x", "w"], ["y"], pads=[-2**63, 0, 0, 0])], [1, 1, 4, 4], {"w": W33}, 13,
     "ConvTranspose node 'y': its padding -9223372036854775808 before and 0 after is negative; a window's "
     "padding adds cells, it never removes them"),
    ([n("ConvTranspose", ["x", "w"], ["y"], strides=[2, 2], output_padding=[1, 1], pads=[2**62, 0, -2**63, 0])],
     [1, 1, 4, 4], {"w": W33}, 13, "ConvTranspose node 'y': its padding 4611686018427387904 before and "
                                   "-9223372036854775808 after is negative; a window's padding adds cells, it never "
                                   "removes them"),
    ([n("MaxPool", ["x"], ["y"], kernel_shape=[1, 1], strides=[2**62, 2**62], ceil_mode=1,
        pads=[BIG - 10, BIG - 10, 0, 0])], [1, 1, 4, 4], {}, 13,
     "MaxPool node 'y': its window's sizes overflow 64-bit arithmetic"),
])
def test_size_arithmetic_beyond_64_bits_is_refused_naming_the_node(nodes, x, inits, opset, text):
    m = model(nodes, [("x", x)], [("y", None)], inits, opset=opset)
    with pytest.raises(ValueError) as e:
        run_importer(m)
    assert str(e.value) == text


def test_a_convolution_padded_negatively_is_refused_before_any_pad_folds_into_it():
    # Its negative head once let the pad before it overflow the folded tail;
    # ONNX's shape inference refuses a negative pad, and so does the import.
    m = model([n("Pad", ["x", "p"], ["xp"]), n("Conv", ["xp", "w"], ["y"], pads=[-2**62, 0, BIG, 0])],
              [("x", [1, 1, 4, 4])], [("y", None)],
              {"w": W33, "p": np.array([0, 0, 0, 0, 0, 0, 2**62 - 4, 0], np.int64)})
    with pytest.raises(ValueError, match=r"^Conv node 'y': its padding -4611686018427387904 before and "
                                         r"9223372036854775807 after is negative"):
        run_importer(m)


def test_a_resize_scale_past_what_can_be_counted_is_refused():
    # 1e30 times a size used to be converted to an integer unchecked (UBSan:
    # "1e+30 is outside the range of representable values").
    m = model([n("Resize", ["x", "", "s"], ["y"], mode="nearest")], [("x", [1, 3, 4, 4])], [("y", None)],
              {"s": np.array([1, 1, 1e30, 1], np.float32)})
    with pytest.raises(ValueError, match="^Resize node 'y': scale 1.0000000150474662e\\+30 makes an output size "
                                         "beyond what can be counted$"):
        run_importer(m)


def test_constant_of_a_float_list():
    m = model([n("Constant", [], ["y"], value_floats=[1.5, -2.0])], [("x", [1])], [("y", None)])
    _, g, _, _ = run_importer(m)
    value = dict(g.nodes(data=True))["y"]["np_tensor"]
    assert value.dtype == np.float32 and value.tolist() == [1.5, -2.0]
