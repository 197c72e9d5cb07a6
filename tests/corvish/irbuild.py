"""Builds MMdnn IR graphs for the tests with the compiled IR schema, and writes
them (with NumPy weight files) as model files."""
import numpy as np

from kestrava_bxn import kestrava_mmdnn_ir_pb2 as ir

FLOAT32, INT32 = 1, 3  # element-type codes of IR constants


def node(g, name, op, inputs=(), shapes=None, **attrs):
    """Adds an IR node; `shapes` is the list of output shapes, each a list of
    sizes; keyword attributes: int, float, bool, bytes, list of ints (a
    list), or an ir.LiteralTensor."""
    n = g.node.add()
    n.name, n.op = name, op
    n.input.extend(inputs)
    if shapes is not None:
        lst = n.attr["_output_shapes"].list
        for s in shapes:
            sh = lst.shape.add()
            for d in s:
                sh.dim.add().size = d
    for key, value in attrs.items():
        a = n.attr[key]
        if isinstance(value, bool):
            a.b = value
        elif isinstance(value, int):
            a.i = value
        elif isinstance(value, float):
            a.f = value
        elif isinstance(value, (bytes, str)):
            a.s = value.encode() if isinstance(value, str) else value
        elif isinstance(value, (list, tuple)):
            a.list.i.extend(value)
        elif isinstance(value, ir.LiteralTensor):
            a.tensor.CopyFrom(value)
        else:
            raise TypeError(f"attribute {key}: {value!r}")
    return n


def tensor(values=None, dims=(), dtype=None, content=None):
    """An IR tensor with listed values, or packed bytes (`content`)."""
    t = ir.LiteralTensor()
    for d in dims:
        t.tensor_shape.dim.add().size = d
    if content is not None:
        t.dtype = FLOAT32 if dtype is None else dtype
        t.tensor_content = content
        return t
    values = list(values or [])
    if dtype is None:
        dtype = INT32 if all(isinstance(v, int) for v in values) and values else FLOAT32
    t.dtype = dtype
    if dtype == INT32:
        t.int_val.extend(values)
    elif dtype == FLOAT32:
        t.float_val.extend(values)
    return t


def const(g, name, array, dims=None):
    """A Const node with the array's values listed (int32 or float32)."""
    a = np.asarray(array)
    code = INT32 if a.dtype.kind in "iu" else FLOAT32
    d = list(a.shape) if dims is None else dims
    return node(g, name, "Const", shapes=[d], value=tensor(a.ravel().tolist(), d, code))


def data_input(g, name, shape):
    return node(g, name, "DataInput", shapes=[shape])


def graph():
    return ir.GraphDef()


def save(g, prefix, weights=None):
    """Writes prefix.pb and, when weights are given, prefix.npy (NumPy's
    pickled-dictionary form)."""
    with open(str(prefix) + ".pb", "wb") as f:
        f.write(g.SerializeToString(deterministic=True))
    if weights is not None:
        np.save(str(prefix) + ".npy", weights, allow_pickle=True)
    return str(prefix)


def convert(graph, inputs, outputs):
    """Writes the imported graph with the writer's default options; returns the bytes."""
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.gastrel import KestravaExporter

    return KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
