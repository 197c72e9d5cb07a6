"""An IR node spelled as the converter names a node of its own (a batch
norm's mean constant) converts to a file that computes what the IR says."""
import numpy as np

import irbuild as b
from opsbuild import f32, run


def test_a_relu_named_as_a_batch_norms_mean(tmp_path):
    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 3])
    b.node(g, "bn", "BatchNorm", ["x"], shapes=[[1, 4, 4, 3]], scale=True, bias=True, epsilon=0.001)
    b.node(g, "bn_mean", "Relu", ["x"], shapes=[[1, 4, 4, 3]])
    r = np.random.default_rng(0)
    e = {k: v.astype(np.float32) for k, v in {"scale": r.uniform(0.5, 2, 3), "bias": r.standard_normal(3),
                                              "mean": r.standard_normal(3), "var": r.uniform(0.1, 2, 3)}.items()}
    m = run(tmp_path, g, {"bn": e})
    assert m["bn"]["mean"] != "bn_mean"
    x = f32(1, 4, 4, 3, seed=1).astype(np.float64)
    got = m.evaluate({"x": x})
    want = (x - e["mean"]) / np.sqrt(e["var"].astype(np.float64) + np.float32(0.001)) * e["scale"] + e["bias"]
    np.testing.assert_allclose(got["bn"], want, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(got["bn_mean"], np.maximum(x, 0), rtol=0, atol=0)
