"""What converted MMdnn IR graphs compute, against TensorFlow's semantics of
the graph (irref): the cases the MMdnn fuzzer found written into files that
no runtime computes or that computed something else, each now exact or
refused in one line naming the node; and a run of random valid graphs
(irgen) through the same check."""
import random

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import irbuild as b
import irdiff
import irgen
import irref
from kestrava.lumo.errors import ShapePropagationError
from opsbuild import f32, run


def converts_exactly(tmp_path, g, weights=None):
    """The file of `g` evaluates, every layer in its declared shape, and
    every output is what TensorFlow computes."""
    m = run(tmp_path, g, weights)
    assert irdiff.check(m.convert(), g, weights or {}) == len(m.outputs) > 0
    return m


def graph(*inputs):
    g = b.graph()
    for name, shape in inputs:
        b.data_input(g, name, shape)
    return g


# ---------------------------------------------------------------------------
# Converted exactly


def unpack_then_sub():
    # The slices kept the unpacked axis while their layers declared it dropped.
    g = graph(("x", [2, 3, 4]))
    b.node(g, "u", "Unpack", ["x"], [[2, 4]] * 3, num=3, axis=-2)
    b.node(g, "a", "Sub", ["u:2", "u"], [[2, 4]])
    return g, None


def conv_recorded_unpadded():
    # The IR records the shape of a padded convolution; the node has no pads.
    g = graph(("x", [1, 8, 8, 3]))
    b.node(g, "c", "Conv", ["x"], [[1, 8, 8, 4]], kernel_shape=[3, 3, 3, 4], strides=[1, 1, 1, 1], group=1,
           use_bias=True)
    return g, {"c": {"weights": f32(3, 3, 3, 4), "bias": f32(4, seed=1)}}


def depthwise_recorded_wrong():
    g = graph(("x", [1, 7, 6, 2]))
    b.node(g, "c", "Conv", ["x"], [[]], kernel_shape=[3, 2, 1, 4], strides=[1, 2, 3, 1], group=2,
           dilations=[1, 2, 1, 1], pads=[0, 2, 1, 0, 0, 1, 1, 0], use_bias=False)
    return g, {"c": {"weights": f32(3, 2, 1, 4)}}


def pool_recorded_wrong():
    g = graph(("x", [1, 7, 5, 2]))
    b.node(g, "p", "Pool", ["x"], [[1, 7, 5, 2]], pooling_type="AVG", kernel_shape=[1, 3, 2, 1],
           strides=[1, 2, 2, 1], pads=[0, 1, 0, 0, 0, 1, 1, 0])
    return g, None


def global_pool_with_pads():
    g = graph(("x", [1, 4, 5, 3]))
    b.node(g, "p", "Pool", ["x"], [[1, 3]], pooling_type="MAX", global_pooling=True, kernel_shape=[1, 4, 5, 1],
           strides=[1, 1, 1, 1], pads=[0, 1, 1, 0, 0, 1, 1, 0])
    return g, None


def binary_recorded_wrong():
    # A batch of 65536 rows, recorded as one row: the record made the Shape.
    g = graph(("x", [6, 3]))
    b.const(g, "k", np.array(-0.6, np.float32), dims=[])
    b.node(g, "d", "RealDiv", ["x", "k"], [[1, 3]])
    b.node(g, "fc", "FullyConnected", ["d"], [[1, 1]], units=1, use_bias=False)
    return g, {"fc": {"weights": f32(3, 1)}}


def concat_dropout_flatten_recorded_wrong():
    g = graph(("x", [1, 2, 3]), ("y", [1, 4, 3]))
    b.node(g, "c", "Concat", ["x", "y"], [[1, 2, 9]], axis=1)
    b.node(g, "d", "Dropout", ["c"], [[3, 6]])
    b.node(g, "f", "Flatten", ["d"], [[6, 3]])
    return g, None


