"""Resize against ONNX Runtime: a sweep over modes, coordinate
transformations, nearest rounding rules, whole and fractional scales and
sizes inputs. Every case either converts to a file that computes what ONNX
Runtime computes (within 1e-5) or is refused with one line naming the node
and its modes. The test evaluator's resize is checked first against
TensorFlow's kernels written out pixel by pixel."""
import itertools
import math
import os
import re
import sys

import numpy as np
import pytest
from onnx import helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import check_against_ort, convert, model  # noqa: E402

import bxn_eval  # noqa: E402
import bxnfile  # noqa: E402
from kestrava.bxnx.Op import Op  # noqa: E402

F = np.float32


# ---- TensorFlow's resize kernels, one output pixel at a time ----------------------

def _tf_scale(in_size, out_size, align):
    return F(in_size - 1) / F(out_size - 1) if align and out_size > 1 else F(in_size) / F(out_size)


def _roundf(v):
    return math.floor(float(v) + 0.5) if v >= 0 else -math.floor(-float(v) + 0.5)


def tf_resize_nearest(img, oh, ow, align, half):
    """resize_nearest_neighbor: (x + 0.5) * scale with half-pixel centres
    (no 0.5 taken off), floor, or roundf with align_corners; clamped."""
    h, w = img.shape[:2]
    sy, sx = _tf_scale(h, oh, align), _tf_scale(w, ow, align)
    out = np.empty((oh, ow) + img.shape[2:], img.dtype)
    for y in range(oh):
        fy = (F(y) + F(0.5)) * sy if half else F(y) * sy
        iy = min(_roundf(fy) if align else math.floor(fy), h - 1)
        iy = max(0, iy) if half else iy
        for x in range(ow):
            fx = (F(x) + F(0.5)) * sx if half else F(x) * sx
            ix = min(_roundf(fx) if align else math.floor(fx), w - 1)
            ix = max(0, ix) if half else ix
            out[y, x] = img[iy, ix]
    return out


def tf_resize_bilinear(img, oh, ow, align, half):
    """resize_bilinear: in = (x + 0.5) * scale - 0.5 with half-pixel centres,
    else x * scale; lower = max(floor(in), 0), upper = min(ceil(in), size-1),
    lerp = in - floor(in); rows of x first, then y."""
    h, w = img.shape[:2]
    sy, sx = _tf_scale(h, oh, align), _tf_scale(w, ow, align)

    def weights(i, scale, size):
        v = (F(i) + F(0.5)) * scale - F(0.5) if half else F(i) * scale
        lo = math.floor(v)
        return max(lo, 0), min(math.ceil(v), size - 1), float(v - F(lo))

    out = np.empty((oh, ow) + img.shape[2:], np.float64)
    for y in range(oh):
        y0, y1, ly = weights(y, sy, h)
        for x in range(ow):
            x0, x1, lx = weights(x, sx, w)
            top = img[y0, x0] + (img[y0, x1] - img[y0, x0]) * lx
            bottom = img[y1, x0] + (img[y1, x1] - img[y1, x0]) * lx
            out[y, x] = top + (bottom - top) * ly
    return out


# in/out pairs with halves and float32 rounding at pixel boundaries:
# (6 -> 3 with align_corners lands on 2.5; 2 -> 82 asymmetric on 41/41
# computed as 0.99999994).
EVAL_SIZES = [((4, 6), (8, 12)), ((6, 7), (3, 4)), ((5, 5), (7, 7)), ((2, 3), (82, 41)), ((4, 6), (45, 70)),
              ((1, 3), (5, 1)), ((8, 10), (5, 3))]


@pytest.mark.parametrize("sizes", EVAL_SIZES, ids=lambda s: f"{s[0]}to{s[1]}")
def test_bxn_eval_resize_is_tensorflows_rule(sizes):
    (h, w), (oh, ow) = sizes
    rng = np.random.default_rng(h * 100 + oh)
    img = rng.standard_normal((h, w, 2))
    for mode, (align, half) in itertools.product((0, 1), ((False, False), (True, False), (False, True))):
        got = bxn_eval.resize(img[None], (1, oh, ow, 2), mode, align, half)[0]
        want = (tf_resize_nearest if mode == 0 else tf_resize_bilinear)(img, oh, ow, align, half)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12, err_msg=f"mode {mode} align {align} half {half}")


# ---- the sweep -----------------------------------------------------------------------------

COORDS = ["half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_half_pixel_for_nn",
          "half_pixel_symmetric"]
