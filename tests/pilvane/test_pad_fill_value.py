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
    QuantizeLinear -> DequantizeLinear -> Pad (real fill) -> output = qdq.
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
    ]
    code = 0 if fill_code is None else fill_code
    inits = {"s": SCALE, "z": ZERO, "pads": PADS, "fill": np.uint8(code), "w": w, "ws": np.float32(0.01),
             "wz": np.int8(0), "ys": np.float32(0.05), "yz": np.uint8(128),
             "real_fill": np.float32((code - int(ZERO)) * SCALE)}
    if fill_code is None:
        del inits["fill"]
    return model(nodes, [("x", [1, 2, 4, 4])],
                 [("alone", [1, 2, 7, 7]), ("conv", [1, 3, 6, 6]), ("qdq", [1, 2, 7, 7])], inits)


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
