"""One table of cross-format cases, run against every importer.

Each row is a case in one format: the model is built with that format's own
tools (tests/wenlor/tflbuild.py, onnx.helper, NNEF text through nnef-tools'
parser, an MMdnn IR GraphDef), converted with its importer and the writer's
default options, and what the written file computes (tests/bxn_eval.py) is
compared with the format's runtime: LiteRT's interpreter, ONNX Runtime,
nnef-tools' interpreter, the suite's NumPy reading of MMdnn's IR
(tests/corvish/irref.py). A case the converter refuses, in one line, is a
Refused(builder, pattern) row, and the runtime is run on it too: it refuses
it as well, or computes what no bxn file can hold as the model says (an
integer beyond int32, a sum that wraps). How a module registers its handlers
is a row of its own (RegisteredTwice): the module's real table passes the
check it ran when it loaded, and the same table with one name again is
refused, naming both places.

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
    """A row whose model the converter refuses in one line matching `pattern`.
    `runtime`: what the format's runtime does with the model, "refuses" or
    "computes" (checked), or None where it has no runtime that would say
    (the suite's reading of MMdnn's IR computes what it is given)."""
    build: typing.Callable
    pattern: str
    runtime: typing.Optional[str] = "refuses"


@dataclasses.dataclass
class RegisteredTwice:
    """The format's module, whose table must refuse a name given twice."""
    module: str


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
    for name, record in graph.nodes(data=True):  # a value is of the type its record states
        if "np_tensor" in record and "datatype" in record:
            assert np.asarray(record["np_tensor"]).dtype == record["datatype"], name
    want = RUNNERS[m.runner](m)
    feeds = {k: (v.transpose(0, 2, 3, 1) if nhwc_chosen(graph, k) else v).astype(np.float64)
             for k, v in m.feeds.items()}
    got = bxn_eval.evaluate(data, feeds)
    assert sorted(got) == sorted(want)
    for name, value in want.items():
        ours = got[name].transpose(0, 3, 1, 2) if nhwc_chosen(graph, name) else got[name]
        assert ours.shape == value.shape, (name, ours.shape, value.shape)
        if value.dtype.kind in "iu":  # integers exactly
            np.testing.assert_array_equal(ours, value, err_msg=name)
        else:
            np.testing.assert_allclose(ours, value, rtol=1e-5, atol=atol, err_msg=name)


# --- builders -------------------------------------------------------------------

def tflite(tmp, tensors, ops, inputs, outputs, opcodes, feeds):
    import tflbuild as tb

    path = str(tmp / "m.tflite")
    with open(path, "wb") as f:
        f.write(tb.build(tensors, ops, inputs, outputs, opcodes))
    return Model("tflite", path, feeds)


def onnx_model(tmp, nodes, inputs, outputs, initializers, feeds, opset=13, checked=True):
    """inputs and outputs: (name, shape[, ONNX element type, float32 when
    not given]); `checked`: by ONNX's checker (a model ONNX refuses is not)."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    def info(name, shape, elem=TensorProto.FLOAT):
        return helper.make_tensor_value_info(name, elem, shape)

    graph = helper.make_graph(nodes, "g", [info(*i) for i in inputs], [info(*o) for o in outputs],
                              [numpy_helper.from_array(v, k) for k, v in initializers.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    if checked:
        onnx.checker.check_model(m, full_check=True)
    path = str(tmp / "m.onnx")
    onnx.save(m, path)
    return Model("onnx", path, feeds)


def nnef_model(tmp, text, weights, feeds, stored=None):
    """`stored`: weights written as they are, of any element type (the
    others as float32)."""
    import nnef
    import nnef_run

    c = nnef_run.case(tmp / "nnef", text, weights)
    for label, value in (stored or {}).items():
        with open(c.dir / (label + ".dat"), "wb") as f:
            nnef.write_tensor(f, value)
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


# Constants of float64 and of int64: a bxn file holds float32 and int32, so
# they are narrowed where every value stays what it is (the file computing
# what the runtime computes) and refused where one would change.

I64 = np.array([1, -2, 2**31 - 1], np.int64)
BEYOND = np.array([1, 2**40], np.int64)  # beyond int32


def float64_tflite(tmp):
    # LiteRT computes no arithmetic on float64: the constant is reshaped.
    from tflbuild import T
    import tflbuild as tb

    return tflite(tmp, [T("c", [3], tb.FLOAT64, data=np.array([0.1, -2.5, 1e-3])),
                        T("s", [2], tb.INT32, data=np.int32([1, 3])), T("y", [1, 3], tb.FLOAT64)],
                  [(0, [0, 1], [2], {"type": "ReshapeOptions", "fields": {}})], [], [2], ["RESHAPE"], {})


def int64_tflite(values):
    def build(tmp):
        from tflbuild import T
        import tflbuild as tb

        a = np.array(values, np.int64)
        return tflite(tmp, [T("a", [len(a)], tb.INT64, data=a), T("b", [len(a)], tb.INT64, data=np.ones_like(a)),
                            T("y", [len(a)], tb.INT64)],
                      [(0, [0, 1], [2], {"type": "MulOptions", "fields": {}})], [], [2], ["MUL"], {})
    return build


def added_constant_onnx(k):
    """y = x + k, x of k's element type."""
    def build(tmp):
        from onnx import helper

        elem = helper.np_dtype_to_tensor_dtype(k.dtype)
        return onnx_model(tmp, [helper.make_node("Add", ["x", "k"], ["y"])], [("x", [1, len(k)], elem)],
                          [("y", [1, len(k)], elem)], {"k": k},
                          {"x": np.arange(1, len(k) + 1).reshape(1, -1).astype(k.dtype)})
    return build


