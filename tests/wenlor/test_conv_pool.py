"""Convolution, space/batch, transposed convolution, fully-connected, pooling and pad handlers."""
import numpy as np
import pytest

import tflbuild as tb
from tflbuild import T, handled
from kestrava_bxn.wenlor import TFLiteImporter

F32 = np.float32


def preds(g, name):
    return list(g.predecessors(name))


def conv_opts(padding=0, sh=1, sw=1, dh=1, dw=1, act=0, multiplier=None):
    fields = {"padding": padding, "stride_h": sh, "stride_w": sw, "dilation_h_factor": dh, "dilation_w_factor": dw,
              "fused_activation_function": act}
    if multiplier is None:
        return {"type": "Conv2DOptions", "fields": fields}
    fields["depth_multiplier"] = multiplier
    return {"type": "DepthwiseConv2DOptions", "fields": fields}


def conv_model(in_shape, w_shape, opts, bias=True, depthwise=False, const_input=False, out_quant=None,
               const_filter=True):
    out_ch = w_shape[3] if depthwise else w_shape[0]
    tensors = [T("in", in_shape, data=np.zeros(in_shape, F32) if const_input else None),
               T("w", w_shape, data=np.zeros(w_shape, F32) if const_filter else None),
               T("b", [3], data=np.zeros(3, F32)) if not const_filter else
               T("b", [out_ch], data=np.zeros(out_ch, F32)),
               T("out", [9, 9], quant=out_quant)]
    ins = [0, 1, 2] if bias else [0, 1, -1]
    inputs = ([] if const_input else [0]) + ([] if const_filter else [1])
    return tb.build(tensors, [(0, ins, [3], opts)], inputs, [3], ["DEPTHWISE_CONV_2D" if depthwise else "CONV_2D"])


# ---------------------------------------------------------------------------
# Convolution

# (input size, kernel, stride, dilation, padding code, output size, before, after)
CONV_SHAPES = [
    (224, 3, 2, 1, 0, 112, 0, 1),
    (224, 7, 2, 1, 0, 112, 2, 3),
    (7, 3, 1, 2, 0, 7, 2, 2),
    (5, 1, 2, 1, 0, 3, 0, 0),      # total padding below zero: none
    (224, 3, 2, 1, 1, 111, 0, 0),
    (7, 3, 1, 2, 1, 3, 0, 0),      # VALID dilated
    (3, 3, 2, 1, 1, 1, 0, 0),      # VALID window as large as the input
]


@pytest.mark.parametrize("size,k,s,d,pad,out,before,after", CONV_SHAPES)
def test_conv_same_valid_table(size, k, s, d, pad, out, before, after):
    imp = handled(conv_model([1, size, size, 2], [4, k, k, 2], conv_opts(pad, s, s, d, d)))
    n = imp.nxgraph.nodes["out"]
    assert n["output_shape"] == [1, out, out, 4]
    assert n["head"] == [0, before, before, 0] and n["tail"] == [0, after, after, 0]
    assert n["stride"] == [1, s, s, 1] and n["dilation"] == [1, d, d, 1]


def test_conv_rows_and_columns_are_resolved_separately():
    # Rows: 10, kernel 3, stride 2 -> 5, padding 0/1; columns: 9, kernel 2, stride 3 -> 3, padding 0/0.
    n = handled(conv_model([1, 10, 9, 2], [4, 3, 2, 2], conv_opts(0, 2, 3))).nxgraph.nodes["out"]
    assert n["output_shape"] == [1, 5, 3, 4]
    assert n["head"] == [0, 0, 0, 0] and n["tail"] == [0, 1, 0, 0] and n["stride"] == [1, 2, 3, 1]


def test_conv_record_and_edges(capsys):
    imp = handled(conv_model([1, 224, 224, 3], [32, 3, 3, 3], conv_opts(0, 2, 2, act=3),
                             out_quant={"scale": [0.5], "zero_point": [1], "axis": 0}))
    g = imp.nxgraph
    n = g.nodes["out"]
    assert list(n) == ["op", "input", "filter", "bias", "dilation", "stride", "head", "tail", "groups", "activation",
                       "datatype", "format", "output_shape", "quant_scale", "zero_point", "quant_axis"]
    assert (n["op"], n["input"], n["filter"], n["bias"], n["groups"], n["activation"], n["format"]) == \
        ("conv", "in", "w", "b", 1, "relu6", "nhwc")
    assert n["datatype"] == np.float32 and n["output_shape"] == [1, 112, 112, 32]
    assert preds(g, "out") == ["in", "w", "b"]
    assert imp.tensor_map[3] == "out"
    # A constant filter or bias is not reported.
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("op", ["CONV_2D", "DEPTHWISE_CONV_2D"])
@pytest.mark.parametrize("ins", [[0, 1], [0, 1, -1]], ids=["not_listed", "omitted"])
def test_conv_without_bias_adds_none(op, ins):
    """A bias not listed or omitted: the convolution adds none (earlier
    TensorFlow Lite kernels computed such a model so; current ones refuse it)."""
    w = [4, 3, 3, 3] if op == "CONV_2D" else [1, 3, 3, 3]
    tensors = [T("in", [1, 8, 8, 3]), T("w", w, data=np.ones(w, F32)), T("out", [1, 8, 8, 4 if op == "CONV_2D" else 3])]
    opts = conv_opts() if op == "CONV_2D" else conv_opts(multiplier=1)
    imp = handled(tb.build(tensors, [(0, ins, [2], opts)], [0], [2], [op]))
    assert "bias" not in imp.nxgraph.nodes["out"] and preds(imp.nxgraph, "out") == ["in", "w"]


