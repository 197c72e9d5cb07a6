"""The graph litert-torch writes for ELU, SELU, CELU and LeakyReLU, built
for tests and the TFLite fuzzer: select(compare(x, zero), then(x), else(x)),
each branch a chain of elementwise steps on x (test code only)."""
import numpy as np

import tflbuild as tb
from tflbuild import T


def _opts(name):
    return {"type": name, "fields": {}}


def select_graph(then_steps, else_steps, compare="GREATER_EQUAL", zero=0.0, shape=(2, 3, 5), pair=(0, 1),
                 select="SELECT", prefixes=("t", "e")):
    """(tensors, operators, operator codes, index of y) of select(compare(x,
    zero), then(x), else(x)); x is tensor 0 and zero tensor 1, `pair` the
    comparison's operands. Each branch is a list of (builtin, constant or
    None, constant first) steps applied to x; their tensors are named from
    `prefixes`."""
    shape = list(shape)
    tensors = [T("x", shape), T("zero", [], data=np.array(zero, np.float32))]
    ops, codes = [], []

    def code(name):
        if name not in codes:
            codes.append(name)
        return codes.index(name)

    def tensor(t):
        tensors.append(t)
        return len(tensors) - 1

    def chain(steps, prefix):
        at = 0
        for k, (builtin, value, first) in enumerate(steps):
            out = tensor(T(f"{prefix}{k}", shape))
            if value is None:
                ops.append((code(builtin), [at], [out]))
            else:
                c = tensor(T(f"{prefix}c{k}", [], data=np.array(value, np.float32)))
                ops.append((code(builtin), [c, at] if first else [at, c], [out], _opts(builtin.capitalize() + "Options")))
            at = out
        return at

    then_at, else_at = chain(then_steps, prefixes[0]), chain(else_steps, prefixes[1])
    cond = tensor(T("c", shape, tb.BOOL))
    ops.append((code(compare), list(pair), [cond], _opts(compare.title().replace("_", "") + "Options")))
    y = tensor(T("y", shape))
    ops.append((code(select), [cond, then_at, else_at], [y], _opts(select.title().replace("_", "") + "Options")))
    return tensors, ops, codes, y