def weight_nnef(w, kind):
    """A weight of `w`'s element type that is a graph output beside y."""
    def build(tmp):
        return nnef_model(tmp, """graph G(x) -> (y, w)
{
    x = external<scalar>(shape = [1, 3]);
    w = variable<%s>(shape = [1, %d], label = 'w');
    y = relu(x);
}
""" % (kind, w.size), {}, {"x": rand(1, 3)}, stored={"w": w.reshape(1, -1)})
    return build


def float64_nnef(tmp):
    return nnef_model(tmp, """graph G(x) -> (y)
{
    x = external<scalar>(shape = [1, 3]);
    w = variable<scalar>(shape = [1, 3], label = 'w');
    y = add(x, w);
}
""", {}, {"x": rand(1, 3)}, stored={"w": np.array([[0.1, -2.0, 1e-3]], np.float64)})


def conv_mmdnn(w=None, pads=(0,) * 8, group=1):
    """A 1x1 convolution of 2 to 3 channels whose weights are `w`."""
    def build(tmp):
        import irbuild as b

        g = b.graph()
        b.data_input(g, "x", [1, 5, 5, 2])
        b.node(g, "conv", "Conv", ["x"], shapes=[[1, 5, 5, 3]], strides=[1, 1, 1, 1], use_bias=False,
               kernel_shape=[1, 1, 2, 3], pads=list(pads), group=group)
        weights = np.ones((1, 1, 2, 3), np.float32) if w is None else w
        return mmdnn_model(tmp, g, {"conv": {"weights": weights}}, {"x": rand(1, 5, 5, 2)})
    return build


# A version beyond the newest the converter knows: the format's own tools
# refuse it, and so does the converter.

def newer_version_tflite(tmp):
    from tflbuild import T
    import tflbuild as tb
    from kestrava_bxn import wenlor

    (relu,) = [e for e in wenlor._operator_table() if e["name"] == "RELU"]
    newest = int(relu["versions"].split()[-1])
    return tflite(tmp, [T("x", [1, 4]), T("y", [1, 4])], [(0, [0], [1])], [0], [1],
                  [{"builtin": tb.OP["RELU"], "version": newest + 1}], {"x": rand(1, 4)})


def newer_set_onnx(tmp):
    import onnx.defs
    from onnx import helper

    return onnx_model(tmp, [helper.make_node("Relu", ["x"], ["y"])], [("x", [1, 4])], [("y", [1, 4])], {},
                      {"x": rand(1, 4)}, opset=onnx.defs.onnx_opset_version() + 1, checked=False)


def newer_version_nnef(tmp):
    m = nnef_model(tmp, """graph G(x) -> (y)
{
    x = external<scalar>(shape = [1, 4]);
    y = relu(x);
}
""", {}, {"x": rand(1, 4)})
    path = os.path.join(m.path, "graph.nnef")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("version 1.0;", "version 1.1;"))
    return m


# Windows the format's own tools refuse (a negative padding, a group count
# that does not divide the channels), or that compute what no bxn layer can.

def conv_onnx(w_shape, x_channels, **attrs):
    def build(tmp):
        from onnx import helper

        return onnx_model(tmp, [helper.make_node("Conv", ["x", "w"], ["y"], **attrs)], [("x", [1, x_channels, 5, 5])],
                          [("y", None)], {"w": rand(*w_shape, seed=1)}, {"x": rand(1, x_channels, 5, 5)},
                          checked=False)
    return build


