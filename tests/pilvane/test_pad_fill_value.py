"""The fill value of a Pad in a quantised ONNX model is written as the real
value the padded cells stand for, as every importer writes a pad layer's
value, and the file computes what ONNX Runtime computes."""
import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import check_against_ort, model  # noqa: E402

import bxnfile  # noqa: E402
from kestrava.bxnx.Op import Op  # noqa: E402

U8 = TensorProto.UINT8
SCALE, ZERO = np.float32(0.02), np.uint8(100)
PADS = np.array([0, 0, 1, 2, 0, 0, 2, 1], np.int64)


def quantised_pads(fill_code):
    """x -> QuantizeLinear -> Pad (uint8 fill) -> DequantizeLinear = alone;
    QuantizeLinear -> Pad (the zero point) -> QLinearConv -> DequantizeLinear = conv;
    QuantizeLinear -> DequantizeLinear -> Pad (real fill) -> output = qdq, and
    the same with the real fill dequantised from the fill code = qdq_code.
    Without a fill code the uint8 Pad has no third input: ONNX fills with 0."""
    rng = np.random.default_rng(3)
    w = rng.integers(-60, 60, (3, 2, 2, 2)).astype(np.int8)
    nodes = [
        helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
        helper.make_node("Pad", ["q", "pads"] + (["fill"] if fill_code is not None else []), ["p"]),
        helper.make_node("DequantizeLinear", ["p", "s", "z"], ["alone"]),
        helper.make_node("Pad", ["q", "pads", "z"], ["pz"]),
        helper.make_node("QLinearConv", ["pz", "s", "z", "w", "ws", "wz", "ys", "yz"], ["c"]),
        helper.make_node("DequantizeLinear", ["c", "ys", "yz"], ["conv"]),
        helper.make_node("DequantizeLinear", ["q", "s", "z"], ["dq"]),
        helper.make_node("Pad", ["dq", "pads", "real_fill"], ["qdq"]),
        helper.make_node("DequantizeLinear", ["code", "s", "z"], ["fill_dq"]),
        helper.make_node("Pad", ["dq", "pads", "fill_dq"], ["qdq_code"]),
    ]
    code = 0 if fill_code is None else fill_code
    inits = {"s": SCALE, "z": ZERO, "pads": PADS, "fill": np.uint8(code), "w": w, "ws": np.float32(0.01),
             "wz": np.int8(0), "ys": np.float32(0.05), "yz": np.uint8(128),
             "real_fill": np.float32((code - int(ZERO)) * SCALE), "code": np.uint8(code)}
    if fill_code is None:
        del inits["fill"]
    return model(nodes, [("x", [1, 2, 4, 4])],
                 [("alone", [1, 2, 7, 7]), ("conv", [1, 3, 6, 6]), ("qdq", [1, 2, 7, 7]), ("qdq_code", [1, 2, 7, 7])],
                 inits)


@pytest.mark.parametrize("fill_code", [100, 140, 30, 255, None])
def test_quantised_pad_fill_matches_onnx_runtime(fill_code):
    rng = np.random.default_rng(0)
    x = rng.uniform(-1.5, 2.5, (1, 2, 4, 4)).astype(np.float32)
    # Within one step of the outputs' grids (0.02 and 0.05).
    buf, _ = check_against_ort(quantised_pads(fill_code), {"x": x}, atol=0.05 * 1.01, rtol=0)
    values = [float(p["data"][0]) for L in bxnfile.layers(buf) if L["type"] == Op.pad
              for p in L["params"] if p["name"] == "value"]
    real = float(np.float32(((fill_code or 0) - int(ZERO)) * SCALE))
    # The zero-point pad folds into the convolution; the others keep a pad
    # layer holding the real fill.
    assert values and all(v == pytest.approx(real, abs=1e-6) for v in values)


@pytest.mark.parametrize("fill", [0.5, 0.0, -1.25])
def test_onnx_runtime_quantised_pad_takes_its_dequantised_fill(tmp_path, fill):
    """ONNX Runtime's static quantisation (QDQ) gives a Pad's fill value as a
    DequantizeLinear of a constant code (MobileBERT's embedding): its value."""
    import contextlib
    import io

    import onnx
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, quantize_static

    from onnx_e2e import convert
    from onnx_written import check_written, run_ort_here

    rng = np.random.default_rng(4)

    class Calibration(CalibrationDataReader):
        def __init__(self):
            self.feeds = iter([{"x": rng.standard_normal((1, 2, 5, 5)).astype(np.float32)} for _ in range(4)])

        def get_next(self):
            return next(self.feeds, None)

    nodes = [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Pad", ["c", "pads", "v"], ["p"]),
             helper.make_node("Conv", ["p", "w2"], ["y"])]
    inits = {"w": rng.standard_normal((3, 2, 1, 1)).astype(np.float32), "pads": PADS, "v": np.float32(fill),
             "w2": rng.standard_normal((2, 3, 3, 3)).astype(np.float32)}
    onnx.save(model(nodes, [("x", [1, 2, 5, 5])], [("y", None)], inits), str(tmp_path / "m.onnx"))
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        quantize_static(str(tmp_path / "m.onnx"), str(tmp_path / "q.onnx"), Calibration(), quant_format=QuantFormat.QDQ)
    q = onnx.load(str(tmp_path / "q.onnx"))
    producers = {o: n.op_type for n in q.graph.node for o in n.output}
    pad = next(n for n in q.graph.node if n.op_type == "Pad")
    assert producers[pad.input[2]] == "DequantizeLinear"
    buf, importer, _, graph = convert(q)
    scales = {i.name: onnx.numpy_helper.to_array(i) for i in q.graph.initializer}
    step = max(float(np.max(scales[n.input[1]])) for n in q.graph.node if n.op_type == "DequantizeLinear")
    assert check_written(q, q.SerializeToString(), buf, graph, list(importer.output_names), run_ort_here,
                         np.random.default_rng(2), quant_step=step) == "compared"
