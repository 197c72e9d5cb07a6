"""Every part of an ONNX node is read or the node is refused.

Each handler's table entry states the domains, attributes (with their kinds
and the operator sets that have them), inputs and outputs it reads; the
importer refuses a node that holds more, in one line naming the node, its
operator and the part. Each refused case here is one that converted before
into a file computing something else than ONNX Runtime (or than what the
node says); each accepted case is compared with ONNX Runtime.
"""
import contextlib
import io
import os
import sys

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import check_against_ort  # noqa: E402
from onnx_written import check_written, run_ort_here  # noqa: E402

from kestrava_bxn.convert import ModelGraph  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402
from kestrava_bxn.pilvane import ONNXImporter  # noqa: E402

F32 = TensorProto.FLOAT
MS = "com.microsoft"
N = helper.make_node
RNG = np.random.default_rng(7)


def model(nodes, inputs, inits=None, outputs=("y",), opset=13, extra_opsets=()):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, F32, d) for n, d in inputs.items()],
                              [helper.make_tensor_value_info(o, F32, None) for o in outputs],
                              [numpy_helper.from_array(np.asarray(v), k) for k, v in (inits or {}).items()])
    opsets = [helper.make_opsetid("", opset)] + [helper.make_opsetid(d, v) for d, v in extra_opsets]
    m = helper.make_model(graph, opset_imports=opsets)
    m.ir_version = 10 if opset >= 21 else 8
    return m


def refusal(m):
    with contextlib.redirect_stdout(io.StringIO()):
        imp = ONNXImporter(m.SerializeToString())
        with pytest.raises(ValueError) as e:
            imp.run()
    return str(e.value).splitlines()[0]


def conv_w(c_out=2, c_in=3):
    return {"w": RNG.uniform(-1, 1, (c_out, c_in, 3, 3)).astype(np.float32)}


def qpool(op, attrs, domain=MS):
    inits = {"s": np.float32(0.05), "z": np.uint8(128), "ys": np.float32(0.03), "yz": np.uint8(120)}
    nodes = [N("QuantizeLinear", ["x", "s", "z"], ["xq"]),
             N(op, ["xq", "s", "z", "ys", "yz"], ["yq"], domain=domain, **attrs),
             N("DequantizeLinear", ["yq", "ys", "yz"], ["y"])]
    return model(nodes, {"x": [1, 3, 4, 4]}, inits, extra_opsets=[(MS, 1)])


def qconv(attrs):
    inits = {"s": np.float32(0.05), "z": np.uint8(128), "ws": np.float32(0.01), "wz": np.uint8(128),
             "w": RNG.integers(100, 156, (4, 3, 1, 1)).astype(np.uint8), "ys": np.float32(0.03), "yz": np.uint8(120)}
    nodes = [N("QuantizeLinear", ["x", "s", "z"], ["xq"]),
             N("QLinearConv", ["xq", "s", "z", "w", "ws", "wz", "ys", "yz"], ["yq"], domain=MS, **attrs),
             N("DequantizeLinear", ["yq", "ys", "yz"], ["y"])]
    return model(nodes, {"x": [1, 3, 4, 4]}, inits, extra_opsets=[(MS, 1)])


def one(op, inputs=("x",), outputs=("y",), shape=(1, 3, 4, 4), inits=None, opset=13, domain=None, **attrs):
    return model([N(op, list(inputs), list(outputs), domain=domain, **attrs)], {"x": list(shape)}, inits,
                 opset=opset, extra_opsets=[(domain, 1)] if domain and domain != "ai.onnx" else ())


