"""Models the ONNX fuzzer's differential checks found converted into files
that computed something else than ONNX Runtime, or that nothing computes,
kept small: each now converts into a file whose every output equals ONNX
Runtime's on random inputs (every layer evaluated in the shape it declares,
onnx_written.check_written), or is refused in one line naming the node and
what is wrong."""
import contextlib
import io
import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_written import FileFault, check_written, run_ort_here  # noqa: E402

from kestrava_bxn.convert import ModelGraph  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402
from kestrava_bxn.pilvane import ONNXImporter  # noqa: E402

F32 = TensorProto.FLOAT
MS = "com.microsoft"
RNG = np.random.default_rng(41)
N = helper.make_node


def w(*shape, low=-1.0, high=1.0):
    return RNG.uniform(low, high, shape).astype(np.float32)


def model(nodes, inputs, inits=None, outputs=("y",), opset=13, ms=False):
    """inputs: {name: dims} (None: no shape declared); the outputs' shapes
    are left to the runtime."""
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, F32, d) for n, d in inputs.items()],
                              [helper.make_tensor_value_info(o, F32, None) for o in outputs],
                              [numpy_helper.from_array(np.asarray(v), k) for k, v in (inits or {}).items()])
    opsets = [helper.make_opsetid("", opset)] + ([helper.make_opsetid(MS, 1)] if ms else [])
    m = helper.make_model(graph, opset_imports=opsets)
    m.ir_version = 8
    return m


def convert(m, **options):
    data = m.SerializeToString()
    with contextlib.redirect_stdout(io.StringIO()):
        imp = ONNXImporter(data, **options)
        graph, inputs, outputs = imp.run()
        assert not imp.unsupported_ops
        buf = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    return data, buf, graph, outputs


def conv(x, y, c_in, c_out=2, **attrs):
    name = f"w_{y}"
    return N("Conv", [x, name], [y], **attrs), {name: w(c_out, c_in, 1, 1)}


def bn(x, y, c):
    return N("BatchNormalization", [x, f"{y}_s", f"{y}_b", f"{y}_m", f"{y}_v"], [y]), \
        {f"{y}_s": w(c), f"{y}_b": w(c), f"{y}_m": w(c), f"{y}_v": w(c, low=0.5, high=2.0)}


def after_transpose(op, perm, shape):
    """x -> Transpose(perm) -> op, op reading the transposed tensor as NCHW."""
    t = [shape[i] for i in perm]
    if op == "Conv":
        node, inits = conv("t", "y", t[1])
    elif op == "MaxPool":
        node, inits = N("MaxPool", ["t"], ["y"], kernel_shape=[2, 2]), {}
    else:
        node, inits = bn("t", "y", t[1])
    return model([N("Transpose", ["x"], ["t"], perm=perm), node], {"x": shape}, inits)


def qlinear_average_pool(**attrs):
    inits = {"s": np.float32(0.05), "z": np.uint8(128), "ys": np.float32(0.03), "yz": np.uint8(120)}
    nodes = [N("QuantizeLinear", ["x", "s", "z"], ["xq"]),
             N("QLinearAveragePool", ["xq", "s", "z", "ys", "yz"], ["yq"], domain=MS, **attrs),
             N("DequantizeLinear", ["yq", "ys", "yz"], ["y"])]
    return model(nodes, {"x": [1, 2, 6, 3]}, inits, opset=19, ms=True)


def channels_last_pool(after, inputs, inits):
    """x -> QuantizeLinear -> channels-last QLinearGlobalAveragePool ->
    DequantizeLinear (p), then the nodes `after`."""
    q = {"s": np.float32(0.011), "z": np.uint8(125), "ps": np.float32(0.088), "pz": np.uint8(121)}
    nodes = [N("QuantizeLinear", ["x", "s", "z"], ["xq"]),
             N("QLinearGlobalAveragePool", ["xq", "s", "z", "ps", "pz"], ["pq"], domain=MS, channels_last=1),
             N("DequantizeLinear", ["pq", "ps", "pz"], ["p"])] + after
    return model(nodes, inputs, {**q, **inits}, opset=19, ms=True)


