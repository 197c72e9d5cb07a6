"""What an MMdnn IR graph computes, in NumPy, by TensorFlow's semantics (test
code only, written from TensorFlow's definitions of the operations and from
how MMdnn's TensorFlow emitter runs its IR, never from the importer).

    values = run(graph, weights, inputs, wanted)   # {name: array}

`graph` is an IR GraphDef, `weights` the weight file's dictionary (IR node
name -> dictionary of arrays), `inputs` maps DataInput names to arrays and
`wanted` lists references ("name" or "name:k" for output k). Only what the
wanted values need is computed, in float64 (integer values stay integers).

The IR is NHWC, as TensorFlow is. MMdnn's own attributes read as its front
ends write them: window attributes with one entry per NHWC dimension, "pads"
the padding before every dimension followed by the padding after every one,
Conv's filter [kh, kw, in / group, out] and FullyConnected's [in, units]
from the weight file, "axis" of Concat and Pack, "num_split" of Split.
Padding is as MMdnn's TensorFlow emitter runs it: "auto_pad" (VALID,
SAME_UPPER, SAME_LOWER) is TensorFlow's padding of that mode, padded cells
left out of a pool; without it, "pads" pads with zeros, which an average
pool counts (the emitter's one exception, a (2p + 1)-square window moved by
1 with p cells above the data, runs as SAME). A Const reads listed values as
TensorFlow's runtime does (fewer values than elements: the last one repeats;
more: the first ones), with TensorFlow's type codes (1 float32, 3 int32). A
node's recorded _output_shapes are annotations, as they are to TensorFlow,
except where they are the only definition: the shape of a DataInput and the
target of a Reshape that has no "shape" attribute and no shape input (one -1
there is the size that keeps the element count). Where MMdnn's Keras front
end writes what a Keras layer computes beyond TensorFlow's operation, it is
computed as Keras does: Add and Mul of any number of inputs, BatchNorm's
"axis", Relu's "max_value" (and Keras' "threshold" and "negative_slope").

Raises Invalid where TensorFlow would not run the graph as written (a name no
node has, a value of a shape the operation does not take, an attribute out
of range, a cycle) and Unknown for what is not defined here (an operation,
an element type). Neither says anything about a converter that refuses the
graph or converts it.
"""
import warnings

import numpy as np

__all__ = ["Invalid", "Unknown", "Evaluation", "run", "input_values", "outputs_of"]


class Invalid(Exception):
    """TensorFlow would not run the graph as written."""


class Unknown(Exception):
    """What the graph asks is not defined here."""


def _check(cond, what):
    if not cond:
        raise Invalid(what)


# ---------------------------------------------------------------------------
# Attributes


def _attr(node, key):
    return node.attr[key] if key in node.attr else None


# An attribute is read from the field that is set, as MMdnn's own IR reader
# takes it (IRGraphNode.get_attr), when the value there is exactly one of the
# kind wanted: an integer 2.0 or True, a real number 3, a boolean 0 or 1;
# anything else (2.5 for an integer, text for a number) is no such value.


def _whole(x):
    return isinstance(x, (int, bool)) or (np.isfinite(x) and float(x) == int(x))


def _ints(node, key, default=None):
    a = _attr(node, key)
    if a is None or a.WhichOneof("value") is None:
        return default
    _check(a.WhichOneof("value") == "list", f"{node.name}: attribute {key} is no list")
    lst = a.list
    _check(not (lst.s or lst.b or lst.type or lst.shape or lst.tensor or (lst.i and lst.f)),
           f"{node.name}: attribute {key} is no list of integers")
    _check(all(_whole(f) for f in lst.f), f"{node.name}: attribute {key} holds a fraction")
    return list(lst.i) + [int(f) for f in lst.f]


def _int(node, key, default=0):
    a = _attr(node, key)
    field = None if a is None else a.WhichOneof("value")
    if field is None:
        return default
    _check(field in ("i", "f", "b"), f"{node.name}: attribute {key} is no integer")
    v = getattr(a, field)
    _check(_whole(v) and -2**63 <= v < 2**63, f"{node.name}: attribute {key} is no integer")
    return int(v)


def _float(node, key, default=0.0):
    a = _attr(node, key)
    field = None if a is None else a.WhichOneof("value")
    if field is None:
        return default
    _check(field in ("i", "f", "b"), f"{node.name}: attribute {key} is no real number")
    v = getattr(a, field)
    if field == "i":
        _check(int(np.float32(v)) == v if abs(v) < 2**63 else False, f"{node.name}: attribute {key} is no 32-bit real")
    return float(v)


def _bool(node, key, default=False):
    a = _attr(node, key)
    field = None if a is None else a.WhichOneof("value")
    if field is None:
        return default
    _check(field in ("i", "f", "b"), f"{node.name}: attribute {key} is no boolean")
    v = getattr(a, field)
    _check(v in (0, 1), f"{node.name}: attribute {key} is no boolean")
    return bool(v)


def _text(node, key, default=""):
    a = _attr(node, key)
    if a is None:
        return default
    _check(a.WhichOneof("value") == "s", f"{node.name}: attribute {key} is no text")
    try:
        return a.s.decode()
    except UnicodeDecodeError:
        raise Invalid(f"{node.name}: attribute {key} is no UTF-8 text") from None


def recorded_shapes(node):
    """The node's _output_shapes (or _output_shape, as MMdnn's DarkNet front
    end names them) as lists (-1 where a size is open), or None."""
    a = _attr(node, "_output_shapes")
    if a is None:
        a = _attr(node, "_output_shape")
    if a is None or a.WhichOneof("value") != "list":
        return None
    return [[d.size for d in s.dim] for s in a.list.shape]


