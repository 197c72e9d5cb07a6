"""Helpers of the ONNX importer core tests: model building, importing, a
NumPy evaluator of the imported graph, and ONNX Runtime as the reference."""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from kestrava_bxn._core import OpGraph, topological_sort
from kestrava_bxn.pilvane import ONNXImporter

F = TensorProto.FLOAT


def vi(name, shape, elem=F):
    return helper.make_tensor_value_info(name, elem, shape)


def model(nodes, inputs, outputs, inits=(), opset=17, value_info=(), ir_version=None):
    """A ModelProto; inputs and outputs are value infos or (name, shape) pairs."""
    def as_vi(v):
        return v if not isinstance(v, tuple) else vi(*v)
    g = helper.make_graph(list(nodes), "g", [as_vi(i) for i in inputs], [as_vi(o) for o in outputs],
                          [numpy_helper.from_array(np.asarray(a), n) if not isinstance(a, TensorProto) else a
                           for n, a in (inits.items() if isinstance(inits, dict) else inits)],
                          value_info=list(value_info))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])
    if ir_version is not None:
        m.ir_version = ir_version
    return m


def run_importer(m, **kw):
    imp = ONNXImporter(m.SerializeToString() if hasattr(m, "SerializeToString") else m, **kw)
    graph, inputs, outputs = imp.run()
    return imp, graph, inputs, outputs


def bare_importer(nodes=(), edges=(), outputs=(), inputs=()):
    """An importer of an empty model whose graph is filled by hand, for
    running one clean-up pass on a graph built for it."""
    imp = ONNXImporter(b"")
    g = imp.nxgraph
    for name, attrs in nodes:
        g.add_node(name, **attrs)
    for u, v in edges:
        g.add_edge(u, v)
    imp.output_names = list(outputs)
    imp.input_names = list(inputs)
    return imp


def node(op, fmt="nchw", shape=(1, 3, 4, 5), dtype="float32", **keys):
    d = {"op": op, "format": fmt, "output_shape": list(shape), "datatype": np.dtype(dtype)}
    d.update(keys)
    return d


# --- evaluating the imported graph ----------------------------------------------------------

_UNARY = {"relu": lambda a: np.maximum(a, 0), "relu6": lambda a: np.clip(a, 0, 6), "exp": np.exp, "log": np.log,
          "sigmoid": lambda a: 1 / (1 + np.exp(-a)), "tanh": np.tanh}
_BINARY = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide, "pow": np.power}


def evaluate(graph, feeds):
    """Values of every node of an imported graph, computed with NumPy."""
    values = {}
    for name in topological_sort(graph):
        r = graph.nodes[name]
        op = r["op"]
        if op == "external":
            v = np.asarray(feeds[name]).reshape(r["output_shape"])
        elif op == "constant":
            v = np.asarray(r["np_tensor"])
        elif op in _UNARY:
            v = _UNARY[op](values[r["x"]])
        elif op in _BINARY:
            v = _BINARY[op](values[r["x"]], values[r["y"]])
        elif op == "transpose":
            v = np.transpose(values[r["input"]], r["axes"])
        elif op == "reshape":
            v = values[r["input"]].reshape(r["output_shape"])
        elif op == "pad":
            v = np.pad(values[r["input"]], list(zip(r["head"], r["tail"])), constant_values=r.get("value", 0))
        elif op == "concat":
            v = np.concatenate([values[n] for n in r["values"]], axis=r["axis"])
        else:
            raise NotImplementedError(op)
        values[name] = v
    return values


def onnxruntime_outputs(m, feeds):
    from onnx_definition import reference_outputs
    return reference_outputs(m, feeds)


def nchw_view(value, record):
    """A converted 4-D output holds NHWC data; ONNX gives NCHW."""
    if record.get("format") == "nhwc" and np.ndim(value) == 4:
        return np.transpose(value, (0, 3, 1, 2))
    return value


def graph_feed(record, value):
    """A feed in the layout the imported graph declares its input in."""
    value = np.asarray(value)
    shape = list(record["output_shape"])
    if list(value.shape) == shape:
        return value
    assert value.ndim == 4 and list(np.transpose(value, (0, 2, 3, 1)).shape) == shape, (value.shape, shape)
    return np.transpose(value, (0, 2, 3, 1))


def check_against_onnxruntime(m, feeds, rtol=1e-5, atol=1e-6, **importer_options):
    """Imports `m`, computes its outputs from the imported graph and compares
    them with ONNX Runtime's; returns the importer."""
    expected = onnxruntime_outputs(m, feeds)
    imp, graph, inputs, outputs = run_importer(m, **importer_options)
    values = evaluate(graph, {n: graph_feed(graph.nodes[n], feeds[n]) for n in inputs})
    assert len(outputs) == len(expected)
    for got_name, (want_name, want) in zip(outputs, expected.items()):
        got = values[got_name]
        if np.shape(got) != np.shape(want):  # an output whose ONNX tensor is NHWC itself stays so
            got = nchw_view(got, graph.nodes[got_name])
        np.testing.assert_allclose(got, want, rtol=rtol, atol=atol, err_msg=want_name)
    return imp


def has_handler(op_type):
    """Whether this build has a handler for an ONNX op type (the operator
    handlers come in their own families)."""
    m = model([helper.make_node(op_type, [], ["y"])], [], [])
    imp = ONNXImporter(m.SerializeToString())
    imp.generate_import_graph()
    try:
        imp.import_nodes()
    except Exception:  # noqa: BLE001 - the handler ran and refused the empty node
        return True
    return op_type not in imp.unsupported_ops
