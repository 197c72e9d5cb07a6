"""Quantisation TensorFlow Lite's kernels fix or forbid where they read
tensors through their scales, each case run in its interpreter (builtin
kernels) and compared with the converted file computed by the NumPy
evaluator, or refused in one line:

- output grids the kernels fix: SOFTMAX of int8 and int16 data, LOGISTIC,
  int16 TANH and L2_NORMALIZATION refuse others; uint8 SOFTMAX writes its
  codes as if the zero point were 0;
- int16 zero points other than 0, which the int16 kernels refuse;
- per-channel scales on tensors the kernels read through one scale (all but
  filters, biases, DEQUANTIZE's input and QUANTIZE's output of float data):
  read as scale 0, they give the zero point, or abort TensorFlow Lite;
- 8- and 16-bit tensors without quantisation, or with empty scale and
  zero-point vectors (no quantisation either), under kernels that read
  scales: read as scale 0;
- quantisation TensorFlow Lite refuses as it loads the model (zero points
  not one per scale, a quantised dimension the tensor does not have, scales
  not one per entry of it);
- int16 EXP over an input range where its float32 table of exp overflows,
  and DEQUANTIZE into another type than float32 (it writes float32 anyway);
- bias element types the convolutions and FULLY_CONNECTED refuse or misread,
  FULLY_CONNECTED outputs of another type than the data's, and PRELU of int16
  data, whose slopes the kernel reads as int8 values.
"""
import numpy as np
import pytest

import tflbuild as tb
from tflbuild import T
from test_kernels_against_interpreter import interpreter_reports
from test_quantisation_rules import assert_computes, convert, i32, one, opts, q

pytest.importorskip("ai_edge_litert.interpreter")

I8, U8, I16, F32 = tb.INT8, tb.UINT8, tb.INT16, tb.FLOAT32
NAME = {I8: "INT8", U8: "UINT8", I16: "INT16", F32: "FLOAT32", tb.INT32: "INT32", tb.INT64: "INT64"}
OPTIONS = {"SOFTMAX": opts("SoftmaxOptions", beta=1.0), "L2_NORMALIZATION": opts("L2NormOptions"),
           "LEAKY_RELU": opts("LeakyReluOptions", alpha=0.2), "ABS": opts("AbsOptions"), "EXP": opts("ExpOptions"),
           "QUANTIZE": opts("QuantizeOptions"), "DEQUANTIZE": opts("DequantizeOptions")}
# A grid of each type the inputs take.
GRID = {I8: q(0.05, 3), U8: q(0.05, 131), I16: q(0.001, 0)}


def unary(op, ty, qout, qin="grid", out_type=None):
    """`op` of a [2, 8] input of `ty` on its grid (or quantised `qin`)."""
    return one(op, [T("x", [2, 8], ty, quant=GRID[ty] if qin == "grid" else qin)],
               [T("y", [2, 8], out_type or ty, quant=qout)], OPTIONS.get(op))


def binary(op, ty, qx, qc, qy):
    """`op` of the input and a constant of one value per channel."""
    c = T("c", [4], ty, data=(np.arange(1, 5) * 7 + (128 if ty == U8 else 0)).astype(tb._NP[ty]), quant=qc)
    options = None if op == "PRELU" else opts(op.capitalize() + "Options")
    return one(op, [T("x", [1, 2, 3, 4], ty, quant=qx), c], [T("y", [1, 2, 3, 4], ty, quant=qy)], options)


