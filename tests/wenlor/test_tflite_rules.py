"""Single operators the TFLite fuzzer found converted into files that
computed something else than TensorFlow Lite, or that no runtime computes.

Each model of EXACT now converts into a file whose outputs, computed by the
NumPy evaluator, are what TensorFlow Lite computes (tflref, its kernels
transcribed; every case was also run in TensorFlow Lite's interpreter while
it was mended). Each model of REFUSED is refused in one line naming the
operator and what is wrong: TensorFlow Lite refuses most of them too; the
others it reads past what they state (the first of several axis values, the
first value of a scalar's longer buffer, mask bits beyond the listed entries,
its own element type for a mistyped output) or computes what no bxn layer
does.
"""
import contextlib
import io

import numpy as np
import pytest

import bxn_eval
import tflbuild as tb
import tflref
from tflbuild import T
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.wenlor import TFLiteImporter

I32 = np.int32


def one(op, inputs, outputs, options=None, op_inputs=None):
    """A model of one operator; tensors without data are graph inputs."""
    tensors = list(inputs) + list(outputs)
    ins = list(range(len(inputs))) if op_inputs is None else op_inputs
    outs = list(range(len(inputs), len(tensors)))
    return tb.build(tensors, [(0, ins, outs, options)], [i for i, t in enumerate(inputs) if t.data is None], outs, [op])


def opts(table, **fields):
    return {"type": table, "fields": fields}


def f32(*shape):
    return np.random.default_rng(sum(shape)).standard_normal(shape).astype(np.float32)


def convert(model):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        graph, inputs, outputs = TFLiteImporter(model).run()
        return KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()


def param(name, values, type):
    a = np.asarray(values, tb._NP[type])
    return T(name, list(a.shape), type, data=a)


X4 = T("x", [1, 4, 4, 2])
# Operators with a parameter input (axes, sizes, a permutation, paddings) of
# an element type: (operator, its other inputs before and after it, the
# output, options, the parameter's place, its values).
PARAMS = {
    "MEAN": ([X4], [], T("y", [1, 2]), opts("ReducerOptions"), 1, [1, 2]),
    "REDUCE_MAX": ([X4], [], T("y", [1, 2]), opts("ReducerOptions"), 1, [1, 2]),
    "TRANSPOSE": ([X4], [], T("y", [1, 2, 4, 4]), None, 1, [0, 3, 1, 2]),
    "SLICE": ([X4], [param("s", [1, 2, 2, 2], tb.INT32)], T("y", [1, 2, 2, 2]), None, 1, [0, 1, 1, 0]),
    "STRIDED_SLICE": ([X4], [param("e", [1, 3, 3, 2], tb.INT32), param("s", [1, 1, 1, 1], tb.INT32)],
                      T("y", [1, 2, 2, 2]), opts("StridedSliceOptions"), 1, [0, 1, 1, 0]),
    "EXPAND_DIMS": ([X4], [], T("y", [1, 1, 4, 4, 2]), None, 1, [0]),
    "RESIZE_BILINEAR": ([X4], [], T("y", [1, 8, 8, 2]), opts("ResizeBilinearOptions"), 1, [8, 8]),
    "RESIZE_NEAREST_NEIGHBOR": ([X4], [], T("y", [1, 8, 8, 2]), opts("ResizeNearestNeighborOptions"), 1, [8, 8]),
    "MIRROR_PAD": ([X4], [], T("y", [1, 6, 6, 2]), opts("MirrorPadOptions"), 1, [[0, 0], [1, 1], [1, 1], [0, 0]]),
    "FILL": ([], [T("v", [], data=np.float32([1.5]))], T("y", [2, 3]), None, 0, [2, 3]),
}


def with_param(op, type):
    before, after, out, options, k, values = PARAMS[op]
    return one(op, before + [param("p", values, type)] + after, [out], options)


