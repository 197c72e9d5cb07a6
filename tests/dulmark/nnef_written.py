"""What a written bxn file computes, against what NNEF defines for the model
it was converted from (shared by the NNEF fuzzer and the tests).

    check(buf, model_dir, layout) -> "compared" | "no reference" | "large"

raises Unsound when the file cannot be evaluated (tests/bxn_eval), when an
input or output layer has another shape than the NNEF model declares (in
NHWC order or NNEF's, see below), or when an output's values differ from
those of nnef-tools' interpreter on the same model and the same inputs.

The interpreter runs the model as nnef-tools does, except the operations
it computes otherwise than NNEF defines them, or not at all
(nnef_reference._operators): prelu, batch_normalization, softmax, constant
pads and convolutions with border 'ignore' are computed as NNEF defines
them, every operand broadcast NNEF's way (aligned at the first axis), so
that operands of any shape NNEF allows are compared. The model's
variables stored as quantised codes are dequantised as their
quantisation in graph.quant says; the rest of that file is not read (the
converter writes the model unquantised).

Layouts: with layout "nchw" a four-dimensional input layer takes NHWC
values; with "nhwc" it takes them in the declared order. A
four-dimensional output is given in NHWC order, or in NNEF's order when a
transpose to NHWC that only changed the layout was taken away. The order
is the one the conversion reports (`.layouts` of the bytes, "NHWC" or
"model"), which must fit the layer's Shape; for bytes without `.layouts`
the Shape tells which (both are tried when the two orders give one shape).
"""
import numpy as np

import bxn_eval
import bxnfile
from nnef_reference import defined_fragments, reference

# Files with a layer of more elements are not evaluated (the fuzzer's
# shapes reach 2**31).
MAX_ELEMENTS = 1 << 16


class Unsound(Exception):
    """A written file that cannot be evaluated, or that computes something
    else than the NNEF model."""


def nhwc(shape):
    shape = list(shape)
    return [shape[0], shape[2], shape[3], shape[1]] if len(shape) == 4 else shape


def declared(model_dir):
    """(inputs, outputs, parsed): [(name, shape, dtype)] of the NNEF model,
    as its parser infers them, the fragments it defines lowered. `parsed`
    is False when the parser refuses the text itself, which the converter
    reads with every fragment body left out (a fragment the graph does not
    invoke): the shapes are then those of the graph the importer parsed,
    and the interpreter cannot run the model."""
    import nnef

    import os

    parsed = True
    try:
        # Without graph.quant, whose arrays NNEF's shape inference wants along
        # the first axis (nnef-tools' per-channel ones lie along the channel
        # axis): the shapes do not depend on it.
        graph = nnef.parse_file(os.path.join(model_dir, "graph.nnef") if os.path.isdir(model_dir) else model_dir,
                                lowered=defined_fragments(model_dir))
    except nnef.Error:
        import contextlib
        import io

        from kestrava_bxn.dulmark import NNEFImporter

        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            graph = NNEFImporter(model_dir, "nchw").graph
        parsed = False
    nnef.infer_shapes(graph)

    def entries(names):
        return [(n, list(graph.tensors[n].shape), graph.tensors[n].dtype) for n in names]

    return entries(graph.inputs), entries(graph.outputs), parsed


def feeds_for(inputs, seed=0):
    rng = np.random.default_rng(seed)
    return {name: rng.standard_normal(shape).astype(np.float32) for name, shape, _ in inputs}


def _layers_by_name(buf):
    model = bxnfile.model(buf)
    layers = bxnfile.layers(buf)
    ins = {layers[model.Inputs(i)]["name"]: layers[model.Inputs(i)] for i in range(model.InputsLength())}
    outs = {layers[model.Outputs(i)]["name"]: layers[model.Outputs(i)] for i in range(model.OutputsLength())}
    return layers, ins, outs


def _close(got, want):
    # The interpreter computes in float32: the evaluator's float64 values are
    # rounded to it, so that what overflows there overflows here too.
    want = np.asarray(want, np.float64)
    with np.errstate(over="ignore"):
        got = np.asarray(got, np.float64).astype(np.float32).astype(np.float64)
    scale = max(1.0, float(np.max(np.abs(want[np.isfinite(want)]), initial=0.0)))
    return bool(np.allclose(got, want, rtol=1e-4, atol=1e-4 * scale, equal_nan=True))