def test_conv_with_constant_data_reports_and_still_adds(capsys):
    imp = handled(conv_model([1, 4, 4, 2], [3, 1, 1, 2], conv_opts(), const_input=True))
    assert capsys.readouterr().out == "Calculation not implemented for CONV_2D\n"
    assert imp.nxgraph.nodes["out"]["op"] == "conv" and "np_tensor" not in imp.nxgraph.nodes["out"]


@pytest.mark.parametrize("w_shape,multiplier,groups", [([1, 3, 3, 32], 1, 32), ([1, 3, 3, 64], 2, 32)])
def test_depthwise_groups(w_shape, multiplier, groups):
    n = handled(conv_model([1, 112, 112, 32], w_shape, conv_opts(multiplier=multiplier),
                           depthwise=True)).nxgraph.nodes["out"]
    assert n["groups"] == groups and n["output_shape"] == [1, 112, 112, w_shape[3]]


BAD_CONVS = [
    # depth multiplier that does not divide the output channels: the fixed message
    (dict(in_shape=[1, 112, 112, 32], w_shape=[1, 3, 3, 15], opts=conv_opts(multiplier=2), depthwise=True),
     ValueError, "Improper depth multipler for input channels" + " " * 21 +
     "32, output channels 15 and depth multiplier 2"),
    (dict(in_shape=[1, 8, 8, 4], w_shape=[1, 3, 3, 4], opts=conv_opts(multiplier=0), depthwise=True),
     ZeroDivisionError, "DEPTHWISE_CONV_2D out: its depth multiplier is 0; the converter takes the output channels "
                        "(4) as a multiple of a depth multiplier of at least 1"),
    (dict(in_shape=[1, 8, 8, 4], w_shape=[4, 3, 3, 4], opts=conv_opts(sh=0)), ZeroDivisionError, "division by zero"),
    (dict(in_shape=[1, 8, 8, 4], w_shape=[1, 3, 3, 8], opts=conv_opts(multiplier=2, sw=0), depthwise=True),
     ZeroDivisionError, "division by zero"),
    # channel counts that disagree
    (dict(in_shape=[1, 8, 8, 4], w_shape=[6, 3, 3, 3], opts=conv_opts()), ValueError,
     "the input has 4 channels, but the filter expects 3"),
    # two groups of 2 input channels, but 3 outputs do not split between them
    (dict(in_shape=[1, 8, 8, 4], w_shape=[3, 3, 3, 2], opts=conv_opts()), ValueError,
     "the filter's 3 outputs into equal groups"),
    (dict(in_shape=[1, 8, 8, 4], w_shape=[1, 3, 3, 16], opts=conv_opts(multiplier=2), depthwise=True), ValueError,
     "the input has 4 channels"),
    (dict(in_shape=[1, 8, 8, 4], w_shape=[1, 3, 3, 4], opts=conv_opts(multiplier=-1), depthwise=True), ValueError,
     "the input has 4 channels"),
    # too short an input shape
    (dict(in_shape=[1, 8, 8], w_shape=[4, 3, 3, 3], opts=conv_opts()), IndexError, ""),
]


@pytest.mark.parametrize("kw,error,text", BAD_CONVS)
def test_bad_convolutions_raise_and_add_nothing(kw, error, text):
    imp = TFLiteImporter(conv_model(**kw))
    with pytest.raises(error, match=None) as e:
        imp.run()
    assert text in str(e.value)
    assert "out" not in imp.nxgraph.nodes


def test_unknown_channel_count_is_not_checked():
    n = handled(conv_model([1, 8, 8, -1], [6, 3, 3, 3], conv_opts())).nxgraph.nodes["out"]
    assert n["output_shape"] == [1, 8, 8, 6]


def test_options_of_another_type_are_refused():
    model = conv_model([1, 8, 8, 3], [4, 3, 3, 3], {"type": "Pool2DOptions", "fields": {"stride_w": 1}})
    with pytest.raises(ValueError, match="its builtin options are a Pool2DOptions table, but TensorFlow Lite's CONV_2D reads a "
                                         "Conv2DOptions table"):
        TFLiteImporter(model).run()


# ---------------------------------------------------------------------------
# Dilated convolution through space-to-batch

def dilated_model(size, channels, k, block, paddings, crops, padding=1, follow_with_conv=True):
    ch = channels
    tensors = [T("in", [1, size, size, ch]),
               T("block", [2], tb.INT32, data=np.array(block, np.int32)),
               T("pads", [2, 2], tb.INT32, data=np.array(paddings, np.int32)),
               T("s2b", [4, 9, 9, ch]),
               T("w", [1, k, k, ch], data=np.zeros([1, k, k, ch], F32)),
               T("conv", [4, 9, 9, ch]),
               T("crops", [2, 2], tb.INT32, data=np.array(crops, np.int32)),
               T("out", [1, 9, 9, ch]),
               T("bias", [ch], data=np.zeros(ch, F32))]
    ops = [(0, [0, 1, 2], [3])]
    if follow_with_conv:
        ops += [(1, [3, 4, 8], [5], conv_opts(padding, multiplier=1)), (2, [5, 1, 6], [7])]
        return tb.build(tensors, ops, [0], [7], ["SPACE_TO_BATCH_ND", "DEPTHWISE_CONV_2D", "BATCH_TO_SPACE_ND"])
    ops += [(1, [3], [5], {"type": "Pool2DOptions", "fields": {"filter_height": 1, "filter_width": 1,
                                                                "stride_h": 1, "stride_w": 1}})]
    return tb.build(tensors, ops, [0], [5], ["SPACE_TO_BATCH_ND", "MAX_POOL_2D"])


