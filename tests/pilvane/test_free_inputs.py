"""Graph inputs with free sizes, as exporters write them: TensorFlow-style
NHWC image inputs (tf2onnx: input [N, H, W, C] -> Transpose -> Conv ->
Transpose), NCHW inputs with named sizes, and free sizes stored as a negative
dim_value. The free sizes take the default shape in the input's own layout;
each model is compared with ONNX Runtime on an input of that shape."""
import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import _from_layer, _to_layer, check_layer_shapes, convert, run_ort  # noqa: E402

import bxn_eval  # noqa: E402
import bxnfile  # noqa: E402

RNG = np.random.default_rng(29)
DEFAULT = [1, 20, 24, 3]  # NHWC, as the importer takes it


def _info(name, dims):
    """A float value-info whose sizes are ints (kept as dim_value, negative
    ones included) or names (dim_param)."""
    vi = helper.make_tensor_value_info(name, TensorProto.FLOAT, None)
    shape = vi.type.tensor_type.shape
    shape.SetInParent()
    for d in dims:
        if d is None:
            shape.dim.add()  # neither a value nor a name (onnx.helper's None, skl2onnx)
        elif isinstance(d, str):
            shape.dim.add().dim_param = d
        else:
            shape.dim.add().dim_value = d
    return vi


