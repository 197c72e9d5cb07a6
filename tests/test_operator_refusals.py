"""The refusals column of src/OPERATORS.md (each handler entry's `refuses`)
held against what the handlers refuse: a model of each case, built with its
format's own tools, is refused by the operator's handler, and the operator's
row says so."""
import importlib
import os
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("wenlor", "corvish"):
    if os.path.join(HERE, sub) not in sys.path:
        sys.path.insert(0, os.path.join(HERE, sub))

MODULES = {"ONNX": "pilvane", "NNEF": "dulmark", "MMdnn": "corvish", "TensorFlow Lite": "wenlor"}


def refuses(fmt, operator, handler=None):
    """The refusals column of the operator's row (the row of `handler` where
    the operator has several)."""
    rows = [e for e in importlib.import_module("kestrava_bxn." + MODULES[fmt])._operator_table()
            if e["name"] == operator and (handler is None or e["handler"] == handler)]
    assert len(rows) == 1, rows
    return rows[0]["refuses"]


# ---- the models, each built with its format's own tools

def onnx_resize(opset=13, inputs=3, **attrs):
    from onnx import TensorProto, helper

    def build(scales=(1.0, 1.0, 2.0, 2.0), y=(1, 3, 8, 8)):
        names = ["x", "", "scales"] if inputs == 3 else ["x", "scales"]
        graph = helper.make_graph(
            [helper.make_node("Resize", names, ["y"], **attrs)], "g",
            [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
            [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(y))],
            [helper.make_tensor("scales", TensorProto.FLOAT, [4], list(scales))])
        return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]).SerializeToString()

    return build


def onnx_run(model):
    from kestrava_bxn.pilvane import ONNXImporter

    ONNXImporter(model).run()


def onnx_pool(op, opset, outputs=1, **attrs):
    from onnx import TensorProto, helper

    out = [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 2, 2]),
           helper.make_tensor_value_info("i", TensorProto.INT64, [1, 3, 2, 2])][:outputs]
    graph = helper.make_graph([helper.make_node(op, ["x"], ["y", "i"][:outputs], kernel_shape=[2, 2], **attrs)], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])], out)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]).SerializeToString()


def nnef_run(tmp_path, body):
    from kestrava_bxn.dulmark import NNEFImporter

    path = tmp_path / "graph.nnef"
    path.write_text("version 1.0;\ngraph G( x ) -> ( y )\n{\n    x = external<scalar>(shape = [1, 3, 4, 4]);\n"
                    f"    {body}\n}}\n")
    NNEFImporter(str(path), "nchw").run()


def mmdnn_run(tmp_path, build):
    import irbuild as b
    from kestrava_bxn.corvish import MMdnnImporter

    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 2])
    build(b, g)
    MMdnnImporter(b.save(g, tmp_path / "m")).run()


def ints_as_floats(b):
    """An IR tensor of code 1 (float32) whose values sit in int_val."""
    t = b.tensor([], [2], b.FLOAT32)
    t.int_val.extend([1, 2])
    return t


def detection_head(y_scale=10.0, anchors_given=True):
    """A detection head of 4 anchors."""

    def build(b, g):
        b.data_input(g, "boxes", [1, 4, 4])
        b.data_input(g, "scores", [1, 4, 3])
        if anchors_given:
            b.const(g, "anchors", np.full((4, 4), 0.5, np.float32))
        else:
            b.data_input(g, "anchors", [4, 4])
        b.node(g, "head", "TFLite_Detection_PostProcess", ["boxes", "scores", "anchors"], y_scale=y_scale,
               x_scale=10.0, w_scale=5.0, h_scale=5.0)

    return build


def tflite_run(tmp_path, operator, options):
    import tflbuild as t
    from kestrava_bxn.wenlor import TFLiteImporter

    model = t.build([t.T("x", [1, 4, 4, 2]), t.T("size", [2], t.INT32, data=np.int32([8, 8])),
                     t.T("y", [1, 8, 8, 2])],
                    [(0, [0, 1], [2], options)], [0], [2], [operator])
    TFLiteImporter(bytes(model)).run()


