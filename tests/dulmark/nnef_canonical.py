"""A parsed NNEF graph as plain data that compares exactly: every value with
its Python type (an nnef.Identifier is not a str, a tuple not a list, an
OrderedDict's order counts), NumPy arrays with their dtype and shape. Used
by the comparison of the importer's parser with the published one
(test_parsed_alike.py) on both sides of the pipe to the published parser's
process."""
import collections

import numpy as np


def canonical(value):
    import nnef

    kind = type(value)
    if isinstance(value, nnef.Identifier):
        return ["id", str(value)]
    if value is None or kind in (bool, int, float, str):
        return [kind.__name__, value]
    if kind in (list, tuple):
        return [kind.__name__, [canonical(v) for v in value]]
    if isinstance(value, np.ndarray):
        return ["ndarray", value.dtype.str, list(value.shape), value.tolist()]
    if isinstance(value, np.generic):
        return ["scalar", value.dtype.str, value.item()]
    if kind in (dict, collections.OrderedDict):
        return [kind.__name__, [[k, canonical(v)] for k, v in value.items()]]
    return ["other", kind.__name__, repr(value)]


def graph(g):
    return {"name": canonical(g.name), "inputs": canonical(g.inputs), "outputs": canonical(g.outputs),
            "tensors": [[canonical(k), canonical(t.name), canonical(t.dtype), canonical(t.shape),
                         canonical(t.data), canonical(t.quantization)] for k, t in g.tensors.items()],
            "operations": [[canonical(o.name), canonical(o.attribs), canonical(o.inputs), canonical(o.outputs),
                            canonical(o.dtype)] for o in g.operations]}