EXACT = {
    # Parameter inputs of INT64, which these kernels read too (TRANSPOSE's
    # too, but LiteRT's default delegate fails to prepare it).
    **{f"{op.lower()}_int64_parameter": with_param(op, tb.INT64) for op in ("SLICE", "EXPAND_DIMS")},
    # FULLY_CONNECTED reads an input of other shapes as rows of the weights'
    # depth: the linear layer read it as it stood, and could not be evaluated.
    "fc_3d_input": one("FULLY_CONNECTED", [T("x", [2, 2, 3]), T("w", [4, 6], data=f32(4, 6)),
                                           T("b", [4], data=f32(4))], [T("y", [1])], opts("FullyConnectedOptions")),
    "fc_vector_input": one("FULLY_CONNECTED", [T("x", [6]), T("w", [4, 6], data=f32(4, 6)),
                                               T("b", [4], data=f32(4))], [T("y", [1])], opts("FullyConnectedOptions")),
    # PACK of scalars: a concat layer over rank-0 inputs, which no
    # concatenation takes; each now gains its axis first.
    "pack_scalars": one("PACK", [T("a", []), T("b", []), T("c", [])], [T("y", [1])],
                        opts("PackOptions", values_count=3, axis=0)),
    # TRANSPOSE with negative entries (TensorFlow Lite counts them from the
    # end): written non-negative.
    "transpose_negative_perm": one("TRANSPOSE", [T("x", [2, 3, 4]), T("p", [3], tb.INT32, data=I32([-1, 0, -2]))],
                                   [T("y", [1])]),
    # PAD with a third input pads with its value (one kernel with PADV2);
    # PADV2 with two pads with 0.
    "pad_with_value": one("PAD", [T("x", [2, 3]), T("p", [2, 2], tb.INT32, data=I32([[1, 0], [0, 2]])),
                                  T("v", [], data=np.float32([7]))], [T("y", [1])]),
    "padv2_without_value": one("PADV2", [T("x", [2, 3]), T("p", [2, 2], tb.INT32, data=I32([[1, 0], [0, 2]]))],
                               [T("y", [1])]),
    # A fused TANH: TensorFlow Lite's kernels clamp nothing for it.
    "add_tanh_ignored": one("ADD", [T("a", [2, 3]), T("b", [3], data=f32(3))], [T("y", [1])],
                            opts("AddOptions", fused_activation_function=4)),
    # HARD_SWISH of a scalar: its spelled-out steps over constants of shape
    # [1] computed [1] for layers of Shape [].
    "hard_swish_scalar": one("HARD_SWISH", [T("x", [])], [T("y", [1])]),
    # NEG of a scalar: the product with a one-element -1 has the shape [1].
    "neg_scalar": one("NEG", [T("x", [])], [T("y", [1])]),
    # Filters computed at run time (graph inputs): they were written in their
    # stored order, which the convolution layer reads as [kh, kw, in, out].
    "conv_filter_input": one("CONV_2D", [T("x", [2, 3, 4, 2]), T("w", [3, 2, 3, 2]), T("b", [3], data=f32(3))],
                             [T("y", [2, 3, 4, 3])], opts("Conv2DOptions", padding=0, stride_h=1, stride_w=1)),
    "grouped_conv_filter_input": one("CONV_2D", [T("x", [1, 3, 3, 4]), T("w", [4, 2, 2, 2]), T("b", [4], data=f32(4))],
                                     [T("y", [1])], opts("Conv2DOptions", padding=1, stride_h=1, stride_w=1)),
    "depthwise_filter_input": one("DEPTHWISE_CONV_2D", [T("x", [1, 4, 4, 2]), T("w", [1, 3, 2, 4]),
                                                        T("b", [4], data=f32(4))], [T("y", [1])],
                                  opts("DepthwiseConv2DOptions", padding=0, stride_h=1, stride_w=1,
                                       depth_multiplier=2)),
    "transpose_conv_filter_input": one("TRANSPOSE_CONV", [T("s", [4], tb.INT32, data=I32([1, 6, 6, 3])),
                                                          T("w", [3, 2, 2, 2]), T("x", [1, 3, 3, 2])], [T("y", [1])],
                                       opts("TransposeConvOptions", padding=1, stride_h=2, stride_w=2)),
    # VALID lets the output run up to stride - 1 rows past the full result:
    # those rows hold the bias alone (the file computed the full 9 x 7).
    "transpose_conv_valid_past_the_full_result": one(
        "TRANSPOSE_CONV", [T("s", [4], tb.INT32, data=I32([1, 10, 8, 3])), T("w", [3, 3, 2, 2], data=f32(3, 3, 2, 2)),
                           T("x", [1, 4, 3, 2]), T("b", [3], data=f32(3))], [T("y", [1])],
        opts("TransposeConvOptions", padding=1, stride_h=2, stride_w=3)),
    # RESHAPE without a new shape makes a scalar (the tensor's shape was taken).
    "reshape_without_shape": one("RESHAPE", [T("x", [1, 1])], [T("y", [3, 4])], opts("ReshapeOptions")),
}