def conv_nnef(w_shape, x_channels, settings):
    def build(tmp):
        return nnef_model(tmp, """graph G(x) -> (y)
{
    x = external<scalar>(shape = [1, %d, 5, 5]);
    w = variable<scalar>(shape = %s, label = 'w');
    y = conv(x, w, 0.0, %s);
}
""" % (x_channels, list(w_shape), settings), {"w": rand(*w_shape, seed=1)}, {"x": rand(1, x_channels, 5, 5)})
    return build


def groups_tflite(tmp):
    # 4 input channels, a filter of 3 per group.
    from tflbuild import T

    return tflite(tmp, [T("x", [1, 5, 5, 4]), T("w", [2, 3, 3, 3], data=rand(2, 3, 3, 3, seed=1)),
                        T("y", [1, 5, 5, 2])], [(0, [0, 1, -1], [2], conv_options())], [0], [2], ["CONV_2D"],
                  {"x": rand(1, 5, 5, 4)})


# A pooling window wholly in the padding (padding before the data of at
# least the window): its maximum is -inf, and its mean over the data's cells
# 0 / 0, which no pooling layer computes.

def empty_window_onnx(op, **attrs):
    def build(tmp):
        from onnx import helper

        return onnx_model(tmp, [helper.make_node(op, ["x"], ["y"], kernel_shape=[2, 2], pads=[2, 0, 0, 0], **attrs)],
                          [("x", [1, 2, 4, 4])], [("y", None)], {}, {"x": rand(1, 2, 4, 4)}, checked=False)
    return build


def empty_window_nnef(op):
    def build(tmp):
        return nnef_model(tmp, """graph G(x) -> (y)
{
    x = external<scalar>(shape = [1, 2, 4, 4]);
    y = %s(x, size = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (2, 0), (0, 0)], border = 'ignore');
}
""" % op, {}, {"x": rand(1, 2, 4, 4)})
    return build


def empty_window_mmdnn(tmp):
    import irbuild as b

    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 2])
    b.node(g, "p", "Pool", ["x"], pooling_type="MAX", kernel_shape=[1, 2, 2, 1], strides=[1, 1, 1, 1],
           pads=[0, 2, 0, 0, 0, 0, 0, 0])
    return mmdnn_model(tmp, g, None, {"x": rand(1, 4, 4, 2)})


EMPTY_WINDOW = r"its first window of the height \(2 cells, stride 1, padding 2 before and 0 after 4 cells of data\) " \
               r"lies wholly in the padding: it pools no cell"


# Integer arithmetic on constants, folded when converting: exact in the
# operands' type (never through float64, which holds integers exactly only
# up to 2^53), division truncating toward zero; a zero divisor and a result
# the type cannot hold refused.

def integers_tflite(op, a, b):
    def build(tmp):
        from tflbuild import T
        import tflbuild as tb

        options = {"DIV": "DivOptions", "ADD": "AddOptions"}[op]
        return tflite(tmp, [T("a", [len(a)], tb.INT32, data=np.int32(a)), T("b", [len(b)], tb.INT32, data=np.int32(b)),
                            T("y", [len(a)], tb.INT32)], [(0, [0, 1], [2], {"type": options, "fields": {}})], [], [2],
                      [op], {})
    return build


def integers_onnx(op, a, b):
    def build(tmp):
        from onnx import TensorProto, helper

        return onnx_model(tmp, [helper.make_node(op, ["a", "b"], ["y"])], [], [("y", [len(a)], TensorProto.INT64)],
                          {"a": np.int64(a), "b": np.int64(b)}, {}, opset=17)
    return build


def integers_mmdnn(op, a, b):
    def build(tmp):
        import irbuild

        g = irbuild.graph()
        irbuild.data_input(g, "x", [1, 2])
        irbuild.node(g, "r", "Relu", ["x"], shapes=[[1, 2]])
        irbuild.const(g, "a", np.int32(a))
        irbuild.const(g, "b", np.int32(b))
        irbuild.node(g, "y", op, ["a", "b"], shapes=[[len(a)]])
        return mmdnn_model(tmp, g, None, {"x": rand(1, 2)})
    return build