REFUSED = {
    # The domain names the operator: another domain's Relu is another operator.
    "domain com.example": (one("Relu", domain="com.example"),
                           "Relu node 'y': its domain 'com.example' is not one whose Relu the converter knows (it "
                           "converts ONNX's own)"),
    "Sigmoid of com.microsoft": (one("Sigmoid", domain=MS), "its domain 'com.microsoft' is not one"),
    "Softmax of ai.onnx.ml": (one("Softmax", domain="ai.onnx.ml"), "its domain 'ai.onnx.ml' is not one"),
    "Conv of com.microsoft.nchwc": (one("Conv", ["x", "w"], inits=conv_w(), domain="com.microsoft.nchwc"),
                                    "its domain 'com.microsoft.nchwc' is not one"),
    "QLinearAdd of ONNX's domain": (
        model([N("QLinearAdd", ["x", "s", "z", "x", "s", "z", "s", "z"], ["y"])], {"x": [2]},
              {"s": np.float32(1), "z": np.uint8(0)}),
        "its domain '' is not one whose QLinearAdd the converter knows (it converts 'com.microsoft')"),
    # Attributes the handler does not read, or not in this operator set.
    "unknown attribute": (one("Relu", foo=1), "Relu node 'y': its attribute 'foo' is not one the converter reads of "
                                              "Relu in operator set 13"),
    "attribute of an older set": (one("Squeeze", shape=(1, 3, 1, 4), axes=[2]),
                                  "its attribute 'axes' is not one the converter reads of Squeeze in operator set 13"),
    "legacy broadcast in set 13": (model([N("Add", ["x", "x"], ["y"], broadcast=1)], {"x": [2, 3]}),
                                   "its attribute 'broadcast' is not one"),
    "attribute of a later set": (one("Cast", opset=13, to=1, saturate=0), "its attribute 'saturate' is not one"),
    "Constant sparse value": (model([N("Constant", [], ["c"], sparse_value=helper.make_sparse_tensor(
        numpy_helper.from_array(np.float32([1.0]), "v"), numpy_helper.from_array(np.int64([0]), "i"), [2])),
        N("Add", ["x", "c"], ["y"])], {"x": [2]}), "its attribute 'sparse_value' is not one"),
    "attribute twice": (model([N("LeakyRelu", ["x"], ["y"])], {"x": [2]}), "attribute 'alpha' is given twice"),
    # Kinds the accessor does not take.
    "string for a float": (one("LeakyRelu", alpha="0.5"), "attribute 'alpha' holds a string, expected a float"),
    "float for an integer": (one("Softmax", axis=1.0), "attribute 'axis' holds a float, expected an integer"),
    # Inputs and outputs beyond those read.
    "extra input": (model([N("Relu", ["x", "x"], ["y"])], {"x": [2]}),
                    "Relu node 'y': its input 1 'x' is beyond the 1 inputs ONNX defines for Relu in operator set 13"),
    "extra output": (one("Relu", outputs=("y", "z")), "its output 1 'z' is beyond the 1 the converter gives of Relu"),
    "MaxPool indices": (one("MaxPool", outputs=("y", "i"), kernel_shape=[2, 2]), "its output 1 'i' is beyond"),
    "kernel_shape unlike the filter": (one("Conv", ["x", "w"], inits=conv_w(), kernel_shape=[2, 2]),
                                       "its kernel_shape [2, 2] is not the filter's [3, 3]"),
    # ONNX fuzzer (a filter given again as the bias): a file nothing computes.
    "Conv bias not per channel": (one("Conv", ["x", "w", "w"], inits=conv_w()),
                                  "its bias input 'w' has the shape [2, 3, 3, 3], not one value per output channel "
                                  "[2]"),
    "Split num_outputs": (one("Split", outputs=("y", "z"), opset=18, axis=1, num_outputs=3),
                          "num_outputs is 3 but the node has 2 outputs"),
    "Constant of two values": (model([N("Constant", [], ["c"], value_float=1.0, value_int=2),
                                      N("Add", ["x", "c"], ["y"])], {"x": [2]}),
                               "it holds more than one value attribute"),
    # Opset 21's quantisation attributes.
    "blocked quantisation": (one("QuantizeLinear", ["x", "s"], inits={"s": np.ones((1, 3, 2, 4), np.float32)},
                                 opset=21, axis=2, block_size=2),
                             "attribute 'block_size' is 2; the converter computes QuantizeLinear only with 0"),
    "dequantised to float16": (one("DequantizeLinear", ["q", "s"], inits={"q": np.uint8([1, 2]),
                                                                         "s": np.float32(0.5)},
                                   opset=23, output_dtype=TensorProto.FLOAT16),
                               "output_dtype FLOAT16 is not supported"),
    "output_dtype unlike the zero point": (
        one("QuantizeLinear", ["x", "s", "z"], inits={"s": np.float32(0.1), "z": np.uint8(3)}, opset=21,
            output_dtype=TensorProto.INT8),
        "output_dtype INT8 differs from its zero point's element type uint8"),
    # A bound or a slope that is not a number: ONNX Runtime gives not a number.
    "HardSigmoid nan alpha": (one("HardSigmoid", alpha=float("nan")), "attribute 'alpha' is nan"),
    "HardSigmoid nan beta": (one("HardSigmoid", beta=float("nan")), "attribute 'beta' is nan"),
    "HardSigmoid infinite alpha": (one("HardSigmoid", alpha=float("inf")), "attribute 'alpha' is inf"),
    "Clip nan bound": (one("Clip", opset=9, min=float("nan"), max=6.0), "attribute 'min' is nan"),
}
# A node that holds one attribute twice cannot be made by onnx.helper.
REFUSED["attribute twice"][0].graph.node[0].attribute.extend(
    [helper.make_attribute("alpha", 0.1), helper.make_attribute("alpha", 0.2)])


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_refused(case):
    m, text = REFUSED[case]
    got = refusal(m)
    assert text in got, got