def _recorded(node, k=0):
    shapes = recorded_shapes(node)
    return shapes[k] if shapes is not None and k < len(shapes) else None


def _window4(node, key, default):
    """Height and width of a window attribute [1, h, w, 1] (or [h, w])."""
    v = _ints(node, key)
    if v is None or v == []:
        return default
    if len(v) == 4:
        _check(v[0] == 1 and v[3] == 1, f"{node.name}: {key} {v} moves over the batch or channels")
        return v[1], v[2]
    _check(len(v) == 2, f"{node.name}: {key} has {len(v)} entries")
    return v[0], v[1]


def _pads8(node):
    """(top, bottom, left, right) of "pads" [0, t, l, 0, 0, b, r, 0]."""
    p = _ints(node, "pads")
    if not p:
        return 0, 0, 0, 0
    _check(len(p) == 8, f"{node.name}: pads has {len(p)} entries")
    _check(p[0] == p[3] == p[4] == p[7] == 0, f"{node.name}: pads {p} pad the batch or channels")
    _check(min(p) >= 0, f"{node.name}: negative pads {p}")
    return p[1], p[5], p[2], p[6]


# ---------------------------------------------------------------------------
# Values


class V:
    """A value: its array and whether it holds integers."""
    __slots__ = ("a", "integer")

    def __init__(self, a, integer=False):
        self.a = np.asarray(a, dtype=np.int64 if integer else np.float64)
        self.integer = integer


def _float_in(v, node):
    _check(not v.integer, f"{node.name} ({node.op}) takes real numbers, not integers")
    return v.a


def _int_const(v, node, role):
    _check(v.integer, f"{node.name} ({node.op}): its {role} holds no integers")
    return v.a


def _finite(node, *arrays):
    """A sum of products over values that are not all finite depends on the
    order of its terms (inf - inf) and on taps that read nothing (0 * inf):
    TensorFlow does not fix it."""
    if not all(np.isfinite(a).all() for a in arrays):
        raise Unknown(f"{node.name} ({node.op}): a sum of products over values that are not finite")


def _per_channel(a, c):
    """Whether `a` holds one value per channel of `c` ([c], [1, c], ...): a
    bias of another shape adds along other dimensions, or fails."""
    return a.ndim >= 1 and a.shape[-1] == c and all(d == 1 for d in a.shape[:-1])


def _weights(weights, node, key, required=True):
    entry = weights.get(node.name) if isinstance(weights, dict) else None
    if not isinstance(entry, dict) or key not in entry:
        if required:
            raise Invalid(f"{node.name}: no '{key}' in the weight file")
        return None
    a = entry[key]
    _check(isinstance(a, np.ndarray) and a.dtype.kind in "biuf", f"{node.name}: '{key}' is no numeric array")
    return a.astype(np.float64)


_TF_CODES = {1: np.float32, 3: np.int32}


def _const(node):
    a = _attr(node, "value")
    _check(a is not None and a.WhichOneof("value") == "tensor", f"{node.name}: Const without a tensor value")
    t = a.tensor
    shape = [d.size for d in t.tensor_shape.dim]
    _check(all(s >= 0 for s in shape), f"{node.name}: negative size in {shape}")
    if np.prod([max(s, 1) for s in shape], dtype=np.float64) > 1 << 22:
        raise Unknown(f"{node.name}: a constant of shape {shape}")
    n = int(np.prod(shape))
    if t.dtype not in _TF_CODES:
        raise Unknown(f"{node.name}: element type code {t.dtype}")
    dtype = _TF_CODES[t.dtype]
    if t.tensor_content:
        _check(len(t.tensor_content) == 4 * n, f"{node.name}: {len(t.tensor_content)} bytes for {shape}")
        data = np.frombuffer(t.tensor_content, dtype=np.dtype(dtype).newbyteorder("<")).astype(dtype)
    else:
        listed = np.array(list(t.float_val) if dtype == np.float32 else list(t.int_val), dtype=dtype)
        if listed.size == 0:
            data = np.zeros(n, dtype)
        elif listed.size >= n:
            data = listed[:n]
        else:  # the last listed value repeats
            data = np.concatenate([listed, np.full(n - listed.size, listed[-1], dtype)])
    return V(data.reshape(shape), integer=dtype == np.int32)


_INPUT_TYPES = {0: False, 10: False, 11: False, 1: True, 2: True, 3: True, 4: True, 5: True, 6: True, 7: True,
                8: True}


def input_shape(node):
    s = _recorded(node)
    _check(s is not None, f"DataInput {node.name} records no shape")
    _check(all(d >= -1 for d in s), f"DataInput {node.name}: shape {s}")
    return [1 if d == -1 else d for d in s]


def input_is_integer(node):
    a = _attr(node, "dtype")
    code = a.type if a is not None and a.WhichOneof("value") == "type" else 0
    if code not in _INPUT_TYPES:
        raise Unknown(f"DataInput {node.name}: element type code {code}")
    return _INPUT_TYPES[code]


# ---------------------------------------------------------------------------
# Window operations


def _conv(x, w, strides, dilations, pads, groups):
    t, b, l, r = pads
    x = np.pad(x, [(0, 0), (t, b), (l, r), (0, 0)])
    n, h, wd, c = x.shape
    kh, kw, cpg, cout = w.shape
    (sh, sw), (dh, dw) = strides, dilations
    eh, ew = (kh - 1) * dh + 1, (kw - 1) * dw + 1
    _check(h >= eh and wd >= ew, "the window is larger than the padded input")
    oh, ow = (h - eh) // sh + 1, (wd - ew) // sw + 1
    out = np.zeros((n, oh, ow, cout))
    opg = cout // groups
    for g in range(groups):
        xs = x[..., g * cpg:(g + 1) * cpg]
        for i in range(kh):
            for j in range(kw):
                patch = xs[:, i * dh:i * dh + (oh - 1) * sh + 1:sh, j * dw:j * dw + (ow - 1) * sw + 1:sw, :]
                out[..., g * opg:(g + 1) * opg] += patch @ w[i, j, :, g * opg:(g + 1) * opg]
    return out


