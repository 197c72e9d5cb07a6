"""Quantised and padded cases that TensorFlow Lite's kernels compute in ways
a converter can miss, each run in TensorFlow Lite's own interpreter (its
builtin kernels, without the default delegate) and compared with the
converted file computed by the NumPy evaluator:

- a VALID transposed convolution whose output runs past the full result
  (made by TensorFlow's converter in six modes, tests/fixtures/tflite/kernels);
- a FILL folded into a constant, which keeps its output's quantisation
  (made by TensorFlow's converter), and the folds of other quantised
  constants, which must not compute on their codes;
- an integer bias stored with another scale than input scale x filter scale,
  in which the kernels count it whatever it stores.

The interpreter takes the real inputs quantised to its input's grid; the
converted file gets the values those codes stand for. Quantised outputs must
agree to one step of their grid (the kernels round in fixed point), float
outputs to float rounding.
"""
import contextlib
import io
import pathlib

import numpy as np
import pytest

import bxn_eval
from litert_runs import interpreter_reports
import bxnfile
import tflbuild as tb
from tflbuild import T
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.wenlor import TFLiteImporter

pytest.importorskip("ai_edge_litert.interpreter")

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "tflite" / "kernels"



def q(scale, zero):
    return {"scale": [scale], "zero_point": [zero]}


def bias_model(kind, qtype=tb.INT8, per_channel=True, factor=1.16, bias_zero=0):
    """One quantised CONV_2D, DEPTHWISE_CONV_2D, FULLY_CONNECTED or
    TRANSPOSE_CONV whose int32 bias stores `factor` x input scale x filter
    scale (per channel or per tensor) and the zero point `bias_zero`."""
    r = np.random.default_rng(0)
    shift = 128 if qtype == tb.UINT8 else 0
    cin, cout = 3, 4
    if kind == "conv":
        op, w_shape, in_shape, out_shape = "CONV_2D", [cout, 3, 3, cin], [1, 5, 5, cin], [1, 5, 5, cout]
        opts = {"type": "Conv2DOptions", "fields": {"padding": 0, "stride_h": 1, "stride_w": 1}}
    elif kind == "depthwise":
        cout = 2 * cin
        op, w_shape, in_shape, out_shape = "DEPTHWISE_CONV_2D", [1, 3, 3, cout], [1, 5, 5, cin], [1, 5, 5, cout]
        opts = {"type": "DepthwiseConv2DOptions",
                "fields": {"padding": 0, "stride_h": 1, "stride_w": 1, "depth_multiplier": 2}}
    elif kind == "fc":
        op, w_shape, in_shape, out_shape = "FULLY_CONNECTED", [cout, 6], [2, 6], [2, cout]
        opts = {"type": "FullyConnectedOptions", "fields": {}}
    else:
        op, w_shape, in_shape, out_shape = "TRANSPOSE_CONV", [cout, 3, 3, cin], [1, 3, 3, cin], [1, 6, 6, cout]
        opts = {"type": "TransposeConvOptions", "fields": {"padding": 0, "stride_h": 2, "stride_w": 2}}
    axis = 3 if kind == "depthwise" else 0
    w_scales = r.uniform(0.005, 0.02, w_shape[axis] if per_channel else 1).astype(np.float32)
    in_scale = 0.02
    bias_scales = (in_scale * w_scales.astype(np.float64) * factor).astype(np.float32)
    x = T("x", in_shape, qtype, quant=q(in_scale, 3 + shift))
    w = T("w", w_shape, qtype, data=(r.integers(-100, 100, w_shape) + shift).astype(tb._NP[qtype]),
          quant={"scale": w_scales.tolist(), "zero_point": [shift] * len(w_scales), "axis": axis})
    b = T("b", [cout], tb.INT32, data=r.integers(-20000, 20000, cout).astype(np.int32),
          quant={"scale": bias_scales.tolist(), "zero_point": [bias_zero] * len(bias_scales), "axis": 0})
    y = T("y", out_shape, qtype, quant=q(0.05, shift - 2))
    if kind == "tconv":
        shape = T("s", [4], tb.INT32, data=np.array(out_shape, np.int32))
        return tb.build([shape, w, x, b, y], [(0, [0, 1, 2, 3], [4], opts)], [2], [4], [op])
    return tb.build([x, w, b, y], [(0, [0, 1, 2], [3], opts)], [0], [3], [op])


