"""Layer writers of the spatial and weighted ops: conv, transpose_conv, pooling,
dense/linear/matmul, batch normalisation, concat, pad, slice, resize, copy, GRU,
leaky ReLU, swish and rsqrt.

Every layer is read back through the generated kestrava.bxnx accessors
(tests/bxnfile.py), which share no code with the writer.
"""
import copy

import numpy as np
import pytest

import bxnfile
from writer_graphs import model_graph
from kestrava import bxnx
from kestrava_bxn.gastrel import BetterBuilder, KestravaExporter

# ---------------------------------------------------------------------------
# Graph building and reading back


def f32(shape):
    return np.zeros(shape, dtype=np.float32)


# Producers every case may name. "other" has an op without a layer writer, so
# it gets no layer.
BASE = [
    ("in", {"op": "external", "output_shape": [1, 8, 8, 4]}),
    ("in2", {"op": "external", "output_shape": [1, 8, 8, 4]}),
    ("w", {"op": "constant", "output_shape": [3, 3, 4, 8], "np_tensor": f32((3, 3, 4, 8))}),
    ("bias", {"op": "constant", "output_shape": [8], "np_tensor": f32(8)}),
    ("k1", {"op": "constant", "output_shape": [4], "np_tensor": f32(4)}),
    ("k2", {"op": "constant", "output_shape": [4], "np_tensor": f32(4)}),
    ("k3", {"op": "constant", "output_shape": [4], "np_tensor": f32(4)}),
    ("k4", {"op": "constant", "output_shape": [4], "np_tensor": f32(4)}),
    ("k5", {"op": "constant", "output_shape": [4], "np_tensor": f32(4)}),
    ("other", {"op": "no_such_op", "x": "in", "output_shape": [1, 8, 8, 4]}),
]




def export(nodes, outputs=("n",), **options):
    mg = model_graph(nodes, list(outputs))
    buf = KestravaExporter(mg, "m", mem_map=False, **options).run()
    bxnfile.verify(buf)
    return mg, bxnfile.model(buf)


def layers_by_name(model):
    out = {}
    for i in range(model.LayersLength()):
        layer = model.Layers(i)
        out[layer.Name().decode()] = (i, layer)
    return out


DATA_FIELDS = (("str", "DataStr"), ("raw", "DataRaw"), ("i8", "DataI8"), ("i16", "DataI16"),
               ("i32", "DataI32"), ("f32", "DataF32"))


def read_tensor(t):
    """(name, kind, values): kind "shape" for a shape-only parameter (values =
    its Shape), else the one data field present (its Shape must be [n])."""
    name = t.Name().decode()
    shape = None if t.ShapeIsNone() else [t.Shape(j) for j in range(t.ShapeLength())]
    present = [(kind, attr) for kind, attr in DATA_FIELDS if not getattr(t, attr + "IsNone")()]
    assert len(present) <= 1, (name, present)
    if not present:
        return (name, "shape", shape)
    kind, attr = present[0]
    n = getattr(t, attr + "Length")()
    values = [getattr(t, attr)(j) for j in range(n)]
    if kind == "str":
        values = [v.decode() for v in values]
    assert shape == [n], (name, shape)
    return (name, kind, values)


def norm(params):
    """Expected params with f32 values rounded as the file stores them."""
    if params is None:
        return None
    return [(n, k, [float(np.float32(v)) for v in vals] if k == "f32" else list(vals)) for n, k, vals in params]


def read_layer(layer, names):
    inputs = None if layer.InputsIsNone() else [names[layer.Inputs(j)] for j in range(layer.InputsLength())]
    params = None if layer.ParamsIsNone() else [read_tensor(layer.Params(j)) for j in range(layer.ParamsLength())]
    return layer.Type(), inputs, params


def snapshot(attrs):
    return {k: repr(v) for k, v in attrs.items()}


# ---------------------------------------------------------------------------
# One table over every writer: Type, Inputs (by producer name), Params.

S, STR, I16, F32 = "shape", "str", "i16", "f32"
ACT_LINEAR = ("activation", STR, ["linear"])
HEAD = [0, 1, 1, 0]
TAIL = [0, 2, 2, 0]
OUT4 = [1, 4, 4, 8]

