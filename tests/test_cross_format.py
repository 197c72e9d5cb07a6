"""One table of cross-format cases, run against every importer.

Each row is a case in one format: the model is built with that format's own
tools (tests/wenlor/tflbuild.py, onnx.helper, NNEF text through nnef-tools'
parser, an MMdnn IR GraphDef), converted with its importer and the writer's
default options, and what the written file computes (tests/bxn_eval.py) is
compared with the format's runtime: LiteRT's interpreter, ONNX Runtime,
nnef-tools' interpreter, the suite's NumPy reading of MMdnn's IR
(tests/corvish/irref.py). A case the format's runtime itself refuses is
refused by the converter in one line: its row is Refused(builder, pattern).

Adding a row: write a function that builds the case and returns a Model (the
format's runner, the model, its feeds), and list it in ROWS under the case's
name and the format (wrapped in Refused where the conversion must end in a
one-line refusal matching the pattern). A case a format cannot state (MMdnn's outputs are the
nodes no other node reads, so no value a node reads is an output) has no row
for that format; NOT_STATED says why, so that the table shows every case for
every format.
"""
import contextlib
import dataclasses
import io
import os
import re
import sys
import typing

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("wenlor", "pilvane", "corvish", "dulmark"):
    if os.path.join(HERE, sub) not in sys.path:
        sys.path.insert(0, os.path.join(HERE, sub))

import bxn_eval  # noqa: E402
import bxnfile  # noqa: E402
from kestrava_bxn.convert import ConversionError, ModelGraph, convert_to_bytes  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402


@dataclasses.dataclass
class Refused:
    """A row whose model the converter refuses in one line matching `pattern`."""
    build: typing.Callable
    pattern: str