def folded_model(op):
    """`op` of two quantised constants (each on its own grid), read by an ADD
    of the model's input: the constants' result and the sum are outputs."""
    r = np.random.default_rng(0)
    i8 = tb.UINT8 if op.startswith("u8") else tb.INT8
    shift = 128 if i8 == tb.UINT8 else 0
    c1 = T("c1", [1, 3, 4], i8, data=(r.integers(-100, 100, (1, 3, 4)) + shift).astype(tb._NP[i8]),
           quant=q(0.02, 3 + shift))
    c2 = T("c2", [1, 3, 4], i8, data=(r.integers(-100, 100, (1, 3, 4)) + shift).astype(tb._NP[i8]),
           quant=q(0.03, -5 + shift))
    add = {"type": "AddOptions", "fields": {}}
    if op == "fc":
        ts = [T("a", [2, 6], i8, data=r.integers(-100, 100, (2, 6)).astype(np.int8), quant=q(0.02, 3)),
              T("w", [4, 6], i8, data=r.integers(-100, 100, (4, 6)).astype(np.int8), quant=q(0.01, 0)),
              T("b", [4], tb.INT32, data=r.integers(-500, 500, 4).astype(np.int32), quant=q(0.0002, 0)),
              T("k", [2, 4], i8, quant=q(0.1, 2)), T("x", [2, 4], i8, quant=q(0.04, 0)),
              T("y", [2, 4], i8, quant=q(0.08, -1))]
        return tb.build(ts, [(0, [0, 1, 2], [3], {"type": "FullyConnectedOptions", "fields": {}}),
                             (1, [4, 3], [5], add)], [4], [5, 3], ["FULLY_CONNECTED", "ADD"])
    if op in ("concat", "u8_concat", "pack"):
        shape = [2, 1, 3, 4] if op == "pack" else [1, 3, 8]
        opts = ({"type": "PackOptions", "fields": {"axis": 0, "values_count": 2}} if op == "pack" else
                {"type": "ConcatenationOptions", "fields": {"axis": 2}})
        name = "PACK" if op == "pack" else "CONCATENATION"
    else:
        name = op.upper()
        shape, opts = [1, 3, 4], {"type": name.capitalize() + "Options", "fields": {}}
    ts = [c1, c2, T("k", shape, i8, quant=q(0.01 if op == "mul" else 0.05, 1 + shift)),
          T("x", shape, i8, quant=q(0.04, shift)), T("y", shape, i8, quant=q(0.08, shift - 1))]
    return tb.build(ts, [(0, [0, 1], [2], opts), (1, [3, 2], [4], add)], [3], [4, 2], [name, "ADD"])


def uint8_concat_of_input():
    r = np.random.default_rng(1)
    ts = [T("c", [1, 3, 4], tb.UINT8, data=r.integers(0, 255, (1, 3, 4)).astype(np.uint8), quant=q(0.02, 130)),
          T("x", [1, 3, 4], tb.UINT8, quant=q(0.03, 120)), T("k", [1, 3, 8], tb.UINT8, quant=q(0.05, 128))]
    return tb.build(ts, [(0, [0, 1], [2], {"type": "ConcatenationOptions", "fields": {"axis": 2}})], [1], [2],
                    ["CONCATENATION"])


EXACT = {p.stem: p.read_bytes() for p in sorted(FIXTURES.glob("*.tflite"))}
for _kind in ("conv", "depthwise", "fc", "tconv"):
    for _label, _qtype, _pc in (("int8_pc", tb.INT8, True), ("int8_pt", tb.INT8, False),
                                ("uint8_pt", tb.UINT8, False)):
        EXACT[f"bias_{_kind}_{_label}"] = bias_model(_kind, _qtype, _pc)
    EXACT[f"bias_{_kind}_int8_pc_x8"] = bias_model(_kind, tb.INT8, True, 8.0)
    if _kind != "fc":
        EXACT[f"bias_{_kind}_int8_pt_x8"] = bias_model(_kind, tb.INT8, False, 8.0)
    EXACT[f"bias_{_kind}_int8_pc_zero_point"] = bias_model(_kind, tb.INT8, True, 1.0, 700)
for _op in ("add", "sub", "mul", "fc", "u8_concat"):
    EXACT[f"fold_{_op}"] = folded_model(_op)