def test_space_to_batch_node_before_the_convolution():
    # Followed by no convolution, the import is refused after the operator
    # loop, which leaves the node as its handler made it.
    model = dilated_model(64, 32, 3, [2, 2], [[2, 2], [2, 2]], [[0, 0], [0, 0]], follow_with_conv=False)
    imp = TFLiteImporter(model)
    imp.generate_import_graph()
    imp.import_inputs()
    imp.import_constants()
    with pytest.raises(ValueError, match="SPACE_TO_BATCH_ND node s2b is not followed by a convolution"):
        imp.import_operations()
    g = imp.nxgraph
    n = g.nodes["s2b"]
    assert (n["op"], n["input"], n["block"], n["paddings"], n["output_shape"]) == \
        ("space_to_batch", "in", [2, 2], [2, 2, 2, 2], [4, 34, 34, 32])
    assert preds(g, "s2b") == ["in"]


def test_dilated_pattern_same():
    # The converter's pattern for a SAME 3x3 depthwise convolution, dilation 2.
    imp = handled(dilated_model(64, 32, 3, [2, 2], [[2, 2], [2, 2]], [[0, 0], [0, 0]]))
    g = imp.nxgraph
    n = g.nodes["out"]
    assert (n["input"], n["dilation"], n["head"], n["tail"], n["groups"], n["output_shape"]) == \
        ("in", [1, 2, 2, 1], [0, 2, 2, 0], [0, 2, 2, 0], 32, [1, 64, 64, 32])
    # named after the pattern's output, which the model lists
    assert "s2b" not in g.nodes and "conv" not in g.nodes
    assert preds(g, "out") == ["in", "w", "bias"]
    assert imp.tensor_map[7] == "out"


@pytest.mark.parametrize("size,k,block,paddings,crops,out", [
    # VALID 3x3, dilation 2 on 16x16: TensorFlow computes 12x12 (16 - (3 - 1) * 2).
    (16, 3, [2, 2], [[0, 0], [0, 0]], [[0, 0], [0, 0]], 12),
    # 15x15 is padded by one row and column to fill the last block, then cropped: 11x11.
    (15, 3, [2, 2], [[0, 1], [0, 1]], [[0, 1], [0, 1]], 11),
    # VALID 5x5, dilation 3 on 20x20: 20 + 1 padded, 21 - 12 = 9, cropped by 1 -> 8.
    (20, 5, [3, 3], [[0, 1], [0, 1]], [[0, 1], [0, 1]], 8),
])
def test_dilated_pattern_valid_has_the_valid_output_size(size, k, block, paddings, crops, out):
    n = handled(dilated_model(size, 4, k, block, paddings, crops)).nxgraph.nodes["out"]
    assert n["output_shape"] == [1, out, out, 4]
    assert n["head"] == [0, 0, 0, 0] and n["tail"] == [0, 0, 0, 0]
    assert n["dilation"] == [1, block[0], block[1], 1]


def test_dilated_pattern_same_with_a_filled_last_block():
    # SAME 3x3, dilation 2 on 15x15: TensorFlow pads [2, 3] and crops [0, 1]; output 15x15.
    n = handled(dilated_model(15, 4, 3, [2, 2], [[2, 3], [2, 3]], [[0, 1], [0, 1]])).nxgraph.nodes["out"]
    assert n["output_shape"] == [1, 15, 15, 4] and n["head"] == [0, 2, 2, 0] and n["tail"] == [0, 2, 2, 0]


def test_space_to_batch_before_another_operator_is_refused():
    # The pooling would read the batched tensor as the unbatched one: every
    # shape after it would be wrong.
    with pytest.raises(ValueError, match="SPACE_TO_BATCH_ND node s2b is not followed by a convolution"):
        TFLiteImporter(dilated_model(8, 4, 3, [2, 2], [[0, 0], [0, 0]], [[0, 0], [0, 0]],
                                     follow_with_conv=False)).run()


# ---------------------------------------------------------------------------
# Transposed convolution

def tconv_model(in_hw, k, strides, out_hw, padding=0, bias=3, const_shape=True, in_ch=2, w_in=2, out_ch=4):
    out_shape = [1, out_hw[0], out_hw[1], out_ch]
    tensors = [T("shape", [4], tb.INT32, data=np.array(out_shape, np.int32) if const_shape else None),
               T("w", [out_ch, k[0], k[1], w_in], data=np.zeros([out_ch, k[0], k[1], w_in], F32)),
               T("in", [1, in_hw[0], in_hw[1], in_ch]),
               T("b", [out_ch], data=np.zeros(out_ch, F32)),
               T("out", [1, 7, 7, out_ch])]
    inputs = [2] if const_shape else [2, 0]
    ins = [0, 1, 2] if bias is None else [0, 1, 2, bias]
    opts = {"type": "TransposeConvOptions", "fields": {"padding": padding, "stride_h": strides[0],
                                                       "stride_w": strides[1]}}
    return tb.build(tensors, [(0, ins, [4], opts)], inputs, [4], ["TRANSPOSE_CONV"])


