"""What a written bxn file computes, against what ONNX Runtime computes for
the ONNX model it was converted from (test code only).

    check_written(data, buf, graph, inputs, outputs, run_ort, rng, input_format="none")

evaluates the file with the suite's NumPy evaluator (tests/bxn_eval.py) on
random inputs, every layer's value held to the shape its layer declares,
then runs the ONNX model on the same inputs and compares each output. A
file the evaluator cannot compute, a layer whose value has another shape
than it declares, or an output that differs from ONNX Runtime's raises
FileFault, whose text names the layer or output. `run_ort(data, feeds)`
gives {output name: array}, or raises OrtRejected when ONNX Runtime does
not take the model; then only the file itself is checked.

How the two sides are matched: a 4-D input or output of the converted
model holds its values in ONNX's order or NHWC (the NCHW value with its
channels moved last), as the importer marks it (the order that `.layouts`
and the summary report). The mark is checked against the shape wherever
the shape tells the orders apart, and where it cannot (C == H == W) the
comparison with ONNX Runtime checks it. An input takes the shape the
importer chose for its free sizes (found in a second import that stops
before the layout passes).
"""
import contextlib
import io
import itertools

import numpy as np
from onnx import TensorProto

import bxn_eval
import bxnfile
from onnx_definition import session
from kestrava.bxnx.Op import Op
from kestrava_bxn.pilvane import ONNXImporter

NHWC = (0, 2, 3, 1)
NCHW = (0, 3, 1, 2)

_REDUCTIONS = {Op.reduce_sum, Op.reduce_min, Op.reduce_max, Op.reduce_mean, Op.reduce_product}


class FileFault(AssertionError):
    """A written file no runtime computes, or one that computes something
    other than the source model."""


class OrtRejected(Exception):
    """ONNX Runtime does not load or run the model."""


# ---- the file on its own ---------------------------------------------------------------

@contextlib.contextmanager
def _strict_layers():
    """bxn_eval with every layer's value held to its layer's Shape (the
    evaluator otherwise reshapes a value to it whenever the counts agree)."""
    original = bxn_eval._eval_layer

    def checked(layer, ins):
        value = np.asarray(original(layer, ins))
        shape = layer["shape"]
        if shape is not None and list(value.shape) != list(shape):
            scalar = value.size == 1 and int(np.prod(shape)) == 1 and len(shape) <= 1 and value.ndim <= 1
            reduced = layer["type"] in _REDUCTIONS and value.size == int(np.prod(shape))
            if not (scalar or reduced):
                raise FileFault(f"layer {layer['name']!r} (type {layer['type']}) computes a value of shape "
                                f"{list(value.shape)} but declares {list(shape)}")
        return value

    bxn_eval._eval_layer = checked
    try:
        yield
    finally:
        bxn_eval._eval_layer = original


def file_inputs(buf):
    """[(name, shape, datatype code or None)] of the file's inputs."""
    m = bxnfile.model(buf)
    layers = bxnfile.layers(buf)
    return [(layers[m.Inputs(i)]["name"], layers[m.Inputs(i)]["shape"], layers[m.Inputs(i)].get("datatype"))
            for i in range(m.InputsLength())]


def file_outputs(buf):
    m = bxnfile.model(buf)
    layers = bxnfile.layers(buf)
    return [layers[m.Outputs(i)] for i in range(m.OutputsLength())]


def evaluate_file(buf, feeds):
    """Every layer's value by name; FileFault for a file the evaluator
    cannot compute or a layer whose value has another shape than declared."""
    try:
        with _strict_layers(), np.errstate(all="ignore"):
            values = bxn_eval.evaluate_all(buf, feeds)
    except FileFault:
        raise
    except Exception as e:  # noqa: BLE001 - whatever the evaluator trips on is the fault
        raise FileFault(f"the written file cannot be evaluated: {type(e).__name__}: {e}") from e
    for layer in file_outputs(buf):
        value = values[layer["name"]]
        if layer["shape"] is not None and list(np.shape(value)) != list(layer["shape"]):
            raise FileFault(f"output {layer['name']!r} has the shape {list(np.shape(value))} but declares "
                            f"{layer['shape']}")
    return values


# ---- matching the two sides ---------------------------------------------------------------

def _batch_in(shape, batch):
    """The shape an input takes: the batch in its first free size, 1 in others."""
    shape = list(shape)
    free = [i for i, d in enumerate(shape) if d < 0]
    for i in free:
        shape[i] = batch if i == free[0] else 1
    return shape


