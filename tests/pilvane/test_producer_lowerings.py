"""What today's producers write for common layers, converted and compared
with ONNX Runtime through the suite's evaluator: PRelu, ReduceMax (with
noop_with_empty_axes, and ReduceSum's), ReduceL2 and F.normalize's clamp,
InstanceNormalization, GroupNormalization, LayerNormalization with
stash_type 0 and its Mean and InvStdDev outputs, Pad of mode wrap, Pow of
an integer base and an exponent of another type. The operator cases are
built with onnx.helper, most behind a convolution so that they are
converted to NHWC; torch's default exporter's own models are fixtures made
by tests/fixtures/onnx/make_producer_lowerings.py."""
import importlib.util
import os
import pathlib
import re
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper
from onnx.reference import ReferenceEvaluator

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import check_against_ort, convert, model  # noqa: E402

import bxn_eval  # noqa: E402

N = helper.make_node
RNG = np.random.default_rng(66)
F32 = np.float32
FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "onnx"


def rand(*shape):
    return RNG.standard_normal(shape).astype(F32)


def i64(*v):
    return np.array(v, np.int64)


def behind_a_conv(nodes, x_shape, inits, opset, out=("y", None), channels=None):
    """x -> 1x1 Conv -> c -> nodes -> y: the nodes read an NCHW activation
    that the conversion puts in NHWC."""
    c = channels or x_shape[1]
    inits = {"w": rand(c, x_shape[1], *[1] * (len(x_shape) - 2)), **inits}
    outputs = [out] if isinstance(out, tuple) else list(out)
    return model([N("Conv", ["x", "w"], ["c"])] + nodes, [("x", x_shape)], outputs, inits, opset=opset)


