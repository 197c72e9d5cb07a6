"""Quantisation that must agree across an operator's tensors, as TensorFlow
Lite's kernels read it, each case run in its interpreter (builtin kernels)
and compared with the converted file computed by the NumPy evaluator:

- operators that move integer codes as they stand (reshapes, slices, pads,
  pools, resizes, joins, FILL) with an output quantised unlike their input:
  TensorFlow Lite refuses some and computes the others on the codes, which
  then stand for other values; they are refused naming both quantisations.
  Quantised alike they convert, exact to one step;
- per-channel filters quantised along another axis than the output
  channels, which the kernels take whatever the axis says: refused;
- int8 filter zero points other than 0, which the kernels refuse or take as
  0 (int8 CONV_2D, DEPTHWISE_CONV_2D, TRANSPOSE_CONV, per-channel
  FULLY_CONNECTED, int16 data, hybrid): refused; uint8 filters and a
  per-tensor int8 FULLY_CONNECTED apply theirs and convert exact;
- hybrid operators (float data, int8 weights): computed in float on the
  dequantised weights with one notice, exact against the interpreter's run
  of the model of those float weights;
- RESHAPE's shape from input 1 only when it is an INT32 vector, else from
  new_shape; repeated tensor names that leave inputs and outputs their own.
"""
import contextlib
import io
import re

import numpy as np
import pytest

import bxn_eval
import tflbuild as tb
from tflbuild import T
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.wenlor import TFLiteImporter
from test_kernels_against_interpreter import interpreter_reports

pytest.importorskip("ai_edge_litert.interpreter")

I8, U8, I16, F32 = tb.INT8, tb.UINT8, tb.INT16, tb.FLOAT32


def q(scale, zero, axis=0):
    return {"scale": list(np.atleast_1d(scale)), "zero_point": list(np.atleast_1d(zero)), "axis": axis}


def i32(name, v):
    return T(name, list(np.shape(v)), tb.INT32, data=np.asarray(v, np.int32))


def one(op, ins, outs, options=None):
    tensors = ins + outs
    out_idx = list(range(len(ins), len(tensors)))
    return tb.build(tensors, [(0, list(range(len(ins))), out_idx, options)],
                    [i for i, t in enumerate(ins) if t.data is None], out_idx, [op])


def opts(table, **fields):
    return {"type": table, "fields": fields}