def group_norm_far_from_zero(opset, groups=3, epsilon=1e-5):
    """x + 1000 -> GroupNormalization of 6 channels in `groups` groups
    (per group scales before operator set 21, per channel from it)."""
    per = 6 if opset >= 21 else groups
    return model([N("Add", ["x", "far"], ["a"]),
                  N("GroupNormalization", ["a", "g", "b"], ["y"], num_groups=groups, epsilon=epsilon)],
                 {"x": [2, 6, 1, 1]}, {"far": np.float32(1000), "g": np.linspace(0.5, 2.0, per, dtype=np.float32),
                                       "b": np.linspace(-1.0, 1.0, per, dtype=np.float32)}, opset=opset)


def instance_norm_of_one_element(far=0.0):
    """x + far -> InstanceNormalization over one element per channel: ONNX
    defines the result as the bias."""
    return model([N("Add", ["x", "far"], ["a"]), N("InstanceNormalization", ["a", "g", "b"], ["y"])],
                 {"x": [2, 3, 1, 1]}, {"far": np.float32(far), "g": np.float32([0.5, 1.5, 2.0]),
                                       "b": np.float32([0.01495522, -0.75, 3.0])}, opset=17)


CONV, CONV_R = conv("x", "y", 3), conv("r", "y", 2)
BN3 = bn("x", "y", 3)

