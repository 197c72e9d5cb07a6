"""TFLite_Detection_PostProcess: the anchors leave the graph, and each head's
outputs are its scores and its decoded boxes, whatever the head and the
model's other nodes are named; the decoder computes what LiteRT's does."""
import os
import subprocess
import sys

import numpy as np
import pytest

import irbuild as b
from opsbuild import f32, run

N, CLASSES = 6, 3
SCALES = dict(y_scale=10.0, x_scale=10.0, w_scale=5.0, h_scale=5.0)


def anchors_of(seed):
    return (np.abs(f32(N, 4, seed=seed)) + 0.1).astype(np.float32)


def add_head(g, head="TFLite_Detection_PostProcess", boxes="boxes", logits="logits", scores="scores",
             anchors="anchors", seed=1):
    """A detection head fed by two graph inputs (box encodings, class logits
    through a Sigmoid) and an anchors constant; returns the anchors."""
    b.data_input(g, boxes, [1, N, 4])
    b.data_input(g, logits, [1, N, CLASSES])
    b.node(g, scores, "Sigmoid", [logits], shapes=[[1, N, CLASSES]])
    values = anchors_of(seed)
    b.const(g, anchors, values)
    b.node(g, head, "TFLite_Detection_PostProcess", [boxes, scores, anchors], **SCALES)
    return values


def decoded(encodings, anchors):
    """TensorFlow Lite's centre-size decoding, in float64."""
    ty, tx, th, tw = (encodings[0, :, k].astype(np.float64) for k in range(4))
    ay, ax, ah, aw = (anchors[:, k].astype(np.float64) for k in range(4))
    yc = ty / SCALES["y_scale"] * ah + ay
    xc = tx / SCALES["x_scale"] * aw + ax
    h = np.exp(th / SCALES["h_scale"]) * ah
    w = np.exp(tw / SCALES["w_scale"]) * aw
    return np.stack([yc - h / 2, xc - w / 2, yc + h / 2, xc + w / 2], axis=-1)[None]


def check_head(out, feeds, anchors, scores, boxes, boxes_input="boxes", logits_input="logits"):
    np.testing.assert_allclose(out[boxes], decoded(feeds[boxes_input], anchors), rtol=1e-5, atol=1e-6)
    assert out[scores].shape == (1, N, CLASSES)
    np.testing.assert_allclose(out[scores], 1 / (1 + np.exp(-feeds[logits_input].astype(np.float64))), rtol=1e-6)


def feeds_for(*heads):
    """Values of each head's (box encodings, logits) inputs."""
    feeds = {}
    for k, (boxes, logits) in enumerate(heads):
        feeds[boxes], feeds[logits] = f32(1, N, 4, seed=10 + 2 * k), f32(1, N, CLASSES, seed=11 + 2 * k)
    return feeds


# A model's names that the decoder's own spellings meet: each head keeps the
# spellings that are free, and its outputs are its scores and its boxes.
@pytest.mark.parametrize("names, boxes_output", [
    ({}, "ssd_post_process_corner_concat"),
    ({"head": "post"}, "ssd_post_process_corner_concat"),
    ({"scores": "ssd_post_process_y"}, "ssd_post_process_corner_concat"),
    ({"logits": "ssd_post_process_x_factor"}, "ssd_post_process_corner_concat"),
    ({"boxes": "ssd_post_process_ty"}, "ssd_post_process_corner_concat"),
    ({"scores": "ssd_post_process_corner_concat"}, "ssd_post_process_corner_concat_1"),
], ids=["default", "head-named-post", "scores-named-y", "input-named-x-factor", "boxes-named-ty",
        "scores-named-corner-concat"])
def test_one_head_whatever_the_names(tmp_path, names, boxes_output):
    g = b.graph()
    anchors = add_head(g, **names)
    m = run(tmp_path, g)
    scores, logits, boxes = names.get("scores", "scores"), names.get("logits", "logits"), names.get("boxes", "boxes")
    assert m.outputs == [scores, boxes_output]
    assert "anchors" not in m and names.get("head", "TFLite_Detection_PostProcess") not in m
    feeds = feeds_for((boxes, logits))
    check_head(m.evaluate(feeds), feeds, anchors, scores, boxes_output, boxes, logits)


@pytest.mark.parametrize("reference, output", [("scores:0", "scores"), ("split:1", "split:1")])
def test_the_scores_an_output_reference_names(tmp_path, reference, output):
    g = b.graph()
    b.data_input(g, "boxes", [1, N, 4])
    b.data_input(g, "logits", [1, N, 2 * CLASSES])
    b.node(g, "scores", "Sigmoid", ["logits"], shapes=[[1, N, 2 * CLASSES]])
    b.const(g, "axis", np.array(2, np.int32), dims=[])
    b.node(g, "split", "Split", ["axis", "scores"], shapes=[[1, N, CLASSES]] * 2, num_split=2)
    anchors = anchors_of(1)
    b.const(g, "anchors", anchors)
    b.node(g, "head", "TFLite_Detection_PostProcess", ["boxes", reference, "anchors"], **SCALES)
    m = run(tmp_path, g)
    assert m.outputs == [output, "ssd_post_process_corner_concat"]
    feeds = {"boxes": f32(1, N, 4, seed=10), "logits": f32(1, N, 2 * CLASSES, seed=11)}
    out = m.evaluate(feeds)
    np.testing.assert_allclose(out["ssd_post_process_corner_concat"], decoded(feeds["boxes"], anchors), rtol=1e-5,
                               atol=1e-6)
    scores = 1 / (1 + np.exp(-feeds["logits"].astype(np.float64)))
    want = scores if output == "scores" else scores[..., CLASSES:]
    np.testing.assert_allclose(out[output], want, rtol=1e-6)