def codes_model(op, ty, qin, qout):
    """`op` moving the codes of x (quantised qin) into y (quantised qout)."""
    x = T("x", [1, 2, 3, 4], ty, quant=qin)

    def y(shape, name="y"):
        return T(name, shape, ty, quant=qout)
    return {
        "RESHAPE": lambda: one(op, [x, i32("s", [6, 4])], [y([6, 4])], opts("ReshapeOptions", new_shape=[6, 4])),
        "SQUEEZE": lambda: one(op, [x], [y([2, 3, 4])], opts("SqueezeOptions", squeeze_dims=[0])),
        "EXPAND_DIMS": lambda: one(op, [x, i32("a", [0])], [y([1, 1, 2, 3, 4])]),
        "TRANSPOSE": lambda: one(op, [x, i32("p", [0, 2, 1, 3])], [y([1, 3, 2, 4])]),
        "SLICE": lambda: one(op, [x, i32("b", [0, 1, 0, 1]), i32("z", [1, 1, 2, 3])], [y([1, 1, 2, 3])]),
        "STRIDED_SLICE": lambda: one(op, [x, i32("b", [0, 0, 0, 0]), i32("e", [1, 2, 3, 4]), i32("t", [1, 1, 2, 2])],
                                     [y([1, 2, 2, 2])], opts("StridedSliceOptions")),
        "SPLIT": lambda: one(op, [i32("a", 3), x], [y([1, 2, 3, 2]), y([1, 2, 3, 2], "y2")],
                             opts("SplitOptions", num_splits=2)),
        "SPLIT_V": lambda: one(op, [x, i32("z", [1, 3]), i32("a", 3)], [y([1, 2, 3, 1]), y([1, 2, 3, 3], "y2")],
                               opts("SplitVOptions", num_splits=2)),
        "PAD": lambda: one(op, [x, i32("p", [[0, 0], [1, 0], [0, 2], [0, 0]])], [y([1, 3, 5, 4])]),
        "PADV2": lambda: one(op, [x, i32("p", [[0, 0], [1, 0], [0, 2], [0, 0]]),
                                  T("v", [], ty, data=np.asarray([5], tb._NP[ty]), quant=qout)], [y([1, 3, 5, 4])]),
        "MAX_POOL_2D": lambda: one(op, [x], [y([1, 1, 2, 4])], opts("Pool2DOptions", padding=1, stride_h=1, stride_w=1,
                                                                     filter_height=2, filter_width=2)),
        "AVERAGE_POOL_2D": lambda: one(op, [x], [y([1, 1, 2, 4])], opts("Pool2DOptions", padding=1, stride_h=1,
                                                                         stride_w=1, filter_height=2, filter_width=2)),
        "RESIZE_NEAREST_NEIGHBOR": lambda: one(op, [x, i32("z", [3, 5])], [y([1, 3, 5, 4])],
                                               opts("ResizeNearestNeighborOptions", half_pixel_centers=True)),
        "RESIZE_BILINEAR": lambda: one(op, [x, i32("z", [3, 5])], [y([1, 3, 5, 4])],
                                       opts("ResizeBilinearOptions", half_pixel_centers=True)),
        "CONCATENATION": lambda: one(op, [x, T("x2", [1, 2, 3, 4], ty, quant=qout)], [y([1, 2, 3, 8])],
                                     opts("ConcatenationOptions", axis=3)),
        "PACK": lambda: one(op, [x, T("x2", [1, 2, 3, 4], ty, quant=qout)], [y([2, 1, 2, 3, 4])],
                            opts("PackOptions", axis=0, values_count=2)),
        "UNPACK": lambda: one(op, [T("x", [2, 3, 4], ty, quant=qin)], [y([3, 4]), y([3, 4], "y2")],
                              opts("UnpackOptions", num=2, axis=0)),
    }[op]()


CODE_OPS = ["RESHAPE", "SQUEEZE", "EXPAND_DIMS", "TRANSPOSE", "SLICE", "STRIDED_SLICE", "SPLIT", "SPLIT_V", "PAD",
            "PADV2", "MAX_POOL_2D", "AVERAGE_POOL_2D", "RESIZE_NEAREST_NEIGHBOR", "RESIZE_BILINEAR", "CONCATENATION",
            "PACK", "UNPACK"]
GRIDS = {I8: (q(0.05, 3), q(0.05, 10), q(0.1, 3)), U8: (q(0.05, 131), q(0.05, 138), q(0.1, 131)),
         I16: (q(0.002, 0), q(0.002, 7), q(0.004, 0))}
TYPE_NAME = {I8: "int8", U8: "uint8", I16: "int16", F32: "hybrid"}