# (kernel, stride, input, output, padding code, head, tail), one spatial axis (both the same)
TCONV_PADDING = [
    (3, 2, 4, 8, 0, 0, 1),    # odd total: the extra unit is cut at the end
    (4, 2, 4, 8, 0, 1, 1),
    (2, 2, 4, 8, 0, 0, 0),
    (1, 2, 4, 8, 0, 0, -1),   # the output reaches one past the full result
    (3, 2, 4, 9, 1, 0, 0),    # VALID never pads
    (3, 2, 4, 10, 1, 0, -1),  # VALID leaves up to stride - 1 rows past the full result (the bias alone)
    (2, 3, 4, 13, 1, 0, -2),
]


@pytest.mark.parametrize("k,s,size,out,pad,head,tail", TCONV_PADDING)
def test_transpose_conv_padding_table(k, s, size, out, pad, head, tail):
    n = handled(tconv_model((size, size), (k, k), (s, s), (out, out), pad)).nxgraph.nodes["out"]
    assert n["head"] == [0, head, head, 0] and n["tail"] == [0, tail, tail, 0]
    assert n["output_shape"] == [1, out, out, 4]


def test_transpose_conv_mixed_strides_and_record():
    # Rows: stride 2, 3x? kernel, 4 -> 8 (t = 1); columns: stride 1, kernel 2, 4 -> 4 (t = 1).
    g = handled(tconv_model((4, 4), (3, 2), (2, 1), (8, 4))).nxgraph
    n = g.nodes["out"]
    assert list(n) == ["op", "input", "filter", "dilation", "stride", "head", "tail", "activation", "datatype",
                       "format", "output_shape", "bias"]
    assert n["stride"] == [1, 2, 1, 1] and n["dilation"] == [1, 1, 1, 1] and n["activation"] == "linear"
    assert n["head"] == [0, 0, 0, 0] and n["tail"] == [0, 1, 1, 0]
    assert preds(g, "out") == ["in", "w", "b"] and "shape" not in preds(g, "out")


@pytest.mark.parametrize("bias", [None, -1])
def test_transpose_conv_without_bias(bias):
    g = handled(tconv_model((4, 4), (3, 3), (2, 2), (8, 8), bias=bias)).nxgraph
    assert "bias" not in g.nodes["out"] and preds(g, "out") == ["in", "w"]


def test_transpose_conv_shape_from_tensor_when_not_constant_is_refused():
    """An output size known only at run time: the stored shape need not be
    the one computed."""
    with pytest.raises(ValueError, match=r"^operator 0 \(TRANSPOSE_CONV\): its output-shape input '\w+' is computed by "
                                         r"the model, but it must be a constant$"):
        handled(tconv_model((4, 4), (3, 3), (2, 2), (8, 8), const_shape=False))


@pytest.mark.parametrize("kw,text", [
    (dict(strides=(0, 2)), "has a stride of 0"),
    (dict(strides=(2, 2), in_ch=3), "the input has 3 channels, but the filter expects 2"),
])
def test_bad_transpose_conv(kw, text):
    args = dict(in_hw=(4, 4), k=(3, 3), out_hw=(8, 8))
    args.update(kw)
    imp = TFLiteImporter(tconv_model(**args))
    with pytest.raises(ValueError, match=text):
        imp.run()
    assert "out" not in imp.nxgraph.nodes


# ---------------------------------------------------------------------------
# Fully connected

def fc_model(a_shape, b_shape, bias=True, out_type=tb.FLOAT32, act=0, a_data=None, b_data=None, bias_data=None,
             keep_num_dims=False):
    dt = {tb.FLOAT32: F32, tb.INT8: np.int8, tb.INT16: np.int16, tb.UINT8: np.uint8, tb.INT32: np.int32}[out_type]
    b_data = np.zeros(b_shape, dt) if b_data is None else b_data
    # Integer data quantised, with int8 weights under int16 data, as TensorFlow Lite computes them.
    q = None if out_type == tb.FLOAT32 else {"scale": [0.5], "zero_point": [0]}
    w_type = tb.INT8 if out_type == tb.INT16 else out_type
    tensors = [T("A", a_shape, out_type, data=a_data, quant=q),
               T("B", b_shape, w_type, data=b_data.astype(tb._NP[w_type]), quant=q),
               T("bias", [b_shape[0]], out_type, data=np.zeros(b_shape[0], dt) if bias_data is None else bias_data),
               T("fc", [1, 1], out_type, quant=q)]
    opts = {"type": "FullyConnectedOptions",
            "fields": {"fused_activation_function": act, "keep_num_dims": keep_num_dims}}
    return tb.build(tensors, [(0, [0, 1, 2] if bias else [0, 1, -1], [3], opts)], [] if a_data is not None else [0],
                    [3], ["FULLY_CONNECTED"])