def full_reduction_is_a_scalar():
    # Held as [1], it became [1, 1] through ExpandDims and [2, 1] when stacked.
    g = graph(("x", [1, 3, 8, 3]))
    b.const(g, "all", np.array([-3, 0, -2, -1], np.int32))
    b.node(g, "m", "Max", ["x", "all"], [[]])
    b.node(g, "s", "Sum", ["x", "all"], [[]])
    b.const(g, "zero", np.array(0, np.int32), dims=[])
    b.node(g, "e", "ExpandDims", ["m", "zero"], [[1]])
    b.node(g, "p", "Pack", ["m", "s"], [[2]], axis=0, N=2)
    return g, None


def shrinking_every_axis_is_a_scalar():
    g = graph(("x", [1, 3]))
    for name, v in (("b", [0, 2]), ("e", [1, 3]), ("st", [1, 1])):
        b.const(g, name, np.array(v, np.int32))
    b.node(g, "ss", "StridedSlice", ["x", "b", "e", "st"], [[]], shrink_axis_mask=3)
    b.const(g, "zero", np.array([0], np.int32))
    b.node(g, "e1", "ExpandDims", ["ss", "zero"], [[1]])
    return g, None


def strided_slice_of_no_axes():
    # Empty begin, end and strides: the whole input (its shape was read as []).
    g = graph(("x", [1, 3]))
    for name in ("b", "e", "st"):
        b.node(g, name, "Const", [], [[0]], value=b.tensor(dims=[0], dtype=b.INT32))
    b.node(g, "ss", "StridedSlice", ["x", "b", "e", "st"], [[1, 3]])
    b.node(g, "r", "Relu", ["ss"], [[1, 3]])
    return g, None


def listed_constant_values():
    # TensorFlow repeats the last listed value (the first filled them all)
    # and reads no more values than elements; no values for no elements is
    # an empty tensor (here, no axes to reduce).
    g = graph(("x", [2, 3]))
    b.node(g, "k", "Const", [], [[3]], value=b.tensor([1.0, 2.0], [3], b.FLOAT32))
    b.node(g, "j", "Const", [], [[3]], value=b.tensor([0.5, 3.0, 4.0, 5.0], [3], b.FLOAT32))
    b.node(g, "none", "Const", [], [[0]], value=b.tensor(dims=[0], dtype=b.INT32))
    b.node(g, "a", "Add", ["x", "k"], [[2, 3]])
    b.node(g, "m", "Mul", ["a", "j"], [[2, 3]])
    b.node(g, "s", "Sum", ["m", "none"], [[2, 3]])
    return g, None


def pack_of_four_dimensions_read_by_a_reshape():
    g = graph(("x", [1, 2, 3, 2]))
    b.node(g, "t", "Tanh", ["x"], [[1, 2, 3, 2]])
    b.node(g, "p", "Pack", ["x", "t"], [[1, 2, 2, 3, 2]], axis=1, N=2)
    b.node(g, "r", "Reshape", ["p"], [[1, 4, 6]])
    return g, None


def auto_pad_and_zero_padded_average():
    # With auto_pad, TensorFlow's padding of the mode, whatever "pads" holds;
    # without it, "pads" pads with zeros, which an average counts.
    g = graph(("x", [1, 7, 6, 2]))
    b.node(g, "c", "Conv", ["x"], kernel_shape=[2, 3, 2, 3], strides=[1, 2, 2, 1], pads=[0, 5, 0, 0, 0, 0, 1, 0],
           auto_pad="SAME_LOWER", group=1, use_bias=False)
    b.node(g, "v", "Pool", ["x"], pooling_type="MAX", kernel_shape=[1, 2, 2, 1], strides=[1, 1, 2, 1],
           pads=[0, 1, 1, 0, 0, 1, 1, 0], auto_pad="VALID")
    b.node(g, "z", "Pool", ["x"], pooling_type="AVG", kernel_shape=[1, 2, 3, 1], strides=[1, 2, 1, 1],
           pads=[0, 1, 2, 0, 0, 1, 0, 0])
    return g, {"c": {"weights": f32(2, 3, 2, 3)}}


def control_inputs_pass_no_value():
    # Concat, AddN and Pack read every input, control inputs among them.
    g = graph(("x", [1, 2]), ("y", [1, 2]))
    b.node(g, "c", "Concat", ["x", "y", "^y"], axis=1)
    b.node(g, "n", "AddN", ["x", "y", "^c"])
    b.node(g, "p", "Pack", ["x", "^n"], axis=0, N=1)
    return g, None