CASES = [
    # --- conv: widening from the first two entries, int() of each; padding only with both keys
    ("conv_full", dict(op="conv", input="in", filter="w", bias="bias", output_shape=OUT4, dilation=[2.0, 3.0],
                       stride=[2, 2], groups=1, activation="relu6", head=HEAD, tail=TAIL),
     60, ["in", "w", "bias"],
     [("activation", STR, ["relu6"]), ("groups", I16, [1]), ("dilations", S, [1, 2, 3, 1]),
      ("strides", S, [1, 2, 2, 1]), ("tail", S, TAIL), ("head", S, HEAD)]),
    ("conv_bias_real", dict(op="conv", input="in", filter="w", bias=0.0, output_shape=OUT4, dilation=[1, 1, 1, 1],
                            stride=[1, 2, 2, 1], groups=4, head=HEAD),
     60, ["in", "w"],
     [ACT_LINEAR, ("groups", I16, [4]), ("dilations", S, [1, 1, 1, 1]), ("strides", S, [1, 2, 2, 1])]),
    ("conv_bias_no_layer", dict(op="conv", input="in", filter="w", bias="other", output_shape=[1, 4, 8],
                                dilation=[1, 1], stride=[1, 2, 2, 1], groups=1, tail=TAIL),
     60, ["in", "w"],
     [ACT_LINEAR, ("groups", I16, [1]), ("dilations", S, [1, 1, 1, 1]), ("strides", S, [1, 1, 2, 1])]),
    ("conv_no_bias_key", dict(op="conv", input="in", filter="w", output_shape=OUT4, dilation=[1, 1],
                              stride=[2, 2, 2], groups=1),
     60, ["in", "w"],
     [ACT_LINEAR, ("groups", I16, [1]), ("dilations", S, [1, 1, 1, 1]), ("strides", S, [1, 2, 2, 1])]),
    # --- transpose_conv: no dilations, no groups, whatever the node holds
    ("tconv_full", dict(op="transpose_conv", input="in", filter="w", bias="bias", output_shape=OUT4,
                        stride=[2, 3, 4], dilation=[1, 2, 2, 1], groups=4, head=HEAD, tail=TAIL),
     bxnx.Op.deconv2d, ["in", "w", "bias"],
     [ACT_LINEAR, ("strides", S, [1, 2, 3, 1]), ("tail", S, TAIL), ("head", S, HEAD)]),
    ("tconv_plain", dict(op="transpose_conv", input="in", filter="w", bias=0.0, output_shape=OUT4,
                         stride=[1, 2, 2, 1], activation="relu"),
     bxnx.Op.deconv2d, ["in", "w"], [("activation", STR, ["relu"]), ("strides", S, [1, 2, 2, 1])]),
    ("tconv_real_stride", dict(op="transpose_conv", input="in", filter="w", output_shape=OUT4, stride=[2.7, 3.0]),
     bxnx.Op.deconv2d, ["in", "w"], [ACT_LINEAR, ("strides", S, [1, 2, 3, 1])]),
    # --- pooling: avg wraps lists of another length in 1 ... 1, max writes them unchanged
    ("avg_pool_pad", dict(op="avg_pool", input="in", output_shape=[1, 4, 4, 4], size=[3, 3], stride=[1, 2, 2, 1],
                          head=HEAD, tail=TAIL),
     61, ["in"],
     [("pooling", STR, ["AVERAGE"]), ("strides", S, [1, 2, 2, 1]), ("ksize", S, [1, 3, 3, 1]),
      ("tail", S, TAIL), ("head", S, HEAD)]),
    ("avg_pool_3d", dict(op="avg_pool", input="in", output_shape=[1, 4, 4], size=[2], stride=[3]),
     61, ["in"], [("pooling", STR, ["AVERAGE"]), ("strides", S, [1, 3, 1]), ("ksize", S, [1, 2, 1])]),
    ("avg_pool_long", dict(op="avg_pool", input="in", output_shape=[1, 4, 4, 4], size=[1, 2, 2, 1, 1],
                           stride=[2, 2], head=HEAD),
     61, ["in"],
     [("pooling", STR, ["AVERAGE"]), ("strides", S, [1, 2, 2, 1]), ("ksize", S, [1, 1, 2, 2, 1, 1, 1])]),
    ("max_pool_pairs", dict(op="max_pool", input="in", output_shape=[1, 4, 4, 4], size=[2, 2], stride=[2, 2],
                            head=HEAD),
     61, ["in"], [("pooling", STR, ["MAXIMUM"]), ("strides", S, [2, 2]), ("ksize", S, [2, 2])]),
    ("max_pool_empty_pad", dict(op="max_pool", input="in", output_shape=[1, 4, 4, 4], size=[1, 2, 2, 1],
                                stride=[1, 2, 2, 1], head=[], tail=[]),
     61, ["in"],
     [("pooling", STR, ["MAXIMUM"]), ("strides", S, [1, 2, 2, 1]), ("ksize", S, [1, 2, 2, 1]),
      ("tail", S, []), ("head", S, [])]),
    # --- dense / linear: one writer, two types; inputs A, B, bias whatever the key order
    ("dense", dict(op="dense", bias="bias", B="w", A="in", output_shape=[1, 8], activation="relu"),
     bxnx.Op.dense, ["in", "w", "bias"], [("activation", STR, ["relu"])]),
    ("linear", dict(op="linear", bias="bias", B="w", A="in", output_shape=[1, 8]),
     bxnx.Op.linear, ["in", "w", "bias"], [ACT_LINEAR]),
    # --- matmul: a flag is the text "True" or "False", or a bool; bias/activation are not read
    ("matmul_both", dict(op="matmul", A="in", B="in2", transposeA="True", transposeB="True", bias="bias",
                         activation="relu", output_shape=[1, 8, 8, 8]),
     50, ["in", "in2"], [("transpose_b", STR, ["true"]), ("transpose_a", STR, ["true"])]),
    ("matmul_a", dict(op="matmul", A="in2", B="in", transposeA="True", transposeB="False", output_shape=[1]),
     50, ["in2", "in"], [("transpose_a", STR, ["true"])]),
    ("matmul_b", dict(op="matmul", A="in", B="in2", transposeA=False, transposeB="True", output_shape=[1]),
     50, ["in", "in2"], [("transpose_b", STR, ["true"])]),
    ("matmul_none", dict(op="matmul", A="in", B="in2", transposeA="False", transposeB=False, output_shape=[1]),
     50, ["in", "in2"], []),
    # a bool True was taken for "not set": the file computed the product of the untransposed operand
    ("matmul_bool", dict(op="matmul", A="in", B="in2", transposeA=True, transposeB=False, output_shape=[1]),
     50, ["in", "in2"], [("transpose_a", STR, ["true"])]),
    # --- batch normalisation: six inputs in key order, no Params field
    ("batchnorm", dict(op="batch_normalization", epsilon="k5", scale="k4", offset="k3", variance="k2", mean="k1",
                       input="in", output_shape=[1, 8, 8, 4], format="nhwc"),
     102, ["in", "k1", "k2", "k3", "k4", "k5"], None),
    ("batchnorm_repeat", dict(op="batch_normalization", input="in", mean="k1", variance="k1", offset="k1",
                              scale="k1", epsilon="k1", output_shape=[1, 8, 8, 4]),
     102, ["in", "k1", "k1", "k1", "k1", "k1"], None),
    # --- concat: one input per entry of values, axis through int()
    ("concat", dict(op="concat", values=["in2", "in", "in2"], axis=3.0, activation="relu", output_shape=[1, 8, 8, 12]),
     11, ["in2", "in", "in2"], [("axis", I16, [3])]),
    ("concat_np_axis", dict(op="concat", values=["in"], axis=np.int64(-1), output_shape=[1, 8, 8, 4]),
     11, ["in"], [("axis", I16, [-1])]),
    ("concat_empty", dict(op="concat", values=[], axis=True, output_shape=[0]),
     11, [], [("axis", I16, [1])]),
    # --- pad: value unconverted; fusible only by presence
    ("pad", dict(op="pad", input="in", head=HEAD, tail=TAIL, value=0, output_shape=[1, 11, 11, 4]),
     10, ["in"], [("head", S, HEAD), ("tail", S, TAIL), ("value", I16, [0])]),
    ("pad_fusible", dict(op="pad", input="in", head=(0, 1), tail=np.array([1, 2, 3]), value=0.5, fusible=0,
                         output_shape=[1, 11, 11, 4]),
     10, ["in"], [("head", S, [0, 1]), ("tail", S, [1, 2, 3]), ("value", F32, [0.5]), ("fusible", S, [])]),
    ("pad_bool", dict(op="pad", input="in", head=[], tail=[], value=True, fusible=[], output_shape=[1, 8, 8, 4]),
     10, ["in"], [("head", S, []), ("tail", S, []), ("value", I16, [1]), ("fusible", S, [])]),
    ("pad_f64_element", dict(op="pad", input="in", head=[1], tail=[1], value=np.float64(0.25),
                             output_shape=[1, 8, 8, 4]),
     10, ["in"], [("head", S, [1]), ("tail", S, [1]), ("value", F32, [0.25])]),
    # --- slice: begin/end under "head"/"tail"; default steps of 1; axes not sorted
    ("slice", dict(op="slice", input="in", axes=[1, 2], begin=[0, 0], end=[2, 3], output_shape=[1, 2, 3, 4]),
     12, ["in"], [("axes", S, [1, 2]), ("head", S, [0, 0]), ("tail", S, [2, 3]), ("strides", S, [1, 1])]),
    ("slice_strides", dict(op="slice", input="in", axes=[2, 1], begin=[-1, 0], end=[0, 5],
                           strides=[1, 2, 2, 1], output_shape=[1, 2, 3, 4]),
     12, ["in"], [("axes", S, [2, 1]), ("head", S, [-1, 0]), ("tail", S, [0, 5]), ("strides", S, [1, 2, 2, 1])]),
    ("slice_empty", dict(op="slice", input="in", axes=[], begin=[], end=[], output_shape=[1, 8, 8, 4]),
     12, ["in"], [("axes", S, []), ("head", S, []), ("tail", S, []), ("strides", S, [])]),
    # --- resize: mode through int(), flags through truth; ONNX extras leave no trace
    ("resize", dict(op="resize", input="in", mode=1, align_corners=False, half_pixel_centers=True,
                    cubic_coeff_a=-0.75, exclude_outside=0, extrap_value=0.0, nearest_mode="floor",
                    output_shape=[1, 16, 16, 4]),
     bxnx.Op.resize, ["in"], [("mode", I16, [1]), ("align_corners", I16, [0]), ("half_pixel_centers", I16, [1])]),
    ("resize_real", dict(op="resize", input="in", mode=1.0, align_corners=2, half_pixel_centers="False",
                         output_shape=[1, 16, 16, 4]),
     bxnx.Op.resize, ["in"], [("mode", I16, [1]), ("align_corners", I16, [1]), ("half_pixel_centers", I16, [1])]),
    ("resize_odd", dict(op="resize", input="in", mode=0.9, align_corners="", half_pixel_centers=[],
                        output_shape=[1, 16, 16, 4]),
     bxnx.Op.resize, ["in"], [("mode", I16, [0]), ("align_corners", I16, [0]), ("half_pixel_centers", I16, [0])]),
    ("resize_text", dict(op="resize", input="in", mode="1", align_corners=True, half_pixel_centers=0,
                         output_shape=[1, 16, 16, 4]),
     bxnx.Op.resize, ["in"], [("mode", I16, [1]), ("align_corners", I16, [1]), ("half_pixel_centers", I16, [0])]),
    # --- leaky ReLU, swish, rsqrt: values handed over unconverted
    ("leaky_relu", dict(op="leaky_relu", x="in", alpha=0.2, output_shape=[1, 8, 8, 4]),
     bxnx.Op.leaky_relu, ["in"], [("alpha", F32, [0.2])]),
    ("swish_ints", dict(op="swish", x="in", beta=1, hard=1, output_shape=[1, 8, 8, 4]),
     bxnx.Op.swish, ["in"], [("beta", I16, [1]), ("hard", I16, [1])]),
    ("swish_mixed", dict(op="swish", x="in", hard=True, beta=1.5, output_shape=[1, 8, 8, 4]),
     bxnx.Op.swish, ["in"], [("beta", F32, [1.5]), ("hard", I16, [1])]),
    ("rsqrt_default", dict(op="rsqrt", x="in", output_shape=[1, 8, 8, 4]),
     32, ["in"], [("epsilon", F32, [0.0])]),
    ("rsqrt_int_zero", dict(op="rsqrt", x="in", epsilon=0, output_shape=[1, 8, 8, 4]),
     32, ["in"], [("epsilon", I16, [0])]),
    ("rsqrt_real", dict(op="rsqrt", x="in", epsilon=0.000001, output_shape=[1, 8, 8, 4]),
     32, ["in"], [("epsilon", F32, [0.000001])]),
    # --- GRU and copy fill their own table: no Params field
    ("gru", dict(op="cudnn_gru", b_rh="bias", r_h="k5", b_wh="k4", w_h="k3", b_ir="k2", w_ir="k1", h="in2",
                 input="in", output_shape=[1, 8, 8, 4]),
     100, ["in", "in2", "k1", "k2", "k3", "k4", "k5", "bias"], None),
    ("gru_repeat", dict(op="cudnn_gru", input="in", h="in", w_ir="k1", b_ir="k1", w_h="k1", b_wh="k1", r_h="k1",
                        b_rh="k1", output_shape=[1, 8, 8, 4]),
     100, ["in", "in", "k1", "k1", "k1", "k1", "k1", "k1"], None),
    ("copy", dict(op="copy", input="in", target="in2", output_shape=[1, 8, 8, 4]),
     bxnx.Op.copy, ["in2", "in"], None),
]