def int16_operator(op, zero):
    """`op` of int16 data whose input (and the output it passes on) has the
    zero point `zero`."""
    x, qy = T("x", [1, 2, 3, 4], I16, quant=q(0.001, zero)), q(0.001, zero)
    y = lambda shape: T("y", shape, I16, quant=qy)  # noqa: E731
    if op in ("ADD", "SUB", "MUL"):
        return one(op, [x, T("x2", [1, 2, 3, 4], I16, quant=q(0.002, 0))], [y([1, 2, 3, 4])],
                   opts(op.capitalize() + "Options"))
    if op == "MEAN":
        return one(op, [x, i32("a", [1, 2])], [y([1, 4])], opts("ReducerOptions"))
    if op == "CONCATENATION":
        return one(op, [x, T("x2", [1, 2, 3, 4], I16, quant=qy)], [y([1, 2, 3, 8])],
                   opts("ConcatenationOptions", axis=3))
    if op == "EXPAND_DIMS":
        return one(op, [x, i32("a", [0])], [y([1, 1, 2, 3, 4])])
    if op == "DEQUANTIZE":
        return one(op, [x], [T("y", [1, 2, 3, 4])], OPTIONS[op])
    if op == "FULLY_CONNECTED":
        w = T("w", [3, 4], I8, data=np.int8([[10, -20, 30, 5]] * 3), quant=q(0.01, 0))
        b = T("b", [3], tb.INT64, data=np.int64([100, -200, 300]), quant=q(0.00001, 0))
        return one(op, [T("x", [2, 4], I16, quant=q(0.001, zero)), w, b], [T("y", [2, 3], I16, quant=qy)],
                   opts("FullyConnectedOptions"))
    fixed = {"LOGISTIC": q(1 / 32768, 0), "TANH": q(1 / 32768, 0), "SOFTMAX": q(1 / 32768, 0)}
    return one(op, [x], [T("y", [1, 2, 3, 4], I16, quant=fixed.get(op, qy))], OPTIONS.get(op))


def filter_op(op, data, bias_type, bias_value=300, w_type=I8):
    """A CONV_2D, DEPTHWISE_CONV_2D or FULLY_CONNECTED of `data` with a bias
    of `bias_type`."""
    qx = None if data == F32 else GRID[data] if data != U8 else q(0.05, 128)
    shift = 128 if w_type == U8 else 0
    qw = q([0.01] * 4, [shift] * 4, 3 if op == "DEPTHWISE_CONV_2D" else 0) if data != U8 else q(0.01, shift)
    qb = None if bias_type == F32 else q([0.00001] * len(qw["scale"]), [0] * len(qw["scale"]))
    b = T("b", [4], bias_type, data=np.asarray([bias_value, -200, 100, 50], tb._NP[bias_type]), quant=qb)
    w_shape, x_shape, y_shape, o = {
        "CONV_2D": ([4, 2, 2, 4], [1, 3, 3, 4], [1, 2, 2, 4], opts("Conv2DOptions", padding=1, stride_h=1,
                                                                     stride_w=1)),
        "DEPTHWISE_CONV_2D": ([1, 2, 2, 4], [1, 3, 3, 4], [1, 2, 2, 4], opts(
            "DepthwiseConv2DOptions", padding=1, stride_h=1, stride_w=1, depth_multiplier=1)),
        "FULLY_CONNECTED": ([4, 4], [2, 4], [2, 4], opts("FullyConnectedOptions"))}[op]
    w = T("w", w_shape, w_type, data=(np.arange(np.prod(w_shape)).reshape(w_shape) % 50 - 25 + shift).astype(
        tb._NP[w_type]), quant=qw)
    return one(op, [T("x", x_shape, data, quant=qx), w, b], [T("y", y_shape, data, quant=qx and q(0.05, shift))], o)


def fc_types(data, out):
    """A FULLY_CONNECTED of `data` into `out`, each unit the sum of the inputs times 0.07."""
    w_type = data if data != I16 else I8
    w = T("w", [3, 4], w_type, data=np.full([3, 4], 7 + (128 if data == U8 else 0), tb._NP[w_type]),
          quant=q(0.01, 128 if data == U8 else 0))
    return one("FULLY_CONNECTED", [T("x", [2, 4], data, quant=GRID[data] if data != U8 else q(0.05, 128)), w],
               [T("y", [2, 3], out, quant=q(0.05, 128 if out == U8 else 0))], opts("FullyConnectedOptions"))


def tensor_quant(quant):
    """A RELU whose int8 input carries `quant`."""
    return one("RELU", [T("x", [1, 2, 3, 4], I8, quant=quant)], [T("y", [1, 2, 3, 4], I8, quant=q(0.05, 0))])


INT16_ZERO = ["ABS", "RELU", "RELU6", "LOGISTIC", "TANH", "EXP", "QUANTIZE", "DEQUANTIZE", "SOFTMAX", "LEAKY_RELU",
              "ADD", "SUB", "MUL", "MEAN", "CONCATENATION", "EXPAND_DIMS", "FULLY_CONNECTED"]
