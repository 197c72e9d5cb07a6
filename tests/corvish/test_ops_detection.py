"""TFLite_Detection_PostProcess is handed to gen_ssd_output: the anchors leave
the graph, and the model's outputs are the scores and the decoded boxes."""
import numpy as np

import irbuild as b
from opsbuild import f32, run


def test_detection_post_process_hand_off(tmp_path):
    n = 6
    g = b.graph()
    b.data_input(g, "boxes", [1, n, 4])
    b.data_input(g, "logits", [1, n, 3])
    b.node(g, "scores", "Sigmoid", ["logits"], shapes=[[1, n, 3]])
    anchors = np.abs(f32(n, 4, seed=1)) + 0.1
    b.const(g, "anchors", anchors)
    b.node(g, "TFLite_Detection_PostProcess", "TFLite_Detection_PostProcess", ["boxes", "scores", "anchors"],
           y_scale=10.0, x_scale=10.0, w_scale=5.0, h_scale=5.0)
    m = run(tmp_path, g)
    assert "anchors" not in m and "TFLite_Detection_PostProcess" not in m
    assert m.outputs == ["scores", "ssd_post_process_corner_concat"]
    boxes = f32(1, n, 4, seed=2)
    logits = f32(1, n, 3, seed=3).astype(np.float64)
    out = m.evaluate({"boxes": boxes, "logits": logits})
    ty, tx, th, tw = (boxes[0, :, k].astype(np.float64) for k in range(4))
    ay, ax, ah, aw = (anchors[:, k].astype(np.float64) for k in range(4))
    yc, xc = ty / 10 * ah + ay, tx / 10 * aw + ax
    h, w = np.exp(th / 5) * ah, np.exp(tw / 5) * aw
    expected = np.stack([yc - h / 2, xc - w / 2, yc + h / 2, xc + w / 2], axis=-1)[None]
    np.testing.assert_allclose(out["ssd_post_process_corner_concat"], expected, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(out["scores"], 1 / (1 + np.exp(-logits)), rtol=1e-6)