def pad_with_a_value_input():
    # TensorFlow's PadV2: input 2 is the value of the added cells.
    g = graph(("x", [1, 2, 3]))
    b.const(g, "widths", np.array([[0, 0], [1, 0], [0, 2]], np.int32))
    b.const(g, "value", np.array(-1.5, np.float32), dims=[])
    b.node(g, "p", "Pad", ["x", "widths", "value"])
    return g, None


def dense_on_the_last_axis():
    # TensorFlow's dense layer multiplies a [1, 1, 4] value along its last
    # axis ([1, 1, 5]); the file flattened it to [1, 5] (MMdnn fuzzer, seed
    # 9531). A recorded 2-D output keeps the flattening one.
    g = graph(("x", [1, 4]))
    b.node(g, "p", "Pack", ["x"])
    b.node(g, "fc", "FullyConnected", ["p"], units=5, use_bias=True)
    b.node(g, "y", "Reshape", ["x"], [[1, 1, 2, 2]])
    b.node(g, "flat", "FullyConnected", ["y"], [[1, 3]], units=3, use_bias=False)
    return g, {"fc": {"weights": f32(4, 5), "bias": f32(5, seed=1)}, "flat": {"weights": f32(4, 3, seed=2)}}


def names_in_the_variable_read_form():
    # Only an Identity "w/read" of w reads the variable w. A Const named
    # "a/read" beside an Add a replaced a (a constant [1]), and an Identity
    # "b/read" of another node replaced b (MMdnn fuzzer).
    g = graph(("x", [1, 2, 3]))
    b.node(g, "a", "Add", ["x", "x"], [[1, 2, 3]])
    b.const(g, "a/read", np.array([1.5], np.float32))
    b.const(g, "perm", np.array([0, 2, 1], np.int32))
    b.node(g, "t", "Transpose", ["a", "perm"], [[1, 3, 2]])
    b.node(g, "m", "Mul", ["t", "a/read"], [[1, 3, 2]])
    b.node(g, "b", "Relu", ["x"], [[1, 2, 3]])
    b.node(g, "b/read", "Identity", ["a"], [[1, 2, 3]])
    b.const(g, "w", np.arange(3, dtype=np.float32))
    b.node(g, "w/read", "Identity", ["w"], [[3]])
    b.node(g, "s", "Sub", ["b", "b/read"], [[1, 2, 3]])
    b.node(g, "v", "Mul", ["s", "w/read"], [[1, 2, 3]])
    return g, None


@pytest.mark.parametrize("case", [
    names_in_the_variable_read_form, unpack_then_sub, dense_on_the_last_axis, auto_pad_and_zero_padded_average,
    control_inputs_pass_no_value, pad_with_a_value_input, global_pool_with_pads, full_reduction_is_a_scalar,
    shrinking_every_axis_is_a_scalar, strided_slice_of_no_axes, listed_constant_values,
    pack_of_four_dimensions_read_by_a_reshape,
], ids=lambda c: c.__name__)
def test_converts_into_what_tensorflow_computes(tmp_path, case):
    converts_exactly(tmp_path, *case())


# A shape the IR records that differs from the one the node computes says
# the producer meant another graph (a channels-first one, written without
# saying so): refused, naming the node and both shapes.
@pytest.mark.parametrize("case,shown", [
    (conv_recorded_unpadded, r"Conv node c: the IR records the output shape \[1, 8, 8, 4\], but the node computes "
                             r"\[1, 6, 6, 4\]"),
    (depthwise_recorded_wrong, r"Conv node c: the IR records the output shape \[\], but the node computes \[1, 3, 3, 4\]"),
    (pool_recorded_wrong, r"Pool node p: the IR records the output shape \[1, 7, 5, 2\], but the node computes "
                          r"\[1, 4, 3, 2\]"),
    (binary_recorded_wrong, r"RealDiv node d: the IR records the output shape \[1, 3\], but the node computes \[6, 3\]"),
    (concat_dropout_flatten_recorded_wrong, r"Concat node c: .* \[1, 2, 9\], but the node computes \[1, 6, 3\]"),
], ids=lambda c: getattr(c, "__name__", ""))
def test_a_recorded_shape_other_than_the_computed_one_is_refused(tmp_path, case, shown):
    with pytest.raises(ValueError, match="^" + shown + " from its inputs and attributes$"):
        run(tmp_path, *case())