# TensorFlow Lite's output shapes: without keep_num_dims [elements / depth, units], with it the input's
# shape with the units last.
FC_SHAPES = [
    ([1, 784], [10, 784], False, [1, 10]),
    ([1, 7, 7, 64], [10, 3136], False, [1, 10]),
    ([-1, 128], [16, 128], False, [-1, 16]),
    ([2, 3, 16], [8, 16], False, [6, 8]),
    ([16], [8, 16], False, [1, 8]),
    ([1, -1, 16], [8, 16], False, [-1, 8]),
    ([1, 5, 16], [8, 16], True, [1, 5, 8]),
    ([-1, 5, 16], [8, 16], True, [-1, 5, 8]),
    ([3, 16], [8, 16], True, [3, 8]),
]


@pytest.mark.parametrize("a_shape,b_shape,keep,out", FC_SHAPES)
def test_fully_connected_shape(a_shape, b_shape, keep, out):
    g = handled(fc_model(a_shape, b_shape, act=1, keep_num_dims=keep)).nxgraph
    n = g.nodes["fc"]
    # Without keep_num_dims an input that is not [rows, depth] is first read
    # as rows of the depth, as TensorFlow Lite reads it.
    rows = not keep and (len(a_shape) != 2 or a_shape[1] != b_shape[1])
    a = "fc_qx_rows" if rows else "A"
    assert list(n) == ["op", "A", "B", "bias", "activation", "datatype", "output_shape"]
    assert (n["op"], n["A"], n["B"], n["bias"], n["activation"], n["output_shape"]) == \
        ("linear", a, "B", "bias", "relu", out)
    assert preds(g, "fc") == [a, "B", "bias"]
    if rows:
        r = g.nodes[a]
        assert (r["op"], r["input"], r["output_shape"]) == ("reshape", "A", [out[0], b_shape[1]])


@pytest.mark.parametrize("out_type,dtype,quantised", [(tb.FLOAT32, np.float32, False), (tb.INT8, np.int8, True),
                                                      (tb.UINT8, np.uint8, True), (tb.INT16, np.int16, False)])
def test_fully_connected_zero_bias(out_type, dtype, quantised):
    g = handled(fc_model([1, 128], [16, 128], bias=False, out_type=out_type)).nxgraph
    name = "fc_qx_linear_zeros_bias"
    z = g.nodes[name]
    assert g.nodes["fc"]["bias"] == name and preds(g, "fc") == ["A", "B", name]
    assert z["op"] == "constant" and z["output_shape"] == [16] and z["datatype"] == dtype
    assert z["np_tensor"].dtype == dtype and not z["np_tensor"].any() and z["np_tensor"].shape == (16,)
    assert ("quant_scale" in z) == quantised
    if quantised:
        assert z["quant_scale"].dtype == np.float32 and z["quant_scale"].tolist() == [1.0]
        assert z["zero_point"].dtype == dtype and z["zero_point"].tolist() == [0] and z["quant_axis"] == 0
    names = list(g.nodes)
    assert names.index(name) < names.index("fc")


def test_fully_connected_folds():
    model = fc_model([1, 2], [3, 2], a_data=np.array([[1, 2]], F32), b_data=np.array([[1, 0], [0, 1], [1, 1]], F32),
                     bias_data=np.array([0, 0, 1], F32))
    assert handled(model).nxgraph.nodes["fc"]["np_tensor"].tolist() == [[1, 2, 4]]
    no_bias = fc_model([1, 2], [3, 2], bias=False, a_data=np.array([[1, 2]], F32),
                       b_data=np.array([[1, 0], [0, 1], [1, 1]], F32))
    assert handled(no_bias).nxgraph.nodes["fc"]["np_tensor"].tolist() == [[1, 2, 3]]
    not_const = fc_model([1, 2], [3, 2])
    assert "np_tensor" not in handled(not_const).nxgraph.nodes["fc"]
    # Rank 3: rows of the depth without keep_num_dims, the input's own dimensions with it.
    a, w = np.arange(12, dtype=F32).reshape(2, 3, 2), np.array([[1, 0], [1, 1]], F32)
    for keep, expected in ((False, a.reshape(6, 2) @ w.T), (True, a @ w.T)):
        n = handled(fc_model([2, 3, 2], [2, 2], a_data=a, b_data=w, keep_num_dims=keep)).nxgraph.nodes["fc"]
        assert n["np_tensor"].tolist() == expected.tolist() and list(n["np_tensor"].shape) == n["output_shape"]


# Operands TensorFlow Lite does not compute: the result would be folded to a
# value of another size than its recorded shape, or written as a layer no
# runtime computes. Refused naming the operator, node and shapes.
@pytest.mark.parametrize("a_shape, b_shape, keep, bias, match", [
    ([1, 5], [8, 3], False, None, r"its input 'A' of shape \[1, 5\] and weights 'B' of shape \[8, 3\] do not fit: "
                                  r"the input's elements do not divide into rows of the weights' depth"),
    ([2, 5], [8, 16], False, None, "do not divide into rows"),
    ([1, 4, 6], [8, 4], True, None, "with keep_num_dims the input's last dimension must be the weights' depth"),
    ([1, 4], [2, 2, 2], False, None, "the weights must have two dimensions"),
    ([1, 4], [8, 4], False, [3], r"its bias 'bias' of shape \[3\] holds 3 values for 8 units$"),
])
@pytest.mark.parametrize("constant", [False, True])
def test_fully_connected_operands_that_do_not_fit_are_refused(a_shape, b_shape, keep, bias, match, constant):
    tensors = [T("A", a_shape, data=np.ones(a_shape, F32) if constant else None),
               T("B", b_shape, data=np.ones(b_shape, F32)),
               T("bias", bias or [b_shape[0]], data=np.zeros(bias or [b_shape[0]], F32)), T("fc", [1, 1])]
    opts = {"type": "FullyConnectedOptions", "fields": {"keep_num_dims": keep}}
    model = tb.build(tensors, [(0, [0, 1, 2], [3], opts)], [] if constant else [0], [3], ["FULLY_CONNECTED"])
    with pytest.raises(ValueError, match=r"^operator 0 \(FULLY_CONNECTED\), node fc: .*" + match):
        handled(model)