PER_CHANNEL = q([0.05, 0.1, 0.025, 0.15], [0] * 4, 3)
EMPTY = {"scale": [], "zero_point": []}

EXACT = {
    # Output grids the kernels take.
    "softmax_uint8_scale_1_128": unary("SOFTMAX", U8, q(1 / 128, 0)),
    "softmax_int8": unary("SOFTMAX", I8, q(1 / 256, -128)),
    "softmax_int16": unary("SOFTMAX", I16, q(1 / 32768, 0)),
    "logistic_uint8_zero_3": unary("LOGISTIC", U8, q(1 / 256, 3)),
    "logistic_int8_zero_0": unary("LOGISTIC", I8, q(1 / 256, 0)),
    "tanh_int8_any_grid": unary("TANH", I8, q(0.01, 5)),
    # Float data quantised to int16 with another zero point: no int16 kernel reads it.
    "quantize_float_to_int16_zero_5": unary("QUANTIZE", F32, q(0.001, 5), qin=None, out_type=I16),
    # One scale per channel where the kernels take them.
    # (weights dequantised for a float ADD; float data quantised and back).
    "dequantize_per_channel": tb.build(
        [T("c", [1, 2, 3, 4], I8, data=np.arange(-12, 12, dtype=np.int8).reshape(1, 2, 3, 4) * 5, quant=PER_CHANNEL),
         T("d", [1, 2, 3, 4]), T("x", [1, 2, 3, 4]), T("y", [1, 2, 3, 4])],
        [(0, [0], [1], OPTIONS["DEQUANTIZE"]), (1, [2, 1], [3], opts("AddOptions"))], [2], [3], ["DEQUANTIZE", "ADD"]),
    "quantize_per_channel": tb.build(
        [T("x", [1, 2, 3, 4]), T("t", [1, 2, 3, 4], I8, quant=PER_CHANNEL), T("y", [1, 2, 3, 4])],
        [(0, [0], [1], OPTIONS["QUANTIZE"]), (1, [1], [2], OPTIONS["DEQUANTIZE"])], [0], [2], ["QUANTIZE", "DEQUANTIZE"]),
    # Codes moved as they stand need no quantisation, empty vectors neither.
    "reshape_int8_empty_vectors": one("RESHAPE", [T("x", [1, 2, 3, 4], I8, quant=EMPTY), i32("s", [6, 4])],
                                      [T("y", [6, 4], I8, quant=EMPTY)], opts("ReshapeOptions", new_shape=[6, 4])),
    # int16 data with int64 or int32 biases; uint8 data into int16.
    "fully_connected_int16_int64_bias": filter_op("FULLY_CONNECTED", I16, tb.INT64),
    "depthwise_int16_int64_bias": filter_op("DEPTHWISE_CONV_2D", I16, tb.INT64),
    "conv_int16_int32_bias": filter_op("CONV_2D", I16, tb.INT32),
    "fully_connected_uint8_to_int16": fc_types(U8, I16),
}
for _op in ("ADD", "MEAN", "CONCATENATION", "RELU", "FULLY_CONNECTED"):
    EXACT[f"int16_{_op}_zero_0"] = int16_operator(_op, 0)


def steps_off(stored, offset):
    """The interpreter's real output plus `offset` is the real function to
    a step: it wrote the codes of another zero point."""
    return lambda st: np.abs(st["out:y"] + offset - stored(st)).max() <= float(st["step:y"])


def unlike(real):
    """The interpreter's output is more than two steps away from the
    operator's real function of its input."""
    return lambda st: np.abs(st["out:y"] - real(st["in:x"])).max() > 2 * float(st["step:y"])


