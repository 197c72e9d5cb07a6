"""Small NNEF models written as text, converted to bxn and run both ways.

``case(tmp_path, text, weights)`` writes ``graph.nnef`` and one ``.dat`` file
per weight (NNEF's own tensor format, through the published parser), then:

- ``converted()`` imports it with NNEFImporter (NCHW) and writes it with the
  writer's default options, giving the bxn bytes (verified) and the graph;
- ``reference(inputs)`` runs it with nnef-tools' interpreter (PyTorch), the
  NNEF tools' own runtime, with the operations it computes otherwise than
  NNEF defines them mended (tests/dulmark/nnef_reference.py);
- ``compare(inputs)`` evaluates the bxn file with the NumPy evaluator and
  checks every output against the interpreter's (4-D values are NHWC in the
  file, NCHW in NNEF).
- ``inferred_shapes()`` gives the parser's shapes of every tensor.

``bare(tmp_path, nodes)`` gives an importer whose graph holds just the given
nodes, for calling one handler with an ``operation(...)`` the parser would
not let through (a failed check, a literal where a tensor belongs).
"""
import contextlib
import io
import pathlib
import types

import nnef
import numpy as np
import pytest

import bxn_eval
import bxnfile
from kestrava_bxn.convert import ConversionError, ModelGraph, convert_to_bytes
from kestrava_bxn.dulmark import NNEFImporter
from kestrava_bxn.gastrel import KestravaExporter


def nhwc(shape):
    """An NCHW shape (list) in NHWC order; other ranks unchanged."""
    shape = list(shape)
    return [shape[0], shape[2], shape[3], shape[1]] if len(shape) == 4 else shape


def to_nhwc(value):
    return value.transpose(0, 2, 3, 1) if value.ndim == 4 else value


def to_nchw(value):
    return value.transpose(0, 3, 1, 2) if value.ndim == 4 else value


class Case:
    def __init__(self, directory, text, weights):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "graph.nnef").write_text("version 1.0;\n\n" + text)
        for label, value in weights.items():
            with open(self.dir / (label + ".dat"), "wb") as f:
                nnef.write_tensor(f, np.asarray(value, dtype=np.float32))

    def importer(self, layout="nchw"):
        return NNEFImporter(str(self.dir), layout)

    def converted(self, layout="nchw"):
        """(bxn bytes, graph, inputs, outputs, importer); what was printed is dropped."""
        with contextlib.redirect_stdout(io.StringIO()):
            imp = self.importer(layout)
            graph, inputs, outputs = imp.run()
            data = KestravaExporter(ModelGraph(graph, inputs, outputs), "case").run()
        bxnfile.verify(data)
        return data, graph, inputs, outputs, imp

    def inferred_shapes(self):
        g = nnef.load_graph(str(self.dir))
        nnef.infer_shapes(g)
        return {name: list(t.shape) for name, t in g.tensors.items()}

    def reference(self, inputs):
        import nnef_reference

        return nnef_reference.reference(str(self.dir), inputs)

    def evaluate(self, inputs):
        data, _, names, _, _ = self.converted()
        values = bxn_eval.evaluate(data, {k: to_nhwc(v) for k, v in inputs.items()})
        return {k: to_nchw(v) for k, v in values.items()}

    def compare(self, inputs, expected=None, atol=1e-4):
        """Asserts that the written model computes what NNEF defines (the
        interpreter's outputs, or `expected` where the interpreter lacks the
        case); returns both."""
        ours = self.evaluate(inputs)
        theirs = self.reference(inputs) if expected is None else expected
        assert set(ours) == set(theirs)
        for name, want in theirs.items():
            got = ours[name]
            assert list(got.shape) == list(want.shape), name
            np.testing.assert_allclose(got, want, atol=atol, rtol=1e-4, err_msg=name)
        return ours, theirs


def case(directory, text, weights=()):
    return Case(directory, text, dict(weights))


def operation(name, inputs, outputs, **attribs):
    """An operation as the parser gives it to a handler."""
    return types.SimpleNamespace(name=name, inputs=dict(inputs), outputs=dict(outputs), attribs=attribs)


def bare(directory, nodes):
    """An importer of a one-input graph whose OpGraph then holds only `nodes`
    ({name: record})."""
    c = Case(directory, """graph G(x) -> (y)
{
    x = external<scalar>(shape = [1]);
    y = relu(x);
}
""", {})
    with contextlib.redirect_stdout(io.StringIO()):
        imp = c.importer()
    imp.nxgraph.remove_nodes_from(list(imp.nxgraph.nodes))
    for name, record in nodes.items():
        imp.nxgraph.add_node(name, **record)
    return imp


def rand(*shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def refusal_line(path):
    """The front end's refusal of the model at path, which is one line."""
    with pytest.raises(ConversionError) as info, contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        convert_to_bytes(path)
    assert len(str(info.value).splitlines()) == 1
    return str(info.value)