# name: (model, importer options, quantisation step of the outputs)
EXACT = {
    # A model's own transpose after a graph input was folded into the
    # input, whatever its permutation: the file took the input in an order
    # neither ONNX's nor NHWC (silently with H == C). Only the NCHW-to-NHWC
    # transpose is folded now.
    "input transpose 0,2,1,3 before a conv": (after_transpose("Conv", [0, 2, 1, 3], [1, 3, 3, 5]), {}, 0),
    # A node tagged "nhwc" before the layout passes (an input declared NHWC,
    # a model transpose whose letters came out so) fed converted nodes
    # without a transpose; pools and batch normalisation took its tag and
    # were not converted: each computed on the wrong dimensions.
    "declared nchw, transpose 0,2,3,1, conv": (after_transpose("Conv", [0, 2, 3, 1], [1, 2, 5, 3]),
                                               {"input_format": "nchw"}, 0),
    "declared nchw, transpose 0,2,3,1, max pool": (after_transpose("MaxPool", [0, 2, 3, 1], [1, 2, 5, 3]),
                                                   {"input_format": "nchw"}, 0),
    "declared nchw, transpose 0,2,3,1, batch norm": (after_transpose("BN", [0, 2, 3, 1], [1, 2, 5, 3]),
                                                     {"input_format": "nchw"}, 0),
    "declared nhwc, conv": (model([CONV[0]], {"x": [1, 3, 4, 5]}, CONV[1]), {"input_format": "nhwc"}, 0),
    "declared nhwc, average pool": (model([N("AveragePool", ["x"], ["y"], kernel_shape=[2, 2], pads=[1, 0, 0, 1],
                                             count_include_pad=1)], {"x": [1, 3, 4, 5]}), {"input_format": "nhwc"}, 0),
    # The layout passed back onto a MatMul (and a reduction that drops
    # dimensions), which the conversion cannot renumber: the file declared
    # NHWC shapes for values it computed in ONNX's order.
    "4-D MatMul into ConvTranspose": (model([N("MatMul", ["x", "x2"], ["m"]),
                                             N("ConvTranspose", ["m", "wt"], ["y"], strides=[2, 1])],
                                            {"x": [1, 2, 4, 3], "x2": [1, 2, 3, 4]}, {"wt": w(2, 3, 2, 2)}), {}, 0),
    "5-D mean dropping an axis into Conv": (model([N("ReduceMean", ["x"], ["r"], axes=[0], keepdims=0), CONV_R[0]],
                                                  {"x": [3, 1, 2, 4, 5]}, CONV_R[1]), {}, 0),
    # A free size went through the graph as -1 and took the batch only at
    # the end: joined along it, the result declared one batch, not two.
    "free batch joined along axis 0": (model([N("Concat", ["x", "x"], ["y"], axis=0)], {"x": ["N", 3, 4, 4]}),
                                       {}, 0),
    "free size joined along it": (model([N("Concat", ["x", "x"], ["y"], axis=2)], {"x": [2, 4, "L"]}), {}, 0),
    # ONNX Runtime's QLinearAveragePool divides by the whole window when it
    # counts padding, the ceil_mode extension too.
    "QLinearAveragePool counting padding, ceil_mode": (
        qlinear_average_pool(kernel_shape=[2, 2], strides=[2, 2], pads=[1, 0, 0, 0], ceil_mode=1,
                             count_include_pad=1), {}, 0.03),
    "QLinearAveragePool counting no padding, ceil_mode": (
        qlinear_average_pool(kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1, count_include_pad=1), {}, 0.03),
    # A 5-D result took its 4-D operand's layout tag; a transpose of it was
    # then refused ("the layout tag 'nchw' does not fit the input").
    "Expand to 5-D, then Transpose": (model([N("Expand", ["x", "shape"], ["e"]), N("Transpose", ["e"], ["y"])],
                                            {"x": [2, 3, 3, 1]}, {"shape": np.array([1, 2, 3, 3, 1])}),
                                      {"input_format": "nchw"}, 0),
    # ONNX scalars are held as one-element vectors: a scalar index kept
    # Gather's axis, a [1] vector unsqueezed at 0 lost a dimension.
    "Gather of a 4-D constant with a scalar index": (
        model([N("Gather", ["c", "i"], ["g"]), N("Add", ["g", "x"], ["y"])], {"x": [3, 3, 1]},
              {"c": w(2, 3, 3, 1), "i": np.array(-1, np.int64)}), {}, 0),
    "Unsqueeze of a [1] vector at 0": (model([N("Unsqueeze", ["c", "axes"], ["u"]), N("Add", ["u", "x"], ["y"])],
                                             {"x": [3, 1, 4]}, {"c": w(1), "axes": np.array([0], np.int64)},
                                             outputs=("u", "y")), {}, 0),
    "Unsqueeze of a scalar at 0 and 1": (model([N("Unsqueeze", ["c", "axes"], ["u"]), N("Add", ["u", "x"], ["y"])],
                                               {"x": [3, 2, 4]}, {"c": np.float32(0.5),
                                                                  "axes": np.array([0, 1], np.int64)},
                                               outputs=("u", "y")), {}, 0),
    # Negative axes in a model of operator set 10: ONNX Runtime counts them
    # from the end, as in later sets.
    "negative axes in operator set 10": (
        model([N("Squeeze", ["x"], ["s"], axes=[-2]), N("Softmax", ["s"], ["m"], axis=-1),
               N("Concat", ["m", "m"], ["c"], axis=-2), N("ReduceMean", ["c"], ["y"], axes=[-1])],
              {"x": [2, 1, 1, 5]}, opset=10), {}, 0),
    # The same with a padding of -1, which leaves the first window where it
    # is (the shortcut convolutions of TensorFlow models under SAME).
    "1x1 convolution of stride 2 under SAME_UPPER over an even size": (
        model([N("Conv", ["x", "k"], ["y"], auto_pad="SAME_UPPER", kernel_shape=[1, 1], strides=[2, 2])],
              {"x": [1, 2, 6, 6]}, {"k": w(3, 2, 1, 1)}), {}, 0),
    # A consumer's layout tag passed back through `x` moved a node between
    # "nhwc" and "nchw", and so changed whether it was converted: the
    # channels-last pool then pooled the transposed input ([1, 2, 6, 1]
    # where it declared [1, 1, 7, 1]: ONNX fuzzer, seed 9235).
    "channels-last pool, its dequantised value into a Mul before a Conv": (
        channels_last_pool([N("Mul", ["p", "x"], ["m"]), N("Conv", ["m", "k"], ["y"])], {"x": [1, 1, 2, 7]},
                           {"k": w(3, 1, 1, 1)}), {}, 0.088),
    # ONNX Runtime's GroupNormalization takes the variance as the mean of
    # the squares less the square of the mean, in float32: over groups of two
    # values near 1000 that loses every digit (the ONNX fuzzer, seed 7, at
    # about 78,000 cases). The reference computes ONNX's definition in
    # float64 (onnx_definition).
    **{f"GroupNormalization of groups of two values far from zero, operator set {opset}": (
        group_norm_far_from_zero(opset), {}, 0) for opset in (18, 21)},
    # ONNX Runtime's InstanceNormalization over one element is not exactly
    # its bias (0.01489258 for 0.01495522: the ONNX fuzzer, seed 121005,
    # case 9252); judged by ONNX's definition too.
    **{f"InstanceNormalization over one element, {where}": (instance_norm_of_one_element(far), {}, 0)
       for where, far in (("near zero", 0.0), ("far from zero", 1000.0))},
    # The evaluator itself: a quantisation of a scalar kept its shape.
    "QuantizeLinear of an input that declares no shape": (
        model([N("QuantizeLinear", ["x", "s", "z"], ["q"]), N("DequantizeLinear", ["q", "s", "z"], ["y"])],
              {"x": None}, {"s": np.float32(0.1), "z": np.uint8(128)}), {}, 0.1),
}


