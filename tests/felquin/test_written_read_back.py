"""Every file a writer of the format writes reads back.

The values: for each layer type the reader reads, the values the writer
writes there (WRITER_VALUES), from the nodes the importers make, from this
package's earlier files and from a caller's graph, the forms that are no
list of one entry per dimension or no plain number among them: empty padding
lists, [height, width] padding, one-value arrays of the Shape [] or [1, 1],
constant data in another shape of the layer's count, an empty Scale and
Zero, one zero point for several scales, vector operands of a matrix
product. Before, the reader refused each, so stored files could not be read.
Each case is written, read back and written again byte for byte, and the
file computes (tests/bxn_eval.py) what the same node in its plain form
computes.

The files: every model the suite converts that can be gathered without
exporting a heavy model again (the committed fixtures, the reader tests'
written models, the writer's graph of every layer writer, the models the
output-identity test converts, their torchvision and NNEF ones from the
caches that test shares, the ONNX models the ONNX Runtime tests build, the
NNEF cases the fuzzer found) is converted, read back and written again
through the converter: the same bytes, or, for a file holding a layer type
the reader cannot read back, that LayerReadError and nothing else.
"""
import contextlib
import functools
import io
import pathlib
import sys

import numpy as np
import pytest

import bxn_eval
import bxnfile
import written_models
from kestrava_bxn import convert
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.felquin import BXNImporter, LayerReadError
from kestrava_bxn.gastrel import KestravaExporter
from kestrava.bxnx.Op import Op
from writer_graphs import make_graph

TESTS = pathlib.Path(__file__).resolve().parents[1]
RNG = np.random.default_rng(56)
F32 = np.float32