def test_a_nan_in_a_pooled_input_stays_nan(tmp_path):
    # The evaluator took NaN for padding and pooled it away.
    g = graph(("x", [1, 4, 4, 1]))
    b.node(g, "l", "Log", ["x"], [[1, 4, 4, 1]])
    b.node(g, "p", "Pool", ["l"], [[1, 2, 2, 1]], pooling_type="AVG", kernel_shape=[1, 2, 2, 1],
           strides=[1, 2, 2, 1], pads=[0] * 8)
    b.node(g, "q", "Pool", ["l"], [[1, 2, 2, 1]], pooling_type="MAX", kernel_shape=[1, 3, 3, 1],
           strides=[1, 2, 2, 1], pads=[0, 1, 1, 0, 0, 0, 0, 0])
    x = np.ones((1, 4, 4, 1))
    x[0, 0, 0, 0] = -1.0
    with np.errstate(invalid="ignore"):
        got = run(tmp_path, g).evaluate({"x": x})
    assert np.isnan(got["p"][0, 0, 0, 0]) and np.isnan(got["q"][0, 0, 0, 0])
    np.testing.assert_array_equal(got["p"].reshape(-1)[1:], 0.0)
    np.testing.assert_array_equal(got["q"].reshape(-1)[3:], 0.0)


# ---------------------------------------------------------------------------
# Refused, naming the node


def nodes(*build):
    g = graph(("x", [1, 4, 4, 2]))
    for f in build:
        f(g)
    return g


def conv(g, name="c", weights=None, **attrs):
    b.node(g, name, "Conv", ["x"], [[1, 4, 4, 2]], kernel_shape=[3, 3, 2, 2], group=1, use_bias=False,
           **{"strides": [1, 1, 1, 1], **attrs})


CONV_W = {"c": {"weights": f32(3, 3, 2, 2)}}