CASES = {
    # name: (nodes reading "c", x shape, initializers, opset)
    # nn.PReLU(C): one slope per channel, [C, 1, 1]; nn.PReLU(): one slope.
    "prelu_per_channel": ([N("PRelu", ["c", "s"], ["y"])], (1, 4, 5, 6), {"s": rand(4, 1, 1)}, 18),
    "prelu_single_slope": ([N("PRelu", ["c", "s"], ["y"])], (1, 4, 5, 6), {"s": rand(1)}, 18),
    "prelu_slopes_of_rank_4": ([N("PRelu", ["c", "s"], ["y"])], (1, 4, 5, 6), {"s": rand(1, 4, 1, 1)}, 16),
    "prelu_slopes_along_the_width": ([N("PRelu", ["c", "s"], ["y"])], (1, 4, 5, 6), {"s": rand(6)}, 13),
    "prelu_1d": ([N("PRelu", ["c", "s"], ["y"])], (2, 4, 7), {"s": rand(4, 1)}, 13),
    # CBAM's channel maximum; torch's AdaptiveMaxPool2d(1).
    "reduce_max_channels": ([N("ReduceMax", ["c"], ["y"], axes=[1], keepdims=1)], (1, 4, 5, 6), {}, 13),
    "reduce_max_spatial_axes_input": ([N("ReduceMax", ["c", "a"], ["y"], keepdims=1)], (1, 4, 5, 6),
                                      {"a": i64(-2, -1)}, 18),
    "reduce_max_dropping": ([N("ReduceMax", ["c", "a"], ["y"], keepdims=0)], (1, 4, 5, 6), {"a": i64(1, 3)}, 20),
    "reduce_max_every_axis": ([N("ReduceMax", ["c"], ["y"], keepdims=0)], (1, 4, 5, 6), {}, 13),
    "reduce_max_noop": ([N("ReduceMax", ["c"], ["y"], noop_with_empty_axes=1)], (1, 4, 5, 6), {}, 18),
    "reduce_sum_noop": ([N("ReduceSum", ["c"], ["y"], noop_with_empty_axes=1)], (1, 4, 5, 6), {}, 13),
    "reduce_sum_noop_empty_axes": ([N("ReduceSum", ["c", "a"], ["y"], noop_with_empty_axes=1)], (1, 4, 5, 6),
                                   {"a": np.zeros(0, np.int64)}, 13),
    "reduce_mean_noop": ([N("ReduceMean", ["c"], ["y"], noop_with_empty_axes=1, keepdims=0)], (2, 3, 4), {}, 18),
    # F.normalize's norm; with nothing to reduce, each element's own norm |x|.
    "reduce_l2_channels": ([N("ReduceL2", ["c", "a"], ["y"], keepdims=1)], (1, 4, 5, 6), {"a": i64(1)}, 18),
    "reduce_l2_dropping": ([N("ReduceL2", ["c"], ["y"], axes=[2, 3], keepdims=0)], (1, 4, 5, 6), {}, 13),
    "reduce_l2_noop": ([N("ReduceL2", ["c"], ["y"], noop_with_empty_axes=1)], (1, 4, 5, 6), {}, 18),
    # nn.InstanceNorm2d/1d, and nn.GroupNorm as torch writes it.
    "instance_norm_2d": ([N("InstanceNormalization", ["c", "g", "b"], ["y"], epsilon=1e-3)], (1, 4, 5, 6),
                         {"g": rand(4), "b": rand(4)}, 18),
    "instance_norm_1d": ([N("InstanceNormalization", ["c", "g", "b"], ["y"])], (2, 4, 7),
                         {"g": rand(4), "b": rand(4)}, 13),
    "group_norm_21": ([N("GroupNormalization", ["c", "g", "b"], ["y"], num_groups=2)], (1, 4, 5, 6),
                      {"g": rand(4), "b": rand(4)}, 21),
    "group_norm_23": ([N("GroupNormalization", ["c", "g", "b"], ["y"], num_groups=4, stash_type=1, epsilon=1e-2)],
                      (2, 8, 3, 3), {"g": rand(8), "b": rand(8)}, 23),
    "group_norm_one_group": ([N("GroupNormalization", ["c", "g", "b"], ["y"], num_groups=1)], (2, 6, 5),
                             {"g": rand(6), "b": rand(6)}, 21),
    # Sets 18 to 20: one scale and bias per group.
    "group_norm_18_per_group": ([N("GroupNormalization", ["c", "g", "b"], ["y"], num_groups=2)], (1, 4, 5, 6),
                                {"g": rand(2), "b": rand(2)}, 18),
    "layer_norm_stash_0": ([N("LayerNormalization", ["c", "g", "b"], ["y"], stash_type=0, axis=1)], (1, 4, 5, 6),
                           {"g": rand(4, 5, 6), "b": rand(4, 5, 6)}, 17),
    # Circular padding: small amounts on two axes, more than the axis holds,
    # a crop with a wrap, the listed axes of set 18, and nothing at all.
    "wrap_two_axes": ([N("Pad", ["c", "p"], ["y"], mode="wrap")], (1, 3, 5, 6), {"p": i64(0, 0, 1, 2, 0, 0, 2, 1)},
                      19),
    "wrap_beyond_the_axis": ([N("Pad", ["c", "p"], ["y"], mode="wrap")], (1, 2, 3, 4),
                             {"p": i64(0, 0, 7, 5, 0, 0, 4, 9)}, 19),
    "wrap_after_a_crop": ([N("Pad", ["c", "p"], ["y"], mode="wrap")], (1, 2, 5, 6), {"p": i64(0, 0, -1, 3, 0, 0, 2, -2)},
                          19),
    "wrap_listed_axes": ([N("Pad", ["c", "p", "", "a"], ["y"], mode="wrap")], (1, 2, 5, 6),
                         {"p": i64(2, 1, 1, 3), "a": i64(-1, 2)}, 18),
    "wrap_of_nothing": ([N("Pad", ["c", "p"], ["y"], mode="wrap")], (1, 2, 5, 6), {"p": np.zeros(8, np.int64)}, 23),
    "wrap_1d": ([N("Pad", ["c", "p"], ["y"], mode="wrap")], (2, 3, 7), {"p": i64(0, 0, 2, 0, 0, 2)}, 20),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_converts_as_onnx_runtime_computes(case):
    nodes, x_shape, inits, opset = CASES[case]
    check_against_ort(behind_a_conv(nodes, x_shape, inits, opset), atol=1e-4, rtol=1e-4)


@pytest.mark.parametrize("slopes", [(1,), (1, 4, 5, 6)])
def test_prelu_of_operator_set_6(slopes):
    """One slope, or one per element (ONNX Runtime runs no PRelu before set
    7: ONNX's reference evaluator is the reference)."""
    m = behind_a_conv([N("PRelu", ["c", "s"], ["y"])], (1, 4, 5, 6), {"s": rand(*slopes)}, 6)
    x = rand(1, 4, 5, 6)
    want = ReferenceEvaluator(m).run(None, {"x": x})[0]
    buf, _, _, graph = convert(m)
    got = bxn_eval.evaluate(buf, {"x": x.transpose(0, 2, 3, 1)})["y"]
    np.testing.assert_allclose(got.transpose(0, 3, 1, 2), want, rtol=1e-5, atol=1e-6)


def test_prelu_slopes_computed_at_run_time():
    """Slopes from another branch of the graph are laid out with the input."""
    nodes = [N("ReduceMean", ["c"], ["m"], axes=[2, 3], keepdims=1), N("Sigmoid", ["m"], ["s"]),
             N("PRelu", ["c", "s"], ["y"])]
    check_against_ort(behind_a_conv(nodes, (1, 4, 5, 6), {}, 13))


def test_layer_norm_statistics_outputs():
    """Mean and InvStdDev are the mean and reciprocal-square-root layers."""
    nodes = [N("LayerNormalization", ["c", "g", "b"], ["y", "mean", "rstd"], axis=-2)]
    m = behind_a_conv(nodes, (1, 3, 4, 5), {"g": rand(4, 5), "b": rand(5)}, 17,
                      out=[("y", None), ("mean", None), ("rstd", None)])
    check_against_ort(m, atol=1e-4, rtol=1e-4)
    only_mean = behind_a_conv([N("LayerNormalization", ["c", "g"], ["y", "mean"])], (2, 3, 6), {"g": rand(6)}, 17,
                              out=[("y", None), ("mean", None)])
    check_against_ort(only_mean)


def test_f_normalize_clamps_a_zero_norm():
    """F.normalize: x / max(||x||, eps), the clamp as a maximum (a Clip with
    only its lower bound); a vector of zeros gives zeros, a tiny one is
    divided by eps itself, not by a sum near it."""
    nodes = [N("ReduceL2", ["x", "a"], ["n"], keepdims=1), N("Clip", ["n", "eps"], ["k"]),
             N("Expand", ["k", "s"], ["e"]), N("Div", ["x", "e"], ["y"])]
    m = model(nodes, [("x", (3, 4, 5))], [("y", None)],
              {"a": i64(1), "eps": np.array(1e-12, F32), "s": i64(3, 4, 5)}, opset=18)
    x = rand(3, 4, 5)
    x[0] = 0.0
    x[1, :, 0] = 1e-15
    buf, _ = check_against_ort(m, feeds={"x": x}, atol=0, rtol=1e-6)


CLIPS = {
    # (lower, upper): bounds known at conversion, neither ReLU nor ReLU6.
    "both": (-0.5, 0.75), "lower": (0.25, None), "upper": (None, -0.1), "crossed": (0.5, -0.5),
}


@pytest.mark.parametrize("case", sorted(CLIPS))
def test_clip_between_constant_bounds(case):
    lo, hi = CLIPS[case]
    inputs = ["c", "lo" if lo is not None else "", "hi" if hi is not None else ""]
    inits = {k: np.array(v, F32) for k, v in (("lo", lo), ("hi", hi)) if v is not None}
    nodes = [N("Clip", inputs, ["y"])]
    check_against_ort(behind_a_conv(nodes, (1, 3, 4, 5), inits, 13), atol=1e-6, rtol=1e-5)


@pytest.mark.parametrize("name", ["lowerings2d", "lowerings1d"])
@pytest.mark.parametrize("opset", [18, 20, 23])
def test_torch_default_exports(name, opset):
    """torch's dynamo exporter's PReLU, CBAM's channel maximum, adaptive max
    pooling, GroupNorm, InstanceNorm2d, F.normalize and circular padding."""
    path = FIXTURES / f"{name}_{opset}.onnx"
    ops = {n.op_type for n in onnx.load(str(path)).graph.node}
    assert {"PRelu", "ReduceMax", "Pad"} <= ops
    check_against_ort(path, atol=1e-4, rtol=1e-4)


@pytest.mark.parametrize("name", ["lowerings2d_23", "lowerings2d_18"])
def test_an_intermediate_renamed_to_a_made_name_converts_exactly(name):
    """The nodes the handlers and passes make for these operators take names
    no model tensor has: each kind of name they make, put on an intermediate
    tensor of the model, still converts to what ONNX Runtime computes."""
    # pilvane's own helpers of that name (other directories have a module of
    # that name too, which an earlier test may have imported under it)
    spec = importlib.util.spec_from_file_location("pilvane_invented_names",
                                                  pathlib.Path(__file__).with_name("test_invented_names.py"))
    names = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(names)
    by_kind, intermediates, made_names, renamed = names.by_kind, names.intermediates, names.made_names, names.renamed

    m = onnx.load(str(FIXTURES / f"{name}.onnx"))
    used = {t for n in m.graph.node for t in list(n.input) + list(n.output)}
    made = by_kind(made_names(m), used)
    assert any("clip" in n for n in made) and any("wrap" in n for n in made) and any("grouped" in n or "rstd" in n
                                                                                  for n in made), made
    tensors = intermediates(m)
    x = RNG.standard_normal((1, 3, 10, 12)).astype(F32)
    for k, made_name in enumerate(made):
        victim = tensors[(k * 7919) % len(tensors)]
        m2 = renamed(m, victim, made_name)
        for vi in m2.graph.value_info:  # the exporter's shapes of its tensors, by name
            if vi.name == victim:
                vi.name = made_name
        check_against_ort(m2, {"x": x}, atol=1e-4, rtol=1e-4)


# ---- Pow of an integer base and an exponent of another type -----------------------------------------


def pow_model(base, exponent, opset=13, base_type=TensorProto.INT32):
    """y = x + base ** exponent, both constants (ONNX's result: the base's type)."""
    nodes = [N("Pow", ["b", "e"], ["p"]), N("Add", ["x", "p"], ["y"])]
    return model(nodes, [("x", (np.asarray(base).size,), base_type)], [("y", None, base_type)],
                 {"b": base, "e": exponent}, opset=opset)


def test_pow_of_an_int32_base_and_an_int64_exponent():
    base = np.array([2, -3, 7, 0, 1, -1, -1, 5], np.int32)
    exponent = np.array([30, 19, 0, 2**40, 2**40, 2**40, 2**40 + 1, 13], np.int64)
    m = pow_model(base, exponent)
    x = np.arange(8, dtype=np.int32)
    buf, importer = check_against_ort(m, feeds={"x": x}, atol=0, rtol=0)
    _, _, _, graph = convert(m)
    want = [2**30, (-3)**19, 1, 0, 1, 1, -1, 5**13]
    assert graph.nodes["p"]["np_tensor"].tolist() == want and graph.nodes["p"]["np_tensor"].dtype == np.int32


def test_pow_of_a_real_base_and_an_integer_exponent():
    m = pow_model(np.array([1.5, -2.0, 0.1], F32), i64(3, 5, -2), base_type=TensorProto.FLOAT)
    check_against_ort(m, feeds={"x": rand(3)}, atol=0, rtol=1e-6)


POW_REFUSED = {
    "beyond the base's type": (pow_model(np.array([3, 2], np.int32), i64(2, 31)),
                               "Pow node 'p': computes 2 ** 31, which int32 cannot hold"),
    "a negative power": (pow_model(np.array([3, 2], np.int32), i64(2, -1)),
                         "Pow node 'p': computes 2 ** -1, an integer to a negative power, which is no integer"),
    "a real power": (pow_model(np.array([4], np.int32), np.array([0.5], F32)),
                     "Pow node 'p': raises its int32 input 'b' to the float32 powers of 'e'; only integer powers of "
                     "integers are supported"),
    "before operator set 12": (pow_model(np.array([4], np.int32), i64(2), opset=11),
                               "Pow node 'p': raises its input 'b' to the powers of 'e', of another element type, "
                               "which ONNX defines for Pow from operator set 12 (the model imports set 11)"),
}


@pytest.mark.parametrize("case", sorted(POW_REFUSED))
def test_pow_refused(case):
    m, text = POW_REFUSED[case]
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        convert(m)


# ---- refusals ---------------------------------------------------------------------------------------


REFUSED = {
    # ONNX Runtime: "Axis 1 is referred to more than once" (the last amount
    # had won).
    "pad_axis_named_twice": ([N("Pad", ["x", "p", "", "a"], ["y"], mode="wrap")], (2, 3), {"p": i64(1, 2, 0, 1),
                                                                                        "a": i64(1, -1)}, 19,
                             "Pad node 'y': its axes input 'a' names axis 1 twice"),
    "pad_of_an_unknown_mode": ([N("Pad", ["x", "p"], ["y"], mode="circular")], (2, 3), {"p": i64(0, 1, 0, 1)}, 19,
                               "Pad node 'y': pads in mode 'circular'; ONNX pads in mode 'constant', 'reflect', "
                               "'edge' or 'wrap'"),
    "prelu_slopes_not_broadcasting": ([N("PRelu", ["x", "s"], ["y"])], (2, 3), {"s": rand(2, 1, 3)}, 16,
                                      "PRelu node 'y': its slopes 's' of shape [2, 1, 3] do not broadcast to its "
                                      "input 'x' of shape [2, 3]"),
    "prelu_of_set_6_broadcasting": ([N("PRelu", ["x", "s"], ["y"])], (2, 3), {"s": rand(3)}, 6,
                                    "PRelu node 'y': its slopes 's' of shape [3] are neither one value nor of the "
                                    "shape of its input 'x' [2, 3], as operator set 6 requires"),
    "group_norm_groups_not_dividing": ([N("GroupNormalization", ["x", "g", "b"], ["y"], num_groups=2)], (2, 3),
                                       {"g": rand(3), "b": rand(3)}, 21,
                                       "GroupNormalization node 'y': divides its 3 channels into 2 groups; the groups "
                                       "must be a whole number of channels each"),
    "group_norm_stash_0": ([N("GroupNormalization", ["x", "g", "b"], ["y"], num_groups=3, stash_type=0)], (2, 3),
                           {"g": rand(3), "b": rand(3)}, 21,
                           "GroupNormalization node 'y': attribute 'stash_type' is 0; the converter computes "
                           "GroupNormalization only with 1"),
    "group_norm_21_per_group_scale": ([N("GroupNormalization", ["x", "g", "b"], ["y"], num_groups=3)], (2, 3),
                                      {"g": rand(1), "b": rand(3)}, 21,
                                      "GroupNormalization node 'y': its scale input 'g' has the shape [1], not one "
                                      "value per channel [3]"),
    # One bound value per element, counted as a value made at conversion.
    "clip_constants_beyond_the_budget": ([N("Clip", ["x", "lo", "hi"], ["y"])], (1, 4096, 4096, 8),
                                         {"lo": np.array(-1, F32), "hi": np.array(1, F32)}, 13,
                                         "Clip node 'y': its clip of a value of shape [1, 4096, 4096, 8] needs a "
                                         "constant of that shape for each bound (536870912 bytes each), more in all "
                                         "than the 268435456 bytes a value computed at conversion may take"),
    "instance_norm_of_a_matrix": ([N("InstanceNormalization", ["x", "g", "b"], ["y"])], (2, 3),
                                  {"g": rand(3), "b": rand(3)}, 13,
                                  "InstanceNormalization node 'y': normalises a 2-D input; InstanceNormalization "
                                  "takes at least 3 dimensions"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_refused(case):
    nodes, x_shape, inits, opset, text = REFUSED[case]
    with pytest.raises(ValueError, match="^" + re.escape(text)):
        convert(model(nodes, [("x", x_shape)], [("y", None)], inits, opset=opset))


@pytest.mark.parametrize("op,attrs", [("ReduceL2", {}), ("PRelu", {}), ("InstanceNormalization", {})])
def test_integer_inputs_refused(op, attrs):
    inputs = {"ReduceL2": ["x"], "PRelu": ["x", "s"], "InstanceNormalization": ["x", "g", "b"]}[op]
    inits = {"s": np.array([2], np.int32), "g": np.ones(3, np.int32), "b": np.zeros(3, np.int32)}
    m = model([N(op, inputs, ["y"], **attrs)], [("x", (2, 3, 4), TensorProto.INT32)], [("y", None, TensorProto.INT32)],
              {k: v for k, v in inits.items() if k in inputs}, opset=18)
    with pytest.raises(ValueError, match=rf"^{op} node 'y': .*int32 values; only (float32|real values) (is|are) "
                                         r"supported$"):
        convert(m)


# ---- quantised ----------------------------------------------------------------------------------------


def test_quantised_prelu_and_a_maximum_of_codes():
    """A PRelu between DequantizeLinear and QuantizeLinear computes in real
    numbers; a ReduceMax of uint8 codes gives codes of the same quantisation."""
    q = {"s": np.array(0.05, F32), "z": np.array(128, np.uint8)}
    nodes = [N("QuantizeLinear", ["c", "s", "z"], ["q"]), N("DequantizeLinear", ["q", "s", "z"], ["d"]),
             N("PRelu", ["d", "sl"], ["p"]), N("QuantizeLinear", ["p", "s", "z"], ["q2"]),
             N("ReduceMax", ["q2", "a"], ["r"], keepdims=1), N("DequantizeLinear", ["r", "s", "z"], ["y"])]
    inits = {**q, "sl": np.linspace(-0.5, 0.5, 4).astype(F32).reshape(4, 1, 1), "a": i64(1)}
    check_against_ort(behind_a_conv(nodes, (1, 4, 5, 6), inits, 18), atol=0.051, rtol=0)