def quiet(call, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return call(*args, **kwargs)


# ---------------------------------------------------------------------------
# The values the writer writes, layer type by layer type.

X = [1, 4, 4, 2]
EXTERNALS = {"x": X, "x4": [1, 4, 4, 4], "x6": [6], "v": [2], "u": [3], "m": [2, 3], "batch": [2, 1, 2, 3],
             "seq": [2, 1, 3], "free": [-1, 3]}


def const(value, **keys):
    value = np.asarray(value)
    return {"op": "constant", "output_shape": list(value.shape), "np_tensor": value, **keys}


def rand(*shape):
    return RNG.uniform(0.5, 1.5, shape).astype(F32)


# Constants the cases read.
CONSTS = {"c2": const(rand(2)), "w": const(rand(2, 3)), "wt": const(rand(3, 2)), "k": const(rand(3, 3, 2, 4)),
          "kg": const(rand(3, 3, 4, 2)), "bias": const(rand(4)), "eps": const(np.array([1e-3], F32)),
          "h": const(rand(1, 1, 4)), "w_ir": const(rand(7, 8)), "b_ir": const(rand(8)), "w_h": const(rand(3, 4)),
          "b4": const(rand(4)), "r_h": const(rand(4, 4))}


def case(node, plain=None, **consts):
    """A node "n" reading `consts` (name: record) besides the shared ones;
    `plain`: the keys that give the same meaning in the plain form."""
    return node, plain, consts


def mul_by(record, plain_record=None):
    """x times a constant "c"; `plain_record`: the constant in its plain form."""
    return case(dict(op="mul", x="x", y="c", output_shape=X), None if plain_record is None else {"c": plain_record},
                c=record)


def pad(value, **keys):
    return dict(op="pad", input="x", head=[0, 1, 1, 0], tail=[0, 0, 2, 0], value=value, output_shape=[1, 5, 7, 2],
                **keys)


def rsqrt(**keys):
    return dict(op="rsqrt", x="x", output_shape=X, **keys)


def conv(**keys):
    base = dict(op="conv", input="x", filter="k", bias="bias", stride=[1, 1], dilation=[1, 1], groups=1,
                output_shape=[1, 2, 2, 4])
    return {**base, **keys}


def pool(op="avg_pool", **keys):
    return {**dict(op=op, input="x", size=[1, 2, 2, 1], stride=[1, 2, 2, 1], output_shape=[1, 2, 2, 2]), **keys}


def matmul(a, b, shape, ta="False", tb="False"):
    return dict(op="matmul", A=a, B=b, transposeA=ta, transposeB=tb, output_shape=shape)


def relu(**keys):
    return dict(op="relu", x="x", output_shape=X, **keys)


U8 = dict(datatype=np.dtype("uint8"))

# id -> (node "n", keys of its plain form (None: it is plain; a dict under a
# constant's name: that constant's plain record), constants of its own)
WRITER_VALUES = {
    # input: a size not known (ONNX's free sizes)
    "external-free-size": case(dict(op="relu", x="free", output_shape=[-1, 3])),
    # constant and variable data: the array's own shape, the element types
    # the writer keeps, float64 written as float32, an empty constant
    "constant-0-d-under-[1]": mul_by(const(np.array(2.0, F32), output_shape=[1]), const(np.array([2.0], F32))),
    "constant-[1]-under-[]": mul_by(const(np.array([2.0], F32), output_shape=[]), const(np.array([2.0], F32))),
    "constant-[2,3]-under-[6]": case(dict(op="add", x="x6", y="c", output_shape=[6]),
                                     {"c": const(np.arange(6, dtype=F32))},
                                     c=const(np.arange(6, dtype=F32).reshape(2, 3), output_shape=[6])),
    "constant-float64": mul_by(const(np.array([0.5, 2.0])), const(np.array([0.5, 2.0], F32))),
    **{f"constant-{t}": mul_by(const(np.array([3, 5], t)), const(np.array([3, 5], F32))) for t in
       ("uint8", "int8", "int16", "int32")},
    "constant-empty": case(dict(op="concat", values=["x6", "c"], axis=0, output_shape=[6]),
                           c=const(np.zeros(0, F32))),
    "constant-panel": mul_by(const(np.array([0.5, 2.0], F32), panel=4)),
    "variable-typed": case(dict(op="add", x="x", y="c", output_shape=X),
                           c=dict(op="variable", output_shape=X, np_tensor=np.zeros(X, F32), **U8)),
    # quantisation: per tensor; per channel; one zero point for every scale
    # (QLinearConv's weight zero point; this package's files before); TFLite's
    # present but empty vectors, which are none
    "quantised-constant": mul_by(const(np.array([3, 5], np.int8), quant_scale=[0.5], zero_point=np.array([1]))),
    "quantised-per-channel": mul_by(const(np.array([3, 5], np.uint8), quant_scale=np.array([0.5, 0.25], F32),
                                          zero_point=np.array([3, 3]), quant_axis=0)),
    "quantised-one-zero-point": mul_by(const(np.array([3, 5], np.uint8), quant_scale=np.array([0.5, 0.25], F32),
                                             zero_point=np.array([3]), quant_axis=0),
                                       const(np.array([3, 5], np.uint8), quant_scale=np.array([0.5, 0.25], F32),
                                             zero_point=np.array([3, 3]), quant_axis=0)),
    "quantised-empty": mul_by(const(np.array([0.5, 2.0], F32), quant_scale=np.zeros(0, F32),
                                    zero_point=np.zeros(0, np.int64), quant_axis=0),
                              const(np.array([0.5, 2.0], F32))),
    "relu-quantised": case(relu(quant_scale=[0.05], zero_point=np.array([128]), **U8)),
    "relu-quantised-one-zero-point": case(relu(quant_scale=np.array([0.05, 0.1], F32), zero_point=np.array([3]),
                                               quant_axis=3, **U8),
                                          dict(zero_point=np.array([3, 3]))),
    "relu-quantised-empty": case(relu(quant_scale=np.zeros(0, F32), zero_point=np.zeros(0, np.int32), quant_axis=0,
                                      **U8), dict(quant_scale=None, zero_point=None, quant_axis=None)),
    "relu-typed": case(relu(datatype=np.dtype("int8"))),
    # pad: the fill value as the node holds it
    "pad-int": case(pad(0)),
    "pad-real": case(pad(0.5)),
    "pad-bool": case(pad(True), dict(value=1)),
    "pad-float64-scalar": case(pad(np.float64(0.5)), dict(value=0.5)),
    "pad-0-d-array": case(pad(np.array(0.5, F32)), dict(value=0.5)),
    "pad-[1]-array": case(pad(np.array([0.5], F32)), dict(value=0.5)),
    "pad-[1,1]-array": case(pad(np.array([[0.5]], F32)), dict(value=0.5)),
    "pad-int8-array": case(pad(np.array(3, np.int8)), dict(value=3)),
    "pad-fusible": case(pad(0, fusible=1)),
    "pad-crop": case(dict(op="pad", input="x", head=[0, -1, 0, 0], tail=[0, 0, -2, 0], value=0,
                          output_shape=[1, 3, 2, 2])),
    # rsqrt: its epsilon as the node holds it, or none
    "rsqrt-no-epsilon": case(rsqrt(), dict(epsilon=0.0)),
    "rsqrt-int": case(rsqrt(epsilon=0)),
    "rsqrt-real": case(rsqrt(epsilon=1e-3)),
    "rsqrt-float64-scalar": case(rsqrt(epsilon=np.float64(0.25)), dict(epsilon=0.25)),
    "rsqrt-0-d-array": case(rsqrt(epsilon=np.array(0.25, F32)), dict(epsilon=0.25)),
    "rsqrt-[1,1]-array": case(rsqrt(epsilon=np.array([[0.25]], F32)), dict(epsilon=0.25)),
    # shapes: the axis through int(), the default steps, negative axes
    **{f"concat-axis-{a!r}": case(dict(op="concat", values=["x", "x"], axis=a, output_shape=[1, 4, 4, 4]),
                                  dict(axis=3)) for a in (3, -1, 3.0, np.int64(3))},
    "slice-default-steps": case(dict(op="slice", input="x", axes=[1], begin=[1], end=[3], output_shape=[1, 2, 4, 2]),
                                dict(strides=[1])),
    "slice-steps": case(dict(op="slice", input="x", axes=[1, 2], begin=[0, 1], end=[4, 4], strides=[2, 2],
                             output_shape=[1, 2, 2, 2])),
    "transpose": case(dict(op="transpose", input="x", axes=[0, 3, 1, 2], output_shape=[1, 2, 4, 4])),
    "reshape": case(dict(op="reshape", input="x", output_shape=[2, 16])),
    **{f"softmax-{a}": case(dict(op="softmax", x="x", axes=a, output_shape=X)) for a in ([-1], [3], [1, 2])},
    # element-wise: broadcast operands, a square
    **{op: case(dict(op=op, x="x", y="c2", output_shape=X)) for op in ("add", "sub", "mul", "div")},
    "sqr": case(dict(op="sqr", x="x", output_shape=X), dict(op="mul", y="x")),
    **{op: case(dict(op=op, x="x", output_shape=X)) for op in ("abs", "sqrt", "sigmoid", "tanh", "relu6")},
    # reductions: axes in any order (sorted), a node that keeps its
    # dimensions (its Shape keeps them)
    **{op: case(dict(op=op, input="x", axes=[2, 1], output_shape=[1, 2]), dict(axes=[1, 2]))
       for op in ("sum_reduce", "min_reduce", "max_reduce", "mean_reduce", "prod_reduce")},
    "reduction-keeping-dimensions": case(dict(op="mean_reduce", input="x", axes=[1, 2], keep_dims=True,
                                              output_shape=[1, 1, 1, 2])),
    "batch-normalization": case(dict(op="batch_normalization", input="x", mean="c2", variance="c2", offset="c2",
                                     scale="c2", epsilon="eps", output_shape=X)),
    # matrix products: the flags as texts or bools; NumPy's vectors
    # (ONNX's MatMul writes them so); broadcast batches
    "matmul": case(matmul("m", "wt", [2, 2])),
    "matmul-text-flags": case(matmul("m", "w", [2, 2], tb="True")),
    "matmul-bool-flags": case(matmul("wt", "wt", [2, 2], ta=True, tb=False), dict(transposeA="True",
                                                                                   transposeB="False")),
    "matmul-vector-matrix": case(matmul("v", "w", [3])),
    "matmul-matrix-vector": case(matmul("m", "u", [2])),
    "matmul-vector-vector": case(matmul("u", "u", [])),
    "matmul-batch-vector": case(matmul("batch", "u", [2, 1, 2])),
    "matmul-batch-broadcast": case(matmul("batch", "wt", [2, 1, 2, 2])),
    # convolution: two-entry strides and dilations (widened), activations,
    # padding of one entry per dimension, none, or empty lists (an MMdnn
    # convolution without pads); no bias, or 0.0 for none
    "conv": case(conv(activation="relu6", head=[0, 0, 0, 0], tail=[0, 0, 0, 0])),
    "conv-four-entry-steps": case(conv(stride=[1, 1, 1, 1], dilation=[1, 1, 1, 1])),
    "conv-strided-padded": case(conv(stride=[2, 2], head=[0, 1, 1, 0], tail=[0, 1, 1, 0], activation="tanh")),
    "conv-dilated": case(conv(dilation=[2, 2], head=[0, 1, 1, 0], tail=[0, 1, 1, 0], output_shape=[1, 2, 2, 4])),
    "conv-grouped": case(conv(input="x4", filter="kg", groups=2, output_shape=[1, 2, 2, 4])),
    "conv-empty-padding": case(conv(head=[], tail=[]), dict(head=None, tail=None)),
    "conv-no-bias": case(conv(bias=0.0)),
    # pooling: windows and steps of two entries (an average widens them),
    # padding as lists of one entry per dimension, [height, width] (an ONNX
    # pool of no layout), empty (an MMdnn Pool without pads; with 4 pads its
    # tail), or one list alone (none written)
    "avg-pool-two-entry-window": case(pool(size=[2, 2], stride=[2, 2])),
    "max-pool-two-entry-window": case(pool("max_pool", size=[2, 2], stride=[2, 2])),
    "pool-padding-empty": case(pool(head=[], tail=[]), dict(head=None, tail=None)),
    "pool-padding-4-pads": case(pool(head=[0, 0, 0, 0], tail=[]), dict(head=None, tail=None)),
    "pool-padding-before-only": case(pool("max_pool", size=[1, 3, 3, 1], head=[0, 1, 1, 0], tail=[]),
                                     dict(tail=[0, 0, 0, 0])),
    "pool-padding-global": case(pool(size=[4, 4], stride=[1, 1], head=[0, 0], tail=[0, 0], output_shape=[1, 1, 1, 2]),
                                dict(head=None, tail=None)),
    "pool-padding-height-width": case(pool("max_pool", size=[3, 3], stride=[1, 1], head=[1, 1], tail=[1, 1],
                                           output_shape=X), dict(head=[0, 1, 1, 0], tail=[0, 1, 1, 0])),
    "gru": case(dict(op="cudnn_gru", input="seq", h="h", w_ir="w_ir", b_ir="b_ir", w_h="w_h", b_wh="b4", r_h="r_h",
                     b_rh="b4", output_shape=[2, 1, 4])),
}


def graph_file(node, consts):
    nodes = [(name, {"op": "external", "output_shape": shape}) for name, shape in EXTERNALS.items()]
    nodes += [(name, dict(record)) for name, record in {**CONSTS, **consts}.items()]
    nodes.append(("n", {k: v for k, v in node.items() if v is not None}))
    inputs = [name for name, record in nodes if record["op"] == "external"]
    return quiet(KestravaExporter(ModelGraph(make_graph(nodes), inputs, ["n"]), "m", mem_map=False).run), inputs


def values_of(buf, inputs):
    rng = np.random.default_rng(7)
    layers = {L["name"]: L for L in bxnfile.layers(buf)}
    given = {n: rng.uniform(0.5, 2.0, [max(d, 1) for d in layers[n]["shape"]]) for n in inputs}
    return bxn_eval.evaluate(buf, given)


@pytest.mark.parametrize("name", list(WRITER_VALUES))
def test_every_value_the_writer_writes_reads_back(tmp_path, name):
    node, plain, consts = WRITER_VALUES[name]
    first, inputs = graph_file(node, consts)
    path = tmp_path / "m.bxn"
    path.write_bytes(first)
    graph = BXNImporter(str(path)).run()
    again = quiet(KestravaExporter(ModelGraph(graph, inputs, ["n"]), "m", mem_map=False).run)
    assert again == first
    if plain is not None:
        keys = {k: v for k, v in plain.items() if k not in consts}
        plain_file, _ = graph_file({**node, **keys}, {k: plain.get(k, v) for k, v in consts.items()})
        want, got = values_of(plain_file, inputs), values_of(first, inputs)
        np.testing.assert_array_equal(got["n"], want["n"])
    else:
        assert np.isfinite(values_of(first, inputs)["n"]).all()


def test_the_table_holds_every_layer_type_the_reader_makes_a_node_of():
    written = {next(L["type"] for L in bxnfile.layers(graph_file(node, consts)[0]) if L["name"] == "n")
               for node, _, consts in WRITER_VALUES.values()}
    readable = {Op.pad, Op.concat, Op.slice, Op.shuffle, Op.add, Op.subtract, Op.multiply, Op.divide, Op.abs, Op.sqrt,
                Op.rsqrt, Op.sigmoid, Op.tanh, Op.relu, Op.relu6, Op.softmax, Op.matmul, Op.conv2d, Op.pool2d,
                Op.reduce_sum, Op.reduce_min, Op.reduce_max, Op.reduce_mean, Op.reduce_product, Op.gru, Op.reshape,
                Op.batchnorm}
    assert readable <= written


# ---------------------------------------------------------------------------
# Every file the suite's models convert to, read back and written again.

OP_NAMES = {v: k for k, v in vars(Op).items() if not k.startswith("_")}


@functools.lru_cache(maxsize=None)
def _load(path, name):
    """A test module of another directory, loaded once apart from pytest's
    copy (its directory on the path for its helpers)."""
    import importlib.util

    if str(path.parent) not in sys.path:
        sys.path.insert(0, str(path.parent))
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _converted(path, **options):
    return quiet(convert.convert_to_bytes, str(path), **options)


def _fixture(path):
    return lambda tmp: _converted(path)


def _written_model(name):
    return lambda tmp: written_models.written(*written_models.MODELS[name])


def _every_writer(tmp):
    module = _load(TESTS / "gastrel" / "test_layers_elementwise.py", "_every_writer_graphs")
    nodes = module.every_writer_graph()
    return quiet(KestravaExporter(ModelGraph(make_graph(nodes), ["in", "state"], ["mm"]), "m",
                                  copy_layers=[("sw", "state")]).run)


def _identity_case(name):
    """A model of the output-identity test (ONNX built with onnx.helper, the
    MMdnn classifier, a cached torchvision or NNEF model)."""
    def run(tmp):
        import test_output_identity

        return test_output_identity.CASES[name](tmp)[1]
    return run


def _onnx_runtime_case(name):
    def run(tmp):
        module = _load(TESTS / "pilvane" / "test_against_runtime.py", "_onnx_runtime_cases")
        m, options, _ = module.EXACT[name]
        return module.convert(m, **options)[1]
    return run


def _matmul_of_vectors(a_shape, b_shape):
    """An ONNX MatMul of 1-D operands (as NumPy multiplies them)."""
    def run(tmp):
        import onnx
        from onnx import TensorProto, helper

        graph = helper.make_graph([helper.make_node("MatMul", ["a", "b"], ["y"]), helper.make_node("Relu", ["y"], ["r"])],
                                  "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, s)
                                        for n, s in (("a", a_shape), ("b", b_shape))],
                                  [helper.make_tensor_value_info("r", TensorProto.FLOAT, None)])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        path = tmp / "matmul.onnx"
        onnx.save(model, str(path))
        return _converted(path)
    return run