def _worst(got, want):
    d = np.abs(np.asarray(got, np.float64) - np.asarray(want, np.float64))
    d = d[np.isfinite(d)]
    return f"max error {float(d.max()) if d.size else float('nan'):.4g} at a scale of " \
           f"{float(np.max(np.abs(want), initial=0.0)):.4g}"


def check(buf, model_dir, layout, seed=0, reference=reference):
    """Evaluates the file written from the model in `model_dir` (imported
    with `layout`) and compares it with `reference(model_dir, feeds)` (the
    interpreter, here or in a nnef_reference.Server); see the module."""
    inputs, outputs, parsed = declared(model_dir)
    layers, in_layers, out_layers = _layers_by_name(buf)
    if any(int(np.prod(L["shape"] or [1], dtype=np.float64)) > MAX_ELEMENTS for L in layers):
        return "large"
    if any(int(np.prod(s, dtype=np.float64)) > MAX_ELEMENTS for _, s, _ in inputs + outputs):
        return "large"
    if sorted(in_layers) != sorted(n for n, _, _ in inputs):
        raise Unsound(f"input layers {sorted(in_layers)}, NNEF inputs {sorted(n for n, _, _ in inputs)}")
    if sorted(out_layers) != sorted(n for n, _, _ in outputs):
        raise Unsound(f"output layers {sorted(out_layers)}, NNEF outputs {sorted(n for n, _, _ in outputs)}")
    feeds = feeds_for(inputs, seed)
    labels = getattr(buf, "layouts", None)
    given = {}
    for name, shape, _ in inputs:
        want = nhwc(shape) if layout == "nchw" else shape
        if in_layers[name]["shape"] != want:
            raise Unsound(f"input {name!r}: layer Shape {in_layers[name]['shape']}, expected {want} (NNEF {shape})")
        label = "NHWC" if layout == "nchw" else "model"
        if labels is not None and len(shape) == 4 and labels.get(name) != label:
            raise Unsound(f"input {name!r} is reported as {labels.get(name)!r}, but takes {label!r} values")
        given[name] = feeds[name].transpose(0, 2, 3, 1) if layout == "nchw" and len(shape) == 4 else feeds[name]
    try:
        with np.errstate(all="ignore"):
            values = bxn_eval.evaluate(buf, given)
    except Exception as e:  # noqa: BLE001
        raise Unsound(f"the written file cannot be evaluated: {type(e).__name__}: {e}") from e
    orders = {}
    for name, shape, _ in outputs:
        got = values[name]
        ways = [w for w, s in (("nnef", shape), ("nhwc", nhwc(shape))) if list(got.shape) == s]
        ways = ways if len(shape) == 4 else ways[:1]
        if not ways or out_layers[name]["shape"] != list(got.shape):
            raise Unsound(f"output {name!r}: value of shape {list(got.shape)}, layer Shape "
                          f"{out_layers[name]['shape']}, NNEF shape {shape}")
        if labels is not None and len(shape) == 4:
            way = "nhwc" if labels.get(name) == "NHWC" else "nnef"
            if way not in ways:
                raise Unsound(f"output {name!r} is reported as {labels.get(name)!r}, but its shape "
                              f"{list(got.shape)} is not NNEF's {shape} in that order")
            ways = [way]
        orders[name] = ways
    if reference is None or not parsed or any(dtype != "scalar" for _, _, dtype in inputs + outputs):
        return "no reference"
    try:
        want = reference(model_dir, feeds)
    except Exception:  # noqa: BLE001  (the interpreter does not run every model)
        return "no reference"
    for name, shape, _ in outputs:
        w = np.asarray(want[name])
        if list(w.shape) != list(shape):
            return "no reference"
        candidates = [w if way == "nnef" else w.transpose(0, 2, 3, 1) for way in orders[name]]
        if not any(_close(values[name], c) for c in candidates):
            raise Unsound(f"output {name!r} differs from the interpreter's: {_worst(values[name], candidates[0])}")
    return "compared"