def rand(*shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


@dataclasses.dataclass
class Model:
    """A model of one format: `path` the file (an NNEF directory, an MMdnn
    prefix), `feeds` its inputs in the format's own order, `runner` the
    format's (one of RUNNERS)."""
    runner: str
    path: str
    feeds: dict
    extra: typing.Any = None  # what the runner's reference needs (MMdnn: the graph and weights)


def refusal(path):
    """The front end's refusal of the model at `path`: one line."""
    with pytest.raises(ConversionError) as info, contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        convert_to_bytes(path)
    text = str(info.value)
    assert len(text.splitlines()) == 1, text
    return text


# --- the runtimes --------------------------------------------------------------

def tflite_reference(m):
    """LiteRT's outputs, from a child process (it can end the process on a
    model it does not take)."""
    import pathlib

    pytest.importorskip("ai_edge_litert.interpreter")
    from test_against_interpreter import interpreter_outputs

    with open(m.path, "rb") as f:
        return interpreter_outputs(pathlib.Path(m.path).parent, f.read(), m.feeds)


def onnx_reference(m):
    import onnxruntime as ort

    sess = ort.InferenceSession(m.path, providers=["CPUExecutionProvider"])
    return dict(zip([o.name for o in sess.get_outputs()], sess.run(None, m.feeds)))


def nnef_reference(m):
    import nnef_reference as ref

    return ref.reference(m.path, m.feeds)


def mmdnn_reference(m):
    import irref

    graph, weights = m.extra
    return {name: np.asarray(value) for name, value in
            irref.run(graph, weights, m.feeds, irref.outputs_of(graph)).items()}


RUNNERS = {"tflite": tflite_reference, "onnx": onnx_reference, "nnef": nnef_reference, "mmdnn": mmdnn_reference}


def importer(m):
    if m.runner == "tflite":
        from kestrava_bxn.wenlor import TFLiteImporter
        return TFLiteImporter(m.path)
    if m.runner == "onnx":
        from kestrava_bxn.pilvane import ONNXImporter
        return ONNXImporter(m.path)
    if m.runner == "nnef":
        from kestrava_bxn.dulmark import NNEFImporter
        return NNEFImporter(m.path, "nchw")
    from kestrava_bxn.corvish import MMdnnImporter
    return MMdnnImporter(m.path)


def converted(m):
    """The written file (verified) and the importer's graph."""
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        graph, inputs, outputs = importer(m).run()
        data = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    bxnfile.verify(data)
    return data, graph


def nhwc_chosen(graph, name):
    """Whether the file holds the value of graph input or output `name` in
    NHWC where the model holds it NCHW."""
    return name in graph and graph.nodes[name].get("chosen_layout") == "nhwc"


def check(m, atol=1e-5):
    """The written file computes what the format's runtime computes: the same
    outputs, shapes and values, each in the order the importer chose for it."""
    data, graph = converted(m)
    want = RUNNERS[m.runner](m)
    feeds = {k: (v.transpose(0, 2, 3, 1) if nhwc_chosen(graph, k) else v).astype(np.float64)
             for k, v in m.feeds.items()}
    got = bxn_eval.evaluate(data, feeds)
    assert sorted(got) == sorted(want)
    for name, value in want.items():
        ours = got[name].transpose(0, 3, 1, 2) if nhwc_chosen(graph, name) else got[name]
        assert ours.shape == value.shape, (name, ours.shape, value.shape)
        np.testing.assert_allclose(ours, value, rtol=1e-5, atol=atol, err_msg=name)


# --- builders -------------------------------------------------------------------

def tflite(tmp, tensors, ops, inputs, outputs, opcodes, feeds):
    import tflbuild as tb

    path = str(tmp / "m.tflite")
    with open(path, "wb") as f:
        f.write(tb.build(tensors, ops, inputs, outputs, opcodes))
    return Model("tflite", path, feeds)


def onnx_model(tmp, nodes, inputs, outputs, initializers, feeds, opset=13):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    def info(name, shape):
        return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)

    graph = helper.make_graph(nodes, "g", [info(*i) for i in inputs], [info(*o) for o in outputs],
                              [numpy_helper.from_array(v, k) for k, v in initializers.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    onnx.checker.check_model(m, full_check=True)
    path = str(tmp / "m.onnx")
    onnx.save(m, path)
    return Model("onnx", path, feeds)


def nnef_model(tmp, text, weights, feeds):
    import nnef_run

    c = nnef_run.case(tmp / "nnef", text, weights)
    return Model("nnef", str(c.dir), feeds)


def mmdnn_model(tmp, graph, weights, feeds):
    import irbuild

    prefix = irbuild.save(graph, tmp / "m", weights)
    return Model("mmdnn", prefix, feeds, (graph, weights))


def conv_options():
    return {"type": "Conv2DOptions", "fields": {"padding": 1, "stride_w": 1, "stride_h": 1}}


# A convolution's filter that is also a graph output: the file gives it as
# the model holds it, whatever layout the convolution reads it in.

def weight_output_tflite(tmp):
    from tflbuild import T

    w = rand(3, 1, 1, 2, seed=1)
    return tflite(tmp, [T("x", [1, 4, 4, 2]), T("w", [3, 1, 1, 2], data=w), T("b", [3], data=rand(3, seed=2)),
                        T("y", [1, 4, 4, 3])],
                  [(0, [0, 1, 2], [3], conv_options())], [0], [3, 1], ["CONV_2D"], {"x": rand(1, 4, 4, 2)})


def weight_output_onnx(tmp):
    from onnx import helper

    return onnx_model(tmp, [helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])],
                      [("x", [1, 2, 4, 4])], [("y", [1, 3, 4, 4]), ("w", [3, 2, 3, 3])],
                      {"w": rand(3, 2, 3, 3, seed=1)}, {"x": rand(1, 2, 4, 4)})


def weight_output_nnef(tmp):
    return nnef_model(tmp, """graph G(x) -> (y, w)
{
    x = external<scalar>(shape = [1, 2, 4, 4]);
    w = variable<scalar>(shape = [3, 2, 3, 3], label = 'w');
    y = conv(x, w, 0.0, padding = [(1, 1), (1, 1)]);
}
""", {"w": rand(3, 2, 3, 3, seed=1)}, {"x": rand(1, 2, 4, 4)})


