"""Models of TensorFlow's converter quantised with 16-bit activations and
8-bit weights (tests/fixtures/tflite/int16x8, made by make_fixtures.py
there): the converter writes every bias of such a model as int64, an
all-zero one for a layer without one, and the fixed output grids of SOFTMAX,
LOGISTIC and TANH. Each converts, and the written file gives TensorFlow
Lite's outputs to one output step, except where its int16 kernels
approximate: SOFTMAX's exponentials (3 steps) and RESIZE_BILINEAR's
interpolation weights (about 0.6% of the output's range)."""
import pathlib

import pytest

from test_single_ops import check_against_tflite

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "tflite" / "int16x8"
STEPS = {"softmax": 3, "resize": 180}


@pytest.mark.parametrize("name", sorted(p.stem for p in FIXTURES.glob("*.tflite")))
def test_int16x8_model_of_tensorflows_converter_computes_what_tflite_computes(name):
    check_against_tflite(name, FIXTURES, STEPS.get(name, 1))