def _pool(x, kind, k, s, pads):
    t, b, l, r = pads
    xp = np.pad(x, [(0, 0), (t, b), (l, r), (0, 0)], constant_values=np.nan)
    n, h, w, c = xp.shape
    _check(h >= k[0] and w >= k[1], "the window is larger than the padded input")
    oh, ow = (h - k[0]) // s[0] + 1, (w - k[1]) // s[1] + 1
    cells = np.stack([xp[:, i:i + (oh - 1) * s[0] + 1:s[0], j:j + (ow - 1) * s[1] + 1:s[1], :]
                      for i in range(k[0]) for j in range(k[1])])
    real = ~np.isnan(cells)
    if np.isnan(x).any():
        raise Unknown("NaN inside a pooled input")  # padding is told apart by NaN here
    _check(real.any(axis=0).all(), "a window lies wholly in the padding")
    if kind == "MAX":
        return np.where(real, cells, -np.inf).max(axis=0)
    return np.where(real, cells, 0.0).sum(axis=0) / real.sum(axis=0)


def _padding(node, shape, extent, strides):
    """(top, bottom, left, right) of a window layer, as MMdnn's TensorFlow
    emitter runs it: with "auto_pad", TensorFlow's padding of that mode
    ("pads" not read); else "pads"."""
    mode = _text(node, "auto_pad")
    if not mode:
        return _pads8(node)
    if mode == "VALID":
        return 0, 0, 0, 0
    _check(mode.startswith("SAME"), f"{node.name}: auto_pad {mode}")
    (t, b), (l, r) = (_same_pads(shape[1], extent[0], strides[0]), _same_pads(shape[2], extent[1], strides[1]))
    return t, b, l, r


def _same_pads(size, k, s):
    out = -(-size // s)
    total = max((out - 1) * s + k - size, 0)
    return total // 2, total - total // 2


# ---------------------------------------------------------------------------
# Operations


def _strided_slice(node, x, begin, end, strides):
    n = len(begin)
    _check(len(end) == n and len(strides) == n, f"{node.name}: begin, end and strides of different lengths")
    _check(all(s != 0 for s in strides), f"{node.name}: a stride of 0")
    masks = {k: _int(node, k) for k in ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask",
                                        "shrink_axis_mask")}
    bit = lambda k, i: bool((masks[k] >> i) & 1) if i < 63 else False  # noqa: E731
    index, ellipsis = [], False
    for i in range(n):
        if bit("ellipsis_mask", i):
            _check(not ellipsis, f"{node.name}: two ellipses")
            ellipsis = True
            index.append(Ellipsis)
        elif bit("new_axis_mask", i):
            if bit("shrink_axis_mask", i):
                raise Unknown(f"{node.name}: new axis and shrink on one index")
            index.append(np.newaxis)
        elif bit("shrink_axis_mask", i):
            _check(strides[i] > 0, f"{node.name}: shrinking with stride {strides[i]}")
            index.append(int(begin[i]))
        else:
            index.append(slice(None if bit("begin_mask", i) else int(begin[i]),
                               None if bit("end_mask", i) else int(end[i]), int(strides[i])))
    spec = [e for e in index if e is not Ellipsis and e is not np.newaxis]
    _check(len(spec) <= x.ndim, f"{node.name}: {len(spec)} indices into {x.ndim} dimensions")
    try:
        return x[tuple(index)]
    except IndexError as e:
        raise Invalid(f"{node.name}: {e}") from None


def _reduce_axes(node, rank, axes):
    axes = [int(a) for a in np.reshape(axes, -1)]
    _check(all(-rank <= a < rank for a in axes), f"{node.name}: axes {axes} for rank {rank}")
    norm = [a % rank for a in axes]
    _check(len(set(norm)) == len(norm), f"{node.name}: repeated axes {axes}")
    return tuple(sorted(norm))


UNARY = {
    "Abs": np.abs, "Exp": np.exp, "Log": np.log, "Neg": np.negative, "Relu": lambda v: np.maximum(v, 0),
    "Relu6": lambda v: np.minimum(np.maximum(v, 0), 6),
    "Rsqrt": lambda v: 1 / np.sqrt(v), "Sigmoid": lambda v: 1 / (1 + np.exp(-v)), "Sqrt": np.sqrt,
    "Square": lambda v: v * v, "Tanh": np.tanh, "Sin": np.sin, "Cos": np.cos,
    "Elu": lambda v: np.where(v < 0, np.expm1(np.minimum(v, 0)), v),
}
BINARY = {"Add": np.add, "AddV2": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide,
          "RealDiv": np.divide, "Pow": np.power}
N_ARY = ("Add", "Mul")  # of two or more inputs (Keras' Add and Multiply, through MMdnn's Keras front end)
REDUCE = {"Sum": np.sum, "Mean": np.mean, "Max": np.max, "Min": np.min, "Prod": np.prod}