def filter_model(op, data, weights=None, axis=None, zero=0, per_channel=True):
    """One CONV_2D, DEPTHWISE_CONV_2D, TRANSPOSE_CONV or FULLY_CONNECTED of
    `data` elements over a filter of `weights` codes (int8 unless data is
    uint8), quantised along `axis` (the output channels by default) with the
    zero point `zero` (on uint8's 128)."""
    weights = weights or (U8 if data == U8 else I8)
    r = np.random.default_rng(3)
    c = 4
    if op == "CONV_2D":
        ws, xs, ys, ch, o = [c, 3, 4, c], [1, 4, 5, c], [1, 4, 5, c], 0, opts("Conv2DOptions", padding=0, stride_h=1, stride_w=1)
    elif op == "DEPTHWISE_CONV_2D":
        ws, xs, ys, ch, o = [1, 4, 4, c], [1, 4, 5, c], [1, 4, 5, c], 3, opts("DepthwiseConv2DOptions", padding=0, stride_h=1, stride_w=1,
                                                                                depth_multiplier=1)
    elif op == "TRANSPOSE_CONV":
        ws, xs, ys, ch, o = [c, 4, 4, c], [1, 2, 3, c], [1, 4, 6, c], 0, opts("TransposeConvOptions", padding=0,
                                                                                stride_h=2, stride_w=2)
    else:
        ws, xs, ys, ch, o = [c, c], [2, c], [2, c], 0, opts("FullyConnectedOptions")
    axis = ch if axis is None else axis
    n = ws[axis] if per_channel else 1
    shift = 128 if weights == U8 else 0
    scales = r.uniform(0.005, 0.02, n).astype(np.float32)
    w = T("w", ws, weights, data=(r.integers(-100, 100, ws) + shift).astype(tb._NP[weights]),
          quant=q(scales, [zero + shift] * n, axis))
    if data == F32:
        x, y, b = T("x", xs), T("y", ys), T("b", [c], data=r.standard_normal(c).astype(np.float32))
    else:
        xq = GRIDS[data][0]
        x, y = T("x", xs, data, quant=xq), T("y", ys, data, quant=q(0.05 if data != I16 else 0.002,
                                                                    {I8: -2, U8: 126, I16: 0}[data]))
        b = T("b", [c], tb.INT32, data=r.integers(-300, 300, c).astype(np.int32),
              quant=q((xq["scale"][0] * scales.astype(np.float64)).astype(np.float32), [0] * n))
        if data == I16 and op != "FULLY_CONNECTED":
            b = None  # the int16 kernels keep their convolution biases in int64
    ins = [x, w] + ([b] if b else [])
    if op == "TRANSPOSE_CONV":
        ins = [i32("s", ys), w, x] + ([b] if b else [])
    return one(op, ins, [y], o)


def dequantised(op, data=F32, **kw):
    """filter_model's model with its filter given as the float values it stands for."""
    model = filter_model(op, data, **kw)
    m = tb.Model.Model.GetRootAs(model, 0)
    g = m.Subgraphs(0)
    names = [g.Tensors(i).Name().decode() for i in range(g.TensorsLength())]
    w = g.Tensors(names.index("w"))
    qp = w.Quantization()
    codes = m.Buffers(w.Buffer()).DataAsNumpy().view(tb._NP[w.Type()]).reshape(w.ShapeAsNumpy()).astype(np.float64)
    sc, zp, axis = qp.ScaleAsNumpy().astype(np.float64), qp.ZeroPointAsNumpy().astype(np.float64), qp.QuantizedDimension()
    shape = [-1 if k == axis else 1 for k in range(codes.ndim)]
    real = ((codes - zp.reshape(shape)) * sc.reshape(shape)).astype(np.float32)
    r = np.random.default_rng(3)  # filter_model's draws, in its order
    ws = list(codes.shape)
    r.uniform(0.005, 0.02, sc.size)
    r.integers(-100, 100, ws)
    bias = r.standard_normal(4).astype(np.float32)
    x = T("x", g.Tensors(names.index("x")).ShapeAsNumpy().tolist())
    y = T("y", g.Tensors(names.index("y")).ShapeAsNumpy().tolist())
    o = {"CONV_2D": opts("Conv2DOptions", padding=0, stride_h=1, stride_w=1),
         "DEPTHWISE_CONV_2D": opts("DepthwiseConv2DOptions", padding=0, stride_h=1, stride_w=1, depth_multiplier=1),
         "TRANSPOSE_CONV": opts("TransposeConvOptions", padding=0, stride_h=2, stride_w=2),
         "FULLY_CONNECTED": opts("FullyConnectedOptions")}[op]
    wf, bf = T("w", ws, data=real), T("b", [4], data=bias)
    if op == "TRANSPOSE_CONV":
        return one(op, [i32("s", y.shape), wf, x, bf], [y], o)
    return one(op, [x, wf, bf], [y], o)