def _nnef_found(name, layout):
    def run(tmp):
        module = _load(TESTS / "dulmark" / "test_written_values.py", "_nnef_found_cases")
        _, externals, weights, body, outputs = next(c for c in module.FOUND if c[0] == name)
        return _converted(module._model(tmp / "model", externals, weights, body, outputs), nnef_format=layout)
    return run


def _nnef_found_names():
    try:
        return [c[0] for c in _load(TESTS / "dulmark" / "test_written_values.py", "_nnef_found_cases").FOUND]
    except (ImportError, pytest.skip.Exception):
        return []


def _onnx_runtime_names():
    try:
        return sorted(_load(TESTS / "pilvane" / "test_against_runtime.py", "_onnx_runtime_cases").EXACT)
    except ImportError:
        return []


def _identity_cases():
    """The output-identity test's models: the torchvision and NNEF ones
    where torchvision and nnef-tools are installed (made once into the caches
    that test shares, whichever asks first)."""
    import importlib.util

    import test_output_identity as identity

    names = ["mmdnn/classifier", *("onnx/" + n for n in identity.ONNX_BUILT)]
    if importlib.util.find_spec("torchvision"):
        names += ["onnx/torchvision/" + v for v in identity.TORCHVISION]
        if importlib.util.find_spec("nnef_tools"):
            names += [f"nnef/{n}_{layout}" for n in identity.NNEF for layout in ("nchw", "nhwc")]
    return names