def test_two_heads_give_two_sets_of_outputs(tmp_path):
    g = b.graph()
    a1 = add_head(g)
    a2 = add_head(g, "TFLite_Detection_PostProcess_1", "boxes_1", "logits_1", "scores_1", "anchors_1", seed=2)
    m = run(tmp_path, g)
    assert m.outputs == ["scores", "ssd_post_process_corner_concat", "scores_1", "ssd_post_process_corner_concat_1"]
    feeds = feeds_for(("boxes", "logits"), ("boxes_1", "logits_1"))
    out = m.evaluate(feeds)
    check_head(out, feeds, a1, "scores", "ssd_post_process_corner_concat")
    check_head(out, feeds, a2, "scores_1", "ssd_post_process_corner_concat_1", "boxes_1", "logits_1")


def test_a_plugin_head_keeps_the_graph_it_merges_into(tmp_path):
    """A plug-in's handler may still merge into a node with add_node; the
    decoder it calls adds its own nodes beside it, under fresh names."""
    from kestrava_bxn.corvish import MMdnnImporter
    from kestrava_bxn.utils import gen_ssd_output

    class Plugin:
        def __init__(self, imp):
            self.imp = imp

        def import_TFLite_Detection_PostProcess(self, node):
            imp = self.imp
            imp.nxgraph.add_node("scores", tagged=True)  # merges, as NetworkX's add_node does
            anchors = imp.get_node_from_graph(node, 2)["np_tensor"]
            imp.nxgraph.remove_node(imp.gen_name(node.input[2]))
            shape = imp.get_node_from_graph(node, 0)["output_shape"]
            gen_ssd_output(imp, imp.gen_name(node.input[0]), shape, "scores", anchors, [10.0, 10.0, 5.0, 5.0])

    g = b.graph()
    anchors = add_head(g)
    imp = MMdnnImporter(b.save(g, tmp_path / "m"), user_ops=[type("S", (), {"MMdnnImporter": Plugin})()])
    graph, inputs, outputs = imp.run()
    assert graph.nodes["scores"]["tagged"] is True and graph.nodes["scores"]["op"] == "sigmoid"
    assert outputs == ["scores", "scores_corner_concat"]
    feeds = feeds_for(("boxes", "logits"))
    import bxn_eval

    check_head(bxn_eval.evaluate(b.convert(graph, inputs, outputs), feeds), feeds, anchors, "scores",
               "scores_corner_concat")


# LiteRT's detection post-processing, run in a child process on one model:
# with no score threshold, no suppression (an IoU is never above 1) and as
# many detections as anchors, it gives every anchor's decoded box, in the
# order of the anchors' best class scores.
LITERT = r"""
import sys
import numpy as np
from ai_edge_litert.interpreter import Interpreter, OpResolverType
it = Interpreter(model_path=sys.argv[1], experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
it.allocate_tensors()
feeds = np.load(sys.argv[2])
for d in it.get_input_details():
    it.set_tensor(d["index"], feeds[d["name"]])
it.invoke()
np.savez(sys.argv[3], **{d["name"]: it.get_tensor(d["index"]) for d in it.get_output_details()})
"""


def test_decoded_boxes_are_litert_s(tmp_path):
    pytest.importorskip("ai_edge_litert")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wenlor"))
    import tflbuild as t
    from flatbuffers import flexbuffers

    anchors = anchors_of(3)
    options = dict(max_detections=N, max_classes_per_detection=1, detections_per_class=N, use_regular_nms=False,
                   nms_score_threshold=-1e9, nms_iou_threshold=1.0, num_classes=CLASSES, **SCALES)
    tensors = [t.T("boxes", [1, N, 4]), t.T("scores", [1, N, CLASSES + 1]), t.T("anchors", [N, 4], data=anchors),
               t.T("detection_boxes", [1, N, 4]), t.T("detection_classes", [1, N]), t.T("detection_scores", [1, N]),
               t.T("num_detections", [1])]
    model = t.build(tensors, [(0, [0, 1, 2], [3, 4, 5, 6], None, {"custom_options": bytes(flexbuffers.Dumps(options))})],
                    inputs=[0, 1], outputs=[3, 4, 5, 6],
                    opcodes=[{"builtin": t.OP["CUSTOM"], "custom": "TFLite_Detection_PostProcess"}])
    (tmp_path / "m.tflite").write_bytes(model)
    rng = np.random.default_rng(4)
    encodings = rng.normal(size=(1, N, 4)).astype(np.float32)
    class_scores = rng.permutation(N * (CLASSES + 1)).reshape(1, N, CLASSES + 1).astype(np.float32) / 100
    np.savez(tmp_path / "in.npz", boxes=encodings, scores=class_scores)
    proc = subprocess.run([sys.executable, "-c", LITERT, str(tmp_path / "m.tflite"), str(tmp_path / "in.npz"),
                           str(tmp_path / "out.npz")], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    litert = np.load(tmp_path / "out.npz")

    g = b.graph()
    b.data_input(g, "boxes", [1, N, 4])
    b.data_input(g, "scores", [1, N, CLASSES + 1])
    b.const(g, "anchors", anchors)
    b.node(g, "head", "TFLite_Detection_PostProcess", ["boxes", "scores", "anchors"], **SCALES)
    m = run(tmp_path, g)
    assert m.outputs == ["scores", "ssd_post_process_corner_concat"]
    out = m.evaluate({"boxes": encodings, "scores": class_scores})
    order = np.argsort(-class_scores[0, :, 1:].max(axis=1), kind="stable")
    np.testing.assert_allclose(out["ssd_post_process_corner_concat"][0, order], litert["detection_boxes"][0],
                               rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(out["scores"], class_scores)
