"""Quantised constants: QuantizeLinear of a constant folds to the codes ONNX
Runtime computes (round half to even, saturation), a convolution filter that
moves dequantised constant codes (Transpose(DequantizeLinear(weights)))
converts, and a scale of zero (or below, or not finite) is refused naming the
node. ONNX Runtime's own quantiser keeping float weights
(AddQDQPairToWeight) is converted end to end in test_quant_models.py."""
import os
import sys

import numpy as np
import pytest
from onnx import helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import check_against_ort, convert, model  # noqa: E402

n = helper.make_node


def quantise_constant(values, scale, zero, axis=1, opset=13):
    """y = x + DequantizeLinear(QuantizeLinear(c)): the constant's codes read
    back, for a comparison with ONNX Runtime."""
    nodes = [n("QuantizeLinear", ["c", "s", "z"], ["q"], axis=axis), n("DequantizeLinear", ["q", "s", "z"], ["d"], axis=axis),
             n("Add", ["x", "d"], ["y"])]
    return model(nodes, [("x", list(values.shape))], [("y", list(values.shape))],
                 {"c": values, "s": scale, "z": zero}, opset=opset)


def halves(scale, count):
    """Values whose quotients are k + 0.5 (both roundings of a half), and
    beyond the codes' range both ways, and infinite."""
    k = np.arange(-count // 2, count // 2, dtype=np.float32)
    v = (k + 0.5) * np.float32(scale)
    v[:4] = [1e9, -1e9, np.inf, -np.inf]
    return v


@pytest.mark.parametrize("zero", [np.uint8(128), np.int8(-3), np.uint8(0)])
def test_quantize_linear_of_a_constant_folds_as_onnx_runtime_computes(zero):
    values = halves(0.25, 64).reshape(1, 4, 4, 4)
    m = quantise_constant(values, np.float32(0.25), zero)
    # (The evaluator adds in float64: one code off would be 0.25 off.)
    check_against_ort(m, atol=1e-5, rtol=1e-6)


def test_per_axis_quantisation_of_a_constant_folds_along_its_axis():
    rng = np.random.default_rng(3)
    scale = np.array([0.1, 0.02, 0.5], np.float32)
    values = rng.standard_normal((2, 3, 4)).astype(np.float32) * scale[None, :, None] * 200
    zero = np.array([0, 5, -7], np.int8)
    check_against_ort(quantise_constant(values, scale, zero, axis=1), atol=1e-5, rtol=1e-6)


def moved_filter(per_channel, moves):
    """Conv whose filter is DequantizeLinear of int8 codes kept as [kh, kw,
    in, out], moved to ONNX's [out, in, kh, kw] by `moves`."""
    rng = np.random.default_rng(9)
    codes = rng.integers(-127, 128, (3, 3, 4, 8)).astype(np.int8)
    scale = (rng.random(8) * 0.02 + 0.01).astype(np.float32) if per_channel else np.float32(0.02)
    zero = np.zeros(8, np.int8) if per_channel else np.int8(0)
    inits = {"c": codes, "s": scale, "z": zero}
    nodes = [n("DequantizeLinear", ["c", "s", "z"], ["w"], axis=3)]
    if moves == "transpose":
        nodes.append(n("Transpose", ["w"], ["wt"], perm=[3, 2, 0, 1]))
    else:  # as [kh * kw, in, out], transposed, then reshaped
        inits["shape"] = np.array([9, 4, 8], np.int64)
        inits["back"] = np.array([8, 4, 3, 3], np.int64)
        nodes += [n("Reshape", ["w", "shape"], ["w3"]), n("Transpose", ["w3"], ["w3t"], perm=[2, 1, 0]),
                  n("Reshape", ["w3t", "back"], ["wt"])]
    nodes.append(n("Conv", ["x", "wt"], ["y"], pads=[1, 1, 1, 1]))
    return model(nodes, [("x", [1, 4, 6, 6])], [("y", [1, 8, 6, 6])], inits)


@pytest.mark.parametrize("per_channel", [False, True], ids=["per_tensor", "per_channel"])
@pytest.mark.parametrize("moves", ["transpose", "reshape_transpose_reshape"])
def test_a_filter_moved_after_its_dequantisation_converts(per_channel, moves):
    buf, importer = check_against_ort(moved_filter(per_channel, moves))
    # The filter stays quantised: a dequantise layer over int8 codes.
    graph = importer.nxgraph
    conv = next(r for _, r in graph.nodes(data=True) if r["op"] == "conv")
    assert graph.nodes[conv["filter"]]["op"] == "dequant"


def test_a_reshape_that_scatters_per_channel_codes_is_refused_saying_so():
    m = moved_filter(True, "reshape_transpose_reshape")
    # [kh, kw, in, out] read as [kh * kw * in, out] ... then [out, in, kh, kw]
    # keeps the axis; [kh, kw * in * out] does not.
    shape = next(i for i in m.graph.initializer if i.name == "shape")
    shape.CopyFrom(helper.make_tensor("shape", 7, [2], [3, 96]))
    m.graph.node[2].attribute[0].ints[:] = [1, 0]
    back = next(i for i in m.graph.initializer if i.name == "back")
    back.CopyFrom(helper.make_tensor("back", 7, [4], [8, 4, 3, 3]))
    with pytest.raises(ValueError, match="^Conv node 'y': its filter 'wt' is made of the constant codes of 'c', "
                                         "which 'w3' reshapes so that their per-channel scales lie along no axis"):
        convert(m)


def zero_scale_models(scale):
    s = np.asarray(scale, np.float32)
    z = np.zeros(s.shape, np.uint8)
    x = [("x", [1, 3, 4, 4])]
    codes = np.zeros((3, 1, 1, 1), np.int8)
    return {
        "DequantizeLinear node 'd'": model([n("DequantizeLinear", ["x", "s", "z"], ["d"], axis=1)],
                                           [("x", [1, 3, 4, 4], 2)], [("d", [1, 3, 4, 4])], {"s": s, "z": z}),
        "QuantizeLinear node 'q'": model([n("QuantizeLinear", ["x", "s", "z"], ["q"], axis=1)], x,
                                         [("q", [1, 3, 4, 4], 2)], {"s": s, "z": z}),
        "QLinearConv node 'y'": model([n("QLinearConv", ["x", "one", "z0", "w", "s", "wz", "one", "z0"], ["y"])],
                                      [("x", [1, 1, 4, 4], 2)], [("y", [1, 3, 4, 4], 2)],
                                      {"one": np.float32(1), "z0": np.uint8(0), "w": codes, "s": s,
                                       "wz": np.zeros(s.shape, np.int8)}),
    }


@pytest.mark.parametrize("scale, shown", [(0.0, "0.0"), (-0.0, "-0.0"), ([0.5, 0.0, 0.25], "0.0 (entry 1)")])
def test_a_zero_scale_is_refused(scale, shown):
    for node, m in zero_scale_models(scale).items():
        with pytest.raises(ValueError) as e:
            convert(m)
        assert str(e.value) == (f"{node}: its scale input 's' holds the scale {shown}, which maps every value to the "
                                "zero point: a zero scale has no codes"), str(e.value)


@pytest.mark.parametrize("scale, shown", [(-0.5, "-0.5"), (float("nan"), "nan"), (float("inf"), "inf")])
def test_a_negative_or_not_finite_scale_is_refused_naming_the_node(scale, shown):
    for node, m in zero_scale_models(scale).items():
        with pytest.raises(ValueError) as e:
            convert(m)
        assert str(e.value) == f"{node}: its scale input 's' holds the scale {shown}; a scale must be a positive, " \
                               "finite number", str(e.value)


# ---- a folded constant read through another quantisation -----------------------------------------------
# QuantizeLinear of a constant folds to codes; ONNX reads codes with the scale
# and zero point of the node that reads them. The file kept the maker's on the
# constant and dequantised with them (zero point 5 against 0 at scale 0.1:
# every output 0.5 off; scale 0.25 against 1/255: 62.7 off).

def _folded(nodes, inits, shape=(2, 6), read=(2, 6)):
    """y = x + d: the constant c of `shape` quantised and read back (d, of
    shape `read`)."""
    rng = np.random.default_rng(11)
    inits = {"c": rng.uniform(-2, 2, shape).astype(np.float32), **inits}
    return model(nodes + [n("Add", ["x", "d"], ["y"])], [("x", list(read))], [("y", list(read))], inits)


U8, I8, F = np.uint8, np.int8, np.float32
FOLDED_READ_OTHERWISE = {
    "zero point 5 against 0": _folded(
        [n("QuantizeLinear", ["c", "s", "z0"], ["q"]), n("DequantizeLinear", ["q", "s", "z5"], ["d"])],
        {"s": F(0.1), "z0": U8(0), "z5": U8(5)}),
    "scale 0.25 against 1/255": _folded(
        [n("QuantizeLinear", ["c", "s1", "z"], ["q"]), n("DequantizeLinear", ["q", "s2", "z"], ["d"])],
        {"s1": F(1 / 255), "s2": F(0.25), "z": U8(128)}),
    "int8, both differ": _folded(
        [n("QuantizeLinear", ["c", "s1", "z1"], ["q"]), n("DequantizeLinear", ["q", "s2", "z2"], ["d"])],
        {"s1": F(0.02), "z1": I8(-7), "s2": F(0.3), "z2": I8(40)}),
    "per axis against one scale": _folded(
        [n("QuantizeLinear", ["c", "s1", "z1"], ["q"], axis=1), n("DequantizeLinear", ["q", "s2", "z2"], ["d"])],
        {"s1": np.linspace(0.01, 0.06, 6, dtype=F), "z1": np.arange(6, dtype=I8), "s2": F(0.05), "z2": I8(3)}),
    "through a reshape": _folded(
        [n("QuantizeLinear", ["c", "s1", "z"], ["q"]), n("Reshape", ["q", "shape"], ["r"]),
         n("DequantizeLinear", ["r", "s2", "z"], ["d"])],
        {"s1": F(0.01), "s2": F(0.07), "z": U8(100), "shape": np.array([2, 6], np.int64)}, shape=(3, 4)),
    "through a transpose": _folded(
        [n("QuantizeLinear", ["c", "s", "z1"], ["q"]), n("Transpose", ["q"], ["t"], perm=[1, 0]),
         n("DequantizeLinear", ["t", "s", "z2"], ["d"])],
        {"s": F(0.05), "z1": U8(128), "z2": U8(120)}, shape=(6, 2)),
    "read by two dequantisations, one the maker's": _folded(
        [n("QuantizeLinear", ["c", "s1", "z"], ["q"]), n("DequantizeLinear", ["q", "s1", "z"], ["d1"]),
         n("DequantizeLinear", ["q", "s2", "z"], ["d2"]), n("Add", ["d1", "d2"], ["d"])],
        {"s1": F(0.02), "s2": F(0.05), "z": I8(0)}),
    "two makers joined, read with a third": _folded(
        [n("QuantizeLinear", ["c", "s1", "z"], ["q1"]), n("QuantizeLinear", ["c", "s2", "z"], ["q2"]),
         n("Concat", ["q1", "q2"], ["j"], axis=1), n("DequantizeLinear", ["j", "s3", "z"], ["d"])],
        {"s1": F(0.02), "s2": F(0.05), "s3": F(0.03), "z": U8(128)}, shape=(2, 3)),
}


@pytest.mark.parametrize("name", sorted(FOLDED_READ_OTHERWISE))
def test_a_folded_constant_is_read_with_its_readers_quantisation(name):
    check_against_ort(FOLDED_READ_OTHERWISE[name], atol=1e-5, rtol=1e-6)


def test_a_quantised_convolution_reads_folded_weights_with_its_own_quantisation():
    rng = np.random.default_rng(4)
    inits = {"w": rng.uniform(-1, 1, (3, 2, 1, 1)).astype(F), "ws1": F(0.01), "ws2": F(0.004), "wz": I8(0),
             "xs": F(0.02), "xz": U8(128), "ys": F(0.05), "yz": U8(128)}
    nodes = [n("QuantizeLinear", ["w", "ws1", "wz"], ["wq"]), n("QuantizeLinear", ["x", "xs", "xz"], ["xq"]),
             n("QLinearConv", ["xq", "xs", "xz", "wq", "ws2", "wz", "ys", "yz"], ["yq"]),
             n("DequantizeLinear", ["yq", "ys", "yz"], ["y"])]
    m = model(nodes, [("x", [1, 2, 3, 3])], [("y", [1, 3, 3, 3])], inits)
    # One step of the result's grid at most, where a value lies on a rounding boundary.
    check_against_ort(m, atol=0.05 + 1e-6, rtol=0)


def test_codes_of_a_folded_constant_joined_with_other_codes_at_run_time_are_refused():
    inits = {"c": np.ones((1, 2), F), "s1": F(0.1), "s2": F(0.2), "z": U8(0)}
    nodes = [n("QuantizeLinear", ["c", "s1", "z"], ["q1"]), n("QuantizeLinear", ["x", "s2", "z"], ["q2"]),
             n("Concat", ["q1", "q2"], ["j"], axis=0), n("DequantizeLinear", ["j", "s2", "z"], ["y"])]
    m = model(nodes, [("x", [1, 2])], [("y", [2, 2])], inits)
    with pytest.raises(ValueError) as e:
        convert(m)
    assert str(e.value) == ("Concat node 'j': it joins the codes of 'q1' (QuantizeLinear node 'q1' made them with "
                            "scale 0.1 and zero point 0) and of 'q2' (QuantizeLinear node 'q2' made them with scale "
                            "0.2 and zero point 0): ONNX reads the joined codes with one scale and zero point")