def softmax(st):
    e = np.exp(st["in:x"] - st["in:x"].max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


OP = r"^operator 0 \((\w+)\), which writes 'y': "
# name -> (model, the refusal, and what the interpreter does with the model:
# None where it refuses it, else a test of its stored result showing it
# computes something else than the operator's real function, or "runs";
# "aborts" where it ends the process).
REFUSED = {
    "softmax_uint8_zero_3": (unary("SOFTMAX", U8, q(1 / 256, 3)),
                             OP + r"its output 'y' is quantised with scale 0.00390625 and zero point 3, but TensorFlow "
                             r"Lite's SOFTMAX of UINT8 data writes its codes as if the zero point were 0 \(they would "
                             r"stand for other values\)$", steps_off(softmax, 3 / 256)),
    "softmax_int8_scale": (unary("SOFTMAX", I8, q(1 / 128, -128)),
                           OP + r"its output 'y' is quantised with scale 0.0078125 and zero point -128, but TensorFlow "
                           r"Lite's SOFTMAX of INT8 data gives its output only on the scale 1/256 and zero point -128 "
                           r"\(it refuses others\)$", None),
    "softmax_int8_zero": (unary("SOFTMAX", I8, q(1 / 256, 0)), OP + r"its output 'y' is quantised with scale "
                          r"0.00390625 and zero point 0, but TensorFlow Lite's SOFTMAX of INT8", None),
    "softmax_int16_scale": (unary("SOFTMAX", I16, q(1 / 16384, 0)), OP + r"its output 'y' is quantised with scale "
                            r"6.1035156e-05 and zero point 0, but TensorFlow Lite's SOFTMAX of INT16 data gives its "
                            r"output only on the scale 1/32768 and zero point 0", None),
    "logistic_uint8_scale": (unary("LOGISTIC", U8, q(1 / 128, 0)), OP + r".* LOGISTIC of UINT8 data gives its output "
                             r"only on the scale 1/256 \(it refuses others\)$", None),
    "logistic_int8_scale": (unary("LOGISTIC", I8, q(1 / 128, -128)), OP + r".* LOGISTIC of INT8 data gives", None),
    "logistic_int16_scale": (unary("LOGISTIC", I16, q(1 / 16384, 0)), OP + r".* LOGISTIC of INT16 data gives its "
                             r"output only on the scale 1/32768 and zero point 0", None),
    "tanh_int16_scale": (unary("TANH", I16, q(1 / 16384, 0)), OP + r".* TANH of INT16 data gives its output only "
                         r"on the scale 1/32768 and zero point 0", None),
    "l2_normalization_int8_zero": (unary("L2_NORMALIZATION", I8, q(1 / 128, -128)),
                                   OP + r".* L2_NORMALIZATION of INT8 data gives its output only on the scale 1/128 "
                                   r"and zero point 0", None),
    # Per channel where one scale is read.
    "prelu_per_channel_alpha": (binary("PRELU", I8, GRID[I8], q([0.01, 0.02, 0.005, 0.03], [0] * 4), GRID[I8]),
                                OP + r"its input 'c' is quantised per channel \(4 scales along axis 0\), but TensorFlow "
                                r"Lite's PRELU reads a tensor of one scale only: it takes the scale 0 and the zero "
                                r"point 0 for one of several$",
                                lambda st: (st["out:y"][st["in:x"] < 0] == 0).all() and (st["in:x"] < 0).any()),
    "mul_per_channel_constant": (binary("MUL", I8, GRID[I8], q([0.01, 0.02, 0.005, 0.03], [0] * 4), q(0.05, 0)),
                                 OP + r"its input 'c' is quantised per channel", lambda st: not st["out:y"].any()),
    "add_per_channel_constant": (binary("ADD", I8, GRID[I8], q([0.01, 0.02, 0.005, 0.03], [0] * 4), q(0.05, 0)),
                                 OP + r"its input 'c' is quantised per channel", "aborts"),
    "relu_per_channel_input": (unary("RELU", I8, GRID[I8], qin=q([0.05] * 8, [0] * 8, 1)),
                               OP + r"its input 'x' is quantised per channel \(8 scales along axis 1\)",
                               lambda st: not st["out:y"].any()),
    "reshape_per_channel": (one("RESHAPE", [T("x", [1, 2, 3, 4], I8, quant=PER_CHANNEL), i32("s", [6, 4])],
                                [T("y", [6, 4], I8, quant=q([0.05, 0.1, 0.025, 0.15], [0] * 4, 1))],
                                opts("ReshapeOptions", new_shape=[6, 4])), OP + r"its input 'x' is quantised per "
                            r"channel", "runs"),
    "requantize_per_channel": (one("QUANTIZE", [T("x", [1, 2, 3, 4], I8, quant=GRID[I8])],
                                   [T("y", [1, 2, 3, 4], I8, quant=PER_CHANNEL)], OPTIONS["QUANTIZE"]),
                               OP + r"its output 'y' is quantised per channel", lambda st: not st["out:y"].any()),
    # PRELU of int16 data: the kernel takes it, but reads its int16 slopes as int8 values.
    "prelu_int16": (binary("PRELU", I16, GRID[I16], q(0.001, 0), GRID[I16]),
                    r"^operator 0 \(PRELU\): its input 'x' holds INT16 elements, which TensorFlow Lite's PRELU does "
                    r"not compute \(it takes FLOAT32, UINT8 or INT8\); it reads INT16 slopes as INT8 values$",
                    unlike(lambda x: np.where(x > 0, x, x * np.arange(1, 5) * 0.007))),
    # int16 EXP whose table of exp, in float32 counts of output steps, overflows.
    "exp_int16_table_overflow": (unary("EXP", I16, q(0.01, 0), qin=q(0.002579, 0)),
                                 OP + r"its input 'x' reaches 84.51, but TensorFlow Lite's EXP of INT16 data tabulates "
                                 r"exp in float32 counts of its output's scale, which overflow beyond 84.12: its table "
                                 r"holds no number there$", unlike(np.exp)),
    # DEQUANTIZE writes float32 whatever its output declares.
    "dequantize_to_int8": (unary("DEQUANTIZE", I8, q(0.05, -6)), r"^operator 0 \(DEQUANTIZE\): its output 'y' holds "
                           r"INT8 elements, but TensorFlow Lite's DEQUANTIZE writes FLOAT32 values into it whatever its "
                           r"element type$", "runs"),
    # No quantisation, or empty vectors.
    "relu_int8_empty_vectors": (unary("RELU", I8, GRID[I8], qin=EMPTY),
                                OP + r"its input 'x' holds INT8 values without quantisation \(no scale, or an empty "
                                r"one\), but TensorFlow Lite's RELU reads them as codes of a scale and zero point: it "
                                r"takes 0 for none$", lambda st: not st["out:y"].any()),
    "relu_int8_no_quantisation": (unary("RELU", I8, GRID[I8], qin=None), OP + r"its input 'x' holds INT8 values "
                                  r"without quantisation", lambda st: not st["out:y"].any()),
    "mul_int8_empty_output": (binary("MUL", I8, GRID[I8], GRID[I8], EMPTY), OP + r"its output 'y' holds INT8 values "
                              r"without quantisation", "runs"),
    # What TensorFlow Lite refuses as it loads the model.
    "zero_points_not_one_per_scale": (tensor_quant({"scale": [0.05], "zero_point": [1, 2]}), OP + r"its input 'x' "
                                      r"has 1 scale and 2 zero points, but TensorFlow Lite takes a quantised tensor "
                                      r"only with one zero point per scale$", None),
    "no_zero_points": (tensor_quant({"scale": [0.05]}), OP + r"its input 'x' has 1 scale and 0 zero points", None),
    **{f"quantized_dimension_{d}": (tensor_quant({"scale": [0.05], "zero_point": [0], "axis": d}),
                                    OP + rf"its input 'x' is quantised along dimension {d}, which its 4 dimensions do "
                                    r"not have: TensorFlow Lite refuses such a tensor$", None)
       for d in (-1, 4, 2**31 - 1, -2**31)},
    "scales_not_one_per_entry": (tensor_quant(q([0.05, 0.1, 0.2], [0] * 3, 3)), OP + r"its input 'x' has 3 scales "
                                 r"for the 4 entries of its dimension 3: TensorFlow Lite takes one scale, or one per "
                                 r"entry of the quantised dimension$", None),
    # Bias element types.
    "fully_connected_int8_float_bias": (filter_op("FULLY_CONNECTED", I8, F32), OP + r"its bias 'b' holds FLOAT32 "
                                        r"elements, but TensorFlow Lite's FULLY_CONNECTED of INT8 data takes only a "
                                        r"bias of INT32 elements \(it refuses others\)$", None),
    "fully_connected_uint8_int64_bias": (filter_op("FULLY_CONNECTED", U8, tb.INT64, w_type=U8),
                                         OP + r"its bias 'b' holds INT64 elements, but TensorFlow Lite's "
                                         r"FULLY_CONNECTED of UINT8 data takes only a bias of INT32", "runs"),
    "conv_int8_int64_bias": (filter_op("CONV_2D", I8, tb.INT64), OP + r"its bias 'b' holds INT64 elements", None),
    "depthwise_int16_int32_bias": (filter_op("DEPTHWISE_CONV_2D", I16, tb.INT32), OP + r"its bias 'b' holds INT32 "
                                   r"elements, but TensorFlow Lite's DEPTHWISE_CONV_2D of INT16 data takes only a "
                                   r"bias of INT64 elements", None),
    "hybrid_conv_int32_bias": (filter_op("CONV_2D", F32, tb.INT32), OP + r"its bias 'b' holds INT32 elements, but "
                               r"TensorFlow Lite's CONV_2D of FLOAT32 data takes only a bias of FLOAT32", None),
    "bias_beyond_int32": (filter_op("FULLY_CONNECTED", I16, tb.INT64, 2**40), r"^operator 0 \(FULLY_CONNECTED\), "
                          r"node y: its bias 'b' holds the int64 value 1099511627776, beyond the int32 a bxn file "
                          r"holds a bias in$", "runs"),
    "bias_quantized_dimension": (one("FULLY_CONNECTED", [T("x", [2, 4], I8, quant=GRID[I8]),
                                                         T("w", [3, 4], I8, data=np.ones([3, 4], np.int8),
                                                           quant=q(0.01, 0)),
                                                         T("b", [3], tb.INT32, data=np.int32([1, 2, 3]),
                                                           quant=q(0.0005, 0, 1))],
                                     [T("y", [2, 3], I8, quant=q(0.05, 0))], opts("FullyConnectedOptions")),
                                 OP + r"its input 'b' is quantised along dimension 1, which its 1 dimensions do not "
                                 r"have", None),
    # FULLY_CONNECTED into another type.
    **{f"fully_connected_{NAME[a].lower()}_to_{NAME[b].lower()}": (
        fc_types(a, b), rf"^operator 0 \(FULLY_CONNECTED\): its input 'x' holds {NAME[a]} elements but its output "
        rf"'y' {NAME[b]}, which TensorFlow Lite's FULLY_CONNECTED does not compute$",
        unlike(lambda x: 0.07 * x.sum(-1, keepdims=True))) for a, b in ((I8, U8), (I8, I16), (U8, I8), (I16, I8))},
}
for _op in INT16_ZERO:
    REFUSED[f"int16_{_op}_zero_5"] = (int16_operator(_op, 5), OP + r"its input 'x' is INT16 with the zero point 5, "
                                      rf"but TensorFlow Lite's {_op} takes INT16 tensors only with the zero point 0 "
                                      r"\(it refuses others\)$", None)


@pytest.fixture(scope="module")
def interpreter(tmp_path_factory):
    return interpreter_reports(tmp_path_factory.mktemp("kernel_quantisation"),
                               {**EXACT, **{k: v[0] for k, v in REFUSED.items() if v[2] != "aborts"}})


@pytest.mark.parametrize("name", sorted(EXACT))
def test_quantisation_the_kernels_take_converts_exactly(interpreter, name):
    assert isinstance(interpreter[name], dict), interpreter[name]
    written, err = convert(EXACT[name])
    assert err == ""
    assert_computes(written, interpreter[name])


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_quantisation_the_kernels_refuse_or_misread_is_refused_in_one_line(interpreter, name):
    model, match, interpreted = REFUSED[name]
    with pytest.raises(ValueError, match=match):
        convert(model)
    if interpreted is None:
        assert isinstance(interpreter[name], str), "the interpreter ran it"
    elif callable(interpreted):
        # It runs the model, and computes something else than the operator.
        assert isinstance(interpreter[name], dict), interpreter[name]
        assert interpreted(interpreter[name])