FILTER_OPS = ["CONV_2D", "DEPTHWISE_CONV_2D", "TRANSPOSE_CONV", "FULLY_CONNECTED"]
WRONG_AXIS = {"CONV_2D": 3, "DEPTHWISE_CONV_2D": 1, "TRANSPOSE_CONV": 3, "FULLY_CONNECTED": 1}

EXACT = {}
for _op in CODE_OPS:
    for _ty in (I8, U8, I16):
        EXACT[f"codes_{_op}_{TYPE_NAME[_ty]}"] = codes_model(_op, _ty, GRIDS[_ty][0], GRIDS[_ty][0])
for _op in FILTER_OPS:
    EXACT[f"filter_{_op}_uint8_zero_point"] = filter_model(_op, U8, zero=5, per_channel=False)
    EXACT[f"filter_{_op}_int8"] = filter_model(_op, I8)
EXACT["filter_FULLY_CONNECTED_int8_per_tensor_zero_point"] = filter_model("FULLY_CONNECTED", I8, zero=5,
                                                                          per_channel=False)
EXACT["filter_FULLY_CONNECTED_int16_per_tensor_zero_point"] = filter_model("FULLY_CONNECTED", I16, zero=5,
                                                                           per_channel=False)
# The uint8 kernel of CONCATENATION rescales its inputs, as the layer does.
EXACT["codes_CONCATENATION_uint8_rescaled"] = codes_model("CONCATENATION", U8, GRIDS[U8][0], GRIDS[U8][2])
# RESHAPE of an INT64 shape input that new_shape contradicts: TensorFlow Lite takes new_shape.
EXACT["reshape_int64_shape"] = one("RESHAPE", [T("x", [3, 4]), T("s", [2], tb.INT64, data=np.int64([4, 3]))],
                                   [T("y", [4, 3])], opts("ReshapeOptions", new_shape=[6, 2]))
# A RELU whose output shares its name with the RELU6 before it: the output keeps 'y'.
EXACT["names"] = tb.build([T("x", [1, 4]), T("y", [1, 4]), T("y", [1, 4])], [(0, [0], [1]), (1, [1], [2])], [0],
                          [2], ["RELU6", "RELU"])
HYBRID = {_op: filter_model(_op, F32) for _op in FILTER_OPS}
TWINS = {f"twin_{_op}": dequantised(_op) for _op in FILTER_OPS}


def codes_refusal(op, ty, which):
    """The refusal of `op` whose output is quantised unlike its input."""
    qin, qout = GRIDS[ty][0], GRIDS[ty][which]
    out = "y"
    text = lambda g: re.escape(f"quantised with scale {str(np.float32(g['scale'][0]))} and zero point "  # noqa
                               f"{g['zero_point'][0]}")
    return (codes_model(op, ty, qin, qout),
            rf"^operator 0 \({op}\), which writes '{out}': its input 'x' is {text(qin)}, its output '{out}' "
            rf"{text(qout)}; TensorFlow Lite's {op} moves the integer codes as they stand, so both must be "
            r"quantised alike$")


REFUSED = {}
for _op in CODE_OPS:
    for _ty in (I8, U8, I16):
        if _op == "CONCATENATION" and _ty == U8:
            continue
        for _which, _label in ((1, "zero_point"), (2, "scale")):
            REFUSED[f"codes_{_op}_{TYPE_NAME[_ty]}_{_label}"] = codes_refusal(_op, _ty, _which)
# Their int16 kernels refuse any zero point but 0 first.
for _op, _operand in (("CONCATENATION", "input 'x2'"), ("EXPAND_DIMS", "output 'y'")):
    REFUSED[f"codes_{_op}_int16_zero_point"] = (
        REFUSED[f"codes_{_op}_int16_zero_point"][0],
        rf"^operator 0 \({_op}\), which writes 'y': its {_operand} is INT16 with the zero point 7, but TensorFlow "
        rf"Lite's {_op} takes INT16 tensors only with the zero point 0 \(it refuses others\)$")