def weight_output_mmdnn(tmp):
    # A constant nothing reads is one of the model's outputs.
    import irbuild as b

    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 2])
    b.node(g, "y", "Relu", ["x"], shapes=[[1, 4, 4, 2]])
    b.const(g, "c", rand(2, 3, seed=1))
    return mmdnn_model(tmp, g, None, {"x": rand(1, 4, 4, 2)})


# A pad of zeros before a convolution (which a pass folds into it) that is
# also a graph output.

def pad_output_tflite(tmp):
    from tflbuild import T
    import tflbuild as tb

    return tflite(tmp, [T("x", [1, 4, 4, 2]), T("p", [4, 2], tb.INT32, data=np.int32([[0, 0], [1, 1], [1, 1], [0, 0]])),
                        T("xp", [1, 6, 6, 2]), T("w", [3, 3, 3, 2], data=rand(3, 3, 3, 2, seed=1)),
                        T("b", [3], data=rand(3, seed=2)), T("y", [1, 4, 4, 3])],
                  [(0, [0, 1], [2]), (1, [2, 3, 4], [5], dict(conv_options(), fields={"padding": 1, "stride_w": 1,
                                                                                       "stride_h": 1}))],
                  [0], [5, 2], ["PAD", "CONV_2D"], {"x": rand(1, 4, 4, 2)})


def pad_output_onnx(tmp):
    from onnx import helper

    return onnx_model(tmp, [helper.make_node("Pad", ["x", "pads"], ["xp"]), helper.make_node("Conv", ["xp", "w"], ["y"])],
                      [("x", [1, 2, 4, 4])], [("y", [1, 3, 4, 4]), ("xp", [1, 2, 6, 6])],
                      {"w": rand(3, 2, 3, 3, seed=1), "pads": np.int64([0, 0, 1, 1, 0, 0, 1, 1])},
                      {"x": rand(1, 2, 4, 4)})


def pad_output_nnef(tmp):
    return nnef_model(tmp, """graph G(x) -> (y, xp)
{
    x = external<scalar>(shape = [1, 2, 4, 4]);
    w = variable<scalar>(shape = [3, 2, 3, 3], label = 'w');
    xp = pad(x, padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);
    y = conv(xp, w, 0.0, padding = [(0, 0), (0, 0)]);
}
""", {"w": rand(3, 2, 3, 3, seed=1)}, {"x": rand(1, 2, 4, 4)})


# A transpose whose inverse follows it (a pass removes the pair) that is a
# graph output.

def transpose_output_tflite(tmp):
    from tflbuild import T
    import tflbuild as tb

    return tflite(tmp, [T("x", [1, 2, 4, 3]), T("p1", [4], tb.INT32, data=np.int32([0, 3, 1, 2])),
                        T("t", [1, 3, 2, 4]), T("p2", [4], tb.INT32, data=np.int32([0, 2, 3, 1])),
                        T("u", [1, 2, 4, 3]), T("y", [1, 2, 4, 3])],
                  [(0, [0, 1], [2]), (0, [2, 3], [4]), (1, [4], [5])], [0], [5, 2], ["TRANSPOSE", "RELU"],
                  {"x": rand(1, 2, 4, 3)})


def transpose_output_onnx(tmp):
    from onnx import helper

    return onnx_model(tmp, [helper.make_node("Transpose", ["x"], ["t"], perm=[0, 2, 3, 1]),
                            helper.make_node("Transpose", ["t"], ["u"], perm=[0, 3, 1, 2]),
                            helper.make_node("Relu", ["u"], ["y"])],
                      [("x", [1, 3, 2, 4])], [("y", [1, 3, 2, 4]), ("t", [1, 2, 4, 3])], {}, {"x": rand(1, 3, 2, 4)})