def test_fully_connected_folded_with_activation_holds_the_activated_value():
    # RELU on [[1, -2, -1]]: the constant the node becomes must hold [[1, 0, 0]].
    model = fc_model([1, 2], [3, 2], act=1, a_data=np.array([[1, -2]], F32),
                     b_data=np.array([[1, 0], [0, 1], [1, 1]], F32))
    g, _, _ = TFLiteImporter(model).run()
    n = g.nodes["fc"]
    assert n["op"] == "constant" and "activation" not in n
    assert n["np_tensor"].tolist() == [[1, 0, 0]]


# ---------------------------------------------------------------------------
# Pooling

def pool_model(in_shape, k, s, padding=0, act=0, op="MAX_POOL_2D", const_input=False):
    tensors = [T("in", in_shape, data=np.zeros(in_shape, F32) if const_input else None), T("out", [1])]
    opts = {"type": "Pool2DOptions", "fields": {"padding": padding, "stride_h": s[0], "stride_w": s[1],
                                                 "filter_width": k[1], "filter_height": k[0],
                                                 "fused_activation_function": act}}
    return tb.build(tensors, [(0, [0], [1], opts)], [] if const_input else [0], [1], [op])


# (input h, w, window h, w, stride h, w, padding code, output h, w, head, tail)
POOL_SHAPES = [
    (112, 112, 3, 3, 2, 2, 0, 56, 56, [0, 0, 0, 0], [0, 1, 1, 0]),
    (7, 7, 7, 7, 1, 1, 0, 7, 7, [0, 3, 3, 0], [0, 3, 3, 0]),
    (5, 5, 2, 2, 2, 2, 0, 3, 3, [0, 0, 0, 0], [0, 1, 1, 0]),
    (4, 4, 2, 2, 2, 2, 0, 2, 2, [0, 0, 0, 0], [0, 0, 0, 0]),
    (5, 5, 1, 1, 3, 3, 0, 2, 2, [0, 0, 0, 0], [0, 0, 0, 0]),
    (10, 9, 3, 2, 2, 3, 0, 5, 3, [0, 0, 0, 0], [0, 1, 0, 0]),   # mixed strides
    (112, 112, 3, 3, 2, 2, 1, 55, 55, [0, 0, 0, 0], [0, 0, 0, 0]),
    (7, 7, 7, 7, 1, 1, 1, 1, 1, [0, 0, 0, 0], [0, 0, 0, 0]),
    (8, 8, 3, 3, 2, 2, 1, 3, 3, [0, 0, 0, 0], [0, 0, 0, 0]),    # (8 - 3) / 2 + 1: the last row unread
]


@pytest.mark.parametrize("h,w,kh,kw,sh,sw,pad,oh,ow,head,tail", POOL_SHAPES)
def test_pool_shape_table(h, w, kh, kw, sh, sw, pad, oh, ow, head, tail):
    g = handled(pool_model([1, h, w, 32], (kh, kw), (sh, sw), pad)).nxgraph
    n = g.nodes["out"]
    assert n["output_shape"] == [1, oh, ow, 32] and n["head"] == head and n["tail"] == tail
    assert n["size"] == [1, kh, kw, 1] and n["stride"] == [1, sh, sw, 1]
    assert g.nodes["in"]["output_shape"] == [1, h, w, 32]


def test_average_and_max_differ_only_in_op():
    a = dict(handled(pool_model([1, 9, 9, 3], (3, 3), (2, 2), op="AVERAGE_POOL_2D")).nxgraph.nodes["out"])
    m = dict(handled(pool_model([1, 9, 9, 3], (3, 3), (2, 2))).nxgraph.nodes["out"])
    assert list(a) == ["op", "input", "size", "stride", "head", "tail", "activation", "datatype", "format",
                       "output_shape"]
    assert (a.pop("op"), m.pop("op")) == ("avg_pool", "max_pool") and a == m


def test_pool_reports_constant_input_and_warns_on_unknown_activation(capsys):
    g = handled(pool_model([1, 4, 4, 1], (2, 2), (2, 2), act=5, op="AVERAGE_POOL_2D", const_input=True)).nxgraph
    printed = capsys.readouterr()
    assert printed.err.splitlines() == [
        "WARNING: Fused Activation Code 5 not supported" + " " * 17 + "defaulting to no activation."]
    assert printed.out.splitlines() == ["Calculation not implemented for AVERAGE_POOL_2D"]
    assert g.nodes["out"]["activation"] == "linear" and "np_tensor" not in g.nodes["out"]