def filled_shapes(data, **options):
    """{graph input: shape} as the importer fills their free sizes (ONNX
    order)."""
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        imp = ONNXImporter(data, **options)
        imp.generate_import_graph()
        imp.import_inputs()
        return {n: _batch_in(imp.nxgraph.nodes[n]["output_shape"], options.get("batch", 1)) for n in imp.input_names}


def _orders(file_shape, onnx_shape, chosen, what):
    """The order a value of the file holds ONNX's in: (None,) for ONNX's
    own, (NHWC,) for a 4-D value in NHWC order. `chosen`: the importer's
    mark that the converter chose NHWC for it; a mark the shape gainsays is
    a fault of its own (the order reported would be wrong)."""
    file_shape, onnx_shape = list(file_shape) or [1], list(onnx_shape) or [1]  # [] is held as [1]
    nhwc = [onnx_shape[i] for i in NHWC] if len(onnx_shape) == 4 else None
    if file_shape == onnx_shape and file_shape != nhwc:
        if chosen:
            raise FileFault(f"{what} is marked NHWC, but has ONNX's shape {file_shape}")
        return (None,)
    if nhwc is not None and file_shape == nhwc and file_shape != onnx_shape:
        if not chosen:
            raise FileFault(f"{what} has the NHWC shape {file_shape} of ONNX's {onnx_shape}, but is not marked NHWC")
        return (NHWC,)
    if nhwc is not None and file_shape == nhwc:
        return (NHWC,) if chosen else (None,)
    raise FileFault(f"{what} has the shape {file_shape}, neither ONNX's {onnx_shape} nor its NHWC order")


def _random_value(rng, shape, dtype):
    if dtype.kind == "f":
        return rng.standard_normal(shape).astype(dtype)
    if dtype.kind == "b":
        return rng.integers(0, 2, shape).astype(dtype)
    return rng.integers(0, 5, shape).astype(dtype)


_NP_OF_ONNX = {TensorProto.FLOAT: np.float32, TensorProto.DOUBLE: np.float64, TensorProto.FLOAT16: np.float16,
               TensorProto.INT64: np.int64, TensorProto.INT32: np.int32, TensorProto.INT8: np.int8,
               TensorProto.UINT8: np.uint8, TensorProto.INT16: np.int16, TensorProto.UINT16: np.uint16,
               TensorProto.BOOL: np.bool_, TensorProto.UINT32: np.uint32, TensorProto.UINT64: np.uint64}


def close(got, want, rtol=1e-3, atol=1e-4, step=0.0):
    """Whether got equals want within the tolerance, over the elements ONNX
    Runtime computes as finite numbers below 1e30 (float32 overflow and NaN
    are where float32 and float64 arithmetic may part); the absolute
    tolerance scales with the largest of them, and takes two quantisation
    steps `step` more (times the value, past 1). Gives (ok, worst error)."""
    with np.errstate(invalid="ignore"):
        want = np.asarray(want, dtype=np.float64)
    with np.errstate(over="ignore"):
        got = np.asarray(got, dtype=np.float64).astype(np.float32).astype(np.float64)
    if got.shape != want.shape:
        return False, float("inf")
    mask = np.isfinite(want) & (np.abs(want) < 1e30)
    if not mask.any():
        return True, 0.0
    w, g = want[mask], got[mask]
    scale = max(1.0, float(np.max(np.abs(w))))
    with np.errstate(all="ignore"):
        err = np.abs(g - w)
        bad = ~(err <= atol * scale + rtol * np.abs(w) + 2 * step * np.maximum(1.0, np.abs(w)))
    return not bad.any(), float(np.nanmax(np.where(np.isfinite(err), err, np.inf)))