@pytest.mark.parametrize("attrs, op_type, inputs, params", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_layer_fields(attrs, op_type, inputs, params):
    nodes = BASE + [("n", attrs)]
    before = snapshot(attrs)
    mg, model = export(nodes)
    by_name = layers_by_name(model)
    names = {i: name for name, (i, _) in by_name.items()}
    _, layer = by_name["n"]
    assert read_layer(layer, names) == (op_type, inputs, norm(params))
    assert [layer.Shape(j) for j in range(layer.ShapeLength())] == list(attrs["output_shape"])
    # nothing in the node record besides general keys: no Block (planning
    # off), no Datatype, no quantisation
    assert (layer.Block(), layer.Datatype(), layer.Axis()) == (None, None, None)
    assert layer.ScaleIsNone() and layer.ZeroIsNone()
    assert "other" not in by_name
    # the writers change nothing in the node (widened lists are new lists)
    assert snapshot(mg.jz_nx_graph.nodes["n"]) == before


def test_every_spatial_op_is_in_the_table():
    ops = {c[1]["op"] for c in CASES}
    assert ops == {"avg_pool", "batch_normalization", "concat", "conv", "copy", "cudnn_gru", "dense",
                   "leaky_relu", "linear", "matmul", "max_pool", "pad", "resize", "rsqrt", "slice", "swish",
                   "transpose_conv"}


def test_fixed_type_codes():
    assert (bxnx.Op.pad, bxnx.Op.concat, bxnx.Op.slice, bxnx.Op.rsqrt, bxnx.Op.matmul, bxnx.Op.conv2d,
            bxnx.Op.pool2d, bxnx.Op.gru, bxnx.Op.batchnorm) == (10, 11, 12, 32, 50, 60, 61, 100, 102)
    free = [bxnx.Op.copy, bxnx.Op.deconv2d, bxnx.Op.dense, bxnx.Op.linear, bxnx.Op.leaky_relu, bxnx.Op.resize,
            bxnx.Op.swish]
    assert len(set(free)) == len(free) and not set(free) & {10, 11, 12, 32, 50, 60, 61, 100, 102}


# ---------------------------------------------------------------------------
# General keys: generate_layer's fields; copy and GRU take Block only.

GENERAL = dict(block=0, datatype=np.dtype("int8"), quant_scale=np.array([0.5, 0.25], dtype=np.float32),
               zero_point=np.array([3, 128], dtype=np.int64), quant_axis=3)


@pytest.mark.parametrize("case", ["conv_full", "avg_pool_pad", "batchnorm", "matmul_none", "resize", "swish_ints"])
def test_general_keys_through_generate_layer(case):
    attrs = dict(next(c[1] for c in CASES if c[0] == case), **GENERAL)
    _, model = export(BASE + [("n", attrs)])
    _, layer = layers_by_name(model)["n"]
    assert layer.Block() == 0
    assert layer.Datatype() == bxnx.Datatype.I8
    assert [layer.Scale(j) for j in range(layer.ScaleLength())] == [0.5, 0.25]
    assert [layer.Zero(j) for j in range(layer.ZeroLength())] == [3, 128]
    assert layer.Axis() == 3


@pytest.mark.parametrize("case", ["copy", "gru"])
@pytest.mark.parametrize("with_block", [True, False])
def test_copy_and_gru_take_only_block(case, with_block):
    attrs = dict(next(c[1] for c in CASES if c[0] == case), **GENERAL)
    if not with_block:
        del attrs["block"]
    _, model = export(BASE + [("n", attrs)])
    _, layer = layers_by_name(model)["n"]
    assert layer.Block() == (0 if with_block else None)
    assert (layer.Datatype(), layer.Axis(), layer.PanelSize()) == (None, None, None)
    assert layer.ScaleIsNone() and layer.ZeroIsNone() and layer.ParamsIsNone()


def test_copy_layer_from_copy_layers_option():
    nodes = [("in", {"op": "external", "output_shape": [1, 4]}),
             ("state", {"op": "external", "output_shape": [1, 4]}),
             ("r", {"op": "relu", "x": "in", "output_shape": [1, 4]})]
    _, model = export(nodes, outputs=["r"], copy_layers=[("r", "state")])
    by_name = layers_by_name(model)
    names = {i: name for name, (i, _) in by_name.items()}
    i, layer = by_name["qx_r_copy"]
    assert read_layer(layer, names) == (bxnx.Op.copy, ["state", "r"], None)
    assert by_name["state"][0] < i and by_name["r"][0] < i
    assert by_name["state"][1].Type() == bxnx.Op.variable


# ---------------------------------------------------------------------------
# Bad input: the error the writer raises, and no bytes.

FAILURES = [
    ("missing_output_shape", dict(op="leaky_relu", x="in", alpha=0.1), KeyError, "output_shape"),
    ("conv_no_dilation", dict(op="conv", input="in", filter="w", output_shape=OUT4, stride=[2, 2], groups=1),
     KeyError, "dilation"),
    ("conv_no_filter", dict(op="conv", input="in", output_shape=OUT4, dilation=[1, 1], stride=[2, 2], groups=1),
     KeyError, "filter"),
    ("conv_filter_no_layer", dict(op="conv", input="in", filter="other", output_shape=OUT4, dilation=[1, 1],
                                  stride=[2, 2], groups=1), KeyError, "other"),
    ("conv_bias_unhashable", dict(op="conv", input="in", filter="w", bias=["bias"], output_shape=OUT4,
                                  dilation=[1, 1], stride=[2, 2], groups=1), TypeError, None),
    ("conv_short_stride", dict(op="conv", input="in", filter="w", output_shape=OUT4, dilation=[1, 1],
                               stride=[2], groups=1), IndexError,
     "the node's 'stride' holds [2]: a convolution's stride is [height, width] or has one entry for each of the 4 "
     "dimensions of its output_shape"),
    ("conv_text_stride", dict(op="conv", input="in", filter="w", output_shape=OUT4, dilation=[1, 1],
                              stride=["a", "b"], groups=1), ValueError, None),
    ("conv_array_groups", dict(op="conv", input="in", filter="w", output_shape=OUT4, dilation=[1, 1],
                               stride=[2, 2], groups=np.int32(2)),
     ValueError, "its tensor 'groups' holds a list of items of type 'numpy.int32' ([np.int32(2)]), which a bxn "
                 "tensor cannot hold: a list in it holds texts only, integers only or reals only"),
    ("tconv_no_stride", dict(op="transpose_conv", input="in", filter="w", output_shape=OUT4), KeyError, "stride"),
    ("avg_pool_no_input", dict(op="avg_pool", output_shape=OUT4, size=[2, 2], stride=[2, 2]), KeyError, "input"),
    ("max_pool_input_no_layer", dict(op="max_pool", input="other", output_shape=OUT4, size=[2, 2],
                                     stride=[2, 2]), KeyError, "other"),
    ("dense_bias_real", dict(op="dense", A="in", B="w", bias=0.0, output_shape=[1, 8]), KeyError, 0.0),
    ("linear_no_bias", dict(op="linear", A="in", B="w", output_shape=[1, 8]), KeyError, "bias"),
    ("matmul_no_transposeB", dict(op="matmul", A="in", B="in2", transposeA="True", output_shape=[1]),
     KeyError, "transposeB"),
    ("batchnorm_real_epsilon", dict(op="batch_normalization", input="in", mean="k1", variance="k2", offset="k3",
                                    scale="k4", epsilon=1e-5, output_shape=[1, 8, 8, 4]), KeyError, 1e-5),
    ("batchnorm_no_epsilon", dict(op="batch_normalization", input="in", mean="k1", variance="k2", offset="k3",
                                  scale="k4", output_shape=[1, 8, 8, 4]), KeyError, "epsilon"),
    ("concat_unknown_value", dict(op="concat", values=["in", "nowhere"], axis=3, output_shape=[1]),
     KeyError, "nowhere"),
    ("concat_axis_none", dict(op="concat", values=["in"], axis=None, output_shape=[1]), TypeError, None),
    ("concat_axis_range", dict(op="concat", values=["in"], axis=40000, output_shape=[1]), OverflowError, None),
    ("pad_no_value", dict(op="pad", input="in", head=[0], tail=[0], output_shape=[1]), KeyError, "value"),
    ("pad_int_element", dict(op="pad", input="in", head=[0], tail=[0], value=np.int32(0), output_shape=[1]),
     ValueError, "its tensor 'value' is given a value of type 'numpy.int32', which no bxn tensor holds as it is: "
                 "a bxn tensor holds text, a Python integer (of 16 bits) or real (float32), a NumPy array of int8, "
                 "uint8, int16, int32 or float32, or a list of texts, of integers or of reals"),
    ("slice_no_end", dict(op="slice", input="in", axes=[1], begin=[0], output_shape=[1]), KeyError, "end"),
    ("resize_text_mode", dict(op="resize", input="in", mode="abc", align_corners=0, half_pixel_centers=0,
                              output_shape=[1]), ValueError, None),
    ("resize_mode_range", dict(op="resize", input="in", mode=40000, align_corners=0, half_pixel_centers=0,
                               output_shape=[1]), OverflowError, None),
    ("resize_no_flag", dict(op="resize", input="in", mode=0, align_corners=0, output_shape=[1]),
     KeyError, "half_pixel_centers"),
    ("leaky_relu_no_alpha", dict(op="leaky_relu", x="in", output_shape=[1]), KeyError, "alpha"),
    ("swish_no_hard", dict(op="swish", x="in", beta=1, output_shape=[1]), KeyError, "hard"),
    ("swish_no_beta", dict(op="swish", x="in", hard=1, output_shape=[1]), KeyError, "beta"),
    ("rsqrt_input_no_layer", dict(op="rsqrt", x="other", output_shape=[1]), KeyError, "other"),
    ("gru_h_no_layer", dict(op="cudnn_gru", input="in", h="other", w_ir="k1", b_ir="k1", w_h="k1", b_wh="k1",
                            r_h="k1", b_rh="k1", output_shape=[1]), KeyError, "other"),
    ("copy_target_no_layer", dict(op="copy", input="in", target="other", output_shape=[1]), KeyError, "other"),
    # which failure comes first follows each writer's reading order
    ("conv_groups_before_input", dict(op="conv", filter="w", output_shape=OUT4, dilation=[1, 1], stride=[2, 2]),
     KeyError, "groups"),
    ("pool_params_before_input", dict(op="avg_pool", output_shape=OUT4, size=[2 ** 40], stride=[1]),
     OverflowError, None),
    ("matmul_flags_before_operands", dict(op="matmul", output_shape=[1]), KeyError, "transposeA"),
    # a flag that is neither text nor bool was taken for "not set"
    *[(f"matmul_flag_{flag!r}", dict(op="matmul", A="in", B="in2", transposeA="False", transposeB=flag,
                                      output_shape=[1]),
       ValueError, f"the node's 'transposeB' holds {flag!r}: a transpose flag is the text 'True' or 'False' (or a bool)")
      for flag in ("true", 1, np.True_, None)],
    ("batchnorm_lookup_before_next_key", dict(op="batch_normalization", input="other", output_shape=[1]),
     KeyError, "other"),
    ("pad_value_before_input", dict(op="pad", head=[0], tail=[0], value=np.int32(0), output_shape=[1]),
     ValueError, "its tensor 'value' is given a value of type 'numpy.int32', which no bxn tensor holds as it is: "
                 "a bxn tensor holds text, a Python integer (of 16 bits) or real (float32), a NumPy array of int8, "
                 "uint8, int16, int32 or float32, or a list of texts, of integers or of reals"),
    ("resize_input_before_mode", dict(op="resize", input="other", mode="abc", output_shape=[1]), KeyError, "other"),
    ("rsqrt_input_before_epsilon", dict(op="rsqrt", x="other", epsilon=np.int32(0), output_shape=[1]),
     KeyError, "other"),
    ("leaky_relu_alpha_before_input", dict(op="leaky_relu", x="other", alpha=np.int32(1), output_shape=[1]),
     ValueError, "its tensor 'alpha' is given a value of type 'numpy.int32', which no bxn tensor holds as it is: "
                 "a bxn tensor holds text, a Python integer (of 16 bits) or real (float32), a NumPy array of int8, "
                 "uint8, int16, int32 or float32, or a list of texts, of integers or of reals"),
    ("swish_hard_before_beta", dict(op="swish", x="in", output_shape=[1]), KeyError, "hard"),
    ("gru_input_order", dict(op="cudnn_gru", input="in", h="in", w_ir="k1", b_ir="k1", w_h="k1", r_h="other",
                             output_shape=[1]), KeyError, "b_wh"),
    ("copy_input_before_target", dict(op="copy", input="other", output_shape=[1]), KeyError, "other"),
]


@pytest.mark.parametrize("attrs, error, arg", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_bad_input(attrs, error, arg):
    mg = model_graph(BASE + [("n", attrs)], ["in"])
    with pytest.raises(error) as info:
        KestravaExporter(mg, "m", mem_map=False).run()
    # Every failure is told as the node's: its name and op, then what is wrong.
    where = f"node 'n' (op '{attrs['op']}')"
    assert str(info.value).startswith(where) and not hasattr(info.value, "__notes__"), str(info.value)
    if arg is not None:
        if error is KeyError:
            assert info.value.args[0] == arg
        else:
            assert str(info.value) == f"{where}: {arg}"


# ---------------------------------------------------------------------------
# Direct calls of the bound methods, as a plug-in or the pipeline makes them.

def call_writer(op, attrs, layers, alt_name=None, by_keyword=False):
    mg = model_graph(BASE, ["in"])
    writer = KestravaExporter(mg, "m", mem_map=False)
    builder = BetterBuilder(0)
    method = getattr(writer, "export_" + op)
    if by_keyword:
        off = method(builder=builder, graph=mg, layers=layers, name="n", node=attrs, alt_name=alt_name)
    elif alt_name is None:
        off = method(builder, mg, layers, "n", attrs)
    else:
        off = method(builder, mg, layers, "n", attrs, alt_name)
    builder.Finish(off)
    return bxnx.Layer.GetRootAs(builder.Output(), 0)


LAYERS = {"in": 7, "in2": 9, "w": 2, "bias": 4, "k1": 11, "k2": 12, "k3": 13, "k4": 14, "k5": 15}
DIRECT = ["conv_full", "tconv_full", "avg_pool_pad", "dense", "matmul_a", "batchnorm", "concat", "pad_fusible",
          "slice", "resize", "swish_mixed", "rsqrt_default", "gru", "copy"]


@pytest.mark.parametrize("case", DIRECT)
@pytest.mark.parametrize("alt_name, expected", [(None, "n"), ("", "n"), ("renamed", "renamed")])
def test_direct_call_names_and_indices(case, alt_name, expected):
    _, attrs, op_type, inputs, params = next(c for c in CASES if c[0] == case)
    layer = call_writer(attrs["op"], copy.deepcopy(attrs), dict(LAYERS), alt_name)
    assert layer.Name().decode() == expected
    assert layer.Type() == op_type
    assert [layer.Inputs(j) for j in range(layer.InputsLength())] == [LAYERS[i] for i in inputs]
    got = None if layer.ParamsIsNone() else [read_tensor(layer.Params(j)) for j in range(layer.ParamsLength())]
    assert got == norm(params)


def test_direct_call_by_keyword_and_layers_untouched():
    layers = dict(LAYERS)
    attrs = dict(op="conv", input="in", filter="w", bias="bias", output_shape=[1, -1, 7, 3], dilation=[1, 1],
                 stride=[1, 1], groups=1)
    layer = call_writer("conv", attrs, layers, alt_name="x", by_keyword=True)
    assert layer.Name().decode() == "x"
    assert [layer.Shape(j) for j in range(layer.ShapeLength())] == [1, -1, 7, 3]
    assert layers == LAYERS


def test_conv_bias_lookup_failure_does_not_leave_builder_open():
    # the fallback builds its own vector: the failed lookup opened none
    attrs = dict(op="conv", input="in", filter="w", bias="missing", output_shape=[], dilation=[1, 1],
                 stride=[1, 1], groups=1)
    layer = call_writer("conv", attrs, dict(LAYERS))
    assert [layer.Inputs(j) for j in range(layer.InputsLength())] == [7, 2]
    assert layer.ShapeLength() == 0 and not layer.ShapeIsNone()