for _op in FILTER_OPS:
    for _data in (I8, I16, F32):
        if _data == I16 and _op == "CONV_2D":
            continue  # refused for its missing (int64) bias by TensorFlow Lite
        REFUSED[f"axis_{_op}_{TYPE_NAME[_data]}"] = (
            filter_model(_op, _data, axis=WRONG_AXIS[_op]),
            rf"^operator 0 \({_op}\), which writes 'y': its filter 'w' is quantised per channel along axis "
            rf"{WRONG_AXIS[_op]}, but TensorFlow Lite's {_op} takes its 4 scales along the output channels \(axis "
            rf"{3 if _op == 'DEPTHWISE_CONV_2D' else 0}\) whatever the axis stored$")
        hybrid = "hybrid " if _data == F32 else ""
        REFUSED[f"zero_point_{_op}_{TYPE_NAME[_data]}"] = (
            filter_model(_op, _data, zero=5),
            rf"^operator 0 \({_op}\), which writes 'y': its filter 'w' has the zero point 5, but TensorFlow Lite's "
            rf"{hybrid}{_op} takes INT8 filters as symmetric: it refuses other zero points than 0 or computes as if "
            r"they were 0$")
    REFUSED[f"hybrid_uint8_{_op}"] = (
        filter_model(_op, F32, weights=U8, zero=-128, per_channel=False),
        rf"^operator 0 \({_op}\), which writes 'y': its filter 'w' holds UINT8 codes under FLOAT32 data, but "
        rf"TensorFlow Lite's hybrid {_op} takes INT8 filter codes only \(it refuses others, or reads them as INT8\)$")
REFUSED["hybrid_DEPTHWISE_CONV_2D_per_tensor"] = (
    filter_model("DEPTHWISE_CONV_2D", F32, per_channel=False),
    r"^operator 0 \(DEPTHWISE_CONV_2D\), which writes 'y': its filter 'w' holds 1 scale for 4 output channels, but "
    r"TensorFlow Lite's hybrid DEPTHWISE_CONV_2D takes one per output channel$")


def convert(model):
    err = io.StringIO()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
        graph, inputs, outputs = TFLiteImporter(model).run()
        return KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run(), err.getvalue()


@pytest.fixture(scope="module")
def interpreter(tmp_path_factory):
    """name -> the interpreter's stored values (real inputs and outputs, the
    outputs' steps), or its refusal text."""
    return interpreter_reports(tmp_path_factory.mktemp("quantisation"),
                               {**EXACT, **{f"hybrid_{k}": v for k, v in HYBRID.items()}, **TWINS,
                                **{k: v[0] for k, v in REFUSED.items()}})


def assert_computes(written, stored):
    got = bxn_eval.evaluate(written, {k[3:]: v for k, v in stored.items() if k.startswith("in:")}, exact_shapes=True)
    want = {k[4:]: v for k, v in stored.items() if k.startswith("out:")}
    assert sorted(got) == sorted(want)
    for out, value in want.items():
        assert got[out].shape == value.shape, out
        step = float(stored["step:" + out])
        if step:
            assert np.abs(got[out] - value).max() <= step * 1.001, out
        else:
            np.testing.assert_allclose(got[out], value, rtol=1e-5, atol=1e-5, err_msg=out)


@pytest.mark.parametrize("name", sorted(EXACT))
def test_codes_and_filters_quantised_as_the_kernels_read_them_convert_exactly(interpreter, name):
    assert isinstance(interpreter[name], dict), interpreter[name]
    written, err = convert(EXACT[name])
    assert err == ""
    assert_computes(written, interpreter[name])


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_quantisation_the_kernels_read_otherwise_is_refused_in_one_line(interpreter, name):
    model, match = REFUSED[name]
    with pytest.raises(ValueError, match=match):
        convert(model)


