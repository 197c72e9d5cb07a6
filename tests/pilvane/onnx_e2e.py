"""End-to-end checks of ONNX conversions against ONNX's own tools.

A model (built with onnx.helper or exported by torch) is converted with the
writer's default options; the written file must pass the verifier, every
layer named after an ONNX tensor must have the shape ONNX shape inference
gives that tensor (permuted to NHWC where the layer is NHWC), and the
reference evaluator's outputs must equal ONNX Runtime's on the same input.
"""
import contextlib
import io

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

import bxn_eval
import bxnfile
from kestrava.bxnx.Op import Op
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.pilvane import ONNXImporter

F32 = TensorProto.FLOAT
NHWC = (0, 2, 3, 1)


def model(nodes, inputs, outputs, initializers=(), opset=13):
    """A ModelProto from helper-made nodes; inputs/outputs as (name, shape[, type])."""
    def info(spec):
        name, shape = spec[0], spec[1]
        return helper.make_tensor_value_info(name, spec[2] if len(spec) > 2 else F32, shape)

    inits = [numpy_helper.from_array(np.asarray(v), name) for name, v in dict(initializers).items()]
    graph = helper.make_graph(list(nodes), "g", [info(i) for i in inputs], [info(o) for o in outputs], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    return m


def convert(m, **options):
    """(bxn bytes, importer, printed text) of a ModelProto or a path."""
    data = m if isinstance(m, (str, bytes)) or hasattr(m, "__fspath__") else m.SerializeToString()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        importer = ONNXImporter(str(data) if hasattr(data, "__fspath__") else data, **options)
        graph, inputs, outputs = importer.run()
        buf = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    return buf, importer, out.getvalue()


def _as_layer(value, shape):
    """`value` laid out as a layer of `shape`: unchanged, or NCHW -> NHWC."""
    value = np.asarray(value)
    if list(value.shape) == list(shape):
        return value
    if value.ndim == 4 and [value.shape[i] for i in NHWC] == list(shape):
        return value.transpose(NHWC)
    raise AssertionError(f"an array of shape {list(value.shape)} does not fit a layer of Shape {shape}")


def _from_layer(value, onnx_shape):
    value = np.asarray(value)
    if list(value.shape) == list(onnx_shape):
        return value
    if value.ndim == 4 and [onnx_shape[i] for i in NHWC] == list(value.shape):
        return value.transpose(0, 3, 1, 2)
    raise AssertionError(f"a layer value of shape {list(value.shape)} does not give ONNX's {list(onnx_shape)}")


def onnx_shapes(m):
    """Tensor name -> shape, from ONNX shape inference (None for symbolic sizes)."""
    inferred = onnx.shape_inference.infer_shapes(m, strict_mode=True)
    out = {}
    for vi in list(inferred.graph.value_info) + list(inferred.graph.output) + list(inferred.graph.input):
        t = vi.type.tensor_type
        if t.HasField("shape"):
            out[vi.name] = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
    return out


def check_layer_shapes(m, buf, batch=1):
    """Every layer named after an ONNX tensor has ONNX's shape, NHWC where the layer is 4-D NHWC."""
    if not isinstance(m, onnx.ModelProto):
        m = onnx.load(str(m))
    shapes = onnx_shapes(m)
    checked = 0
    for layer in bxnfile.layers(buf):
        want = shapes.get(layer["name"])
        if want is None or layer["type"] == Op.constant:
            continue
        want = [batch if s is None else s for s in want]
        got = layer["shape"]
        if got != want and not (len(want) == 4 and got == [want[i] for i in NHWC]):
            # A scalar is held as a one-element vector.
            assert want == [] and got == [1], f"layer {layer['name']!r}: Shape {got}, ONNX infers {want}"
        checked += 1
    return checked


def run_ort(m, feeds):
    data = m.SerializeToString() if isinstance(m, onnx.ModelProto) else str(m)
    sess = ort.InferenceSession(data, providers=["CPUExecutionProvider"])
    names = [o.name for o in sess.get_outputs()]
    return dict(zip(names, sess.run(None, feeds)))


def check_against_ort(m, feeds=None, atol=1e-4, rtol=1e-4, seed=0, **options):
    """Converts `m`, checks layer shapes and compares every output with ONNX Runtime's.

    Returns the bxn bytes and the importer."""
    if not isinstance(m, onnx.ModelProto):
        m = onnx.load(str(m))
    buf, importer, _ = convert(m, **options)
    if feeds is None:
        rng = np.random.default_rng(seed)
        feeds = {}
        inits = {i.name for i in m.graph.initializer}
        for vi in m.graph.input:
            if vi.name in inits:
                continue
            shape = [d.dim_value if d.HasField("dim_value") else 1 for d in vi.type.tensor_type.shape.dim]
            feeds[vi.name] = rng.standard_normal(shape).astype(np.float32)
    ref = run_ort(m, feeds)
    in_layers = {layer["name"]: layer["shape"] for layer in bxnfile.layers(buf) if layer["type"] == Op.input}
    got = bxn_eval.evaluate(buf, {name: _as_layer(v, in_layers[name]) for name, v in feeds.items()})
    for name, want in ref.items():
        assert name in got, f"output {name!r} missing from the written file (outputs {sorted(got)})"
        np.testing.assert_allclose(_from_layer(got[name], want.shape), want, rtol=rtol, atol=atol,
                                   err_msg=f"output {name!r}")
    check_layer_shapes(m, buf)
    return buf, importer