@pytest.mark.parametrize("g, weights, error, match", [
    (nodes(lambda g: b.const(g, "k", f32(1, 4, 4, 3)), lambda g: b.node(g, "n", "AddN", ["x", "k"], [[1, 4, 4, 2]])),
     None, ValueError, r"^AddN node n: its inputs have different shapes \(x \[1, 4, 4, 2\], k \[1, 4, 4, 3\]\)"),
    (nodes(lambda g: b.data_input(g, "y", [1, 4, 3, 1]), lambda g: b.node(g, "s", "Sub", ["x", "y"])),
     None, ValueError, r"^Sub node s: its inputs x of shape \[1, 4, 4, 2\] and y of shape \[1, 4, 3, 1\] do not broadcast"),
    (nodes(lambda g: b.node(g, "a", "Relu", ["x"]), lambda g: b.node(g, "a", "Tanh", ["x"]),
           lambda g: b.node(g, "o", "Abs", ["a"])),
     None, ValueError, r"^The MMdnn IR graph holds two different nodes named a \(of ops Relu and Tanh\)"),
    (nodes(lambda g: conv(g, pads=[0, 1, 1, 0])), CONV_W, ValueError,
     r"^Conv c: its pads attribute \[0, 1, 1, 0\] has 4 entries; expected 8"),
    (nodes(lambda g: conv(g, pads=[0, 1, 1, 1, 0, 0, 0, 0])), CONV_W, ValueError,
     r"^Conv c: its pads attribute .* pads the batch or channel dimension"),
    (nodes(lambda g: conv(g, strides=[2, 1, 1, 1])), CONV_W, ValueError,
     r"^Conv c: its strides attribute \[2, 1, 1, 1\] spans the batch or channel dimension"),
    (nodes(lambda g: conv(g, dilations=[1, 3, 1, 1])), CONV_W, ValueError,
     r"^Conv c: its window of 7 cells does not fit the height of 4 padded by 0 and 0"),
    (nodes(lambda g: b.node(g, "p", "Pool", ["x"], pooling_type="MAX", kernel_shape=[1, 2, 2, 1],
                            strides=[1, 1, 1, 1], pads=[0, 2, 0, 0, 0, 0, 0, 0])),
     None, ValueError, r"^Pool p: its first window of the height \(2 cells, stride 1, padding 2 before and 0 after 4 cells of data\) lies wholly in the padding: it pools no cell$"),
    (nodes(lambda g: b.node(g, "p", "Pool", ["x"], pooling_type="AVG", kernel_shape=[1, 2, 2, 1])),
     None, ValueError, r"^Pool p: a pool that is not global needs its kernel_shape and strides attributes"),
    (nodes(lambda g: b.node(g, "p", "Pool", ["x"], pooling_type="MAX", kernel_shape=[1, 2, 2, 1],
                            strides=[1, 1, 1, 1], pads=[0, 0, 1, 0, 0, 0, -1, 0])),
     None, ValueError, r"^Pool p: its padding 1 before and -1 after is negative; a window's padding adds cells, it "
                       r"never removes them$"),
    (nodes(lambda g: conv(g, pads=[0, 2**31 + 1, 0, 0, 0, 0, 0, 0])), CONV_W, ValueError,
     r"^Conv c: its pads attribute .* holds an amount beyond 2\^31$"),
    (nodes(lambda g: b.node(g, "d", "DepthwiseConv", ["x"], kernel_shape=[1, 1, 2, 1], strides=[1, 1, 1, 1],
                            group=-2, use_bias=False)), {"d": {"weights": f32(1, 1, 2, 1)}}, ValueError,
     r"^DepthwiseConv d: its group count -2 is not 1 or more$"),
    (nodes(lambda g: b.node(g, "p", "Pack", ["x", "x"], axis=0, N=2), lambda g: b.node(g, "r", "Relu", ["p"])),
     None, ValueError, r"^Pack node p stacks values of shape \[1, 4, 4, 2\] into 5 dimensions, .* it is read by r \(Relu\)"),
    (nodes(lambda g: b.const(g, "all", np.arange(4, dtype=np.int32)), lambda g: b.node(g, "m", "Mean", ["x", "all"]),
           lambda g: b.node(g, "s", "Softmax", ["m"])),
     None, ValueError, r"^Softmax s: its input is a scalar"),
], ids=["addn", "broadcast", "same-name", "conv-pads", "conv-channel-pads", "conv-batch-stride", "conv-window",
        "pool-padding", "pool-strides", "pool-negative-padding", "conv-pads-beyond", "depthwise-group", "pack",
        "softmax-scalar"])
def test_refused_naming_the_node(tmp_path, g, weights, error, match):
    with pytest.raises(error, match=match) as e:
        run(tmp_path, g, weights)
    assert "\n" not in str(e.value)


def test_an_empty_strided_slice_is_a_shape_failure(tmp_path):
    g = graph(("x", [1, 1, 5]))
    for name, v in (("b", [-1, -1]), ("e", [2, -1]), ("st", [1, 1])):
        b.const(g, name, np.array(v, np.int32))
    b.node(g, "ss", "StridedSlice", ["x", "b", "e", "st"], end_mask=1)
    with pytest.raises(ShapePropagationError) as e:
        run(tmp_path, g)
    assert e.value.node_name == "ss"


# ---------------------------------------------------------------------------
# Random valid graphs, and the reference itself


def test_random_valid_graphs_convert_exactly_or_are_refused(tmp_path):
    converted = 0
    for seed in range(60):
        g, w = irgen.valid(random.Random(seed))
        try:
            m = run(tmp_path, g, w, name=f"g{seed}")
        except (ValueError, AssertionError, ShapePropagationError):
            continue
        assert irdiff.check(m.convert(), g, w) > 0, seed
        converted += 1
    assert converted >= 45


def torch_nhwc(fn, x, *args, **kwargs):
    out = fn(torch.from_numpy(x).permute(0, 3, 1, 2), *args, **kwargs)
    return out.permute(0, 2, 3, 1).numpy()