# (format, operator, handler or None, the fragment its row holds, how to make the refused model)
CASES = {
    "onnx-resize-cubic": ("ONNX", "Resize", "import_Resize<false>", "a mode other than `nearest` and `linear`",
                          lambda tmp: onnx_run(onnx_resize(mode="cubic")())),
    "onnx-resize-crop": ("ONNX", "Resize", "import_Resize<false>", "`tf_crop_and_resize`",
                         lambda tmp: onnx_run(onnx_resize(coordinate_transformation_mode="tf_crop_and_resize")())),
    "onnx-resize-channels": ("ONNX", "Resize", "import_Resize<false>",
                             "a resize of another dimension than height and width",
                             lambda tmp: onnx_run(onnx_resize()((1.0, 2.0, 2.0, 2.0), (1, 6, 8, 8)))),
    "onnx-resize-antialias": ("ONNX", "Resize", "import_Resize<false>", "`antialias` when shrinking",
                              lambda tmp: onnx_run(onnx_resize(18, mode="linear", antialias=1)((1, 1, 0.5, 0.5),
                                                                                                (1, 3, 2, 2)))),
    "onnx-resize-10-cubic": ("ONNX", "Resize", "import_Resize<true>", "a mode other than `nearest` and `linear`",
                             lambda tmp: onnx_run(onnx_resize(10, inputs=2, mode="cubic")())),
    "onnx-maxpool-dilations": ("ONNX", "MaxPool", None, "`dilations` other than 1",
                               lambda tmp: onnx_run(onnx_pool("MaxPool", 13, dilations=[2, 2]))),
    "onnx-maxpool-indices": ("ONNX", "MaxPool", None, "the indices output",
                             lambda tmp: onnx_run(onnx_pool("MaxPool", 13, outputs=2, strides=[2, 2]))),
    "onnx-averagepool-dilations": ("ONNX", "AveragePool", None, "`dilations` other than 1",
                                   lambda tmp: onnx_run(onnx_pool("AveragePool", 19, dilations=[2, 2]))),
    "nnef-pad-negative": ("NNEF", "pad", None, "negative padding",
                          lambda tmp: nnef_run(tmp, "y = pad(x, padding = [(0, 0), (0, 0), (-1, 0), (0, 0)]);")),
    "nnef-pad-reflect": ("NNEF", "pad", None, "reflecting as many cells as the axis holds or more",
                         lambda tmp: nnef_run(tmp, "y = pad(x, padding = [(0, 0), (0, 0), (4, 0), (0, 0)], "
                                                   "border = 'reflect');")),
    "mmdnn-pad-edge": ("MMdnn", "Pad", None, "a mode other than constant",
                       lambda tmp: mmdnn_run(tmp, lambda b, g: b.node(g, "p", "Pad", ["x"], [[1, 6, 6, 2]],
                                                                      pads=[0, 1, 1, 0, 0, 1, 1, 0], mode="EDGE"))),
    "mmdnn-argmax": ("MMdnn", "MaxPoolWithArgmax", None, "reads the argmax output",
                     lambda tmp: mmdnn_run(tmp, lambda b, g: (
                         b.node(g, "mp", "MaxPoolWithArgmax", ["x"], padding="VALID", ksize=[1, 2, 2, 1],
                                strides=[1, 2, 2, 1]),
                         b.node(g, "idx", "Relu", ["mp:1"])))),
    "mmdnn-const-field": ("MMdnn", "Const", None, "listed in another field than the one their code reads",
                          lambda tmp: mmdnn_run(tmp, lambda b, g: (
                              b.node(g, "c", "Const", shapes=[[2]], value=ints_as_floats(b)),
                              b.node(g, "m", "Mul", ["x", "c"], [[1, 4, 4, 2]])))),
    "mmdnn-mean-axes-at-run-time": ("MMdnn", "Mean", None, "axes that are not given as a constant input",
                                    lambda tmp: mmdnn_run(tmp, lambda b, g: (
                                        b.data_input(g, "axes", [2]),
                                        b.node(g, "r", "Mean", ["x", "axes"], [[1, 2]])))),
    "mmdnn-detection-zero-scale": ("MMdnn", "TFLite_Detection_PostProcess", None, "a scale of 0",
                                   lambda tmp: mmdnn_run(tmp, detection_head(y_scale=0.0))),
    "mmdnn-detection-anchors-at-run-time": ("MMdnn", "TFLite_Detection_PostProcess", None,
                                            "anchors that are not a constant",
                                            lambda tmp: mmdnn_run(tmp, detection_head(anchors_given=False))),
    "tflite-resize-both-flags": ("TensorFlow Lite", "RESIZE_BILINEAR", None,
                                 "both `align_corners` and `half_pixel_centers`",
                                 lambda tmp: tflite_run(tmp, "RESIZE_BILINEAR", {
                                     "type": "ResizeBilinearOptions",
                                     "fields": {"align_corners": True, "half_pixel_centers": True}})),
}


@pytest.mark.parametrize("case", list(CASES))
def test_what_a_handler_refuses_its_row_says(tmp_path, case):
    fmt, operator, handler, fragment, make = CASES[case]
    with pytest.raises(ValueError) as e:
        make(tmp_path)
    from kestrava_bxn.errors import reason

    assert operator in reason(e.value), reason(e.value)  # (refused by that operator's handler)
    assert fragment in refuses(fmt, operator, handler)