def test_what_the_refusals_spare_tensorflow_lite_computes_on_the_codes(interpreter):
    # The refused operators that TensorFlow Lite runs compute something else
    # than the file would have: the codes as they stand (a reshape's output
    # codes are its input's, whatever grid it is on).
    ran = sorted(k for k in REFUSED if isinstance(interpreter[k], dict))
    assert "codes_RESHAPE_int8_zero_point" in ran and "zero_point_DEPTHWISE_CONV_2D_int8" in ran
    stored = interpreter["codes_RESHAPE_int8_zero_point"]
    real_in, real_out = stored["in:x"], stored["out:y"]
    np.testing.assert_allclose((real_in / 0.05 + 3).reshape(-1), (real_out / 0.05 + 10).reshape(-1), atol=1e-3)


@pytest.mark.parametrize("op", FILTER_OPS)
def test_hybrid_operators_compute_in_float_with_one_notice(interpreter, op):
    written, err = convert(HYBRID[op])
    assert err.splitlines() == [
        f"notice: {op} (operator 0) takes float data with 8-bit weights, which TensorFlow Lite quantises to 8 bits "
        "as it runs (a hybrid model); the converted file computes in float on the dequantised weights, so its "
        "results differ slightly from TensorFlow Lite's"]
    # Exactly what TensorFlow Lite computes with the dequantised weights ...
    assert_computes(written, interpreter[f"twin_{op}"])
    # ... and close to what its hybrid kernel computes from the same inputs.
    stored = interpreter[f"hybrid_{op}"]
    got = bxn_eval.evaluate(written, {"x": stored["in:x"]}, exact_shapes=True)["y"]
    assert np.abs(got - stored["out:y"]).max() < 0.05 * max(1.0, np.abs(stored["out:y"]).max())


def test_one_notice_names_every_hybrid_operator_by_kind():
    r = np.random.default_rng(0)
    w = lambda n: T(n, [4, 4], I8, data=r.integers(-100, 100, (4, 4)).astype(np.int8),  # noqa: E731
                    quant=q(np.full(4, 0.01, np.float32), [0] * 4))
    tensors = [T("x", [2, 4]), w("w1"), T("h", [2, 4]), w("w2"), T("h2", [2, 4]), T("y", [2, 4])]
    fc = opts("FullyConnectedOptions")
    model = tb.build(tensors, [(0, [0, 1], [2], fc), (1, [2], [4]), (0, [4, 3], [5], fc)], [0], [5],
                     ["FULLY_CONNECTED", "RELU"])
    assert convert(model)[1].splitlines()[0].startswith(
        "notice: FULLY_CONNECTED (operators 0, 2) take float data with 8-bit weights")


def test_a_dynamic_range_model_of_tensorflows_converter_converts_with_its_notice(tmp_path):
    """tests/fixtures/tflite/hybrid (TensorFlow's converter, dynamic-range
    quantisation): its convolution, transposed convolution and dense layer
    are hybrid, named in one notice; the file stays within the input
    rounding of TensorFlow Lite's hybrid kernels."""
    import pathlib
    model = (pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "tflite" / "hybrid" /
             "hybrid_layers.tflite").read_bytes()
    written, err = convert(model)
    assert err.splitlines() == [
        "notice: CONV_2D (operator 0), TRANSPOSE_CONV (operator 2), FULLY_CONNECTED (operator 4) take float data "
        "with 8-bit weights, which TensorFlow Lite quantises to 8 bits as it runs (a hybrid model); the converted "
        "file computes in float on the dequantised weights, so its results differ slightly from TensorFlow Lite's"]
    from test_against_interpreter import graph_inputs, interpreter_outputs
    feeds = {n: np.random.default_rng(1).standard_normal(shape).astype(np.float32) for n, shape in graph_inputs(model)}
    want = interpreter_outputs(tmp_path, model, feeds)
    got = bxn_eval.evaluate(written, {k: v.astype(np.float64) for k, v in feeds.items()}, exact_shapes=True)
    assert sorted(got) == sorted(want)
    for name, value in want.items():
        assert got[name].shape == value.shape
        assert np.abs(got[name] - value).max() <= 0.02 * np.abs(value).max()
