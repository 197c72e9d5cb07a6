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
from onnx import TensorProto, helper, numpy_helper

import bxn_eval
import bxnfile
from onnx_definition import reference_outputs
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
    """(bxn bytes, importer, printed text, imported graph) of a ModelProto or a path."""
    data = m if isinstance(m, (str, bytes)) or hasattr(m, "__fspath__") else m.SerializeToString()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        importer = ONNXImporter(str(data) if hasattr(data, "__fspath__") else data, **options)
        graph, inputs, outputs = importer.run()
        buf = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    return buf, importer, out.getvalue(), graph


def _is_nhwc(graph, name, onnx_shape):
    """Whether node `name` holds a 4-D value in NHWC order: told by its
    shape, or by its layout tag when the two orders look alike."""
    if len(onnx_shape) != 4:
        return False
    record = graph.nodes[name]
    shape, nhwc = list(record["output_shape"]), [onnx_shape[i] for i in NHWC]
    if shape != nhwc or shape == list(onnx_shape):
        return shape == nhwc and record.get("format") == "nhwc"
    return True


def _to_layer(value, graph, name):
    """An ONNX-layout value as the layer of node `name` holds it."""
    value = np.asarray(value)
    return value.transpose(NHWC) if _is_nhwc(graph, name, value.shape) else value


def _from_layer(value, graph, name, onnx_shape):
    value = np.asarray(value)
    return value.transpose(0, 3, 1, 2) if _is_nhwc(graph, name, onnx_shape) else value


def onnx_shapes(m):
    """Tensor name -> shape, from ONNX shape inference (None for symbolic sizes)."""
    inferred = onnx.shape_inference.infer_shapes(m, strict_mode=True)
    out = {}
    for vi in list(inferred.graph.value_info) + list(inferred.graph.output) + list(inferred.graph.input):
        t = vi.type.tensor_type
        if t.HasField("shape"):
            out[vi.name] = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
    return out


def runtime_shapes(m, batch=1):
    """Tensor name -> shape of every node output, from an ONNX Runtime run on
    random inputs (for the sizes shape inference leaves symbolic)."""
    m2 = onnx.ModelProto()
    m2.CopyFrom(m)
    known = {o.name for o in m2.graph.output}
    for n in m2.graph.node:
        for name in n.output:
            if name and name not in known:
                m2.graph.output.append(helper.make_empty_tensor_value_info(name))
                known.add(name)
    rng = np.random.default_rng(0)
    inits = {i.name for i in m2.graph.initializer}
    feeds = {}
    for vi in m2.graph.input:
        if vi.name not in inits:
            shape = [d.dim_value if d.HasField("dim_value") else batch for d in vi.type.tensor_type.shape.dim]
            feeds[vi.name] = rng.standard_normal(shape).astype(np.float32)
    return {name: list(np.shape(v)) for name, v in run_ort(m2, feeds).items()}


def check_layer_shapes(m, buf, batch=1):
    """Every layer named after an ONNX tensor has ONNX's shape, NHWC where the
    layer is 4-D NHWC. Shapes come from ONNX shape inference; where it leaves
    a size other than the batch symbolic, from ONNX Runtime."""
    if not isinstance(m, onnx.ModelProto):
        m = onnx.load(str(m))
    shapes = onnx_shapes(m)
    if any(None in s[1:] for s in shapes.values()):
        shapes.update(runtime_shapes(m, batch))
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
    """ONNX Runtime's outputs, a quantised model's as ONNX defines them on
    any processor (onnx_definition)."""
    return reference_outputs(m, feeds)


def check_against_ort(m, feeds=None, atol=1e-4, rtol=1e-4, seed=0, **options):
    """Converts `m`, checks layer shapes and compares every output with ONNX Runtime's.

    Returns the bxn bytes and the importer."""
    if not isinstance(m, onnx.ModelProto):
        m = onnx.load(str(m))
    buf, importer, _, graph = convert(m, **options)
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
    got = bxn_eval.evaluate(buf, {name: _to_layer(v, graph, name) for name, v in feeds.items()})
    for name, want in ref.items():
        assert name in got, f"output {name!r} missing from the written file (outputs {sorted(got)})"
        np.testing.assert_allclose(_from_layer(got[name], graph, name, want.shape), want, rtol=rtol, atol=atol,
                                   err_msg=f"output {name!r}")
    check_layer_shapes(m, buf)
    return buf, importer