def test_onnx_runtime_refuses_them_too():
    """Domains and inputs ONNX Runtime does not know either."""
    opts = ort.SessionOptions()
    opts.log_severity_level = 4
    for case in ["domain com.example", "Softmax of ai.onnx.ml", "extra input"]:
        with pytest.raises(Exception):
            ort.InferenceSession(REFUSED[case][0].SerializeToString(), opts, providers=["CPUExecutionProvider"])


ACCEPTED = {
    # Attributes at any value the handler computes, each in its own set.
    "Cast saturate in set 19": one("Cast", opset=19, to=1, saturate=1),
    "kernel_shape of the filter": one("Conv", ["x", "w"], inits=conv_w(), kernel_shape=[3, 3]),
    "MaxPool storage_order": one("MaxPool", kernel_shape=[2, 2], storage_order=1),
    "Split num_outputs": model([N("Split", ["x"], ["y", "z"], axis=1, num_outputs=2)], {"x": [1, 5, 2]},
                               outputs=("y", "z"), opset=18),
    "HardSigmoid": one("HardSigmoid", alpha=0.3, beta=0.4),
    "QLinearGlobalAveragePool channels_last 0": qpool("QLinearGlobalAveragePool", {"channels_last": 0}),
    "QLinearConv of com.microsoft": qconv({"channels_last": 0}),
}


@pytest.mark.parametrize("case", sorted(ACCEPTED))
def test_accepted_and_exact(case):
    check_against_ort(ACCEPTED[case], atol=0.031 if "QLinear" in case else 1e-4)


def test_onnx_domain_spelled_out():
    """"ai.onnx" is ONNX's own domain ("" in most models)."""
    with contextlib.redirect_stdout(io.StringIO()):
        graph, _, _ = ONNXImporter(one("Relu", domain="ai.onnx").SerializeToString()).run()
    assert graph.nodes["y"]["op"] == "relu"


# ---- com.microsoft's channels_last QLinearConv and QLinearAveragePool ----------------


def channels_last_model(op, shape, attrs, around):
    """[N, C, H, W] `shape`; `around`: the transposes ONNX Runtime's NHWC
    optimiser puts around the node (else the model's input and output are
    NHWC themselves)."""
    c = shape[1]
    rng = np.random.default_rng(2)
    inits = {"s": np.float32(0.05), "z": np.uint8(128), "ys": np.float32(0.08), "yz": np.uint8(120)}
    ins = ["xq", "s", "z", "ys", "yz"]
    if op == "QLinearConv":
        out, per_group = (c, 1) if "group" in attrs else (5, c)
        inits.update(ws=np.linspace(0.005, 0.02, out).astype(np.float32), wz=np.zeros(out, np.int8),
                     w=rng.integers(-50, 50, (out, per_group, 3, 3)).astype(np.int8),
                     b=rng.integers(-500, 500, out).astype(np.int32))
        ins = ["xq", "s", "z", "w", "ws", "wz", "ys", "yz", "b"]
    body = [N("QuantizeLinear", ["xt", "s", "z"], ["xq"]), N(op, ins, ["yq"], domain=MS, channels_last=1, **attrs),
            N("DequantizeLinear", ["yq", "ys", "yz"], ["yt"])]
    if around:
        nodes = [N("Transpose", ["x"], ["xt"], perm=[0, 2, 3, 1])] + body + [
            N("Transpose", ["yt"], ["y"], perm=[0, 3, 1, 2])]
        return model(nodes, {"x": shape}, inits, extra_opsets=[(MS, 1)])
    for n in body:
        n.input[:] = ["x" if i == "xt" else i for i in n.input]
        n.output[:] = ["y" if o == "yt" else o for o in n.output]
    return model(body, {"x": [shape[0], shape[2], shape[3], shape[1]]}, inits, extra_opsets=[(MS, 1)])


@pytest.mark.parametrize("around", [True, False], ids=["between_transposes", "nhwc_model"])
@pytest.mark.parametrize("op, attrs", [
    ("QLinearConv", {"pads": [1, 1, 0, 1], "strides": [2, 1]}),
    ("QLinearConv", {"group": 4, "pads": [1, 1, 1, 1]}),
    ("QLinearAveragePool", {"kernel_shape": [2, 3], "strides": [2, 2], "ceil_mode": 1}),
    ("QLinearAveragePool", {"kernel_shape": [3, 3], "pads": [1, 0, 1, 1], "count_include_pad": 1}),
], ids=["conv", "depthwise", "pool_ceil", "pool_counting_pads"])
@pytest.mark.parametrize("shape", [[1, 4, 6, 5], [2, 4, 4, 4]], ids=["1x4x6x5", "2x4x4x4"])
def test_channels_last(op, attrs, shape, around):
    """ONNX Runtime's optimiser saves QDQ models with these in NHWC: they
    converted over the wrong axes (QLinearConv [1, 3, 9, 4] where ONNX
    Runtime gives [1, 3, 4, 9]; the pool [1, 4, 2, 6] for [1, 3, 4, 4])."""
    m = channels_last_model(op, shape, attrs, around)
    data = m.SerializeToString()
    with contextlib.redirect_stdout(io.StringIO()):
        imp = ONNXImporter(data)
        graph, inputs, outputs = imp.run()
        buf = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    assert check_written(m, data, buf, graph, outputs, run_ort_here, np.random.default_rng(0),
                         quant_step=0.08) == "compared"