FIXTURES = TESTS / "fixtures"
# The committed fixtures that are cases of a refusal (or files of another
# kind), with words of the refusal: they give no file to read back, and are
# checked to be refused still, so that one the converter comes to take is
# read back.
REFUSED_FIXTURES = {
    "mmdnn/keras_cases/global_avg_pool1d.pb": "only 4-D (NHWC) input is pooled",
    "mmdnn/keras_cases/global_max_pool1d.pb": "only 4-D (NHWC) input is pooled",
    "mmdnn/keras_cases/max_pool1d.pb": "only 4-D (NHWC) input is pooled",
    "mmdnn/keras_cases/separable_bias.pb": "its use_bias is true, but the weight file",
    "mmdnn/keras_cf_average_pool.pb": "the IR records the output shape [-1, 4, 4, 4], but the node computes",
    "mmdnn/keras_cf_conv.pb": "the IR records the output shape [-1, 8, 6, 4], but the node computes",
    "mmdnn/keras_cf_global_pool.pb": "the IR records the output shape [-1, 4], but the node computes",
    "mmdnn/keras_cf_max_pool.pb": "the IR records the output shape [-1, 4, 4, 4], but the node computes",
    "mmdnn/keras_cf_zero_padding.pb": "the IR records the output shape [-1, 4, 10, 10], but the node computes",
    "mmdnn/mxnet_cases/mxnet_avg_pool.pb": "the IR does not say whether the padding counts in the average",
    "mmdnn/producer_cases/caffe_pool_7_k2s2p1.pb": "lies wholly in the padding: it pools no cell",
    "mmdnn/producer_cases/darknet_widening.pb": "the IR records the output shape [-1, 6, 6, 3], but the node computes",
    "mmdnn/producer_cases/torch_pools.pb": "the IR does not say whether the padding counts in the average",
    "tensorflow/frozen.pb": "the file is a TensorFlow GraphDef (a frozen graph), not an MMdnn IR graph",
    "tensorflow/saved_model/fingerprint.pb": "holds no operation: there is no graph to convert",
    "tensorflow/saved_model/saved_model.pb": "the file is the saved_model.pb of a TensorFlow SavedModel",
    "tflite/activations/activations_f32.tflite": "operators this converter does not convert: ELU (1)",
    "tflite/lowerings/lt_gelu_erf.tflite": "GELU with approximate false computes the error function erf",
    "tflite/lowerings/lt_softplus.tflite": "operators this converter does not convert: LOG (1)",
    "tflite/lowerings/tf_gelu_erf_f32.tflite": "GELU with approximate false computes the error function erf",
    "tflite/reference/sparse_weights.tflite": "is stored sparse",
    "tflite/single_ops/shape_only.tflite": "The model computes only shape information (SHAPE)",
}
GATHERED = {
    **{"fixture/" + p.relative_to(FIXTURES).as_posix(): _fixture(p) for p in sorted(FIXTURES.rglob("*"))
       if p.suffix in (".tflite", ".onnx", ".pb") and p.relative_to(FIXTURES).as_posix() not in REFUSED_FIXTURES},
    **{"written/" + name: _written_model(name) for name in written_models.MODELS},
    "writer/every-layer-writer": _every_writer,
    **{"identity/" + name: _identity_case(name) for name in _identity_cases()},
    **{"onnx-runtime/" + name: _onnx_runtime_case(name) for name in _onnx_runtime_names()},
    **{f"onnx-matmul/{a}@{b}": _matmul_of_vectors(a, b) for a, b in (([3], [3, 4]), ([2, 3], [3]), ([3], [3]),
                                                                      ([2, 2, 3], [3]), ([3], [2, 3, 4]))},
    **{f"nnef-found/{name}/{layout}": _nnef_found(name, layout) for name in _nnef_found_names()
       for layout in ("nchw", "nhwc")},
}