def test_pool_with_fused_relu6_is_split_by_the_clean_up():
    g, _, _ = TFLiteImporter(pool_model([1, 4, 4, 1], (2, 2), (2, 2), act=3)).run()
    assert g.nodes["out_preact_qx"]["op"] == "max_pool" and g.nodes["out_preact_qx"]["activation"] == "linear"
    assert g.nodes["out"]["op"] == "relu6" and g.nodes["out"]["x"] == "out_preact_qx"


@pytest.mark.parametrize("in_shape,s,error", [([1, 4, 4, 1], (0, 1), ZeroDivisionError),
                                              ([1, 4], (1, 1), ValueError)])
def test_bad_pool_raises_and_adds_nothing(in_shape, s, error):
    imp = TFLiteImporter(pool_model(in_shape, (2, 2), s))
    with pytest.raises(error):
        imp.run()
    assert "out" not in imp.nxgraph.nodes


# ---------------------------------------------------------------------------
# Pad

def pad_model(in_shape, paddings, v2_value=None, const_pads=True, const_input=False, out_type=tb.FLOAT32,
              out_quant=None, consumers=0):
    dt = np.int8 if out_type == tb.INT8 else F32
    pads = np.array(paddings, np.int32)
    # The data and the fill value are quantised as the output: the kernel moves their codes.
    tensors = [T("in", in_shape, out_type, data=np.zeros(in_shape, dt) if const_input else None, quant=out_quant),
               T("pads", list(pads.shape), tb.INT32, data=pads if const_pads else None),
               T("value", [], out_type, data=np.array([v2_value], dt) if v2_value is not None else None,
                 quant=out_quant),
               T("out", [1], out_type, quant=out_quant)]
    ins = [0, 1, 2] if v2_value is not None else [0, 1]
    ops = [(0, ins, [3])]
    outputs = [3]
    opcodes = ["PADV2" if v2_value is not None else "PAD"]
    pool = {"type": "Pool2DOptions", "fields": {"padding": 1, "stride_h": 1, "stride_w": 1, "filter_width": 1,
                                                 "filter_height": 1}}
    for i in range(consumers):
        tensors.append(T("pool%d" % i, [1], out_type))
        ops.append((1, [3], [4 + i], pool))
        outputs = [4 + i for i in range(consumers)]
    if consumers:
        opcodes.append("MAX_POOL_2D")
    inputs = [] if const_input else [0]
    if not const_pads:
        inputs.append(1)
    return tb.build(tensors, ops, inputs, outputs, opcodes)


@pytest.mark.parametrize("in_shape,paddings,head,tail,out", [
    ([1, 8, 8, 3], [[0, 0], [1, 1], [2, 2], [0, 0]], [0, 1, 2, 0], [0, 1, 2, 0], [1, 10, 12, 3]),
    ([1, 8, 8, 3], [[0, 0], [0, 1], [0, 1], [0, 0]], [0, 0, 0, 0], [0, 1, 1, 0], [1, 9, 9, 3]),
    ([5, 7], [[1, 2], [3, 4]], [1, 3], [2, 4], [8, 14]),
])
def test_pad_table(in_shape, paddings, head, tail, out):
    g = handled(pad_model(in_shape, paddings)).nxgraph
    n = g.nodes["out"]
    assert list(n) == ["op", "input", "head", "tail", "value", "datatype", "output_shape"]
    assert (n["op"], n["input"], n["head"], n["tail"], n["value"], n["output_shape"]) == \
        ("pad", "in", head, tail, 0, out)
    assert preds(g, "out") == ["in"]


def test_padv2_value_is_a_plain_number():
    # The stored int8 code of a quantised model becomes the real value it
    # stands for on the output's grid: (code - zero point) * scale.
    q = {"scale": [0.1], "zero_point": [-128], "axis": 0}
    g = handled(pad_model([1, 4, 4, 2], [[0, 0], [1, 1], [1, 1], [0, 0]], v2_value=-118, out_type=tb.INT8,
                          out_quant=q)).nxgraph
    n = g.nodes["out"]
    assert n["value"] == pytest.approx(1.0) and type(n["value"]) is float
    assert n["datatype"] == np.int8 and n["quant_scale"].tolist() == [pytest.approx(0.1)]
    assert preds(g, "out") == ["in"]
    g = handled(pad_model([1, 4, 4, 2], [[0, 0], [1, 1], [1, 1], [0, 0]], v2_value=0.5)).nxgraph
    assert g.nodes["out"]["value"] == 0.5 and type(g.nodes["out"]["value"]) is float


def test_padv2_not_folded_is_written_by_the_writer():
    import bxnfile
    from kestrava.bxnx.Op import Op
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.gastrel import KestravaExporter

    model = pad_model([1, 4, 4, 2], [[0, 0], [1, 1], [1, 1], [0, 0]], v2_value=0.5, consumers=1)
    graph, inputs, outputs = TFLiteImporter(model).run()
    data = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    pad = [layer for layer in bxnfile.layers(data) if layer["type"] == Op.pad]
    assert len(pad) == 1 and pad[0]["shape"] == [1, 6, 6, 2]
    value = [p for p in pad[0]["params"] if p["name"] == "value"]
    assert value and value[0]["data"].tolist() == [0.5]


def test_pad_with_constant_data_reports(capsys):
    g = handled(pad_model([1, 2, 2, 1], [[0, 0], [1, 1], [1, 1], [0, 0]], const_input=True)).nxgraph
    assert capsys.readouterr().out == "Calculation not implemented for PAD\n"
    assert "np_tensor" not in g.nodes["out"]