def tf2onnx_style(dims, channels, scale_first=False):
    """input NHWC -> [Mul] -> Transpose(0,3,1,2) -> Conv 3x3 stride 2 -> Transpose(0,2,3,1)."""
    nodes, inits = [], {"w": RNG.standard_normal((8, channels, 3, 3)).astype(np.float32),
                        "b": RNG.standard_normal(8).astype(np.float32)}
    x = "input_1"
    if scale_first:
        inits["k"] = np.array(0.5, np.float32)
        nodes.append(helper.make_node("Mul", [x, "k"], ["scaled"]))
        x = "scaled"
    nodes += [helper.make_node("Transpose", [x], ["t0"], perm=[0, 3, 1, 2]),
              helper.make_node("Conv", ["t0", "w", "b"], ["c"], strides=[2, 2], pads=[1, 1, 1, 1]),
              helper.make_node("Transpose", ["c"], ["out"], perm=[0, 2, 3, 1])]
    graph = helper.make_graph(nodes, "tf2onnx", [_info("input_1", dims)], [_info("out", ["unk__1", "a", "b", 8])],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


def tf2onnx_upsampling():
    """tf2onnx's Keras UpSampling2D on a free-size NHWC input: the target size
    is computed from the tensor's shape (Shape, Slice, Cast, Mul, Concat) and
    the Resize samples tf_half_pixel_for_nn with nearest_mode floor."""
    inits = {"w": RNG.standard_normal((8, 3, 3, 3)).astype(np.float32), "two": np.array([2, 2], np.float32),
             "s0": np.array([0], np.int64), "s2": np.array([2], np.int64), "s4": np.array([4], np.int64)}
    nodes = [helper.make_node("Transpose", ["input_1"], ["t0"], perm=[0, 3, 1, 2]),
             helper.make_node("Conv", ["t0", "w"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Shape", ["c"], ["sh"]),
             helper.make_node("Slice", ["sh", "s0", "s2"], ["nc"]),
             helper.make_node("Slice", ["sh", "s2", "s4"], ["hw"]),
             helper.make_node("Cast", ["hw"], ["hwf"], to=TensorProto.FLOAT),
             helper.make_node("Mul", ["hwf", "two"], ["hw2"]),
             helper.make_node("Cast", ["hw2"], ["hw2i"], to=TensorProto.INT64),
             helper.make_node("Concat", ["nc", "hw2i"], ["sizes"], axis=0),
             helper.make_node("Resize", ["c", "", "", "sizes"], ["r"], mode="nearest",
                              coordinate_transformation_mode="tf_half_pixel_for_nn", nearest_mode="floor"),
             helper.make_node("Transpose", ["r"], ["out"], perm=[0, 2, 3, 1])]
    graph = helper.make_graph(nodes, "tf2onnx", [_info("input_1", ["N", "H", "W", 3])],
                              [_info("out", ["N", "a", "b", 8])],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


def nchw_conv(dims, channels=3):
    w = RNG.standard_normal((4, channels, 3, 3)).astype(np.float32)
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"])], "g", [_info("x", dims)],
                              [_info("y", ["N", 4, "h", "w"])], [numpy_helper.from_array(w, "w")])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


CASES = {
    # name: (model, shape ONNX Runtime is fed: the default shape in the input's layout)
    "nhwc_free_channel_3_behind_mul": (lambda: tf2onnx_style(["N", "H", "W", 3], 3, scale_first=True),
                                       [1, 20, 24, 3]),
    "nhwc_free_channel_1": (lambda: tf2onnx_style(["N", "H", "W", 1], 1), [1, 20, 24, 1]),
    "nhwc_free_channel_5_told_by_the_transpose": (lambda: tf2onnx_style(["N", "H", "W", 5], 5), [1, 20, 24, 5]),
    "nhwc_negative_dim_values": (lambda: tf2onnx_style([-1, -1, -1, 3], 3), [1, 20, 24, 3]),
    "nhwc_free_batch_only": (lambda: tf2onnx_style(["N", 10, 14, 3], 3), [1, 10, 14, 3]),
    "nhwc_fixed": (lambda: tf2onnx_style([1, 10, 14, 4], 4), [1, 10, 14, 4]),
    "nhwc_tf2onnx_upsampling": (tf2onnx_upsampling, [1, 20, 24, 3]),
    "nchw_free_sizes": (lambda: nchw_conv(["N", 3, "H", "W"]), [1, 3, 20, 24]),
    "nchw_negative_batch": (lambda: nchw_conv([-1, 3, 9, 7]), [1, 3, 9, 7]),
    # Sizes with neither a value nor a name had been read as 0: "the window
    # (3) is larger than the padded input (0)".
    "nchw_unnamed_sizes": (lambda: nchw_conv([None, 3, None, None]), [1, 3, 20, 24]),
    "nhwc_unnamed_sizes": (lambda: tf2onnx_style([None, None, None, 3], 3), [1, 20, 24, 3]),
}


def with_sizes(m, name, dims):
    """A copy of `m` whose input `name` has the fixed sizes `dims`."""
    fixed = type(m)()
    fixed.CopyFrom(m)
    for vi in fixed.graph.input:
        if vi.name == name:
            vi.CopyFrom(_info(name, dims))
    return fixed


def declared(m, name):
    """The sizes the model declares for an input, as the notice shows them."""
    vi = next(v for v in m.graph.input if v.name == name)
    return "[" + ", ".join(d.dim_param or (str(d.dim_value) if d.HasField("dim_value") else "?")
                           for d in vi.type.tensor_type.shape.dim) + "]"


@pytest.mark.parametrize("case", sorted(CASES))
def test_free_input_sizes_against_onnxruntime(case, capsys):
    make, fed = CASES[case]
    m = make()
    name = "input_1" if "nhwc" in case else "x"
    feeds = {name: RNG.standard_normal(fed).astype(np.float32)}
    buf, _, _, graph = convert(m, default_shape=list(DEFAULT))
    # One notice on stderr names the input and the shape it takes, in the
    # model's own layout; an input without free sizes gets none.
    notices = capsys.readouterr().err.splitlines()
    assert notices == ([] if case == "nhwc_fixed" else
                       [f"notice: ONNX input '{name}' has free sizes {declared(m, name)}: it is converted with the fixed "
                        f"shape {fed} (fix its sizes in the model for others)"])
    got = bxn_eval.evaluate(buf, {name: _to_layer(feeds[name], graph, name)})
    want = run_ort(m, feeds)["out" if "nhwc" in case else "y"]
    key = "out" if "nhwc" in case else "y"
    np.testing.assert_allclose(_from_layer(got[key], graph, key, want.shape), want, rtol=1e-4, atol=1e-4)
    # Every layer has the shape ONNX gives the model with the fed sizes
    # fixed; the written input holds them, NHWC.
    check_layer_shapes(with_sizes(m, name, fed), buf)
    inputs = [layer for layer in bxnfile.layers(buf) if layer["name"] == name]
    assert inputs[0]["shape"] == (fed if "nhwc" in case else [fed[0], fed[2], fed[3], fed[1]])


def test_issue_example_shapes_with_the_default_default_shape():
    # The importer's own default [1, 224, 224, 3]: ONNX Runtime gives
    # (1, 112, 112, 8); the input had been filled as [1, 3, 224, 3].
    buf, _, text, _ = convert(tf2onnx_style(["N", "H", "W", 3], 3, scale_first=True))
    shapes = {layer["name"]: layer["shape"] for layer in bxnfile.layers(buf)}
    assert shapes["input_1"] == [1, 224, 224, 3]
    assert shapes["out"] == [1, 112, 112, 8]
    # The shape chosen is told once, on stderr (above); standard output had
    # named the default shape in NHWC order besides.
    assert "default shape" not in text