def transpose_output_nnef(tmp):
    return nnef_model(tmp, """graph G(x) -> (y, t)
{
    x = external<scalar>(shape = [1, 3, 2, 4]);
    t = transpose(x, axes = [0, 2, 3, 1]);
    u = transpose(t, axes = [0, 3, 1, 2]);
    y = relu(u);
}
""", {}, {"x": rand(1, 3, 2, 4)})


# A value computed from constants (folded when converting) that a node reads
# and that is a graph output.

def folded_output_tflite(tmp):
    from tflbuild import T

    return tflite(tmp, [T("x", [1, 3]), T("a", [1, 3], data=rand(1, 3, seed=1)), T("b", [1, 3], data=rand(1, 3, seed=2)),
                        T("c", [1, 3]), T("y", [1, 3])],
                  [(0, [1, 2], [3], {"type": "AddOptions"}), (0, [0, 3], [4], {"type": "AddOptions"})], [0], [4, 3],
                  ["ADD"], {"x": rand(1, 3)})


def folded_output_onnx(tmp):
    from onnx import helper

    return onnx_model(tmp, [helper.make_node("Add", ["a", "b"], ["c"]), helper.make_node("Add", ["x", "c"], ["y"])],
                      [("x", [1, 3])], [("y", [1, 3]), ("c", [1, 3])],
                      {"a": rand(1, 3, seed=1), "b": rand(1, 3, seed=2)}, {"x": rand(1, 3)})


def folded_output_nnef(tmp):
    return nnef_model(tmp, """graph G(x) -> (y, c)
{
    x = external<scalar>(shape = [1, 3]);
    a = variable<scalar>(shape = [1, 3], label = 'a');
    b = variable<scalar>(shape = [1, 3], label = 'b');
    c = add(a, b);
    y = add(x, c);
}
""", {"a": rand(1, 3, seed=1), "b": rand(1, 3, seed=2)}, {"x": rand(1, 3)})


# A graph input that is also a graph output.

def input_output_tflite(tmp):
    from tflbuild import T

    return tflite(tmp, [T("x", [1, 2, 2, 3]), T("y", [1, 2, 2, 3])], [(0, [0], [1])], [0], [1, 0], ["RELU"],
                  {"x": rand(1, 2, 2, 3)})


def input_output_onnx(tmp):
    from onnx import helper

    return onnx_model(tmp, [helper.make_node("Relu", ["x"], ["y"])], [("x", [1, 3, 2, 2])],
                      [("y", [1, 3, 2, 2]), ("x", [1, 3, 2, 2])], {}, {"x": rand(1, 3, 2, 2)})


def input_output_nnef(tmp):
    return nnef_model(tmp, """graph G(x) -> (y, x)
{
    x = external<scalar>(shape = [1, 3, 2, 2]);
    y = relu(x);
}
""", {}, {"x": rand(1, 3, 2, 2)})


# Reflected (no edge cell repeated), symmetric (the edge cell repeated) and
# edge padding: slices and concatenations in the file.

PADS = [(0, 0), (2, 1), (1, 3), (0, 0)]  # NHWC; the NCHW formats pad H and W alike


def mirror_pad_tflite(mode):
    def build(tmp):
        from tflbuild import T
        import tflbuild as tb

        return tflite(tmp, [T("x", [1, 4, 5, 2]), T("p", [4, 2], tb.INT32, data=np.int32(PADS)), T("y", [1, 7, 9, 2])],
                      [(0, [0, 1], [2], {"type": "MirrorPadOptions", "fields": {"mode": mode}})], [0], [2],
                      ["MIRROR_PAD"], {"x": rand(1, 4, 5, 2)})
    return build


def pad_mode_onnx(mode):
    def build(tmp):
        from onnx import helper

        pads = [0, 0, 2, 1, 0, 0, 1, 3]
        return onnx_model(tmp, [helper.make_node("Pad", ["x", "pads"], ["y"], mode=mode)], [("x", [1, 2, 4, 5])],
                          [("y", [1, 2, 7, 9])], {"pads": np.int64(pads)}, {"x": rand(1, 2, 4, 5)})
    return build