def _compute(node, ins, weights):
    """The outputs (a list of V) of one node from its data inputs' values."""
    op = node.op
    arity = {"Conv": 1, "DepthwiseConv": 1, "SeparableConv": 1, "Pool": 1, "BatchNorm": 1, "FullyConnected": 1, "MatMul": 2, "Unpack": 1, "Split": 2,
             "Slice": 3, "StridedSlice": 4, "Squeeze": 1, "ExpandDims": 2, "Transpose": 2, "Softmax": 1,
             "Log_softmax": 1, "Fill": 2, "Shape": 1, "Identity": 1, "Dropout": 1, "Flatten": 1,
             "MaxPoolWithArgmax": 1, "Leaky_relu": 1, "LeakyRelu": 1, "BiasAdd": 2, "Sum": 2, "Mean": 2, "Prod": 2,
             **{k: 1 for k in UNARY}, **{k: 2 for k in BINARY if k not in N_ARY}}
    if op in arity:
        _check(len(ins) == arity[op], f"{node.name} ({op}) has {len(ins)} inputs, not {arity[op]}")
    x = ins[0] if ins else None

    if op == "Relu" and any(k in node.attr for k in ("max_value", "threshold", "negative_slope")):
        # Keras' ReLU layer: max_value (MMdnn's Keras front end writes it),
        # threshold and negative_slope.
        v = _float_in(x, node)
        m = _float(node, "max_value", np.inf)
        t, k = _float(node, "threshold"), _float(node, "negative_slope")
        _check(m >= 0 and k >= 0, f"{node.name}: max_value {m}, negative_slope {k}")
        # (+ 0.0: a slope of 0 gives TensorFlow's relu, whose zero has no sign)
        return [V(np.where(v >= m, m, np.where(v >= t, v, k * (v - t) + 0.0)))]
    if op == "Relu6" and _float(node, "max_value", 6.0) != 6.0:
        raise Unknown(f"{node.name}: a Relu6 of max_value {_float(node, 'max_value')}")
    if op in UNARY:
        with np.errstate(all="ignore"):
            return [V(UNARY[op](_float_in(x, node)))]
    if op in ("Leaky_relu", "LeakyRelu"):  # (TensorFlow's name; the one MMdnn's parsers write, with alpha)
        _check(op == "Leaky_relu" or "alpha" in node.attr, f"{node.name}: LeakyRelu without alpha")
        alpha = _float(node, "alpha", 0.2)
        v = _float_in(x, node)
        return [V(np.where(v >= 0, v, alpha * v))]
    if op in N_ARY and len(ins) > 2:
        _check(all(v.integer == x.integer for v in ins), f"{node.name}: integers and real numbers")
        try:
            np.broadcast_shapes(*(v.a.shape for v in ins))
        except ValueError:
            raise Invalid(f"{node.name}: operands do not broadcast") from None
        out = ins[0].a
        with np.errstate(all="ignore"):
            for v in ins[1:]:
                out = BINARY[op](out, v.a)
        return [V(out, x.integer)]
    if op in N_ARY:
        _check(len(ins) == 2, f"{node.name} ({op}) has {len(ins)} inputs")
    if op in BINARY or op == "BiasAdd":
        a, b = ins
        _check(a.integer == b.integer, f"{node.name}: integers and real numbers")
        if op == "BiasAdd":
            _check(_text(node, "data_format", "NHWC") in ("NHWC", ""), f"{node.name}: data_format")
            _check(a.a.ndim >= 2 and b.a.ndim == 1 and b.a.shape[0] == a.a.shape[-1],
                   f"{node.name}: bias {list(b.a.shape)} for {list(a.a.shape)}")
        if a.integer and op == "Div":
            # TensorFlow's Div of integers: the quotient truncated toward
            # zero; a zero divisor is an error.
            if np.any(b.a == 0):
                raise Invalid(f"{node.name}: integer division by zero")
            x, y = np.asarray(a.a, np.int64), np.asarray(b.a, np.int64)
            q = np.abs(x) // np.abs(y) * np.sign(x) * np.sign(y)
            return [V(np.broadcast_to(q, np.broadcast_shapes(x.shape, y.shape)), True)]
        if a.integer and op in ("RealDiv", "Pow"):
            raise Unknown(f"{node.name}: integer {op}")
        try:
            shape = np.broadcast_shapes(a.a.shape, b.a.shape)
        except ValueError:
            raise Invalid(f"{node.name}: {list(a.a.shape)} and {list(b.a.shape)} do not broadcast") from None
        with np.errstate(all="ignore"):
            return [V(np.broadcast_to(BINARY.get(op, np.add)(a.a, b.a), shape), a.integer)]
    if op in ("Max", "Min"):
        _check(len(ins) >= 2, f"{node.name}: {len(ins)} inputs")
        if not (len(ins) == 2 and ins[1].integer):  # else a reduction over the axes (below)
            _check(all(v.integer == x.integer for v in ins), f"{node.name}: integers and real numbers")
            try:
                np.broadcast_shapes(*(v.a.shape for v in ins))
            except ValueError:
                raise Invalid(f"{node.name}: operands do not broadcast") from None
            f = np.maximum if op == "Max" else np.minimum
            out = ins[0].a
            for v in ins[1:]:
                out = f(out, v.a)
            return [V(out, x.integer)]
    if op in REDUCE:
        _check(len(ins) == 2, f"{node.name}: {len(ins)} inputs")
        axes = _reduce_axes(node, x.a.ndim, _int_const(ins[1], node, "axes"))
        keep = _bool(node, "keep_dims") or _bool(node, "keepdims")
        if x.integer and op == "Mean":
            raise Unknown(f"{node.name}: integer mean")
        _check(all(x.a.shape[a] > 0 for a in axes) or op in ("Sum", "Prod", "Mean"),
               f"{node.name}: reducing an empty axis")
        with np.errstate(all="ignore"):
            return [V(REDUCE[op](x.a, axis=axes, keepdims=keep), x.integer)]

    if op in ("Identity", "Dropout"):
        return [x]
    if op == "IdentityN":
        return list(ins)
    if op == "NoOp":
        return []
    if op == "Flatten":
        _check(x.a.ndim >= 1, f"{node.name}: flattening a scalar")
        return [V(x.a.reshape(x.a.shape[0], -1) if x.a.shape[0] else x.a.reshape(0, 0), x.integer)]
    if op == "Shape":
        return [V(np.array(x.a.shape, np.int64), integer=True)]
    if op == "Reshape":
        # The target: the "shape" attribute (MMdnn's Keras front end writes
        # [-1] and the layer's target shape, whose own -1 makes a second one;
        # the first is then the batch, which Keras keeps), else the shape
        # input, else the recorded shape. Where a shape is recorded too, the
        # result has it (a recorded -1 agrees with any size).
        _check(len(ins) in (1, 2), f"{node.name}: {len(ins)} inputs")
        recorded = _recorded(node)
        if _attr(node, "shape") is not None:
            target = _ints(node, "shape")
        elif len(ins) == 2:
            target = [int(v) for v in np.reshape(_int_const(ins[1], node, "shape"), -1)]
        else:
            target = recorded
            _check(target is not None, f"{node.name}: a Reshape that records no shape")
        target = list(target)
        if target.count(-1) == 2 and target[0] == -1 and x.a.ndim:
            target[0] = x.a.shape[0]
        _check(target.count(-1) <= 1 and all(t >= -1 for t in target), f"{node.name}: target {target}")
        try:
            out = x.a.reshape(target)
        except ValueError:
            raise Invalid(f"{node.name}: {list(x.a.shape)} cannot become {target}") from None
        _check(recorded is None or (len(recorded) == out.ndim and all(r in (-1, d) for r, d in zip(recorded, out.shape))),
               f"{node.name}: gives {list(out.shape)}, records {recorded}")
        return [V(out, x.integer)]
    if op == "Transpose":
        perm = [int(v) for v in np.reshape(_int_const(ins[1], node, "permutation"), -1)]
        _check(sorted(perm) == list(range(x.a.ndim)), f"{node.name}: permutation {perm} of rank {x.a.ndim}")
        return [V(np.transpose(x.a, perm), x.integer)]
    if op == "ExpandDims":
        axis = np.reshape(_int_const(ins[1], node, "axis"), -1)
        _check(axis.size == 1, f"{node.name}: axis {axis.tolist()}")
        a = int(axis[0])
        _check(-x.a.ndim - 1 <= a <= x.a.ndim, f"{node.name}: axis {a} for rank {x.a.ndim}")
        return [V(np.expand_dims(x.a, a), x.integer)]
    if op == "Squeeze":
        dims, axes = _ints(node, "squeeze_dims", None), _ints(node, "axes", None)  # (MMdnn's TensorFlow front end: axes)
        r = x.a.ndim
        if dims is not None and axes is not None:
            _check(all(-r <= d < r for d in dims + axes) and {d % r for d in dims} == {d % r for d in axes},
                   f"{node.name}: squeeze_dims {dims}, axes {axes}")
        dims = dims if dims is not None else axes if axes is not None else []
        _check(all(-r <= d < r for d in dims), f"{node.name}: squeeze_dims {dims} for rank {r}")
        dims = sorted({d % r for d in dims})
        if not dims:
            dims = [i for i, s in enumerate(x.a.shape) if s == 1]
        _check(all(x.a.shape[d] == 1 for d in dims), f"{node.name}: squeezing a size other than 1")
        return [V(np.squeeze(x.a, tuple(dims)), x.integer)]
    if op == "Concat":
        _check(len(ins) >= 1, f"{node.name}: no inputs")
        _check(all(v.integer == x.integer for v in ins), f"{node.name}: integers and real numbers")
        r = x.a.ndim
        axis = _int(node, "axis")
        _check(r > 0 and -r <= axis < r, f"{node.name}: axis {axis} for rank {r}")
        try:
            return [V(np.concatenate([v.a for v in ins], axis=axis), x.integer)]
        except ValueError:
            raise Invalid(f"{node.name}: shapes {[list(v.a.shape) for v in ins]} do not join") from None
    if op == "Pack":
        _check(len(ins) >= 1, f"{node.name}: no inputs")
        n_attr = _int(node, "N", None)
        _check(n_attr is None or n_attr == len(ins), f"{node.name}: N {n_attr} for {len(ins)} inputs")
        _check(all(v.a.shape == x.a.shape and v.integer == x.integer for v in ins),
               f"{node.name}: values of different shapes or types")
        axis = _int(node, "axis")
        _check(-x.a.ndim - 1 <= axis <= x.a.ndim, f"{node.name}: axis {axis}")
        return [V(np.stack([v.a for v in ins], axis=axis), x.integer)]
    if op == "Unpack":
        r = x.a.ndim
        axis = _int(node, "axis")
        _check(-r <= axis < r, f"{node.name}: axis {axis} for rank {r}")
        num = _int(node, "num", None)
        _check(num is None or num == x.a.shape[axis], f"{node.name}: num {num}")
        return [V(np.take(x.a, i, axis=axis), x.integer) for i in range(x.a.shape[axis])]
    if op == "Split":
        axis_v, value = ins
        axis = np.reshape(_int_const(axis_v, node, "axis"), -1)
        _check(axis.size == 1, f"{node.name}: axis {axis.tolist()}")
        r = value.a.ndim
        a = int(axis[0])
        _check(-r <= a < r, f"{node.name}: axis {a} for rank {r}")
        num = _int(node, "num_split")
        _check(num > 0 and value.a.shape[a] % num == 0, f"{node.name}: {num} parts of {value.a.shape[a]}")
        return [V(p, value.integer) for p in np.split(value.a, num, axis=a)]
    if op == "Slice":
        begin = [int(v) for v in np.reshape(_int_const(ins[1], node, "begin"), -1)]
        size = [int(v) for v in np.reshape(_int_const(ins[2], node, "size"), -1)]
        r = x.a.ndim
        _check(len(begin) == r and len(size) == r, f"{node.name}: begin {begin}, size {size} for rank {r}")
        index = []
        for b, s, d in zip(begin, size, x.a.shape):
            e = d if s == -1 else b + s
            _check(0 <= b <= d and s >= -1 and b <= e <= d, f"{node.name}: begin {begin} size {size}")
            index.append(slice(b, e))
        return [V(x.a[tuple(index)], x.integer)]
    if op == "StridedSlice":
        b, e, s = (np.reshape(_int_const(v, node, role), -1) for v, role in
                   zip(ins[1:], ("begin", "end", "strides")))
        return [V(_strided_slice(node, x.a, b, e, s), x.integer)]
    if op == "Pad":
        return [_pad(node, ins)]
    if op in ("Softmax", "Log_softmax"):
        v = _float_in(x, node)
        r = v.ndim
        axis = _int(node, "axis", -1)
        _check(r > 0 and -r <= axis < r, f"{node.name}: axis {axis} for rank {r}")
        with np.errstate(all="ignore"):
            e = np.exp(v - np.max(v, axis=axis, keepdims=True))
            out = e / np.sum(e, axis=axis, keepdims=True)
            return [V(np.log(out) if op == "Log_softmax" else out)]
    if op == "Fill":
        dims = [int(d) for d in np.reshape(_int_const(ins[0], node, "dims"), -1)]
        _check(ins[0].a.ndim == 1, f"{node.name}: dims of shape {list(ins[0].a.shape)}")
        _check(ins[1].a.ndim == 0, f"{node.name}: a value of shape {list(ins[1].a.shape)}, not a scalar")
        _check(all(d >= 0 for d in dims), f"{node.name}: dims {dims}")
        if np.prod(dims, dtype=np.float64) > 1 << 22:
            raise Unknown(f"{node.name}: a fill of {dims}")
        return [V(np.full(dims, ins[1].a.reshape(-1)[0]), ins[1].integer)]
    if op == "AddN":
        _check(len(ins) >= 1 and all(v.a.shape == x.a.shape and v.integer == x.integer for v in ins),
               f"{node.name}: values of different shapes or types")
        return [V(sum(v.a for v in ins), x.integer)]

    if op == "Conv":
        v = _float_in(x, node)
        _check(v.ndim == 4, f"{node.name}: input of rank {v.ndim}")
        w = _weights(weights, node, "weights")
        _check(w.ndim == 4, f"{node.name}: filter {list(w.shape)}")
        ks = _ints(node, "kernel_shape")
        _check(not ks or ks == list(w.shape), f"{node.name}: kernel_shape {ks}, filter {list(w.shape)}")
        c = v.shape[3]
        group = _int(node, "group") or 1
        _check(group > 0 and c % group == 0 and w.shape[2] * group == c and w.shape[3] % group == 0,
               f"{node.name}: filter {list(w.shape)} in {group} groups over {c} channels")
        strides, dilations = _window4(node, "strides", (1, 1)), _window4(node, "dilations", (1, 1))
        _check(min(strides) > 0 and min(dilations) > 0, f"{node.name}: strides {strides} dilations {dilations}")
        _finite(node, v, w)
        extent = ((w.shape[0] - 1) * dilations[0] + 1, (w.shape[1] - 1) * dilations[1] + 1)
        out = _conv(v, w, strides, dilations, _padding(node, v.shape, extent, strides), group)
        if _bool(node, "use_bias"):
            bias = _weights(weights, node, "bias")
            _check(_per_channel(bias, w.shape[3]), f"{node.name}: bias of shape {list(bias.shape)}")
            out = out + bias.reshape(-1)
        return [V(out)]
    if op in ("DepthwiseConv", "SeparableConv"):
        # TensorFlow's depthwise_conv2d (filter [kh, kw, C, multiplier],
        # output channel c * multiplier + m) and separable_conv2d (that, then
        # a 1 x 1 convolution), as Keras' DepthwiseConv2D and SeparableConv2D
        # compute them, dilations included
        v = _float_in(x, node)
        _check(v.ndim == 4, f"{node.name}: input of rank {v.ndim}")
        w = _weights(weights, node, "weights" if op == "DepthwiseConv" else "depthwise_filter")
        _check(w.ndim == 4 and w.shape[2] == v.shape[3], f"{node.name}: filter {list(w.shape)} for {list(v.shape)}")
        kh, kw, c, m = w.shape
        _check(_int(node, "group") in (0, c), f"{node.name}: group {_int(node, 'group')} over {c} channels")
        strides, dilations = _window4(node, "strides", (1, 1)), _window4(node, "dilations", (1, 1))
        _check(min(strides) > 0 and min(dilations) > 0, f"{node.name}: strides {strides} dilations {dilations}")
        _finite(node, v, w)
        extent = ((kh - 1) * dilations[0] + 1, (kw - 1) * dilations[1] + 1)
        out = _conv(v, w.reshape(kh, kw, 1, c * m), strides, dilations, _padding(node, v.shape, extent, strides), c)
        if op == "SeparableConv":
            p = _weights(weights, node, "pointwise_filter")
            _check(p.ndim == 4 and p.shape[:3] == (1, 1, c * m), f"{node.name}: pointwise filter {list(p.shape)}")
            out = _conv(out, p, (1, 1), (1, 1), (0, 0, 0, 0), 1)
        if _bool(node, "use_bias"):
            bias = _weights(weights, node, "bias")
            _check(_per_channel(bias, out.shape[3]), f"{node.name}: bias of shape {list(bias.shape)}")
            out = out + bias.reshape(-1)
        return [V(out)]
    if op == "Pool":
        v = _float_in(x, node)
        _check(v.ndim == 4, f"{node.name}: input of rank {v.ndim}")
        kind = _text(node, "pooling_type")
        _check(kind in ("MAX", "AVG"), f"{node.name}: pooling_type {kind}")
        if _bool(node, "global_pooling"):  # over the whole input (padding changes nothing of it)
            out = (np.max if kind == "MAX" else np.mean)(v, axis=(1, 2), keepdims=True)
            rec = _recorded(node)
            return [V(out.reshape(out.shape[0], -1) if rec is not None and len(rec) == 2 else out)]
        k = _window4(node, "kernel_shape", None)
        s = _window4(node, "strides", None)
        _check(k is not None and s is not None and min(k) > 0 and min(s) > 0, f"{node.name}: window {k} stride {s}")
        pads = _padding(node, v.shape, k, s)
        if kind == "AVG" and any(pads) and not _text(node, "auto_pad"):
            # MMdnn's TensorFlow emitter: a window 2p + 1 square, moved by 1,
            # with p cells above the data runs as SAME; any other is padded
            # with zeros first, which the average counts, up to as many cells
            # after the data as before it: cells after beyond those are what
            # MMdnn's Caffe front end adds for Caffe's rounding up, which
            # Caffe's average leaves out.
            if k[0] == k[1] and s == (1, 1) and k[0] == 2 * pads[0] + 1:
                pads = _same_pads(v.shape[1], k[0], 1) + _same_pads(v.shape[2], k[1], 1)
            else:
                t, b, l, r = pads
                cb, cr = min(b, t), min(r, l)
                counted = np.pad(v, [(0, 0), (t, cb), (l, cr), (0, 0)])
                return [V(_pool(counted, kind, k, s, (0, b - cb, 0, r - cr)))]
        return [V(_pool(v, kind, k, s, pads))]
    if op == "MaxPoolWithArgmax":
        v = _float_in(x, node)
        _check(v.ndim == 4, f"{node.name}: input of rank {v.ndim}")
        k, s = _ints(node, "ksize"), _ints(node, "strides")
        _check(k is not None and s is not None and len(k) == 4 and len(s) == 4 and k[0] == k[3] == s[0] == s[3] == 1
               and min(k) > 0 and min(s) > 0, f"{node.name}: ksize {k} strides {s}")
        padding = _text(node, "padding")
        if padding == "SAME":
            (t, b), (l, r) = _same_pads(v.shape[1], k[1], s[1]), _same_pads(v.shape[2], k[2], s[2])
        else:
            _check(padding == "VALID", f"{node.name}: padding {padding}")
            t = b = l = r = 0
        return [V(_pool(v, "MAX", (k[1], k[2]), (s[1], s[2]), (t, b, l, r))), None]
    if op == "BatchNorm":
        v = _float_in(x, node)
        _check(v.ndim >= 1, f"{node.name}: a scalar input")
        axis = _int(node, "axis", -1)  # Keras' BatchNormalization axis
        _check(-v.ndim <= axis < v.ndim, f"{node.name}: axis {axis} for rank {v.ndim}")
        axis %= v.ndim
        c = v.shape[axis]
        mean, var = _weights(weights, node, "mean"), _weights(weights, node, "var")
        scale = _weights(weights, node, "scale") if _bool(node, "scale") else np.ones(c)
        offset = _weights(weights, node, "bias") if _bool(node, "bias") else np.zeros(c)
        _check(all(_per_channel(p, c) for p in (mean, var, scale, offset)), f"{node.name}: parameters for {c} channels")
        eps = _float(node, "epsilon")
        along = [-1] + [1] * (v.ndim - 1 - axis)
        mean, var, scale, offset = (p.reshape(along) for p in (mean, var, scale, offset))
        with np.errstate(all="ignore"):
            return [V((v - mean) / np.sqrt(var + eps) * scale + offset)]
    if op == "FullyConnected":
        v = _float_in(x, node)
        w = _weights(weights, node, "weights")
        _check(w.ndim == 2 and v.ndim >= 1, f"{node.name}: weights {list(w.shape)} for {list(v.shape)}")
        units = _int(node, "units")
        _check(units in (0, w.shape[1]), f"{node.name}: {units} units, weights {list(w.shape)}")
        rec = _recorded(node)
        if v.ndim > 2 and (rec is not None and len(rec) == 2 or w.shape[0] != v.shape[-1]):
            v = v.reshape(v.shape[0], -1)  # MMdnn's flattening dense layer (Caffe's InnerProduct)
        _check(v.shape[-1] == w.shape[0], f"{node.name}: weights {list(w.shape)} for {list(v.shape)}")
        _finite(node, v, w)
        out = v @ w
        if _bool(node, "use_bias"):
            bias = _weights(weights, node, "bias")
            _check(_per_channel(bias, w.shape[1]), f"{node.name}: bias of shape {list(bias.shape)}")
            out = out + bias.reshape(-1)
        return [V(out)]
    if op == "MatMul":
        a, b = (_float_in(v, node) for v in ins)
        _check(a.ndim >= 2 and b.ndim >= 2, f"{node.name}: operands of rank {a.ndim} and {b.ndim}")
        if _bool(node, "transpose_a"):
            a = np.swapaxes(a, -1, -2)
        if _bool(node, "transpose_b"):
            b = np.swapaxes(b, -1, -2)
        _finite(node, a, b)
        try:
            return [V(np.matmul(a, b))]
        except ValueError:
            raise Invalid(f"{node.name}: {list(a.shape)} @ {list(b.shape)}") from None
    raise Unknown(f"{node.name}: op {op!r}")


