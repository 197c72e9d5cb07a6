"""A NumPy evaluator of the OpGraph an importer returns (after the NHWC
rewrite), for the element-wise and shape ops: what the converted graph
computes, node by node, as the writer's layers define it."""
import numpy as np

from kestrava_bxn import _core


def _slice(x, node):
    index = [slice(None)] * x.ndim
    strides = node.get("strides") or [1] * len(node["axes"])
    for axis, b, e, s in zip(node["axes"], node["begin"], node["end"], strides):
        index[axis] = slice(b, e, s)
    return x[tuple(index)]


UNARY = {
    "relu": lambda x, n: np.maximum(x, 0),
    "relu6": lambda x, n: np.clip(x, 0, 6),
    "sigmoid": lambda x, n: 1 / (1 + np.exp(-x)),
    "tanh": lambda x, n: np.tanh(x),
    "abs": lambda x, n: np.abs(x),
    "exp": lambda x, n: np.exp(x),
    "log": lambda x, n: np.log(x),
    "neg": lambda x, n: -x,
    "sqrt": lambda x, n: np.sqrt(x),
    "rsqrt": lambda x, n: 1 / np.sqrt(x),
    "sqr": lambda x, n: x * x,
    "softsign": lambda x, n: x / (1 + np.abs(x)),
    "elu": lambda x, n: np.where(x > 0, x, np.exp(x) - 1),
    "leaky_relu": lambda x, n: np.where(x > 0, x, x * n["alpha"]),
}
BINARY = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide, "pow": np.power,
          "min": np.minimum, "max": np.maximum}
REDUCE = {"sum_reduce": np.sum, "mean_reduce": np.mean, "min_reduce": np.min, "max_reduce": np.max}


def evaluate(graph, feeds):
    """Value of every node; ``feeds`` maps external node names to arrays."""
    values = {}
    for name in _core.topological_sort(graph):
        n = graph.nodes[name]
        op = n["op"]
        v = lambda key: values[n[key]]  # noqa: E731
        if op == "external":
            out = np.asarray(feeds[name], np.float32)
        elif op == "constant":
            out = np.asarray(n["np_tensor"])
        elif op in UNARY:
            out = UNARY[op](v("x"), n)
        elif op == "prelu":
            x = v("x")
            out = np.where(x > 0, x, x * v("scales"))
        elif op in BINARY:
            out = BINARY[op](v("x"), v("y"))
        elif op == "add_n":
            out = sum(values[k] for k in n["values"])
        elif op in REDUCE:
            out = REDUCE[op](v("input"), axis=tuple(n["axes"]), keepdims=True)
        elif op == "softmax":
            x = v("x")
            e = np.exp(x - np.max(x, axis=tuple(n["axes"]), keepdims=True))
            out = e / np.sum(e, axis=tuple(n["axes"]), keepdims=True)
        elif op == "reshape":
            out = v("input").reshape(n["output_shape"])
        elif op == "transpose":
            out = np.transpose(v("input"), n["axes"])
        elif op == "concat":
            out = np.concatenate([values[k] for k in n["values"]], axis=n["axis"])
        elif op == "slice":
            out = _slice(v("input"), n)
        else:
            raise NotImplementedError(op)
        assert list(out.shape) == list(n["output_shape"]), (name, out.shape, n["output_shape"])
        values[name] = out
    return values


def reference(path, feeds, outputs):
    """The NNEF reference interpreter's values of ``outputs`` (NNEF order)."""
    import nnef
    from nnef_tools.interpreter.pytorch import Interpreter

    g = nnef.load_graph(path)
    nnef.infer_shapes(g)
    run = Interpreter(g, device="cpu")
    return run([np.asarray(feeds[name], np.float32) for name in g.inputs], output_names=list(outputs))