EXACT["u8_concat_of_input"] = uint8_concat_of_input()

# What TensorFlow Lite refuses (and the importer with it), by the message's start.
REFUSED = {
    **{f"bias_{k}_uint8_pt_x8": (bias_model(k, tb.UINT8, False, 8.0),
                                 r"operator 0 \(\w+\), node y: its bias 'b' is stored with the scale")
       for k in ("conv", "depthwise", "fc", "tconv")},
    "bias_fc_int8_pt_x8": (bias_model("fc", tb.INT8, False, 8.0),
                           r"operator 0 \(FULLY_CONNECTED\), node y: its bias 'b' is stored with the scale"),
    "fold_concat": (folded_model("concat"), r"operator 0 \(CONCATENATION\), which writes 'k': its input 'c1' is "
                                            r"quantised with scale 0.02 and zero point 3, its output 'k' quantised"),
    "fold_pack": (folded_model("pack"), r"operator 0 \(PACK\), which writes 'k': its input 'c1' is quantised"),
}


def convert(model):
    err = io.StringIO()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
        graph, inputs, outputs = TFLiteImporter(model).run()
        return KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run(), err.getvalue()


@pytest.fixture(scope="module")
def interpreter(tmp_path_factory):
    return interpreter_reports(tmp_path_factory.mktemp("kernels"), {**EXACT, **{k: v[0] for k, v in REFUSED.items()}})


@pytest.mark.parametrize("name", sorted(EXACT))
def test_converted_file_computes_what_the_interpreter_computes(interpreter, name):
    stored = interpreter[name]
    assert isinstance(stored, dict), stored
    written, _ = convert(EXACT[name])
    got = bxn_eval.evaluate(written, {k[3:]: v for k, v in stored.items() if k.startswith("in:")}, exact_shapes=True)
    want = {k[4:]: v for k, v in stored.items() if k.startswith("out:")}
    assert sorted(got) == sorted(want)
    for out, value in want.items():
        assert got[out].shape == value.shape, out
        step = float(stored["step:" + out])
        if step:
            assert np.abs(got[out] - value).max() <= step * 1.001, out
        else:
            np.testing.assert_allclose(got[out], value, rtol=1e-5, atol=2e-4, err_msg=out)


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_what_the_interpreter_refuses_is_refused(interpreter, name):
    model, match = REFUSED[name]
    assert isinstance(interpreter[name], str), "the interpreter ran it"
    with pytest.raises(ValueError, match="^" + match):
        convert(model)


@pytest.mark.parametrize("kind", ["conv", "depthwise", "fc", "tconv"])
def test_a_bias_is_counted_in_input_scale_times_filter_scale_with_a_notice(kind):
    model = bias_model(kind, tb.INT8, True, 1.16)
    written, err = convert(model)
    op = {"conv": "CONV_2D", "depthwise": "DEPTHWISE_CONV_2D", "fc": "FULLY_CONNECTED", "tconv": "TRANSPOSE_CONV"}
    assert err.splitlines() == [
        f"notice: operator 0 ({op[kind]}), node y: its bias 'b' is stored with scales up to 16% away from input "
        "scale x filter scale, but TensorFlow Lite's kernels count it in steps of input scale x filter scale from 0: "
        "it is converted on that grid"]
    layers = {L["name"]: L for L in bxnfile.layers(written)}
    assert "b" not in layers
    g = tb.Model.Model.GetRootAs(model, 0).Subgraphs(0)
    tensors = [g.Tensors(i) for i in range(g.TensorsLength())]
    scales = {t.Name().decode(): t.Quantization().ScaleAsNumpy() for t in tensors if t.Quantization()}
    bias = layers["y_qx_bias"]
    np.testing.assert_allclose(bias["scale"], np.float64(scales["x"][0]) * scales["w"], rtol=1e-6)
    assert list(bias["zero"]) == [0] * len(scales["w"])
    # A bias stored on that grid is left as it is, without a word; its zero point is read past too.
    assert convert(bias_model(kind, tb.INT8, True, 1.0))[1] == ""
    assert convert(bias_model(kind, tb.INT8, True, 1.0, 700))[1].splitlines() == [
        f"notice: operator 0 ({op[kind]}), node y: its bias 'b' is stored with zero points other than 0, but "
        "TensorFlow Lite's kernels count it in steps of input scale x filter scale from 0: it is converted on that grid"]