MIN32, MAX32, MAX64 = -2**31, 2**31 - 1, 2**63 - 1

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
    "float64 constant": {"tflite": float64_tflite, "onnx": added_constant_onnx(np.array([0.1, -2.5, 1e-3, 7.0])),
                         "nnef": float64_nnef,
                         "mmdnn": conv_mmdnn(np.random.default_rng(1).standard_normal((1, 1, 2, 3)))},
    "int64 constant": {"tflite": int64_tflite(I64), "onnx": added_constant_onnx(I64), "nnef": weight_nnef(I64, "integer"),
                       "mmdnn": conv_mmdnn(np.int64([[[[1, -2, 0], [3, 1, -1]]]]))},
    "int64 constant beyond int32": {
        "tflite": Refused(int64_tflite(BEYOND), r": node 'y' holds integers outside the range of int32 \(1 to "
                                                r"1099511627776\); they cannot be stored without changing them$",
                          "computes"),
        "onnx": Refused(added_constant_onnx(BEYOND), r"initializer 'k', read by Add node 'y', holds integers outside "
                                                     r"the range of int32 \(1 to 1099511627776\)", "computes"),
        "nnef": Refused(weight_nnef(BEYOND, "integer"), r"NNEF tensor 'w' holds integers outside the range of int32 "
                                                        r"\(1 to 1099511627776\)", "computes"),
        "mmdnn": Refused(conv_mmdnn(np.full((1, 1, 2, 3), 2**40, np.int64)),
                         r"weight 'conv_filter' holds integers outside the range of int32 \(1099511627776 to "
                         r"1099511627776\); they cannot be stored without changing them", "computes")},
    "version beyond the newest known": {
        "tflite": Refused(newer_version_tflite, r"it is version \d+ of TensorFlow Lite's RELU, which the converter "
                                                r"does not know \(it knows versions 1 to \d+\)"),
        "onnx": Refused(newer_set_onnx, r"imports operator set \d+ of ONNX's own operators, newer than set \d+, the "
                                        r"newest the converter knows"),
        "nnef": Refused(newer_version_nnef, r"unsupported version 1\.1; maximum supported version is 1\.0")},
    "duplicated handler name": {fmt: RegisteredTwice(module) for fmt, module in
                                (("tflite", "wenlor"), ("onnx", "pilvane"), ("nnef", "dulmark"), ("mmdnn", "corvish"))},
    "negative window padding": {
        "onnx": Refused(conv_onnx([3, 2, 3, 3], 2, pads=[-1, 0, 0, 0]),
                        r"Conv node 'y': its padding -1 before and 0 after is negative"),
        # nnef-tools' interpreter crops where a padding is negative.
        "nnef": Refused(conv_nnef([3, 2, 3, 3], 2, "padding = [(-1, 0), (0, 0)]"),
                        r"NNEF operation conv \(y\): its padding -1 before and 0 after is negative", "computes"),
        "mmdnn": Refused(conv_mmdnn(pads=(0, -1, 0, 0, 0, 0, 0, 0)), "Conv conv: its padding -1 before and 0 after is "
                                                                    "negative", None)},
    "group count that does not divide the channels": {
        "tflite": Refused(groups_tflite, "does not divide the input's channels"),
        "onnx": Refused(conv_onnx([3, 2, 3, 3], 4, group=2), "its group count 2 does not divide its 3 output channels"),
        "nnef": Refused(conv_nnef([3, 2, 3, 3], 4, "groups = 2"), r"'groups' \(2\) does not divide filter batch \(3\)"),
        "mmdnn": Refused(conv_mmdnn(group=2), "Conv conv: its group count 2 does not divide its 3 output channels",
                         None)},
    "integer division of constants": {
        "tflite": integers_tflite("DIV", [-7, 7, MIN32, MAX32, 0], [2, -2, 3, -1, -5]),
        # 2^53 + 1 is no float64: the quotient is 0, not 1.
        "onnx": integers_onnx("Div", [2**53 + 1, -(2**53 + 1), -7, 7, -7, 0, -2**62, MAX64, MAX64, -MAX64],
                              [2**53 + 2, 2**53 + 2, 2, -2, -2, -5, 2**40, 2**40, MAX64 - 1, MAX64]),
        "mmdnn": integers_mmdnn("Div", [-7, 7, MIN32, MAX32, 0], [2, -2, 3, -1, -5])},
    "integer division of constants by zero": {
        "tflite": Refused(integers_tflite("DIV", [7, 1], [1, 0]), r": DIV \(node y\): divides by zero \(its input 'b' "
                                                                   r"holds 0\)$"),
        "onnx": Refused(integers_onnx("Div", [7, 1], [1, 0]), r": Div node 'y': divides by zero \(its input 'b' holds "
                                                              r"0\)$"),
        "mmdnn": Refused(integers_mmdnn("Div", [7, 1], [1, 0]), r": Div node y: divides by zero \(its input 'b' holds "
                                                                r"0\)$")},
    # The runtimes wrap: no format defines the wrapped value.
    "integer sum of constants beyond its type": {
        "tflite": Refused(integers_tflite("ADD", [MAX32, 1], [1, 1]), r": ADD \(node y\): computes 2147483647 \+ 1, "
                                                                      r"which int32 cannot hold$", "computes"),
        "onnx": Refused(integers_onnx("Add", [1, MAX64], [1, 1]), r": Add node 'y': computes 9223372036854775807 \+ 1, "
                                                                 r"which int64 cannot hold$", "computes"),
        "mmdnn": Refused(integers_mmdnn("Sub", [1, MIN32], [1, 1]), r": Sub node y: computes -2147483648 - 1, which "
                                                                    r"int32 cannot hold$", "computes")},
    # ONNX Runtime refuses a padding of the window or more ("Pad should be
    # smaller than kernel"); nnef-tools' interpreter gives -inf and NaN.
    "max pooling window wholly in the padding": {
        "onnx": Refused(empty_window_onnx("MaxPool"), r"MaxPool node 'y': " + EMPTY_WINDOW),
        "nnef": Refused(empty_window_nnef("max_pool"), r"NNEF operation max_pool \(y\): with border 'ignore' "
                                                       + EMPTY_WINDOW.replace("height", "rows"), "computes"),
        "mmdnn": Refused(empty_window_mmdnn, r"Pool p: " + EMPTY_WINDOW, None)},
    "average pooling window wholly in the padding, padding not counted": {
        "onnx": Refused(empty_window_onnx("AveragePool", count_include_pad=0), r"AveragePool node 'y': " + EMPTY_WINDOW),
        "nnef": Refused(empty_window_nnef("avg_pool"), r"NNEF operation avg_pool \(y\): with border 'ignore' "
                                                       + EMPTY_WINDOW.replace("height", "rows"), "computes")},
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
    ("version beyond the newest known", "mmdnn"): "MMdnn's IR states no version its readers check",
    ("negative window padding", "tflite"): "TensorFlow Lite's windows are padded by SAME or VALID only",
    ("max pooling window wholly in the padding", "tflite"):
        "TensorFlow Lite pools with SAME or VALID padding, which never leaves a window wholly in the padding",
    ("average pooling window wholly in the padding, padding not counted", "tflite"):
        "TensorFlow Lite pools with SAME or VALID padding, which never leaves a window wholly in the padding",
    ("average pooling window wholly in the padding, padding not counted", "mmdnn"):
        "an MMdnn average pooling counts the padding its pads give (as Caffe's does)",
    ("integer division of constants", "nnef"): "NNEF's arithmetic operations take scalar tensors only",
    ("integer division of constants by zero", "nnef"): "NNEF's arithmetic operations take scalar tensors only",
    ("integer sum of constants beyond its type", "nnef"): "NNEF's arithmetic operations take scalar tensors only",
}

