"""Small NNEF graphs written as text, imported through NNEFImporter, and the
shapes the published parser infers for them."""
import os

import nnef

from kestrava_bxn.dulmark import NNEFImporter


def graph_text(externals, body, outputs, variables=()):
    """An NNEF graph: ``externals`` maps input names to shapes, ``variables``
    is a list of (name, shape) pairs, ``body`` the lines of the operations,
    ``outputs`` the result names."""
    lines = ["version 1.0;", f"graph G( {', '.join(externals)} ) -> ( {', '.join(outputs)} )", "{"]
    for name, shape in externals.items():
        lines.append(f"    {name} = external<scalar>(shape = {list(shape)});")
    for name, shape in variables:
        lines.append(f"    {name} = variable<scalar>(shape = {list(shape)}, label = '{name}');")
    lines += [f"    {line}" for line in body]
    lines.append("}")
    return "\n".join(lines) + "\n"


def write_graph(directory, text, name="graph.nnef"):
    path = os.path.join(str(directory), name)
    with open(path, "w") as f:
        f.write(text)
    return path


def run_importer(path, nnef_format="nchw", user_ops=None):
    """Import the graph file; returns (importer, graph, inputs, outputs)."""
    imp = NNEFImporter(path, nnef_format, user_ops or [])
    graph, inputs, outputs = imp.run()
    return imp, graph, inputs, outputs


def parser_shapes(path):
    """Tensor name -> shape, as the NNEF parser infers them."""
    g = nnef.load_graph(path)
    nnef.infer_shapes(g)
    return {name: list(t.shape) for name, t in g.tensors.items()}


def nhwc(shape):
    """A four-dimensional NCHW shape in NHWC order; other ranks unchanged."""
    shape = list(shape)
    return [shape[0], shape[2], shape[3], shape[1]] if len(shape) == 4 else shape


def assert_shapes_follow_parser(graph, shapes, skip=()):
    """Every node named after a tensor holds the parser's shape, four-
    dimensional ones in NHWC order."""
    checked = 0
    for name, shape in shapes.items():
        if name in skip or name not in graph:
            continue
        assert graph.nodes[name]["output_shape"] == nhwc(shape), name
        checked += 1
    assert checked


def write_model_dir(directory, text, weights):
    """A model directory: graph.nnef and one data file per variable label."""
    import numpy as np

    os.makedirs(str(directory), exist_ok=True)
    write_graph(directory, text)
    for label, array in weights.items():
        path = os.path.join(str(directory), label + ".dat")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            nnef.write_tensor(f, np.asarray(array))
    return str(directory)


def in_node_layout(array, node_shape):
    """An NNEF-order array in the layout of a node of the converted graph:
    transposed to NHWC where the node's shape says so."""
    import numpy as np

    array = np.asarray(array)
    if array.ndim == 4 and list(node_shape) != list(array.shape) and list(node_shape) == nhwc(array.shape):
        return array.transpose(0, 2, 3, 1)
    return array


def random_feeds(externals, seed, positive):
    """Standard-normal float32 values for each named input shape; with
    `positive`, their magnitudes plus 0.5."""
    import numpy as np

    rng = np.random.default_rng(seed)
    feeds = {}
    for name, shape in externals.items():
        a = rng.standard_normal(shape).astype(np.float32)
        feeds[name] = np.abs(a) + 0.5 if positive else a
    return feeds


def check_against_reference(path, externals, outputs, nnef_format="nchw", seed=0, positive=False):
    """Import the model at ``path``, then: shapes follow the parser's (NHWC
    for four dimensions), and the converted graph computes what the NNEF
    reference interpreter computes on the same random inputs. Returns the
    converted graph."""
    import numpy as np

    import graph_eval

    imp, graph, inputs, outs = run_importer(path, nnef_format)
    graph_file = path if os.path.isfile(path) else os.path.join(path, "graph.nnef")
    shapes = parser_shapes(graph_file)
    feeds = random_feeds(externals, seed, positive)
    expected = graph_eval.reference(path, feeds, outputs)
    values = graph_eval.evaluate(graph, {n: in_node_layout(a, graph.nodes[n]["output_shape"]) for n, a in feeds.items()})
    for name in outputs:
        node_shape = graph.nodes[name]["output_shape"]
        assert node_shape in (shapes[name], nhwc(shapes[name])), (name, node_shape, shapes[name])
        np.testing.assert_allclose(values[name], in_node_layout(expected[name], node_shape), rtol=1e-5, atol=1e-5,
                                   err_msg=name)
    return imp, graph


def check_written(path, externals, outputs, nnef_format="nchw", seed=0, positive=False):
    """Import the model at ``path`` and write it: the bxn file, evaluated by
    the reference evaluator of bxn files, computes what the NNEF reference
    interpreter computes."""
    import contextlib
    import io

    import numpy as np

    import bxn_eval
    import graph_eval
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.gastrel import KestravaExporter

    with contextlib.redirect_stdout(io.StringIO()):
        _, graph, inputs, outs = run_importer(path, nnef_format)
        layouts = {name: list(graph.nodes[name]["output_shape"]) for name in list(inputs) + list(outs)}
        data = KestravaExporter(ModelGraph(graph, inputs, outs), "case").run()
    feeds = random_feeds(externals, seed, positive)
    expected = graph_eval.reference(path, feeds, outputs)
    values = bxn_eval.evaluate(data, {n: in_node_layout(a, layouts[n]) for n, a in feeds.items()})
    for name in outputs:
        np.testing.assert_allclose(values[name], in_node_layout(expected[name], layouts[name]), rtol=1e-5,
                                   atol=1e-5, err_msg=name)


def kind_fits(value, kind):
    """Whether `value` is of the kind a declaration names (as the importer
    decides it; a text stands for a tensor's name)."""
    def integer(v):
        return isinstance(v, int) and not isinstance(v, bool)

    def items(test):
        return isinstance(value, (list, tuple)) and all(test(v) for v in value)

    return {
        "Tensor": lambda: isinstance(value, str), "Text": lambda: isinstance(value, str),
        "TensorOrNumber": lambda: isinstance(value, (str, float)) or integer(value),
        "Integer": lambda: integer(value), "Number": lambda: isinstance(value, float) or integer(value),
        "Logical": lambda: isinstance(value, bool), "Tensors": lambda: items(lambda v: isinstance(v, str)),
        "Integers": lambda: items(integer),
        "Pairs": lambda: items(lambda p: isinstance(p, (list, tuple)) and len(p) == 2 and all(map(integer, p))),
        "Values": lambda: items(lambda v: isinstance(v, (int, float, bool))),
        "Unread": lambda: False,
    }[kind]()
