"""Random ONNX Resize cases against ONNX Runtime (run by hand, bounded):

    python tests/pilvane/resize_fuzz.py [seed] [seconds]

Each case (mode, coordinate transformation, nearest mode, input size 1..12,
scales from a list of whole, dyadic and non-dyadic factors, or sizes 1..29)
must either convert to a file that computes ONNX Runtime's result within
1e-5 or be refused naming the Resize node. Prints the counts and every
other outcome; exits 1 when there is one."""
import collections
import contextlib
import io
import os
import sys
import time

import numpy as np
import onnxruntime as ort
from onnx import helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from onnx_e2e import check_against_ort, model  # noqa: E402

COORDS = ["half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_half_pixel_for_nn",
          "half_pixel_symmetric"]
NEAREST = ["round_prefer_floor", "round_prefer_ceil", "floor", "ceil"]
SCALES = [0.25, 1 / 3, 0.5, 0.6, 0.75, 1.0, 1.25, 1.5, 2.0, 2.5, 3.0, 1 / 7, 4.0, 5 / 3]
CHANNELS = 13  # never equal to a spatial size, so the test helper tells NCHW from NHWC


def main(seed=0, seconds=120.0):
    ort.set_default_logger_severity(3)
    rng = np.random.default_rng(seed)
    counts, other = collections.Counter(), []
    start = time.time()
    while time.time() - start < seconds:
        mode, coord, nearest = str(rng.choice(["nearest", "linear"])), str(rng.choice(COORDS)), str(rng.choice(NEAREST))
        h, w = int(rng.integers(1, 13)), int(rng.integers(1, 13))
        attrs = {"mode": mode, "coordinate_transformation_mode": coord, "nearest_mode": nearest}
        if rng.random() < 0.5:
            sh, sw = float(rng.choice(SCALES)), float(rng.choice(SCALES))
            if int(np.float32(sh) * h) < 1 or int(np.float32(sw) * w) < 1:
                continue
            inits, names, what = {"s": np.array([1, 1, sh, sw], np.float32)}, ["x", "", "s"], ("scales", sh, sw)
        else:
            oh, ow = int(rng.integers(1, 30)), int(rng.integers(1, 30))
            inits, names, what = {"z": np.array([1, CHANNELS, oh, ow], np.int64)}, ["x", "", "", "z"], ("sizes", oh, ow)
        m = model([helper.make_node("Resize", names, ["y"], **attrs)], [("x", (1, CHANNELS, h, w))], [("y", None)],
                  inits, opset=19 if coord == "half_pixel_symmetric" else 13)
        case = (mode, coord, nearest, (h, w), what)
        try:
            with contextlib.redirect_stderr(io.StringIO()):
                check_against_ort(m, atol=1e-5, rtol=0)
            counts[(mode, "exact")] += 1
        except ValueError as e:
            if "Resize node 'y'" in str(e) and "\n" not in str(e):
                counts[(mode, "refused")] += 1
            else:
                other.append((case, str(e)[:300]))
        except AssertionError as e:
            other.append((case, str(e)[:300]))
    print(dict(counts))
    for case, text in other:
        print(case, text)
    return 1 if other else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 0, float(sys.argv[2]) if len(sys.argv) > 2 else 120.0))