NEAREST = ["round_prefer_floor", "round_prefer_ceil", "floor", "ceil"]
# (input H, W) and either scales for H, W or target sizes for H, W.
SHAPES = {
    "x2": ((4, 6), ("scales", 2.0, 2.0)),
    "x3": ((4, 5), ("scales", 3.0, 3.0)),
    "half": ((8, 6), ("scales", 0.5, 0.5)),
    "x1.5_on_5": ((5, 5), ("scales", 1.5, 1.5)),
    "x2_by_half": ((4, 8), ("scales", 2.0, 0.5)),
    "sizes_9x7": ((4, 5), ("sizes", 9, 7)),
    "sizes_3x4": ((8, 6), ("sizes", 3, 4)),
    "sizes_45x70": ((4, 6), ("sizes", 45, 70)),
    # coordinates on a rounding boundary that float and exact arithmetic
    # put on different sides (row 1 of 7 -> 2 is 3.5 exactly, 3.4999998 as
    # float(1) / (float(2) / float(7)); 0.5 / float(1/7) likewise)
    "sizes_2x6": ((7, 12), ("sizes", 2, 6)),
    "x0.5_by_1/7": ((6, 7), ("scales", 0.5, 1 / 7)),
}


def resize_model(mode, coord, nearest, shape_case, opset=13, channels=2):
    (h, w), (kind, a, b) = SHAPES[shape_case]
    attrs = {"mode": mode}
    if opset >= 11:
        attrs["coordinate_transformation_mode"] = coord
    if nearest:
        attrs["nearest_mode"] = nearest
    if kind == "scales":
        inits = {"scales": np.array([1, 1, a, b], np.float32)}
        names = ["x", "scales"] if opset < 11 else ["x", "", "scales"]
    else:
        inits = {"sizes": np.array([1, channels, a, b], np.int64)}
        names = ["x", "", "", "sizes"]
    node = helper.make_node("Resize", names, ["y"], **attrs)
    return model([node], [("x", (1, channels, h, w))], [("y", None)], inits, opset=opset)


def run_case(m, what):
    """'exact' when the file computes ONNX Runtime's result, 'refused' when
    the conversion is refused with one line naming the node and the modes."""
    try:
        buf, _ = check_against_ort(m, atol=1e-5, rtol=0)
    except ValueError as e:
        text = str(e)
        assert "\n" not in text and "Resize node 'y'" in text, text
        for word in what:
            assert word in text, f"{word!r} not named in: {text}"
        return "refused"
    assert [layer["type"] for layer in bxnfile.layers(buf)].count(Op.resize) == 1
    return "exact"


SWEEP = ([("nearest", c, n, s) for c in COORDS for n in NEAREST for s in SHAPES]
         + [("linear", c, None, s) for c in COORDS for s in SHAPES])

# Cases that must convert: the usual exporters' resizes.
MUST_CONVERT = {
    ("nearest", "asymmetric", "floor", "x2"), ("nearest", "asymmetric", "floor", "x3"),
    ("nearest", "half_pixel", "round_prefer_floor", "x2"), ("nearest", "half_pixel", "round_prefer_ceil", "half"),
    # ties at every pixel, rounded down: the layer's asymmetric sampling
    ("nearest", "half_pixel", "round_prefer_floor", "half"),
    ("nearest", "tf_half_pixel_for_nn", "floor", "sizes_45x70"), ("nearest", "tf_half_pixel_for_nn", "floor", "x3"),
    ("nearest", "tf_half_pixel_for_nn", "floor", "x1.5_on_5"), ("nearest", "align_corners", "round_prefer_ceil", "x2"),
    ("linear", "half_pixel", None, "x2"), ("linear", "half_pixel", None, "half"),
    ("linear", "half_pixel", None, "sizes_45x70"), ("linear", "pytorch_half_pixel", None, "x2"),
    ("linear", "align_corners", None, "sizes_9x7"), ("linear", "asymmetric", None, "x3"),
    ("linear", "half_pixel_symmetric", None, "x2"),
}
# Cases ONNX Runtime samples differently from every setting of the layer
# (the faults the sweep was written for): they must be refused.
MUST_REFUSE = {
    ("nearest", "asymmetric", "round_prefer_floor", "x3"),
    ("nearest", "asymmetric", "ceil", "x2"),
    ("nearest", "half_pixel", "floor", "x2"),
    ("linear", "half_pixel", None, "x1.5_on_5"),  # ONNX maps with 1/1.5, the layer with 5/7
}


@pytest.mark.parametrize("case", SWEEP, ids=lambda c: "-".join(p for p in c if p))
def test_resize_sweep_against_onnxruntime(case):
    mode, coord, nearest, shape = case
    opset = 19 if coord == "half_pixel_symmetric" else 13
    words = [coord] + ([nearest] if nearest else [])
    result = run_case(resize_model(mode, coord, nearest, shape, opset=opset), words)
    if case in MUST_CONVERT:
        assert result == "exact"
    if case in MUST_REFUSE:
        assert result == "refused"


@pytest.mark.parametrize("mode", ["nearest", "linear"])
@pytest.mark.parametrize("shape", ["x2", "x3", "half", "x1.5_on_5"])
def test_resize_operator_set_10(mode, shape):
    result = run_case(resize_model(mode, None, None, shape, opset=10), ["asymmetric"])
    if shape in ("x2", "x3"):
        assert result == "exact"