@pytest.mark.parametrize("name", sorted(EXACT))
def test_converts_to_what_onnxruntime_computes(name):
    m, options, step = EXACT[name]
    data, buf, graph, outputs = convert(m, **options)
    assert check_written(m, data, buf, graph, outputs, run_ort_here, np.random.default_rng(3), quant_step=step,
                         **options) == "compared"


@pytest.mark.parametrize("opset, written, source", ids=["epsilon, set 18", "epsilon, set 21", "groups"], argvalues=[
    (18, {"epsilon": 0.1}, {}), (21, {"epsilon": 0.1}, {}), (21, {"groups": 3}, {"groups": 2})])
def test_a_wrong_group_normalisation_is_caught(opset, written, source):
    """The judge of group normalisations still tells a file that computes
    another epsilon or group count than the model (the file converted from
    one model, compared with ONNX Runtime's run of the other)."""
    _, buf, graph, outputs = convert(group_norm_far_from_zero(opset, **written))
    m = group_norm_far_from_zero(opset, **source)
    with pytest.raises(FileFault, match="differs from ONNX Runtime's"):
        check_written(m, m.SerializeToString(), buf, graph, outputs, run_ort_here, np.random.default_rng(3))


def test_a_pad_of_a_scalar_is_evaluated():
    """ONNX Runtime refuses a Pad of a scalar; the file (a pad layer without
    widths) computes the scalar itself."""
    m = model([N("Pad", ["x", "p"], ["y"])], {"x": None}, {"p": np.zeros(0, np.int64)})
    data, buf, graph, outputs = convert(m)
    assert check_written(m, data, buf, graph, outputs, run_ort_here, np.random.default_rng(3)) == "rejected"


def node_refusal(m, **options):
    with pytest.raises(ValueError) as e:
        convert(m, **options)
    return str(e.value)


def _without_default_opset(m):
    del m.opset_import[:]
    m.opset_import.extend([helper.make_opsetid(MS, 1)])
    return m