def _pad(node, ins):
    x = ins[0]
    r = x.a.ndim
    mode = _text(node, "mode", "constant").lower() or "constant"
    value = _float(node, "constant_values")
    if len(ins) == 1:
        p = _ints(node, "pads")
        _check(p is not None and len(p) == 2 * r, f"{node.name}: pads {p} for rank {r}")
        widths = list(zip(p[:r], p[r:]))
    else:
        _check(len(ins) in (2, 3), f"{node.name}: {len(ins)} inputs")
        pv = _int_const(ins[1], node, "paddings")
        _check(pv.shape == (r, 2), f"{node.name}: paddings {list(pv.shape)} for rank {r}")
        widths = [tuple(int(v) for v in row) for row in pv]
        p = _ints(node, "pads")
        _check(not p or p == [w[0] for w in widths] + [w[1] for w in widths], f"{node.name}: pads {p} and input")
        if len(ins) == 3:
            _check(ins[2].a.size == 1, f"{node.name}: constant value of shape {list(ins[2].a.shape)}")
            given = float(ins[2].a.reshape(-1)[0])
            _check(_attr(node, "constant_values") is None or given == value or (np.isnan(given) and np.isnan(value)),
                   f"{node.name}: constant value input {given}, constant_values {value}")
            value = given
    _check(all(a >= 0 and b >= 0 for a, b in widths), f"{node.name}: negative padding {widths}")
    _check(not x.integer or float(value).is_integer(), f"{node.name}: integers padded with {value}")
    if mode == "constant":
        return V(np.pad(x.a, widths, constant_values=value), x.integer)
    if mode in ("reflect", "symmetric"):
        limit = 0 if mode == "reflect" else 1
        _check(all(a < d + limit and b < d + limit for (a, b), d in zip(widths, x.a.shape)),
               f"{node.name}: {mode} padding {widths} of {list(x.a.shape)}")
        return V(np.pad(x.a, widths, mode=mode), x.integer)
    raise Invalid(f"{node.name}: padding mode {mode}")