@pytest.mark.parametrize("group, cin, cout, stride, dilation, pads", [
    (1, 3, 4, (1, 1), (1, 1), (0, 0, 0, 0)),
    (1, 2, 3, (2, 1), (1, 2), (1, 2, 0, 1)),
    (4, 4, 8, (1, 2), (2, 1), (2, 1, 1, 0)),  # depthwise, multiplier 2
    (2, 4, 6, (1, 1), (1, 1), (1, 1, 1, 1)),  # grouped
])
def test_the_reference_convolution_is_torchs(group, cin, cout, stride, dilation, pads):
    x, w = f32(1, 9, 8, cin, seed=2).astype(np.float64), f32(3, 2, cin // group, cout, seed=3).astype(np.float64)
    t, bo, l, r = pads
    got = irref._conv(x, w, stride, dilation, pads, group)
    want = torch_nhwc(lambda v: F.conv2d(F.pad(v, (l, r, t, bo)), torch.from_numpy(w).permute(3, 2, 0, 1), None,
                                         stride, 0, dilation, group), x)
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("kind, k, s, pads", [("AVG", (3, 2), (2, 1), (1, 1, 0, 1)), ("MAX", (2, 3), (1, 2), (1, 0, 2, 1))])
def test_the_reference_pool_leaves_padding_out(kind, k, s, pads):
    x = f32(1, 7, 6, 2, seed=4).astype(np.float64)
    t, bo, l, r = pads
    got = irref._pool(x, kind, k, s, pads)
    if kind == "AVG":
        # torch pads symmetrically: pad the odd cells by hand with NaN-free zeros counted out.
        ones = np.ones_like(x)
        xp = np.pad(x, [(0, 0), (t, bo), (l, r), (0, 0)])
        cnt = np.pad(ones, [(0, 0), (t, bo), (l, r), (0, 0)])
        want = torch_nhwc(F.avg_pool2d, xp, k, s) / torch_nhwc(F.avg_pool2d, cnt, k, s)
    else:
        xp = np.pad(x, [(0, 0), (t, bo), (l, r), (0, 0)], constant_values=-np.inf)
        want = torch_nhwc(F.max_pool2d, xp, k, s)
    np.testing.assert_allclose(got, want, rtol=1e-12)


@pytest.mark.parametrize("build, weights, note", [
    (lambda g: [b.const(g, n, np.array(v, np.int32)) for n, v in (("bg", [0, 0, 0, 0]), ("en", [1, 4, 4, 2]),
                                                                   ("st", [1, 2, 1, 1]))]
     + [b.node(g, "s", "StridedSlice", ["x", "bg", "en", "st"])], None,
     "StridedSlice node s has the strides [1, 2, 1, 1]; only strides of 1 convert"),
    (lambda g: b.node(g, "c", "Conv", ["x"], kernel_shape=[1, 1, 2, 4], strides=[1, 1, 1, 1], group=2,
                      use_bias=False), {"c": {"weights": f32(1, 1, 2, 4)}},
     "Conv c: its group 2 and filter [1, 1, 2, 4] on an input of shape [1, 4, 4, 2] make a grouped convolution; "
     "only a depthwise one (group = input channels, filter [kh, kw, 1, channels * multiplier]) has a bxn layer"),
    (lambda g: [b.node(g, "r", "Relu", []), b.node(g, "o", "Add", ["x", "r"])], None,
     "IR node r (Relu) has 0 inputs, and its operation reads input 0"),
    (lambda g: b.node(g, "q", "Squeeze", ["x"], squeeze_dims=[1]), None,
     "Squeeze node q drops axis 1 of its input of shape [1, 4, 4, 2], whose size is not 1"),
], ids=["strided-slice", "grouped-conv", "no-input", "squeeze"])
def test_importer_texts_are_noted_with_the_node(tmp_path, build, weights, note):
    # These texts of the importer's own named no node.
    with pytest.raises(AssertionError) as e:
        run(tmp_path, nodes(build), weights)
    assert e.value.__notes__ == [note]
