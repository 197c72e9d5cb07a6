"""What a bxn file written from an MMdnn IR graph computes, against what the
graph computes by TensorFlow's semantics (test code only).

    compared = check(buf, graph, weights)

evaluates the file with tests/bxn_eval on inputs of its input layers'
shapes (the values irref gives the IR's inputs), checks that every layer's
value has the shape the layer declares, and compares each output of the file
with the value of the IR node it stands for (its name, "/" written "_"; an
output "name:k" for output k) wherever irref defines it: the same shape (a
scalar and a one-element vector alike) and the same values within 1e-4,
NaN where TensorFlow's is NaN. Gives the number of outputs compared; raises
Unsound for a file that cannot be evaluated or computes something else.
"""
import numpy as np

import bxn_eval
import bxnfile
import irref
from kestrava.bxnx.Op import Op

__all__ = ["Unsound", "check", "evaluate_file", "agree"]

REDUCTIONS = {Op.reduce_sum, Op.reduce_mean, Op.reduce_max, Op.reduce_min, Op.reduce_product}


class Unsound(Exception):
    """A file no runtime computes, or one that computes something other than
    the IR graph."""


def same_shape(value_shape, declared):
    """A value's shape against a declared Shape (-1 an open size; a scalar
    and a one-element vector alike)."""
    got, want = list(value_shape), list(declared)
    if got in ([], [1]) and want in ([], [1]):
        return True
    return len(got) == len(want) and all(w in (g, -1) for g, w in zip(got, want))


def check_layer(layer, ins, value):
    """The value a layer computes has the shape the layer declares (a
    reduction, which the evaluator computes without its reduced axes, may
    declare them kept as 1)."""
    declared = layer["shape"]
    if declared is None:
        raise Unsound(f"layer {layer['name']!r} declares no Shape")
    if same_shape(value.shape, declared):
        return
    if layer["type"] in REDUCTIONS and ins:
        axes = [a % ins[0].ndim for a in bxn_eval._shape_param(bxn_eval._params(layer), "axes", [])]
        kept = [1 if i in axes else s for i, s in enumerate(ins[0].shape)]
        if same_shape(kept, declared):
            return
    raise Unsound(f"layer {layer['name']!r} (type {layer['type']}) computes a value of shape {list(value.shape)} "
                  f"but declares the Shape {declared}")


def evaluate_file(buf, inputs):
    """{output name: value} of the file, every layer checked by check_layer."""
    plain = bxn_eval._eval_layer

    def checked(layer, ins):
        value = np.asarray(plain(layer, ins))
        check_layer(layer, ins, value)
        return value

    bxn_eval._eval_layer = checked
    try:
        with np.errstate(all="ignore"):
            return bxn_eval.evaluate(buf, inputs)
    except Unsound:
        raise
    except Exception as e:  # noqa: BLE001
        raise Unsound(f"the written file cannot be evaluated: {type(e).__name__}: {e}") from e
    finally:
        bxn_eval._eval_layer = plain


def file_inputs(buf, given):
    """A value for every input layer: the given one for its name when it has
    the layer's shape, else standard normal values of the layer's shape."""
    model = bxnfile.model(buf)
    layers = bxnfile.layers(buf)
    out = {}
    for i in range(model.InputsLength()):
        layer = layers[model.Inputs(i)]
        shape = [1 if s == -1 else s for s in layer["shape"] or []]
        value = given.get(layer["name"])
        out[layer["name"]] = value if value is not None and list(np.shape(value)) == shape else \
            np.random.default_rng(i).standard_normal(shape)
    return out


def agree(got, want):
    """None when `got` is `want` (see the module text), else what differs."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    if not same_shape(got.shape, want.shape):
        return f"shape {list(got.shape)}, TensorFlow's {list(want.shape)}"
    got, want = got.reshape(-1), want.reshape(-1)
    finite = want[np.isfinite(want)]
    scale = max(1.0, float(np.abs(finite).max())) if finite.size else 1.0
    close = np.isclose(got, want, rtol=1e-4, atol=1e-4 * scale, equal_nan=True)
    if close.all():
        return None
    k = int(np.argmin(close))
    return f"{int((~close).sum())} of {close.size} values differ (at {k}: {got[k]!r}, TensorFlow's {want[k]!r})"


def check(buf, graph, weights):
    """See the module text; `graph` None: the file is only evaluated."""
    given = {}
    if graph is not None:
        try:
            given = irref.input_values(graph)
        except (irref.Invalid, irref.Unknown):
            graph = None
        except Exception as e:  # noqa: BLE001
            raise Unsound(f"the reference failed on the inputs: {type(e).__name__}: {e}") from e
    got = evaluate_file(buf, file_inputs(buf, given))
    if graph is None:
        return 0
    ev = irref.Evaluation(graph, weights, given)
    names = {node.name.replace("/", "_"): node.name for node in graph.node}
    wrong, compared = [], 0
    for out, value in got.items():
        base, sep, port = out.rpartition(":")
        ref = names.get(out) or (names[base] + sep + port if sep and port.isdigit() and base in names else None)
        if ref is None:
            continue
        try:
            want = ev.value(ref)
        except (irref.Invalid, irref.Unknown):
            continue
        except Exception as e:  # noqa: BLE001 - a fault of the reference is no refusal
            raise Unsound(f"the reference failed on {ref!r}: {type(e).__name__}: {e}") from e
        compared += 1
        diff = agree(value, want)
        if diff:
            wrong.append(f"output {out!r}: {diff}")
    if wrong:
        raise Unsound("the written file computes something else than the IR graph: " + "; ".join(wrong))
    return compared