REFUSED = {
    # ONNX's own operators with no set of theirs imported: ONNX Runtime takes
    # its newest set (a Softmax over axis 1 only), the converter took set 1
    # (over every axis from 1 on: max error 0.70 at a scale of 0.86; ONNX
    # fuzzer, seed 9237).
    "ONNX operators without their operator set": (
        _without_default_opset(model([N("HardSwish", ["x"], ["h"]), N("Softmax", ["h"], ["y"], axis=1)],
                                     {"x": [4, 2, 4, 3]})),
        "the ONNX model given imports no operator set of ONNX's own operators (its opset_import lists "
        "com.microsoft 1), but its HardSwish node 'h' is one of them, whose meaning differs between sets: the "
        "model must import the set it was made for"),
    # Two free sizes of one name: the first took the batch when the input was
    # imported, and the end of the import gave the second the batch too,
    # unchecked (a MatMul of 1 columns by 4 rows, a file nothing computes;
    # ONNX fuzzer, seed 9238). A second free size is refused.
    "a second free size of an input": (
        model([N("MatMul", ["x", "x"], ["m"]), N("Relu", ["m"], ["y"])], {"x": [4, 1, "N", 4, "N"]}, opset=17),
        "ONNX input 'x' has the free sizes [4, 1, N, 4, N]: the converter chooses a size only for the first (the "
        "batch) of an input of 5 dimensions, so its other sizes must be fixed in the model (for example with "
        "onnx.tools.update_model_dims.update_inputs_outputs_dims, or by exporting with fixed sizes)"),
    # A stride longer than the window under SAME_UPPER: ONNX Runtime shares
    # out a negative padding and starts the first window one cell into the
    # data (where it learns the sizes at run time); the file started at the
    # first cell (max error 3.0 at a scale of 1.0; ONNX fuzzer, seed 9231).
    "AveragePool SAME_UPPER whose padding is negative": (
        model([N("Concat", ["x", "c"], ["t"], axis=-4),
               N("AveragePool", ["t"], ["y"], auto_pad="SAME_UPPER", kernel_shape=[2, 1], strides=[2, 3])],
              {"x": [2, 2, 4, 3]}, {"c": w(3, 2, 4, 3)}),
        "AveragePool node 'y': auto_pad SAME_UPPER with a window of 1 and stride 3 over 3 cells gives the negative "
        "padding -2, which starts the first window inside the data: no bxn window does"),
    # The layer normalises the last dimension, channels are dimension 1.
    "BatchNormalization of a 3-D input": (model([BN3[0]], {"x": [2, 3, 5]}, BN3[1]),
                                          "BatchNormalization node 'y': normalises a 3-D input; only [N, C] and "
                                          "[N, C, H, W] inputs are supported"),
    "BatchNormalization whose scale is no [C] vector": (
        model([N("BatchNormalization", ["x", "x", "b", "b", "v"], ["y"])], {"x": [2, 3, 1, 1]},
              {"b": w(3), "v": w(3, low=0.5)}),
        "BatchNormalization node 'y': its scale input 'x' has the shape [2, 3, 1, 1], not one value per channel [3]"),
    # Shapes that do not broadcast had the shared rule pick one of them.
    "Add of shapes that do not broadcast": (model([N("Add", ["x", "c"], ["y"])], {"x": [1, 1, 2, 2]},
                                                  {"c": w(1, 1, 2, 3)}),
                                            "Add node 'y': the shapes [1, 1, 2, 2] of 'x' and [1, 1, 2, 3] of 'c' do "
                                            "not broadcast"),
    "Gemm whose C does not broadcast to [M, N]": (model([N("Gemm", ["x", "b", "c"], ["y"])], {"x": [4, 2]},
                                                        {"b": w(2, 1), "c": w(16, 1)}),
                                                  "Gemm node 'y': its C input 'c' of shape [16, 1] does not broadcast "
                                                  "to the result's [4, 1]"),
    # ONNX Runtime reads keepdims as == 1, the importer read it as != 0.
    "keepdims 2": (model([N("ReduceMean", ["x"], ["y"], keepdims=2)], {"x": [4, 1, 3, 3]}),
                   "ReduceMean node 'y': attribute 'keepdims' is 2; ONNX defines only 0 and 1 for it"),
    # Before operator set 11 Flatten's axis counts from the front only.
    "negative Flatten axis in operator set 10": (
        model([N("Flatten", ["x"], ["y"], axis=-1)], {"x": [2, 1, 1, 5]}, opset=10),
        "Flatten node 'y': axis -1 is negative, which Flatten takes only from operator set 11 (the model imports "
        "set 10)"),
    # A scale list that fits no axis of the tensor.
    "QuantizeLinear with 3 scales for 2 channels": (
        model([N("QuantizeLinear", ["x", "s", "z"], ["q"]), N("DequantizeLinear", ["q", "s", "z"], ["y"])],
              {"x": [1, 2, 2, 4]}, {"s": np.full([3], 0.1, np.float32), "z": np.zeros([3], np.uint8)}),
        "QuantizeLinear node 'q': the scale of input 'x' holds 3 values (shape [3]), not one per entry of axis 1 of "
        "its shape [1, 2, 2, 4]"),
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_refused_naming_the_node(name):
    m, text = REFUSED[name]
    assert node_refusal(m) == text