@pytest.mark.parametrize("coord", ["half_pixel", "align_corners", "pytorch_half_pixel"])
def test_cubic_is_refused_naming_node_and_mode(coord):
    # What torch.onnx writes for bicubic interpolation.
    m = resize_model("cubic", coord, None, "x1.5_on_5")
    m.graph.node[0].attribute.append(helper.make_attribute("cubic_coeff_a", -0.75))
    with pytest.raises(ValueError, match=r"^Resize node 'y': mode 'cubic' cannot be computed"):
        convert(m)


def test_resize_of_the_channel_axis_is_refused():
    m = model([helper.make_node("Resize", ["x", "", "s"], ["y"], mode="nearest")], [("x", (1, 2, 4, 4))],
              [("y", None)], {"s": np.array([1, 2, 1, 1], np.float32)})
    with pytest.raises(ValueError, match="resizes dimension 1"):
        convert(m)


def test_axes_attribute_covers_the_listed_dimensions():
    node = helper.make_node("Resize", ["x", "", "s"], ["y"], mode="linear", axes=[2, 3])
    m = model([node], [("x", (1, 2, 4, 5))], [("y", None)], {"s": np.array([2, 2], np.float32)}, opset=18)
    check_against_ort(m, atol=1e-5, rtol=0)


# ---- torch's interpolation, as torch.onnx writes it ------------------------------------------

TORCH_CASES = {
    # name: (interpolate keywords, converts)
    "nearest_x2": ({"scale_factor": 2, "mode": "nearest"}, True),
    "nearest_x1.5": ({"scale_factor": 1.5, "mode": "nearest"}, True),
    "bilinear_x2": ({"scale_factor": 2, "mode": "bilinear", "align_corners": False}, True),
    "bilinear_align_corners": ({"size": (9, 7), "mode": "bilinear", "align_corners": True}, True),
    "bilinear_x1.5": ({"scale_factor": 1.5, "mode": "bilinear", "align_corners": False}, None),
    "bicubic_x1.5": ({"scale_factor": 1.5, "mode": "bicubic", "align_corners": False}, False),
    "bicubic_align_corners": ({"scale_factor": 2, "mode": "bicubic", "align_corners": True}, False),
}


@pytest.mark.parametrize("opset", [11, 17])
@pytest.mark.parametrize("case", sorted(TORCH_CASES))
def test_torch_interpolate(case, opset, tmp_path):
    torch = pytest.importorskip("torch")
    kwargs, converts = TORCH_CASES[case]

    class Up(torch.nn.Module):
        def forward(self, x):
            return torch.nn.functional.interpolate(x, **kwargs)

    path = tmp_path / "up.onnx"
    # A 0..23 ramp on 4 x 6, as in the report of the bicubic fault.
    x = torch.arange(48, dtype=torch.float32).reshape(1, 2, 4, 6) % 24
    torch.onnx.export(Up().eval(), x, str(path), opset_version=opset, dynamo=False, input_names=["x"],
                      output_names=["y"])
    import onnx

    m = onnx.load(str(path))
    resize = [n for n in m.graph.node if n.op_type == "Resize"]
    assert len(resize) == 1
    # The exporter names the node apart from the output it was asked for.
    node = f"{resize[0].name}' (output '{resize[0].output[0]}')"
    feeds = {"x": x.numpy()}
    if converts is False:
        with pytest.raises(ValueError, match=rf"^Resize node '{re.escape(node)}: mode 'cubic' cannot be computed"):
            convert(m)
        return
    try:
        check_against_ort(m, feeds=feeds, atol=1e-5, rtol=0)
    except ValueError as e:
        assert converts is None and f"Resize node '{node}" in str(e), str(e)


@pytest.mark.parametrize("form", ["crop_and_resize", "sizes_at_run_time"])
def test_resizes_given_up_are_refused_naming_the_node(form):
    if form == "crop_and_resize":
        node = helper.make_node("Resize", ["x", "roi", "s"], ["y"], mode="linear",
                                coordinate_transformation_mode="tf_crop_and_resize")
        inits = {"roi": np.array([0, 0, 0, 0, 1, 1, 1, 1], np.float32), "s": np.array([1, 1, 2, 2], np.float32)}
        inputs, reason = [("x", (1, 2, 4, 4))], "'tf_crop_and_resize' is not supported"
    else:
        node = helper.make_node("Resize", ["x", "", "", "sz"], ["y"], mode="nearest")
        inits, inputs, reason = {}, [("x", (1, 2, 4, 4)), ("sz", (4,), 7)], "'sz' is computed at run time"
    m = model([node, helper.make_node("Relu", ["y"], ["z"])], inputs, [("z", None)], inits)
    with pytest.raises(ValueError, match=f"^Resize node 'y': .*{reason}"):
        convert(m)


def test_a_huge_target_size_is_refused_at_once():
    m = model([helper.make_node("Resize", ["x", "", "", "z"], ["y"], mode="nearest")], [("x", (1, 2, 4, 4))],
              [("y", None)], {"z": np.array([1, 2, 4, 2 ** 40], np.int64)})
    with pytest.raises(ValueError, match="exceed 65536"):
        convert(m)