@pytest.mark.parametrize("fixture", sorted(REFUSED_FIXTURES))
def test_the_fixtures_left_out_are_refused(fixture):
    with pytest.raises(convert.ConversionError) as raised:
        _converted(FIXTURES / fixture)
    assert REFUSED_FIXTURES[fixture] in str(raised.value)


@pytest.mark.parametrize("name", list(GATHERED))
def test_every_converted_model_reads_back_and_is_written_again_byte_for_byte(tmp_path, name):
    first = GATHERED[name](tmp_path)
    path = tmp_path / "first.bxn"
    path.write_bytes(first)
    layers = bxnfile.layers(first)
    readable = BXNImporter(str(path)).op_dict
    lacking = [(i, L) for i, L in enumerate(layers) if L["type"] not in readable]
    if lacking:
        # A layer type the reader cannot read back (the README lists them):
        # that refusal, naming the first such layer, and nothing else.
        i, L = lacking[0]
        what = OP_NAMES[L["type"]]
        with pytest.raises(LayerReadError) as info:
            BXNImporter(str(path)).run()
        assert str(info.value) == (f"layer {i} ('{L['name']}') is {'an' if what[0] in 'aeiou' else 'a'} {what} layer, "
                                   "which the reader cannot read back")
        return
    # Written again as the converter writes a bxn file it is given (its name,
    # inputs, outputs, labels and normalisation kept), with the memory plan
    # as the file had it.
    planned = bxnfile.model(first).BlockCount() is not None
    assert quiet(convert.convert_to_bytes, str(path), mem_map=planned) == first