@pytest.mark.parametrize("kw,error", [
    (dict(in_shape=[1, 8, 8, 3], paddings=[[0, 0]] * 5), IndexError),
    (dict(in_shape=[1, 8, 8, 3], paddings=[[0, 0]] * 4, const_pads=False), ValueError),
])
def test_bad_pad_raises_and_adds_nothing(kw, error):
    imp = TFLiteImporter(pad_model(**kw))
    with pytest.raises(error):
        imp.run()
    assert "out" not in imp.nxgraph.nodes


def test_pad_with_two_consumers_stays_after_clean_up():
    g, _, _ = TFLiteImporter(pad_model([1, 4, 4, 2], [[0, 0], [1, 1], [1, 1], [0, 0]], consumers=2)).run()
    assert g.nodes["out"]["op"] == "pad" and g.nodes["out"]["head"] == [0, 1, 1, 0]
    assert sorted(g.successors("out")) == ["pool0", "pool1"]


# ---------------------------------------------------------------------------
# Extreme values from a file end in Python errors, never in a crash.

EXTREMES = [0, 1, -1, 2, 3, 2 ** 31 - 1, -2 ** 31, 2 ** 30, -7]
ALLOWED = (ValueError, KeyError, IndexError, TypeError, ZeroDivisionError, OverflowError)


def test_extreme_option_and_shape_values_raise_python_errors_only(capsys):
    import random
    rng = random.Random(11)
    pick = lambda: rng.choice(EXTREMES)  # noqa: E731
    outcomes = {"ok": 0, "error": 0}
    for i in range(400):
        in_shape = [1, pick(), pick(), rng.choice([3, pick()])]
        kind = i % 4
        if kind == 0:
            model = conv_model(in_shape, [4, pick(), pick(), 3], conv_opts(i % 3, pick(), pick(), pick(), pick()),
                               const_filter=False)
        elif kind == 1:
            model = conv_model(in_shape, [1, pick(), pick(), 6], conv_opts(i % 3, pick(), pick(), multiplier=pick()),
                               depthwise=True, const_filter=False)
        elif kind == 2:
            model = pool_model(in_shape, (pick(), pick()), (pick(), pick()), i % 3)
        else:
            k = (max(1, min(pick(), 3)), max(1, min(pick(), 3)))
            model = tconv_model((pick(), pick()), k, (pick(), pick()), (pick(), pick()), i % 3, in_ch=2)
        try:
            TFLiteImporter(model).run()
            outcomes["ok"] += 1
        except ALLOWED:
            outcomes["error"] += 1
    capsys.readouterr()
    assert outcomes["ok"] > 0 and outcomes["error"] > 0


# Windows TensorFlow Lite computes no output for, or computes in sizes that
# leave its 32-bit integers: refused naming the operator, node and axis.
@pytest.mark.parametrize("make, match", [
    (lambda: conv_model([1, 2, 2, 2], [4, 3, 3, 2], conv_opts(1, 1, 1, 1, 1)),
     r"CONV_2D\), node out: its height window of 3 is larger than the input's 2, which leaves VALID padding no output"),
    (lambda: conv_model([1, 6, 6, 2], [4, 3, 3, 2], conv_opts(5, 1, 1, 1, 1)),
     r"CONV_2D\), node out: its padding code 5 is neither SAME \(0\) nor VALID \(1\)"),
    (lambda: conv_model([1, 6, 6, 2], [4, 3, 3, 2], conv_opts(0, 2**31 - 1, 1, 1, 1)),
     r"which writes 'out': its stride_h 2147483647 is larger than the 32767 TensorFlow Lite's CONV_2D takes$"),
    (lambda: pool_model([1, 2, 2, 8], (3, 3), (2, 2), 1, op="AVERAGE_POOL_2D"),
     r"AVERAGE_POOL_2D\), node out: its height window of 3 is larger than the input's 2"),
    (lambda: pool_model([1, 9, 9, 8], (3, 3), (3, 3), 7), r"its padding code 7 is neither SAME"),
    (lambda: pool_model([1, 5, 5], (6, 6), (1, 1), 1, op="AVERAGE_POOL_2D"),
     r"its input 'in' has shape \[1, 5, 5\], not the 4 dimensions \[batch, height, width, channels\]"),
])
def test_windows_tflite_computes_no_output_for_are_refused(make, match):
    with pytest.raises(ValueError, match=match):
        TFLiteImporter(make()).run()


# TensorFlow Lite pads by 0 or more, with one [before, after] row for each
# dimension of the input (found by the fuzzer: fewer rows padded only the
# first dimensions, negative ones cropped).
@pytest.mark.parametrize("in_shape, paddings, error, match", [
    ([1, 8, 8, 3], [[0, 0], [-1, -1], [0, 0], [0, 0]], ValueError, r"holds the negative padding \[-1, -1\] for "
                                                                   r"dimension 1; TensorFlow Lite pads by 0 or more"),
    ([1, 8, 8, 3], [[0, 0], [1, 1]], IndexError, r"has shape \(2, 2\), but must hold a \[before, after\] pair for "
                                                 r"each of the 4 dimensions"),
])
def test_paddings_tflite_refuses_are_refused(in_shape, paddings, error, match):
    with pytest.raises(error, match=match):
        handled(pad_model(in_shape, paddings))