def check_written(model, data, buf, graph, outputs, run_ort, rng, quant_step=0.0, compare=True, **options):
    """Checks a file written from the ONNX model (`model`, a ModelProto;
    `data`, its bytes as converted with importer `options`); `graph` and
    `outputs` as the importer's run() gave them. Gives "compared" when the
    outputs were compared with ONNX Runtime's, "rejected" when ONNX Runtime
    does not take the model (the file alone was checked), "file only" when
    the file has inputs the ONNX model has not (a requested subgraph),
    "overflowed" when a value reached float32's overflow (beyond_float32).
    `quant_step`: the largest scale of a quantised result in the model, two
    of which the outputs may differ by (see close). With `compare` False
    only the file is checked."""
    inits = {i.name for i in model.graph.initializer}
    onnx_inputs = [vi for vi in model.graph.input if vi.name not in inits]
    filled = filled_shapes(data, **options)
    chosen = {n for n in graph.nodes if graph.nodes[n].get("chosen_layout") == "nhwc"}

    feeds_file, fixed, choices = {}, {}, []
    in_file = {name: shape for name, shape, _ in file_inputs(buf)}
    for vi in onnx_inputs:
        dtype = np.dtype(_NP_OF_ONNX.get(vi.type.tensor_type.elem_type, np.float32))
        if vi.name in in_file:
            shape = in_file[vi.name]
            declared = filled.get(vi.name, shape)
            orders = _orders(shape, declared, vi.name in chosen, f"input {vi.name!r}")
            value = _random_value(rng, shape, dtype)
            feeds_file[vi.name] = value
            choices.append([(vi.name, np.array((value.transpose(NCHW) if order == NHWC else value).reshape(declared),
                                               order="C")) for order in orders])  # 0-d stays 0-d
        else:
            shape = filled.get(vi.name)
            if shape is None:
                dims = vi.type.tensor_type.shape.dim
                shape = [d.dim_value if d.HasField("dim_value") and d.dim_value > 0 else 1 for d in dims]
            fixed[vi.name] = _random_value(rng, shape, dtype)
    extra = set(in_file) - set(feeds_file)
    for name in extra:  # a requested subgraph input, or one the importer made
        feeds_file[name] = rng.standard_normal(in_file[name])

    values = evaluate_file(buf, feeds_file)
    if extra or not compare:
        return "file only"
    if beyond_float32(values):
        return "overflowed"
    onnx_outputs = [o.name for o in model.graph.output]
    if len(outputs) != len(onnx_outputs):
        raise FileFault(f"the file has {len(outputs)} outputs, the ONNX model {len(onnx_outputs)}")
    for onnx_name, name in zip(onnx_outputs, outputs):
        if name not in values:
            raise FileFault(f"output {onnx_name!r} ({name!r}) is no layer of the written file")
    fault = None
    for picked in itertools.islice(itertools.product(*choices), 4):
        try:
            want = run_ort(data, dict(fixed, **dict(picked)))
        except OrtRejected:
            return "rejected"
        try:
            _compare_outputs(values, want, onnx_outputs, outputs, chosen, quant_step)
            return "compared"
        except FileFault as e:
            fault = fault or e
    raise fault


def beyond_float32(values):
    """Whether a layer's value reached float32's overflow (1e30 or more, or
    infinite): past it the evaluator's float64 and ONNX Runtime's float32
    part ways (an infinity in one is a number in the other, and what follows
    differs by any amount, also where a quantisation brings it back into
    range), so such a run is not compared."""
    for v in values.values():
        v = np.asarray(v)
        if v.dtype.kind == "f" and v.size:
            with np.errstate(invalid="ignore"):
                if np.any(np.abs(v[~np.isnan(v)]) >= 1e30):
                    return True
    return False


def _compare_outputs(values, want, onnx_outputs, outputs, chosen, quant_step):
    for onnx_name, name in zip(onnx_outputs, outputs):
        got = values[name]
        w = np.asarray(want[onnx_name])
        if w.dtype.kind not in "fiub":
            continue
        errors = []
        for order in _orders(np.shape(got), w.shape, name in chosen, f"output {onnx_name!r}"):
            ok, err = close(np.reshape(np.transpose(got, NCHW) if order == NHWC else got, w.shape), w, step=quant_step)
            if ok:
                break
            errors.append(err)
        else:
            scale = float(np.max(np.abs(np.where(np.isfinite(w), w, 0)), initial=0))
            raise FileFault(f"output {onnx_name!r} differs from ONNX Runtime's by up to {min(errors):.3g} "
                            f"(largest value {scale:.3g})")


def run_ort_here(data, feeds):
    """ONNX Runtime in this process, one thread, unfused: ONNX's definitions,
    a quantised model's integer products included (onnx_definition)."""
    try:
        sess = session(data, threads=1, unfused=True)
        names = [o.name for o in sess.get_outputs()]
        return dict(zip(names, sess.run(None, feeds)))
    except Exception as e:  # noqa: BLE001 - ONNX Runtime's own refusals
        raise OrtRejected(str(e)) from e