# ---- QuantizeLinear's output_dtype (operator set 21) ------------------------------


@pytest.mark.parametrize("dtype, zero", [(TensorProto.INT8, None), (TensorProto.UINT8, None),
                                         (TensorProto.UINT16, None),
                                         (TensorProto.INT16, None)])
def test_quantize_output_dtype(dtype, zero):
    """output_dtype without a zero point gives the result's type (INT8 was
    written uint8: every negative value became 0, 48 steps off)."""
    inits = {"s": np.float32(0.02)}
    ins = ["x", "s"]
    if zero is not None:
        inits["z"] = zero
        ins.append("z")
    nodes = [N("QuantizeLinear", ins, ["q"], output_dtype=dtype), N("DequantizeLinear", ["q"] + ins[1:], ["y"])]
    check_against_ort(model(nodes, {"x": [1, 3, 4, 4]}, inits, opset=21), atol=0.0201, rtol=0)


# ---- QLinearMatMul's per-column scales ------------------------------------------------


@pytest.mark.parametrize("dtype", [np.uint8, np.int8])
@pytest.mark.parametrize("k, n", [(6, 6), (6, 4), (3, 8)], ids=["square", "wide", "tall"])
def test_qlinear_matmul_per_column(dtype, k, n):
    """b_scale and b_zero_point hold one value per column of B ([K, N]): a
    square B converted 78 to 100 steps off (read along rows), a non-square B
    was refused."""
    zero = 128 if dtype == np.uint8 else 0
    rng = np.random.default_rng(k * 10 + n)
    inits = {"xs": np.float32(0.05), "xz": dtype(zero), "ys": np.float32(0.05), "yz": dtype(zero),
             "b": rng.integers(zero - 60, zero + 60, (k, n)).astype(dtype),
             "bs": np.linspace(0.001, 0.02, n).astype(np.float32),
             "bz": rng.integers(zero - 5, zero + 5, n).astype(dtype)}
    nodes = [N("QuantizeLinear", ["x", "xs", "xz"], ["xq"]),
             N("QLinearMatMul", ["xq", "xs", "xz", "b", "bs", "bz", "ys", "yz"], ["yq"]),
             N("DequantizeLinear", ["yq", "ys", "yz"], ["y"])]
    check_against_ort(model(nodes, {"x": [2, k]}, inits), atol=0.0501, rtol=0)


@pytest.mark.parametrize("k, n", [(6, 6), (6, 4)], ids=["square", "wide"])
def test_qlinear_matmul_of_onnx_runtime_quantiser(tmp_path, k, n):
    """The real producer: ONNX Runtime's quantize_static in the QOperator
    format with per-channel weights makes b_scale of shape [N]."""
    import warnings

    import onnx
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    rng = np.random.default_rng(3)
    b = (rng.uniform(-1, 1, (k, n)) * np.linspace(0.1, 2, n)).astype(np.float32)
    onnx.save(model([N("MatMul", ["x", "b"], ["y"])], {"x": [2, k]}, {"b": b}), tmp_path / "f.onnx")

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.feeds = iter([{"x": np.random.default_rng(i).standard_normal((2, k)).astype(np.float32)}
                               for i in range(4)])

        def get_next(self):
            return next(self.feeds, None)

    with warnings.catch_warnings(), contextlib.redirect_stderr(io.StringIO()):
        warnings.simplefilter("ignore")
        quantize_static(str(tmp_path / "f.onnx"), str(tmp_path / "q.onnx"), Reader(),
                        quant_format=QuantFormat.QOperator, per_channel=True, activation_type=QuantType.QUInt8,
                        weight_type=QuantType.QInt8)
    q = onnx.load(tmp_path / "q.onnx")
    scales = {i.name: numpy_helper.to_array(i) for i in q.graph.initializer}
    assert [nd.op_type for nd in q.graph.node] == ["QuantizeLinear", "QLinearMatMul", "DequantizeLinear"]
    assert scales[q.graph.node[1].input[4]].shape == (n,)
    step = float(scales[q.graph.node[1].input[6]])
    check_against_ort(q, atol=1.01 * step, rtol=0)