FORMATS = ("tflite", "onnx", "nnef", "mmdnn")


def test_the_table_holds_every_case_for_every_format():
    for case, rows in ROWS.items():
        for fmt in FORMATS:
            assert (fmt in rows) != ((case, fmt) in NOT_STATED), (case, fmt)


def registered_twice(fmt, module):
    """The module's table passes the check it ran when it loaded; with its
    first name registered again elsewhere it is refused, naming both places."""
    import importlib

    from kestrava_bxn import _core

    label = {"tflite": "TensorFlow Lite", "onnx": "ONNX", "nnef": "NNEF", "mmdnn": "MMdnn"}[fmt]
    entries = {}
    for e in importlib.import_module("kestrava_bxn." + module)._operator_table():
        entries.setdefault(e["name"], (e["name"], e["place"], 0, 0))  # (several of a name: for other versions)
    entries = list(entries.values())
    _core._refuse_duplicates(label, entries)
    name, place = entries[0][:2]
    with pytest.raises(ImportError) as refused:
        _core._refuse_duplicates(label, entries + [(name, "src/elsewhere.cpp:7, entry 1", 0, 0)])
    assert str(refused.value) == (f"{label} operator {name} is registered twice: at {place} and at "
                                  "src/elsewhere.cpp:7, entry 1; each operator has one handler (for each range "
                                  "of versions)")


@pytest.mark.parametrize("case, fmt", [(c, f) for c, rows in ROWS.items() for f in rows])
def test_every_importer_computes_what_the_formats_runtime_computes(tmp_path, case, fmt):
    row = ROWS[case][fmt]
    if isinstance(row, RegisteredTwice):
        registered_twice(fmt, row.module)
    elif isinstance(row, Refused):
        m = row.build(tmp_path)
        assert re.search(row.pattern, refusal(m.path))
        if row.runtime == "refuses":
            with pytest.raises(Exception):
                RUNNERS[m.runner](m)
        elif row.runtime == "computes":
            RUNNERS[m.runner](m)
    else:
        check(row(tmp_path))