def pad_border_nnef(border):
    def build(tmp):
        return nnef_model(tmp, """graph G(x) -> (y)
{
    x = external<scalar>(shape = [1, 2, 4, 5]);
    y = pad(x, padding = [(0, 0), (0, 0), (2, 1), (1, 3)], border = '%s');
}
""" % border, {}, {"x": rand(1, 2, 4, 5)})
    return build


def pad_mode_mmdnn(mode):
    def build(tmp):
        import irbuild as b

        g = b.graph()
        b.data_input(g, "x", [1, 4, 5, 2])
        b.const(g, "p", np.int32(PADS))
        b.node(g, "y", "Pad", ["x", "p"], shapes=[[1, 7, 9, 2]], mode=mode)
        return mmdnn_model(tmp, g, None, {"x": rand(1, 4, 5, 2)})
    return build


ROWS = {
    "weight is a graph output": {"tflite": weight_output_tflite, "onnx": weight_output_onnx,
                                 "nnef": weight_output_nnef, "mmdnn": weight_output_mmdnn},
    "pad before a convolution is a graph output": {"tflite": pad_output_tflite, "onnx": pad_output_onnx,
                                                   "nnef": pad_output_nnef},
    "cancelled transpose is a graph output": {"tflite": transpose_output_tflite, "onnx": transpose_output_onnx,
                                              "nnef": transpose_output_nnef},
    "folded constant is a graph output": {"tflite": folded_output_tflite, "onnx": folded_output_onnx,
                                          "nnef": folded_output_nnef},
    # NNEF's grammar does not let a graph's parameter be one of its results.
    "graph input is a graph output": {"tflite": input_output_tflite, "onnx": input_output_onnx,
                                      "nnef": Refused(input_output_nnef, "defined both as parameter and as result")},
    "reflect padding": {"tflite": mirror_pad_tflite(0), "onnx": pad_mode_onnx("reflect"),
                        "nnef": pad_border_nnef("reflect"), "mmdnn": pad_mode_mmdnn("REFLECT")},
    "symmetric padding": {"tflite": mirror_pad_tflite(1), "mmdnn": pad_mode_mmdnn("SYMMETRIC")},
    "edge padding": {"onnx": pad_mode_onnx("edge"), "nnef": pad_border_nnef("replicate")},
}

# Why a format has no row for a case: it cannot state it.
NOT_STATED = {
    ("pad before a convolution is a graph output", "mmdnn"): "an MMdnn output is a node no other node reads",
    ("cancelled transpose is a graph output", "mmdnn"): "an MMdnn output is a node no other node reads",
    ("folded constant is a graph output", "mmdnn"): "an MMdnn output is a node no other node reads",
    ("graph input is a graph output", "mmdnn"): "an MMdnn output is a node no other node reads",
    ("symmetric padding", "onnx"): "ONNX's Pad has no symmetric mode",
    ("symmetric padding", "nnef"): "nnef-tools' interpreter computes 'reflect-even' only for pads of one cell",
    ("edge padding", "tflite"): "TensorFlow Lite's MIRROR_PAD has no edge mode",
    ("edge padding", "mmdnn"): "MMdnn's Pad has no edge mode",
}

FORMATS = ("tflite", "onnx", "nnef", "mmdnn")


def test_the_table_holds_every_case_for_every_format():
    for case, rows in ROWS.items():
        for fmt in FORMATS:
            assert (fmt in rows) != ((case, fmt) in NOT_STATED), (case, fmt)


@pytest.mark.parametrize("case, fmt", [(c, f) for c, rows in ROWS.items() for f in rows])
def test_every_importer_computes_what_the_formats_runtime_computes(tmp_path, case, fmt):
    row = ROWS[case][fmt]
    if isinstance(row, Refused):
        assert re.search(row.pattern, refusal(row.build(tmp_path).path))
        return
    check(row(tmp_path))