# ---------------------------------------------------------------------------
# The graph


def _parse_ref(ref):
    """(node name, output index) of an input reference; None for a control input."""
    if ref.startswith("^"):
        return None
    name, sep, port = ref.rpartition(":")
    if sep and port.isdigit():
        return name, int(port)
    return ref, 0


def outputs_of(graph):
    """Names of the nodes whose output 0 no node reads."""
    read = set()
    for n in graph.node:
        for ref in n.input:
            p = _parse_ref(ref)
            if p is not None:
                read.add(p[0])
    return [n.name for n in graph.node if n.name not in read]


class Evaluation:
    """The values of one graph's nodes for given inputs, each computed once
    when first asked for. The graph may grow between questions (a builder
    that records what each node it adds computes): what was computed stays."""

    def __init__(self, graph, weights, inputs):
        self.graph, self.weights, self.inputs = graph, weights, inputs
        self.nodes = {}
        self.done = {}

    def _index(self):
        if len(self.nodes) != len(self.graph.node):
            self.nodes = {}
            for n in self.graph.node:
                _check(n.name not in self.nodes, f"two nodes named {n.name!r}")
                self.nodes[n.name] = n

    def _refs(self, node):
        out = []
        for ref in node.input:
            if ref.startswith("^"):
                _check(ref[1:] in self.nodes, f"{node.name}: control input {ref!r} names no node")
                continue
            p = _parse_ref(ref)
            _check(p[0] in self.nodes, f"{node.name}: input {ref!r} names no node")
            out.append(p)
        return out

    def outputs(self, name):
        """Every output of node `name` (None for one not defined here)."""
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return self._outputs(name)

    def _outputs(self, name):
        self._index()
        _check(name in self.nodes, f"{name!r} names no node")
        done = self.done
        # Depth-first without recursion: long chains are fine.
        stack, visiting = [name], set()
        while stack:
            top = stack[-1]
            if top in done:
                stack.pop()
                continue
            node = self.nodes[top]
            pending = [p for p, _ in self._refs(node) if p not in done]
            if pending:
                _check(top not in visiting, f"a cycle through {top!r}")
                visiting.add(top)
                stack.extend(pending)
                continue
            ins = []
            for p, k in self._refs(node):
                outs = done[p]
                _check(k < len(outs) and outs[k] is not None, f"{top}: reads output {k} of {p!r}")
                ins.append(outs[k])
            if node.op == "DataInput":
                _check(not ins, f"DataInput {top} has inputs")
                _check(top in self.inputs, f"no value for the input {top!r}")
                done[top] = [V(self.inputs[top], input_is_integer(node))]
            elif node.op == "Const":
                _check(not ins, f"Const {top} has inputs")
                done[top] = [_const(node)]
            else:
                done[top] = _compute(node, ins, self.weights)
            stack.pop()
        return [None if v is None else v.a for v in done[name]]

    def value(self, ref):
        p = _parse_ref(ref)
        _check(p is not None, f"{ref!r} is a control input")
        outs = self.outputs(p[0])
        _check(p[1] < len(outs) and outs[p[1]] is not None, f"{ref!r}: no such output")
        return outs[p[1]]


def input_values(graph):
    """Values for every DataInput of the graph, the same for every call:
    standard normal reals, or small integers for an input that declares an
    integer type."""
    import zlib

    values = {}
    for n in graph.node:
        if n.op == "DataInput" and n.name not in values:
            shape = input_shape(n)
            if np.prod(shape, dtype=np.float64) > 1 << 22:
                raise Unknown(f"DataInput {n.name}: {shape}")
            rng = np.random.default_rng(zlib.crc32(n.name.encode("utf-8", "surrogatepass")))
            values[n.name] = rng.integers(0, 5, shape) if input_is_integer(n) else rng.standard_normal(shape)
    return values


def run(graph, weights, inputs, wanted):
    ev = Evaluation(graph, weights, inputs)
    return {ref: ev.value(ref) for ref in wanted}