@pytest.mark.parametrize("name", sorted(EXACT))
def test_converted_file_computes_what_tflite_computes(name):
    model = EXACT[name]
    m = tb.Model.Model.GetRootAs(model, 0)
    g = m.Subgraphs(0)
    rng = np.random.default_rng(7)
    feeds = {}
    for i in range(g.InputsLength()):
        t = g.Tensors(g.Inputs(i))
        feeds[t.Name().decode()] = rng.standard_normal(t.ShapeAsNumpy().tolist() if t.ShapeLength() else [])
    expected = tflref.run(model, feeds)
    got = bxn_eval.evaluate(convert(model), feeds, exact_shapes=True)
    assert sorted(got) == sorted(expected)
    for out, value in expected.items():
        assert got[out].shape == value.shape, out
        np.testing.assert_allclose(got[out], value, rtol=1e-5, atol=1e-5)


REFUSED = [
    # Parameter inputs of element types the kernel does not read (LiteRT's
    # prepare refuses them): REDUCE_MAX's int64 axes converted.
    *[(with_param(op, type), rf"^operator 0 \({op}\), which writes 'y': its input {PARAMS[op][4]} 'p' holds "
                             rf"{name} elements, but TensorFlow Lite's {op} takes that input only as INT32")
      for op, type, name in (
          ("MEAN", tb.INT64, "INT64"), ("REDUCE_MAX", tb.INT64, "INT64"), ("REDUCE_MAX", tb.INT16, "INT16"),
          ("TRANSPOSE", tb.INT16, "INT16"), ("SLICE", tb.INT16, "INT16"), ("STRIDED_SLICE", tb.INT64, "INT64"),
          ("EXPAND_DIMS", tb.INT16, "INT16"), ("RESIZE_BILINEAR", tb.INT64, "INT64"),
          ("RESIZE_NEAREST_NEIGHBOR", tb.INT16, "INT16"), ("MIRROR_PAD", tb.INT16, "INT16"),
          ("FILL", tb.INT16, "INT16"))],
    # Input and output counts other than TensorFlow Lite's kernels take (an
    # extra input was left unread, a missing one failed on a bare index).
    (one("RELU", [T("x", [2]), T("z", [2])], [T("y", [1])]), r"^operator 0 \(RELU\), which writes 'y': TensorFlow Lite's RELU takes 1 "
                                                             r"input, but the operator lists 2$"),
    (one("SLICE", [T("x", [4]), T("b", [1], tb.INT32, data=I32([0]))], [T("y", [1])]),
     r"TensorFlow Lite's SLICE takes 3 inputs, but the operator lists 2$"),
    (one("ADD", [T("a", [2]), T("b", [2])], [T("y", [1]), T("z", [1])], opts("AddOptions")),
     r"TensorFlow Lite's ADD gives 1 output, but the operator lists 2$"),
    # Options that must agree with the operator's inputs and outputs.
    # MIRROR_PAD mirrors fewer cells than the axis has (REFLECT) or at most as
    # many (SYMMETRIC); TensorFlow Lite's kernel reads outside the tensor past that.
    (one("MIRROR_PAD", [T("x", [1, 3, 4, 2]), T("p", [4, 2], tb.INT32, data=I32([[0, 0], [3, 0], [0, 0], [0, 0]]))],
         [T("y", [1])], opts("MirrorPadOptions", mode=0)),
     r"^operator 0 \(MIRROR_PAD\), node y: reflects dimension 1 of size 3 by 3 cells; a "
     r"reflection pads fewer cells than the size$"),
    (one("MIRROR_PAD", [T("x", [1, 3, 4, 2]), T("p", [4, 2], tb.INT32, data=I32([[0, 0], [0, 0], [0, 5], [0, 0]]))],
         [T("y", [1])], opts("MirrorPadOptions", mode=1)),
     r"node y: mirrors dimension 2 of size 4 by 5 cells; a symmetric reflection pads at most the size$"),
    (one("PACK", [T("a", [2]), T("b", [2])], [T("y", [1])], opts("PackOptions", values_count=5)),
     r"^PACK \(node y\): its values_count 5 is not the number of its inputs, 2$"),
    (one("UNPACK", [T("x", [2, 3])], [T("p", [1]), T("q", [1])], opts("UnpackOptions", num=0)),
     r"^UNPACK \(node p\): its num 0 is not the number of its outputs, 2$"),
    (one("SPLIT", [T("a", [], tb.INT32, data=I32([1])), T("x", [2, 4])], [T("p", [1]), T("q", [1])],
         opts("SplitOptions", num_splits=1)), r"^SPLIT \(node p\): its num_splits 1 is not the number of its outputs"),
    (one("SPLIT_V", [T("x", [2, 4]), T("s", [2], tb.INT32, data=I32([1, 3])), T("a", [], tb.INT32, data=I32([1]))],
         [T("p", [1]), T("q", [1])]), r"^SPLIT_V \(node p\): its num_splits 0 is not the number of its outputs, 2$"),
    (one("EXPAND_DIMS", [T("x", [2, 3]), T("a", [2], tb.INT32, data=I32([0, 1]))], [T("y", [1])]),
     r"^EXPAND_DIMS \(node y\): its axis input 'a' holds 2 values, not the one axis TensorFlow Lite reads$"),
    (one("SPLIT", [T("a", [2], tb.INT32, data=I32([1, 0])), T("x", [2, 4])], [T("p", [1]), T("q", [1])],
         opts("SplitOptions", num_splits=2)), r"^operator 0 \(SPLIT\): its axis input holds 2 values, not the one "
                                              r"axis SPLIT reads$"),
    # STRIDED_SLICE with new-axis bits beyond its entries: TensorFlow Lite
    # adds an axis there and drops an input dimension.
    (one("STRIDED_SLICE", [T("x", [2, 5, 4, 1]), T("b", [2], tb.INT32, data=I32([-5, -5])),
                           T("e", [2], tb.INT32, data=I32([-3, 4])), T("s", [2], tb.INT32, data=I32([3, 1]))],
         [T("y", [1])], opts("StridedSliceOptions", begin_mask=13, new_axis_mask=11)),
     r"^STRIDED_SLICE: its new_axis_mask 11 marks entries beyond the 2 it lists\nin operator 0 \(STRIDED_SLICE\)"),
    # A negative axis is counted from the end once (it was counted twice).
    (one("CONCATENATION", [T("a", [3, 3, 4])], [T("y", [1])], opts("ConcatenationOptions", axis=-4)),
     r"^CONCATENATION \(node y\): axis -4 is out of range for inputs of shape \[3, 3, 4\]$"),
    # CONCATENATION with a fused activation: TensorFlow Lite's reference
    # kernel refuses it, its optimised kernel leaves it unapplied.
    (one("CONCATENATION", [T("a", [2, 3]), T("b", [2, 1])], [T("y", [1])],
         opts("ConcatenationOptions", axis=1, fused_activation_function=1)),
     r"^CONCATENATION \(node y\): its fused activation code 1, which TensorFlow Lite's kernels refuse or leave "
     r"unapplied$"),
    # TensorFlow Lite's 0 in a new shape is a size of 0, not the input's size.
    (one("RESHAPE", [T("x", [2, 3]), T("s", [2], tb.INT32, data=I32([0, 6]))], [T("y", [1])]),
     r"the new shape \[0, 6\] holds 0 elements, the input \[2, 3\] holds 6"),
    # Resizes of other than 4-D inputs: the file could not be evaluated.
    (one("RESIZE_BILINEAR", [T("x", [4]), T("s", [2], tb.INT32, data=I32([2, 2]))], [T("y", [1])],
         opts("ResizeBilinearOptions")),
     r"RESIZE_BILINEAR\), node y: its input 'x' has shape \[4\], not the 4 dimensions \[batch, height, width, channels\]"),
    (one("RESIZE_NEAREST_NEIGHBOR", [T("x", [1, 2, 2, 1]), T("s", [2], tb.INT32, data=I32([0, 2]))], [T("y", [1])],
         opts("ResizeNearestNeighborOptions")), r"its size \[0, 2\] is not a positive height and width$"),
    # An output of another element type than the input, which these kernels
    # refuse or replace by the input's (the file computed the input's values
    # under the output's type).
    (one("RELU", [T("x", [2], tb.INT8)], [T("y", [1])]),
     r"^operator 0 \(RELU\): its input 'x' holds INT8 elements but its output 'y' FLOAT32; TensorFlow Lite's RELU "
     r"gives its input's element type$"),
    (one("SPLIT", [T("a", [], tb.INT32, data=I32([0])), T("x", [2], tb.UINT8)], [T("p", [1]), T("q", [1], tb.UINT8)],
         opts("SplitOptions", num_splits=2)), r"its input 'x' holds UINT8 elements but its output 'p' FLOAT32"),
    (one("RESIZE_BILINEAR", [T("x", [1, 2, 2, 1]), T("s", [2], tb.INT32, data=I32([3, 3]))], [T("y", [1])],
         opts("ResizeBilinearOptions", align_corners=True, half_pixel_centers=True)),
     r"align_corners and half_pixel_centers are both set, which TensorFlow Lite's bilinear resize refuses$"),
    # A TRANSPOSE_CONV output shape whose forward convolution does not give
    # the input's size back (TensorFlow Lite refuses it).
    (one("TRANSPOSE_CONV", [T("s", [4], tb.INT32, data=I32([1, 9, 4, 1])), T("w", [1, 2, 2, 1], data=f32(1, 2, 2, 1)),
                            T("x", [1, 2, 2, 1])], [T("y", [1])], opts("TransposeConvOptions", padding=1, stride_h=2,
                                                                     stride_w=2)),
     r"^TRANSPOSE_CONV y: its output height 9 maps back onto 4 input rows, not its input's 2 \(TensorFlow Lite "
     r"refuses such an output shape\)$"),
    (one("CONCATENATION", [T("a", [2]), T("b", [2], tb.INT32, data=I32([1, 2]))], [T("y", [1])],
         opts("ConcatenationOptions", axis=0)),
     r"^operator 0 \(CONCATENATION\): its inputs 'a' and 'b' hold elements of different types \(FLOAT32, INT32\), "
     r"which TensorFlow Lite's CONCATENATION does not join$"),
    # Convolutions of element types their kernels refuse (the file declared an
    # int32 input, uint8 filter and float32 output).
    (one("CONV_2D", [T("x", [2, 2, 2, 2], tb.INT32), T("w", [2, 1, 3, 2], tb.UINT8), T("b", [2], tb.INT32)],
         [T("y", [2, 3, 3])],
         opts("Conv2DOptions", padding=0, stride_h=1, stride_w=1)),
     r"^operator 0 \(CONV_2D\): its input 'x' holds INT32 elements, which TensorFlow Lite's CONV_2D does not compute$"),
    (one("DEPTHWISE_CONV_2D", [T("x", [1, 2, 2, 2], tb.INT8), T("w", [1, 1, 1, 2], tb.UINT8), T("b", [2], tb.INT32)],
         [T("y", [1], tb.INT8)],
         opts("DepthwiseConv2DOptions", depth_multiplier=1, stride_h=1, stride_w=1)),
     r"its input 'x' holds INT8 elements and its filter 'w' UINT8, which TensorFlow Lite's DEPTHWISE_CONV_2D does "
     r"not compute$"),
    (one("TRANSPOSE_CONV", [T("s", [4], tb.INT32, data=I32([1, 2, 2, 1])), T("w", [1, 1, 1, 1], data=f32(1, 1, 1, 1)),
                            T("x", [1, 2, 2, 1])], [T("y", [1], tb.INT8)],
         opts("TransposeConvOptions", stride_h=1, stride_w=1)),
     r"its input 'x' holds FLOAT32 elements but its output 'y' INT8, which TensorFlow Lite's TRANSPOSE_CONV does "
     r"not compute$"),
    # A dilation below 1 (TFLite fuzzer, seed 9131: the file slid a window of
    # negative extent, which nothing computes).
    (one("CONV_2D", [T("x", [4, 1, 3, 4]), T("w", [1, 2, 2, 4]), T("b", [1])], [T("y", [1])],
         opts("Conv2DOptions", padding=0, stride_h=2, stride_w=3, dilation_h_factor=-2, dilation_w_factor=3)),
     r"^operator 0 \(CONV_2D\), node y: its dilation factors -2, 3 are not 1 or more$"),
    (one("DEPTHWISE_CONV_2D", [T("x", [1, 3, 3, 2]), T("w", [1, 2, 2, 2], data=f32(1, 2, 2, 2)), T("b", [2])],
         [T("y", [1])],
         opts("DepthwiseConv2DOptions", depth_multiplier=1, stride_h=1, stride_w=1, dilation_h_factor=1,
              dilation_w_factor=0)), r"its dilation factors 1, 0 are not 1 or more$"),
    # A fill value of another element type than the data (an int16 tensor
    # padded with a float32 value converted).
    (one("PADV2", [T("x", [1, 4], tb.INT16, quant={"scale": [0.1], "zero_point": [0]}),
                   T("p", [2, 2], tb.INT32, data=I32([[0, 0], [1, 1]])), T("v", [], data=np.float32([1.5]))],
         [T("y", [1], tb.INT16, quant={"scale": [0.1], "zero_point": [0]})]),
     r"^operator 0 \(PADV2\): its input 'x' holds INT16 elements but its fill value 'v' FLOAT32; TensorFlow Lite's "
     r"PADV2 fills with a value of its input's element type$"),
    (one("PAD", [T("x", [2]), T("p", [1, 2], tb.INT32, data=I32([[1, 1]])), T("v", [], tb.INT32, data=I32([1]))],
         [T("y", [1])]), r"its input 'x' holds FLOAT32 elements but its fill value 'v' INT32"),
    # Element-wise inputs of two element types.
    (one("MUL", [T("a", [2]), T("b", [2], tb.INT32, data=I32([1, 2]))], [T("y", [1])], opts("MulOptions")),
     r"^MUL \(node y\): its inputs 'a' and 'b' are of different element types \(FLOAT32, INT32\)"),
    # FULLY_CONNECTED: shuffled weights and a fused TANH (refused by TensorFlow Lite).
    (one("FULLY_CONNECTED", [T("x", [2, 6]), T("w", [4, 6], data=f32(4, 6))], [T("y", [1])],
         opts("FullyConnectedOptions", weights_format=1)),
     r"its weights are stored in the shuffled format 1, not the plain \[units, depth\] layout"),
    (one("FULLY_CONNECTED", [T("x", [2, 6]), T("w", [4, 6], data=f32(4, 6))], [T("y", [1])],
         opts("FullyConnectedOptions", fused_activation_function=4)),
     r"its fused activation TANH is refused by TensorFlow Lite's FULLY_CONNECTED$"),
    # A scalar constant whose buffer holds more values (TensorFlow Lite reads
    # the first), a constant with a negative size (NumPy inferred it).
    (one("ADD", [T("x", []), T("c", [], data=np.float32([1, 2, 3, 4]))], [T("y", [1])], opts("AddOptions")),
     r"^The constant tensor c is a scalar \(its shape has no sizes\), but its buffer 1 holds 16 bytes, not the one "
     r"value of 4 bytes$"),
    (one("ADD", [T("x", [2, 3]), T("c", [-1, 3], data=f32(2, 3))], [T("y", [1])], opts("AddOptions")),
     r"^The constant tensor c has the negative size -1 in its shape"),
    # SAME windows whose padding in front passes the 16 bits TensorFlow
    # Lite's kernels hold it in (a pool window of 2^31 - 1 converted into
    # padding past 32 bits). Its builtin kernels refuse a pool window of
    # 65537 too, which the XNNPACK delegate of its default interpreter runs.
    *[(one(op, [T("x", [1, 4, 4, 2])], [T("y", [1])], opts("Pool2DOptions", padding=0, stride_w=1, stride_h=1,
                                                            filter_width=width, filter_height=1)),
       rf"^operator 0 \({op}\), node y: its width window needs a padding of {pad} in front, more than the 32767 "
       r"TensorFlow Lite's kernels hold$")
      for op in ("MAX_POOL_2D", "AVERAGE_POOL_2D") for width, pad in ((2**31 - 1, 2**30 - 1),)],
    (one("CONV_2D", [T("x", [1, 1, 4, 1]), T("w", [1, 1, 5, 1], data=f32(1, 1, 5, 1)), T("b", [1], data=f32(1))],
         [T("y", [1])], opts("Conv2DOptions", padding=0, stride_w=1, stride_h=1, dilation_w_factor=16384)),
     r"^operator 0 \(CONV_2D\), node y: its width window needs a padding of 32768 in front"),
    (one("TRANSPOSE_CONV", [T("s", [4], tb.INT32, data=I32([1, 1, 4, 1])), T("w", [1, 1, 65537, 1],
                                                                              data=np.ones((1, 1, 65537, 1), np.float32)),
                            T("x", [1, 1, 4, 1])], [T("y", [1])],
         opts("TransposeConvOptions", padding=0, stride_w=1, stride_h=1)),
     r"^operator 0 \(TRANSPOSE_CONV\), node y: its width window needs a padding of 32768 in front"),
    # Options naming no element type: TensorFlow Lite refuses the model as it
    # reads them, a bias type without a bias too.
    (one("FULLY_CONNECTED", [T("x", [2, 6]), T("w", [4, 6], data=f32(4, 6))], [T("y", [1])],
         opts("FullyConnectedOptions", quantized_bias_type=127)),
     r"^operator 0 \(FULLY_CONNECTED\), which writes 'y': its FullyConnectedOptions field quantized_bias_type is "
     r"127, which names no element type of the TensorFlow Lite schema this converter reads \(TensorFlow Lite "
     r"refuses options that name none\)$"),
    (one("CAST", [T("x", [2], tb.INT32)], [T("y", [2])], opts("CastOptions", in_data_type=-1)),
     r"its CastOptions field in_data_type is -1, which names no element type"),
    # Element types of data the kernels do not compute.
    *[(one(op, [T("x", [1, 2, 2, 3], ty, quant={"scale": [0.05], "zero_point": [0]} if quant else None)],
           [T("y", [1, 2, 2, 3], ty, quant={"scale": [0.05], "zero_point": [0]} if quant else None)], options),
       rf"^operator 0 \({op}\): its input 'x' holds {name} elements, which TensorFlow Lite's {op} does not compute "
       rf"\(it takes FLOAT32, {takes}\)$")
      for op, ty, name, quant, options, takes in (
          ("RELU", tb.INT32, "INT32", False, None, "UINT8, INT8 or INT16"),
          ("ABS", tb.UINT8, "UINT8", True, opts("AbsOptions"), "INT8, INT16 or INT32"),
          ("EXP", tb.UINT8, "UINT8", True, opts("ExpOptions"), "INT8 or INT16"),
          ("HARD_SWISH", tb.INT16, "INT16", True, opts("HardSwishOptions"), "UINT8 or INT8"),
          ("SOFTMAX", tb.INT32, "INT32", False, opts("SoftmaxOptions", beta=1.0), "UINT8, INT8 or INT16"),
          ("MAX_POOL_2D", tb.INT32, "INT32", False, opts("Pool2DOptions", padding=0, stride_w=1, stride_h=1,
                                                       filter_width=1, filter_height=1), "UINT8, INT8 or INT16"))],
    (one("UNPACK", [T("x", [2, 3], tb.INT64)], [T("p", [3], tb.INT64), T("q", [3], tb.INT64)],
         opts("UnpackOptions", num=2)), r"^operator 0 \(UNPACK\): its input 'x' holds INT64 elements, which "
                                        r"TensorFlow Lite's UNPACK does not compute"),
]


@pytest.mark.parametrize("model, match", REFUSED, ids=[m for _, m in REFUSED])
def test_what_tflite_does_not_compute_is_refused(model, match):
    with pytest.raises((ValueError, IndexError), match=match):
        convert(model)


def test_a_model_that_lists_no_output_is_refused():
    model = tb.build([T("x", [2]), T("y", [2])], [(0, [0], [1])], [0], [], ["RELU"])
    with pytest.raises(ValueError, match=r"^the TFLite model lists no output: its subgraph computes nothing"):
        convert(model)
