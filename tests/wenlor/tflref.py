"""What TensorFlow Lite computes for a model of the operators the importer
converts, transcribed in NumPy from its kernels (test code only).

    outputs = run(model, {input tensor name: array})  # -> {output tensor name: array}

Every operator is computed from what the model holds, as TensorFlow Lite's
kernels compute it: output shapes by their shape rules (never the shapes the
model's output tensors declare, which the interpreter replaces), values in
float64 from the float inputs. An operator that TensorFlow Lite's own checks
refuse raises `Refused` naming the operator and the check; an operator, an
element type or a case not transcribed here raises `Unmodelled`. Values of
quantised or integer tensors are not what the converted file computes (its
layers compute in the real domain): `comparable(model)` tells whether the
values of a model can be compared, else only its output shapes.

The fused activations are those of TensorFlow Lite's kernels: RELU,
RELU_N1_TO_1 and RELU6 clamp; TANH, SIGN_BIT and any other code clamp
nothing (the kernels' activation range is that of the element type);
CONCATENATION refuses any (its reference kernel does).
"""
import importlib

import numpy as np

import tflbuild as tb
from tflite.Model import Model

__all__ = ["Refused", "Unmodelled", "run", "comparable", "operators"]

MAX_ELEMENTS = 1 << 16  # larger tensors are not computed here


class Refused(Exception):
    """TensorFlow Lite refuses the model (a check of its own)."""


class Unmodelled(Exception):
    """The case is not transcribed here."""


_NAMES = {v: k for k, v in tb.OP.items()}
_FLOAT = {tb.FLOAT32}
_INTEGER_ARITHMETIC = {"ADD", "SUB", "MUL", "DIV"}


def _text(b):
    return b.decode("utf-8", "replace") if b is not None else ""


class _Tensor:
    def __init__(self, model, t):
        self.name = _text(t.Name())
        self.shape = [] if t.ShapeIsNone() else [int(d) for d in t.ShapeAsNumpy()]
        self.type = t.Type()
        q = t.Quantization()
        self.quantised = q is not None and (q.ScaleLength() > 0 or q.ZeroPointLength() > 0)
        buf = model.Buffers(t.Buffer()) if t.Buffer() < model.BuffersLength() else None
        self.data = None
        if buf is not None and buf.DataLength() > 0:
            self.data = buf.DataAsNumpy().tobytes()


def operators(model):
    """The (builtin name, operator accessor) of every operator of subgraph 0."""
    m = Model.GetRootAs(model, 0)
    g = m.Subgraphs(0)
    codes = [max(c.DeprecatedBuiltinCode(), c.BuiltinCode()) for c in
             (m.OperatorCodes(i) for i in range(m.OperatorCodesLength()))]
    return [(_NAMES.get(codes[g.Operators(i).OpcodeIndex()], "?"), g.Operators(i)) for i in range(g.OperatorsLength())]


def comparable(model):
    """Whether every tensor of the model is float32 and unquantised."""
    m = Model.GetRootAs(model, 0)
    g = m.Subgraphs(0)
    tensors = [_Tensor(m, g.Tensors(i)) for i in range(g.TensorsLength())]
    used = set()
    for _, op in operators(model):
        used.update(op.InputsAsNumpy().tolist() if op.InputsLength() else [])
        used.update(op.OutputsAsNumpy().tolist() if op.OutputsLength() else [])
    # Parameter inputs (shapes, axes, sizes) are integers by nature.
    params = set()
    for name, op in operators(model):
        for k in _PARAM_INPUTS.get(name, ()):
            if k < op.InputsLength():
                params.add(int(op.Inputs(k)))
    # The integer arithmetic (ADD, SUB, MUL, DIV of int32) is compared too.
    kinds = _FLOAT | ({tb.INT32} if all(name in _INTEGER_ARITHMETIC for name, _ in operators(model)) else set())
    return all(tensors[i].type in kinds and not tensors[i].quantised for i in used - params if 0 <= i < len(tensors))


def holds_scalar_constant(model):
    """Whether an operator reads a constant stored without sizes (a scalar)."""
    m = Model.GetRootAs(model, 0)
    g = m.Subgraphs(0)
    for _, op in operators(model):
        for k in range(op.InputsLength()):
            i = int(op.Inputs(k))
            if 0 <= i < g.TensorsLength():
                t = _Tensor(m, g.Tensors(i))
                if t.data is not None and not t.shape:
                    return True
    return False


# Inputs that are parameters (integers) rather than data, by operator.
_PARAM_INPUTS = {
    "RESHAPE": (1,), "TRANSPOSE": (1,), "EXPAND_DIMS": (1,), "MEAN": (1,), "SLICE": (1, 2),
    "STRIDED_SLICE": (1, 2, 3), "SPLIT": (0,), "SPLIT_V": (1, 2), "PAD": (1,), "PADV2": (1,),
    "RESIZE_BILINEAR": (1,), "RESIZE_NEAREST_NEIGHBOR": (1,), "TRANSPOSE_CONV": (0,), "FILL": (0,),
    "SPACE_TO_BATCH_ND": (1, 2), "BATCH_TO_SPACE_ND": (1, 2), "REDUCE_MAX": (1,),
}


def _options(op, table):
    """The operator's options as `table`, or None when it stores none of that
    type (TensorFlow Lite then takes every field as 0)."""
    mod = importlib.import_module("tflite." + table)
    code = getattr(importlib.import_module("tflite.BuiltinOptions").BuiltinOptions, table)
    if op.BuiltinOptionsType() != code or op.BuiltinOptions() is None:
        return None
    o = getattr(mod, table)()
    t = op.BuiltinOptions()
    o.Init(t.Bytes, t.Pos)
    return o


class _Defaults:
    """Options read as 0 / False / empty, as TensorFlow Lite does without a table."""

    def __getattr__(self, name):
        if name.endswith("AsNumpy"):
            return lambda: np.zeros(0, np.int32)
        if name.endswith("Length"):
            return lambda: 0
        return lambda *a: 0


def _opts(op, table):
    o = _options(op, table)
    return o if o is not None else _Defaults()


def _check(cond, what):
    if not cond:
        raise Refused(what)


def _activate(x, code):
    if code == 1:
        return np.maximum(x, 0)
    if code == 2:
        return np.clip(x, -1, 1)
    if code == 3:
        return np.clip(x, 0, 6)
    return x


def _count(shape):
    return int(np.prod(shape, dtype=np.float64)) if shape else 1


def _ints(value):
    return [int(v) for v in np.asarray(value).reshape(-1)]


# ---------------------------------------------------------------------------
# Windows: TensorFlow Lite's output sizes and padding.

def _out_size(padding, size, filt, stride, dilation=1):
    eff = (filt - 1) * dilation + 1
    if stride == 0:
        return 0
    if padding == 0:  # SAME
        return (size + stride - 1) // stride if size + stride - 1 >= 0 else -((-(size + stride - 1)) // stride)
    if padding == 1:  # VALID, C++ division
        n = size + stride - eff
        return n // stride if n >= 0 else -((-n) // stride)
    return 0


def _pad_before(stride, size, filt, out, dilation=1):
    eff = (filt - 1) * dilation + 1
    total = max((out - 1) * stride + eff - size, 0)
    return total // 2


def _int32(*values):
    for v in values:
        if not -2**31 <= v < 2**31:
            raise Unmodelled("a size beyond 32 bits")


def _conv(x, w, bias, sh, sw, dh, dw, padding, groups):
    """NHWC convolution; w [kh, kw, in/groups, out]."""
    n, h, wd, c = x.shape
    kh, kw, cpg, cout = w.shape
    _int32(sh, sw, dh, dw, h + sh, wd + sw, (kh - 1) * dh, (kw - 1) * dw)
    oh, ow = _out_size(padding, h, kh, sh, dh), _out_size(padding, wd, kw, sw, dw)
    _check(oh >= 0 and ow >= 0, f"output size {oh} x {ow}")
    if _count([n, oh, ow, cout]) * kh * kw * cpg > 1 << 22:
        raise Unmodelled("a large convolution")
    ph, pw = _pad_before(sh, h, kh, oh, dh), _pad_before(sw, wd, kw, ow, dw)
    out = np.zeros((n, oh, ow, cout))
    opg = cout // groups
    for oy in range(oh):
        for ox in range(ow):
            for ky in range(kh):
                iy = oy * sh - ph + ky * dh
                if not 0 <= iy < h:
                    continue
                for kx in range(kw):
                    ix = ox * sw - pw + kx * dw
                    if not 0 <= ix < wd:
                        continue
                    for g in range(groups):
                        out[:, oy, ox, g * opg:(g + 1) * opg] += \
                            x[:, iy, ix, g * cpg:(g + 1) * cpg] @ w[ky, kx, :, g * opg:(g + 1) * opg]
    if bias is not None:
        out += bias.reshape(-1)
    return out


def _bias(ins, k, units, what):
    if len(ins) <= k or ins[k] is None:
        return None
    b = ins[k]
    _check(b.size == units, f"{what}: bias of {b.size} values for {units} outputs")
    return b


def op_CONV_2D(op, ins, t):
    o = _opts(op, "Conv2DOptions")
    x, f = ins[0], ins[1]
    _check(x.ndim == 4 and f.ndim == 4, "CONV_2D: input and filter must be 4-D")
    cout, kh, kw, cpg = f.shape
    _check(cpg > 0 and x.shape[3] % cpg == 0, "CONV_2D: input channels not a multiple of the filter's")
    groups = x.shape[3] // cpg
    _check(groups > 0 and cout % groups == 0, "CONV_2D: output channels not a multiple of the groups")
    bias = _bias(ins, 2, cout, "CONV_2D")
    out = _conv(x, f.transpose(1, 2, 3, 0), bias, o.StrideH(), o.StrideW(), o.DilationHFactor(),
                o.DilationWFactor(), o.Padding(), groups)
    return [_activate(out, o.FusedActivationFunction())]


def op_DEPTHWISE_CONV_2D(op, ins, t):
    o = _opts(op, "DepthwiseConv2DOptions")
    x, f = ins[0], ins[1]
    _check(x.ndim == 4 and f.ndim == 4, "DEPTHWISE_CONV_2D: input and filter must be 4-D")
    _check(f.shape[0] == 1, "DEPTHWISE_CONV_2D: filter's first dimension is not 1")
    c, cout = x.shape[3], f.shape[3]
    _check(c > 0 and cout % c == 0, "DEPTHWISE_CONV_2D: output channels not a multiple of the input's")
    m = cout // c
    bias = _bias(ins, 2, cout, "DEPTHWISE_CONV_2D")
    # Output channel i * m + j reads input channel i.
    w = f[0][:, :, None, :]  # [kh, kw, 1, cout]: groups of one input channel
    out = _conv(x, w, bias, o.StrideH(), o.StrideW(), o.DilationHFactor(), o.DilationWFactor(), o.Padding(), c)
    return [_activate(out, o.FusedActivationFunction())]


def op_TRANSPOSE_CONV(op, ins, t):
    o = _opts(op, "TransposeConvOptions")
    shape, f, x = ins[0], ins[1], ins[2]
    _check(shape.ndim == 1 and shape.size == 4, "TRANSPOSE_CONV: output shape of 4 sizes")
    _check(x.ndim == 4 and f.ndim == 4, "TRANSPOSE_CONV: input and filter must be 4-D")
    _check(x.shape[3] == f.shape[3], "TRANSPOSE_CONV: input channels differ from the filter's")
    n, oh, ow, oc = _ints(shape)
    _check(min(n, oh, ow, oc) >= 0, "TRANSPOSE_CONV: negative output size")
    _check(n == x.shape[0] and oc == f.shape[0], "TRANSPOSE_CONV: output batch or channels")
    sh, sw = o.StrideH(), o.StrideW()
    _int32(sh, sw, oh + sh, ow + sw)
    if _count([n, oh, ow, oc]) > MAX_ELEMENTS:
        raise Unmodelled("a large output")
    kh, kw = f.shape[1], f.shape[2]
    _check(_out_size(o.Padding(), oh, kh, sh) == x.shape[1] and _out_size(o.Padding(), ow, kw, sw) == x.shape[2],
           "TRANSPOSE_CONV: the output shape does not map back onto the input")
    ph = _pad_before(sh, oh, kh, _out_size(o.Padding(), oh, kh, sh))
    pw = _pad_before(sw, ow, kw, _out_size(o.Padding(), ow, kw, sw))
    bias = _bias(ins, 3, oc, "TRANSPOSE_CONV")
    out = np.zeros((n, oh, ow, oc))
    for iy in range(x.shape[1]):
        for ix in range(x.shape[2]):
            for ky in range(kh):
                oy = iy * sh - ph + ky
                if not 0 <= oy < oh:
                    continue
                for kx in range(kw):
                    ox = ix * sw - pw + kx
                    if 0 <= ox < ow:
                        out[:, oy, ox, :] += x[:, iy, ix, :] @ f[:, ky, kx, :].T
    if bias is not None:
        out += bias.reshape(-1)
    return [_activate(out, o.FusedActivationFunction())]


def op_FULLY_CONNECTED(op, ins, t):
    o = _opts(op, "FullyConnectedOptions")
    x, w = ins[0], ins[1]
    _check(w.ndim == 2, "FULLY_CONNECTED: weights must be 2-D")
    units, depth = w.shape
    _check(depth > 0, "FULLY_CONNECTED: weights of depth 0")
    _check(x.size % depth == 0, "FULLY_CONNECTED: input elements not a multiple of the depth")
    bias = _bias(ins, 2, units, "FULLY_CONNECTED")
    rows = x.reshape(-1, depth)
    out = rows @ w.T + (bias.reshape(-1) if bias is not None else 0)
    if o.KeepNumDims():
        _check(x.ndim >= 1 and x.shape[-1] == depth, "FULLY_CONNECTED: keep_num_dims with a last size other than the depth")
        out = out.reshape(list(x.shape[:-1]) + [units])
    return [_activate(out, o.FusedActivationFunction())]


def _pool(op, x, kind):
    o = _opts(op, "Pool2DOptions")
    _check(x.ndim == 4, "pooling: input must be 4-D")
    n, h, w, c = x.shape
    kh, kw, sh, sw = o.FilterHeight(), o.FilterWidth(), o.StrideH(), o.StrideW()
    _int32(h + sh, w + sw, kh, kw)
    oh, ow = _out_size(o.Padding(), h, kh, sh), _out_size(o.Padding(), w, kw, sw)
    _check(oh >= 0 and ow >= 0, f"pooling: output size {oh} x {ow}")
    if _count([n, oh, ow, c]) > MAX_ELEMENTS:
        raise Unmodelled("a large output")
    ph, pw = _pad_before(sh, h, kh, oh), _pad_before(sw, w, kw, ow)
    out = np.zeros((n, oh, ow, c))
    for oy in range(oh):
        for ox in range(ow):
            y0, x0 = oy * sh - ph, ox * sw - pw
            ys = slice(max(y0, 0), min(y0 + kh, h))
            xs = slice(max(x0, 0), min(x0 + kw, w))
            win = x[:, ys, xs, :]
            if win.shape[1] == 0 or win.shape[2] == 0:
                raise Unmodelled("a window over padding only")
            out[:, oy, ox, :] = win.max(axis=(1, 2)) if kind == "max" else win.mean(axis=(1, 2))
    return [_activate(out, o.FusedActivationFunction())]


def op_MAX_POOL_2D(op, ins, t):
    return _pool(op, ins[0], "max")


def op_AVERAGE_POOL_2D(op, ins, t):
    return _pool(op, ins[0], "avg")


# ---------------------------------------------------------------------------
# Element-wise

def _broadcast(a, b, what):
    try:
        return np.broadcast_shapes(a.shape, b.shape)
    except ValueError:
        raise Refused(f"{what}: shapes {list(a.shape)} and {list(b.shape)} do not broadcast") from None


def _binary(name, table, fn):
    def handler(op, ins, t):
        a, b = ins[0], ins[1]
        _check(t[0].type == t[1].type, f"{name}: inputs of different types")
        _broadcast(a, b, name)
        o = _opts(op, table)
        with np.errstate(all="ignore"):
            return [_activate(fn(a, b), o.FusedActivationFunction())]
    return handler


op_ADD = _binary("ADD", "AddOptions", np.add)
op_SUB = _binary("SUB", "SubOptions", np.subtract)
op_MUL = _binary("MUL", "MulOptions", np.multiply)
def _divide(a, b):
    """TensorFlow Lite's DIV: real division, or for integers the quotient
    truncated toward zero (its kernels refuse a zero divisor)."""
    if np.asarray(a).dtype.kind not in "iu":
        return np.divide(a, b)
    _check(not np.any(np.asarray(b) == 0), "DIV: an integer division by zero")
    q = np.floor_divide(a, b)
    return q + ((np.remainder(a, b) != 0) & ((np.asarray(a) < 0) != (np.asarray(b) < 0))).astype(q.dtype)


op_DIV = _binary("DIV", "DivOptions", _divide)


def _unary(fn):
    def handler(op, ins, t):
        with np.errstate(all="ignore"):
            return [fn(ins[0])]
    return handler


op_RELU = _unary(lambda x: np.maximum(x, 0))
op_RELU6 = _unary(lambda x: np.clip(x, 0, 6))
op_LOGISTIC = _unary(lambda x: 1 / (1 + np.exp(-x)))
op_TANH = _unary(np.tanh)
op_EXP = _unary(np.exp)
op_ABS = _unary(np.abs)
op_NEG = _unary(np.negative)
op_FLOOR = _unary(np.floor)
op_SQRT = _unary(np.sqrt)
op_HARD_SWISH = _unary(lambda x: x * np.clip(x + 3, 0, 6) / 6)


def op_LEAKY_RELU(op, ins, t):
    alpha = float(np.float32(_opts(op, "LeakyReluOptions").Alpha()))
    x = ins[0]
    return [np.where(x >= 0, x, alpha * x)]


def op_PRELU(op, ins, t):
    x, a = ins[0], ins[1]
    _broadcast(x, a, "PRELU")
    return [np.where(x >= 0, x, a * x)]


def op_SOFTMAX(op, ins, t):
    x = ins[0]
    _check(x.ndim >= 1, "SOFTMAX: a scalar input")
    beta = np.float32(_opts(op, "SoftmaxOptions").Beta())
    if x.size == 0:
        return [x]
    # As its kernel computes it, in float32: exp((x - max) * beta), which a
    # negative beta can overflow.
    x = x.astype(np.float32)
    e = np.exp((x - x.max(axis=-1, keepdims=True)) * beta)
    return [(e / e.sum(axis=-1, keepdims=True)).astype(np.float64)]


def op_L2_NORMALIZATION(op, ins, t):
    x = ins[0]
    _check(x.ndim >= 1, "L2_NORMALIZATION: a scalar input")
    norm = np.sqrt(np.maximum((x * x).sum(axis=-1, keepdims=True), 1e-6))
    return [x / norm]


# ---------------------------------------------------------------------------
# Shapes

def op_RESHAPE(op, ins, t):
    x = ins[0]
    shape = None
    if len(ins) > 1 and ins[1] is not None and ins[1].ndim == 1 and t[1].type == tb.INT32:
        shape = _ints(ins[1])
    else:
        if len(ins) > 1 and ins[1] is not None:
            raise Unmodelled("a shape input that is no int32 vector")
        o = _options(op, "ReshapeOptions")
        shape = _ints(o.NewShapeAsNumpy()) if o is not None and not o.NewShapeIsNone() else []
        if shape == [0]:  # older files' scalar
            shape = []
    _check(sum(1 for s in shape if s == -1) <= 1, "RESHAPE: more than one -1")
    _check(all(s >= -1 for s in shape), "RESHAPE: a negative size")
    known = _count([s for s in shape if s != -1])
    if -1 in shape:
        _check(known != 0 and x.size % known == 0, "RESHAPE: -1 cannot be resolved")
        shape = [x.size // known if s == -1 else s for s in shape]
    _check(_count(shape) == x.size, f"RESHAPE: {list(x.shape)} into {shape}")
    return [x.reshape(shape)]


def op_SQUEEZE(op, ins, t):
    x = ins[0]
    o = _opts(op, "SqueezeOptions")
    dims = _ints(o.SqueezeDimsAsNumpy()) if o.SqueezeDimsLength() else []
    _check(len(dims) <= 8, "SQUEEZE: more than 8 dimensions listed")
    if not dims:
        return [x.reshape([d for d in x.shape if d != 1])]
    drop = set()
    for d in dims:
        _check(-x.ndim <= d < x.ndim, f"SQUEEZE: dimension {d} out of range")
        d %= x.ndim
        _check(x.shape[d] == 1, f"SQUEEZE: dimension {d} is not of size 1")
        drop.add(d)
    return [x.reshape([s for i, s in enumerate(x.shape) if i not in drop])]


def op_EXPAND_DIMS(op, ins, t):
    x = ins[0]
    axis = _ints(ins[1])
    _check(len(axis) == 1, "EXPAND_DIMS: axis of one value")
    a = axis[0]
    _check(-x.ndim - 1 <= a <= x.ndim, "EXPAND_DIMS: axis out of range")
    return [np.expand_dims(x, a)]


def op_TRANSPOSE(op, ins, t):
    x = ins[0]
    perm = _ints(ins[1])
    _check(ins[1].ndim == 1 and len(perm) == x.ndim, "TRANSPOSE: permutation of another length")
    _check(x.ndim <= 6, "TRANSPOSE: more than 6 dimensions")
    _check(all(-x.ndim <= p < x.ndim for p in perm), "TRANSPOSE: permutation out of bounds")
    perm = [p % x.ndim for p in perm]
    if len(set(perm)) != len(perm):
        raise Unmodelled("a permutation with repeated entries")
    return [np.transpose(x, perm)]


def op_CONCATENATION(op, ins, t):
    o = _opts(op, "ConcatenationOptions")
    x0 = ins[0]
    axis = o.Axis()
    if axis < 0:
        axis += x0.ndim
    _check(0 <= axis < x0.ndim, "CONCATENATION: axis out of range")
    for k, x in enumerate(ins):
        _check(t[k].type == t[0].type, "CONCATENATION: inputs of different types")
        _check(x.ndim == x0.ndim and all(x.shape[d] == x0.shape[d] for d in range(x0.ndim) if d != axis),
               "CONCATENATION: inputs differ beyond the axis")
    _check(o.FusedActivationFunction() == 0, "CONCATENATION: a fused activation")
    return [np.concatenate(ins, axis=axis)]


def op_PACK(op, ins, t):
    o = _opts(op, "PackOptions")
    _check(o.ValuesCount() == len(ins), "PACK: values_count is not the number of inputs")
    x0 = ins[0]
    for k, x in enumerate(ins):
        _check(t[k].type == t[0].type and x.shape == x0.shape, "PACK: inputs of different shapes or types")
    axis = o.Axis()
    if axis < 0:
        axis += x0.ndim + 1
    _check(0 <= axis <= x0.ndim, "PACK: axis out of range")
    return [np.stack(ins, axis=axis)]


def op_UNPACK(op, ins, t, n_out=None):
    o = _opts(op, "UnpackOptions")
    x = ins[0]
    axis = o.Axis()
    if axis < 0:
        axis += x.ndim
    _check(0 <= axis < x.ndim, "UNPACK: axis out of range")
    _check(n_out == x.shape[axis], "UNPACK: outputs are not the size of the axis")
    return [np.take(x, i, axis=axis) for i in range(x.shape[axis])]


def op_SPLIT(op, ins, t, n_out=None):
    axis = _ints(ins[0])
    x = ins[1]
    _check(len(axis) == 1, "SPLIT: axis of one value")
    a = axis[0]
    _check(-x.ndim <= a < x.ndim, "SPLIT: axis out of range")
    a %= x.ndim
    o = _opts(op, "SplitOptions")
    _check(o.NumSplits() == n_out, "SPLIT: num_splits is not the number of outputs")
    _check(n_out > 0 and x.shape[a] % n_out == 0, "SPLIT: the axis does not divide into equal pieces")
    return list(np.split(x, n_out, axis=a))


def op_SPLIT_V(op, ins, t, n_out=None):
    x = ins[0]
    sizes = _ints(ins[1])
    axis = _ints(ins[2])
    _check(len(axis) == 1, "SPLIT_V: axis of one value")
    a = axis[0]
    _check(-x.ndim <= a < x.ndim, "SPLIT_V: axis out of range")
    a %= x.ndim
    _check(len(sizes) == n_out, "SPLIT_V: one size per output")
    _check(sum(1 for s in sizes if s == -1) <= 1, "SPLIT_V: more than one -1")
    known = sum(s for s in sizes if s != -1)
    if -1 in sizes:
        sizes = [x.shape[a] - known if s == -1 else s for s in sizes]
    _check(all(s >= 0 for s in sizes), "SPLIT_V: a negative size")
    _check(sum(sizes) == x.shape[a], "SPLIT_V: sizes do not sum to the dimension")
    return list(np.split(x, np.cumsum(sizes)[:-1], axis=a))


def op_SLICE(op, ins, t):
    x = ins[0]
    begin, size = _ints(ins[1]), _ints(ins[2])
    _check(len(begin) == x.ndim and len(size) == x.ndim, "SLICE: begin and size per dimension")
    index = []
    for d in range(x.ndim):
        b, s = begin[d], size[d]
        _check(0 <= b <= x.shape[d], "SLICE: begin outside the dimension")
        if s < 0:
            _check(s == -1, "SLICE: a size below -1")
            s = x.shape[d] - b
        _check(b + s <= x.shape[d], "SLICE: block beyond the dimension")
        index.append(slice(b, b + s))
    return [x[tuple(index)]]


def _bit(mask, i):
    return (mask >> i) & 1


def op_STRIDED_SLICE(op, ins, t):
    """TensorFlow Lite's strided-slice logic: the entries as listed made
    dense (ellipsis, new axes), then start and stop per axis."""
    o = _opts(op, "StridedSliceOptions")
    if o.Offset():
        raise Unmodelled("STRIDED_SLICE with offset")
    x = ins[0]
    begin, end, strides = _ints(ins[1]), _ints(ins[2]), _ints(ins[3])
    _check(len(begin) == len(end) == len(strides), "STRIDED_SLICE: begin, end and strides of different lengths")
    _check(x.ndim <= 5, "STRIDED_SLICE: more than 5 dimensions")
    _int32(*begin, *end, *strides)
    bm, em, elm, nam, sam = (o.BeginMask(), o.EndMask(), o.EllipsisMask(), o.NewAxisMask(), o.ShrinkAxisMask())
    if any(m < 0 or m >= 1 << 16 for m in (bm, em, elm, nam, sam)):
        raise Unmodelled("a mask of high bits")
    count = len(begin)
    num_add = sum(1 for i in range(count) if not _bit(elm, i) and _bit(nam, i))
    eff = x.ndim + num_add
    eff_ell, eff_new = 0, 0
    ell_start, expanded = eff, 0
    i = 0
    while i < eff:
        if _bit(elm, i):
            ell_start = i
            ell_end = max(i + 1, min(i + 1 + num_add + x.ndim - count, eff))
            expanded = ell_end - ell_start - 1
            while i < ell_end:
                eff_ell |= 1 << i
                i += 1
            continue
        if i - expanded >= 0 and _bit(nam, i - expanded):
            eff_new |= 1 << i
        i += 1
    starts, stops, steps, shape = [], [], [], []
    pbm = pem = psm = 0
    added_ell = added_axes = 0
    for i in range(eff):
        if _bit(eff_ell, i):
            added_ell = max(0, i - ell_start)
            pbm |= 1 << i
            pem |= 1 << i
            starts.append(0), stops.append(0), steps.append(1)
            shape.append(x.shape[i - added_axes])
        elif _bit(eff_new, i):
            starts.append(0), stops.append(1), steps.append(1)
            shape.append(1)
            added_axes += 1
        elif i >= count + expanded:
            starts.append(0), stops.append(0), steps.append(1)
            pbm |= 1 << i
            pem |= 1 << i
            shape.append(x.shape[i - added_axes])
        else:
            k = i - added_ell
            if k >= count or i - added_axes >= x.ndim:
                raise Unmodelled("listed entries beyond the input")
            starts.append(begin[k]), stops.append(end[k]), steps.append(strides[k])
            pbm |= _bit(bm, k) << i
            pem |= _bit(em, k) << i
            psm |= _bit(sam, k) << i
            shape.append(x.shape[i - added_axes])
    view = x.reshape(shape)
    index, out_shape = [], []
    for i in range(eff):
        step = steps[i]
        _check(step != 0, "STRIDED_SLICE: a stride of 0")
        size = shape[i]
        if size == 0:
            start = stop = 0
        else:
            start = starts[i]
            if _bit(pbm, i):
                start = -2**31 if step > 0 else 2**31 - 1
            if start < 0:
                start += size
            start = min(max(start, 0), size) if step > 0 else min(max(start, -1), size - 1)
            stop = stops[i]
            if _bit(psm, i):
                stop = start + 1
            else:
                if _bit(pem, i):
                    stop = 2**31 - 1 if step > 0 else -2**31
                if stop < 0:
                    stop += size
                stop = min(max(stop, 0), size) if step > 0 else min(max(stop, -1), size - 1)
        if _bit(psm, i):
            if not 0 <= start < size:
                raise Unmodelled("a shrunk axis outside the dimension")
            index.append(start)
            continue
        n = max(int(np.ceil((stop - start) / step)), 0)
        out_shape.append(n)
        index.append(np.arange(n, dtype=np.int64) * step + start)
    # Every kept axis gathered, then the shrunk ones picked.
    sel = []
    for i in range(eff):
        sel.append(index[i] if isinstance(index[i], int) else slice(None))
    out = view
    for i in range(eff):
        if not isinstance(index[i], int):
            out = np.take(out, index[i], axis=i)
    out = out[tuple(sel)]
    return [out.reshape(out_shape)]


def op_MEAN(op, ins, t):
    x = ins[0]
    axes = _ints(ins[1])
    for a in axes:
        _check(-x.ndim <= a < x.ndim, "MEAN: axis out of range")
    axes = sorted({a % x.ndim for a in axes})
    keep = bool(_opts(op, "ReducerOptions").KeepDims())
    if not axes:
        return [x]
    with np.errstate(all="ignore"):
        return [np.mean(x, axis=tuple(axes), keepdims=keep)]


def op_REDUCE_MAX(op, ins, t):
    x = ins[0]
    axes = _ints(ins[1])
    for a in axes:
        _check(-x.ndim <= a < x.ndim, "REDUCE_MAX: axis out of range")
    axes = sorted({a % x.ndim for a in axes})
    keep = bool(_opts(op, "ReducerOptions").KeepDims())
    if not axes:
        return [x]
    _check(all(x.shape[a] > 0 for a in axes), "REDUCE_MAX: an empty axis")
    return [np.max(x, axis=tuple(axes), keepdims=keep)]


def _pad(op, ins, t, value):
    x, p = ins[0], ins[1]
    _check(p.ndim == 2 and p.shape[0] == x.ndim and p.shape[1] == 2, "PAD: paddings of shape [rank, 2]")
    _check(x.ndim <= 5, "PAD: more than 5 dimensions")
    rows = [tuple(_ints(r)) for r in p]
    _check(all(a >= 0 and b >= 0 for a, b in rows), "PAD: a negative padding")
    if _count([a + b + s for (a, b), s in zip(rows, x.shape)]) > MAX_ELEMENTS:
        raise Unmodelled("a large output")
    return [np.pad(x, rows, constant_values=value)]


def op_PAD(op, ins, t):
    """PAD and PADV2 are one kernel: a third input holds the fill value."""
    if len(ins) < 3 or ins[2] is None:
        return _pad(op, ins, t, 0.0)
    v = ins[2]
    _check(v.size == 1, "PAD: constant_values of one value")
    _check(t[2].type == t[0].type, "PAD: constant_values of another type")
    return _pad(op, ins, t, float(v.reshape(-1)[0]))


op_PADV2 = op_PAD


def _resize_source(out_size, in_size, align, half, nearest):
    f = np.float32
    scale = f(in_size - 1) / f(out_size - 1) if align and out_size > 1 else f(in_size) / f(out_size)
    dst = np.arange(out_size, dtype=f)
    if not half:
        return dst * scale
    src = (dst + f(0.5)) * scale
    return src if nearest else src - f(0.5)


def _resize(op, ins, t, table, nearest):
    x, size = ins[0], ins[1]
    _check(x.ndim == 4, "resize: input must be 4-D")
    _check(size.ndim == 1 and size.size == 2, "resize: size of 2 values")
    o = _opts(op, table)
    align, half = bool(o.AlignCorners()), bool(o.HalfPixelCenters())
    _check(nearest or not (align and half), "RESIZE_BILINEAR: align_corners and half_pixel_centers")
    oh, ow = _ints(size)
    _check(oh > 0 and ow > 0, "resize: sizes must be positive")
    if _count([x.shape[0], oh, ow, x.shape[3]]) > MAX_ELEMENTS:
        raise Unmodelled("a large output")
    out = x.astype(np.float64)
    for axis, o_size, i_size in ((1, oh, x.shape[1]), (2, ow, x.shape[2])):
        src = _resize_source(o_size, i_size, align, half, nearest)
        if nearest:
            idx = np.floor(src.astype(np.float64) + 0.5) if align else np.floor(src)
            idx = np.clip(idx.astype(np.int64), 0, i_size - 1)
            out = np.take(out, idx, axis=axis)
        else:
            lo_f = np.floor(src)
            frac = (src - lo_f).astype(np.float64)
            lo = np.clip(lo_f.astype(np.int64), 0, i_size - 1)
            hi = np.clip(np.ceil(src).astype(np.int64), 0, i_size - 1)
            shape = [1, 1, 1, 1]
            shape[axis] = o_size
            a, b = np.take(out, lo, axis=axis), np.take(out, hi, axis=axis)
            out = a + (b - a) * frac.reshape(shape)
    return [out]


def op_RESIZE_BILINEAR(op, ins, t):
    return _resize(op, ins, t, "ResizeBilinearOptions", False)


def op_RESIZE_NEAREST_NEIGHBOR(op, ins, t):
    return _resize(op, ins, t, "ResizeNearestNeighborOptions", True)


def _block(op, ins, what):
    x, block, pairs = ins[0], ins[1], ins[2]
    if x.ndim != 4:
        raise Unmodelled(f"{what} of a {x.ndim}-D input")
    _check(block.ndim == 1 and block.size == 2, f"{what}: block_shape of 2 values for a 4-D input")
    _check(pairs.ndim == 2 and pairs.shape == (2, 2), f"{what}: a [before, after] pair per spatial dimension")
    b = _ints(block)
    _check(all(v >= 1 for v in b), f"{what}: a block size below 1")
    return x, b, [tuple(_ints(r)) for r in pairs]


def op_SPACE_TO_BATCH_ND(op, ins, t):
    """Pads the image, then deals it out along the batch: batch entry
    (i * bw + j) * n + k holds rows i, i + bh, ... and columns j, j + bw, ...
    of image k."""
    x, (bh, bw), pads = _block(op, ins, "SPACE_TO_BATCH_ND")
    n, h, w, c = x.shape
    sizes = [h + pads[0][0] + pads[0][1], w + pads[1][0] + pads[1][1]]
    _check(sizes[0] % bh == 0 and sizes[1] % bw == 0, "SPACE_TO_BATCH_ND: a padded size not a multiple of the block")
    oh, ow = sizes[0] // bh, sizes[1] // bw
    _check(oh >= 0 and ow >= 0, "SPACE_TO_BATCH_ND: a negative output size")
    if _count([n * bh * bw, oh, ow, c]) > MAX_ELEMENTS:
        raise Unmodelled("a large output")
    out = np.zeros((n * bh * bw, oh, ow, c))
    for i in range(bh):
        for j in range(bw):
            for y in range(oh):
                for z in range(ow):
                    iy, iz = y * bh + i - pads[0][0], z * bw + j - pads[1][0]
                    if 0 <= iy < h and 0 <= iz < w:
                        out[(i * bw + j) * n:(i * bw + j + 1) * n, y, z] = x[:, iy, iz]
    return [out]


def op_BATCH_TO_SPACE_ND(op, ins, t):
    """The inverse dealing, then crops."""
    y, (bh, bw), crops = _block(op, ins, "BATCH_TO_SPACE_ND")
    _check(all(a >= 0 and b >= 0 for a, b in crops), "BATCH_TO_SPACE_ND: a negative crop")
    nb, h, w, c = y.shape
    _check(nb % (bh * bw) == 0, "BATCH_TO_SPACE_ND: a batch not a multiple of the block")
    n = nb // (bh * bw)
    oh, ow = h * bh - sum(crops[0]), w * bw - sum(crops[1])
    _check(oh >= 0 and ow >= 0, "BATCH_TO_SPACE_ND: crops larger than the output")
    out = np.zeros((n, oh, ow, c))
    for r in range(oh):
        for s in range(ow):
            hh, i = divmod(r + crops[0][0], bh)
            ww, j = divmod(s + crops[1][0], bw)
            out[:, r, s] = y[(i * bw + j) * n:(i * bw + j + 1) * n, hh, ww]
    return [out]


_MULTI_OUTPUT = {"UNPACK", "SPLIT", "SPLIT_V"}

# Operators whose kernels refuse an output of another element type than
# their data input (at this position).
_SAME_TYPE = dict.fromkeys(
    ["ABS", "EXP", "FLOOR", "L2_NORMALIZATION", "LOGISTIC", "NEG", "RELU", "RELU6", "SQRT", "TANH", "SOFTMAX",
     "LEAKY_RELU", "HARD_SWISH", "PRELU", "CONCATENATION", "PACK", "UNPACK", "SQUEEZE", "RESHAPE", "EXPAND_DIMS",
     "TRANSPOSE", "SLICE", "STRIDED_SLICE", "SPLIT_V", "PAD", "PADV2", "MAX_POOL_2D", "AVERAGE_POOL_2D",
     "RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR", "SPACE_TO_BATCH_ND", "BATCH_TO_SPACE_ND"], 0)
_SAME_TYPE["SPLIT"] = 1


# Parameter inputs (axes, sizes, paddings, a permutation) whose element
# types LiteRT's prepare restricts: operator -> {input: the types it takes}.
_I32, _I32_64 = (tb.INT32,), (tb.INT32, tb.INT64)
_PARAM_TYPES = {
    "MEAN": {1: _I32}, "REDUCE_MAX": {1: _I32}, "TRANSPOSE": {1: _I32_64}, "SLICE": {1: _I32_64, 2: _I32_64},
    "STRIDED_SLICE": {1: _I32, 2: _I32, 3: _I32}, "EXPAND_DIMS": {1: _I32_64}, "SPLIT_V": {1: _I32_64, 2: _I32_64},
    "RESIZE_BILINEAR": {1: _I32}, "RESIZE_NEAREST_NEIGHBOR": {1: _I32}, "MIRROR_PAD": {1: _I32_64},
    "BROADCAST_TO": {1: _I32_64}, "FILL": {0: _I32_64}, "SPACE_TO_BATCH_ND": {1: _I32, 2: _I32},
    "BATCH_TO_SPACE_ND": {1: _I32, 2: _I32},
}


# Convolutions: (data input, filter input). Their kernels compute float32,
# uint8, int8 and int16 data into an output of the data's type, with a filter
# of that type, int8 or uint8 weights under float32 data (hybrid) or int8
# weights under int16 data.
_CONV_TYPES = {"CONV_2D": (0, 1), "DEPTHWISE_CONV_2D": (0, 1), "TRANSPOSE_CONV": (2, 1)}


def _conv_types(name, data_filter, outputs):
    data, filt = data_filter
    if data is None or filt is None:
        return
    _check(data.type in (tb.FLOAT32, tb.UINT8, tb.INT8, tb.INT16), f"{name}: input of type {data.type}")
    _check(filt.type == data.type or (data.type == tb.FLOAT32 and filt.type in (tb.INT8, tb.UINT8))
           or (data.type == tb.INT16 and filt.type == tb.INT8), f"{name}: filter of type {filt.type}")
    for o in outputs:
        _check(o.type == data.type, f"{name}: an output of another element type than its input")


def _value(m, tensor, feeds):
    if tensor.data is not None:
        if tensor.type not in tb._NP or tensor.type == tb.FLOAT16:
            raise Unmodelled(f"constant of type {tensor.type}")
        dtype = np.dtype(tb._NP[tensor.type])
        _check(all(d >= 0 for d in tensor.shape), f"constant '{tensor.name}' of a negative size")
        need = _count(tensor.shape) * dtype.itemsize
        _check(len(tensor.data) >= need, f"constant '{tensor.name}': its buffer does not fill its shape")
        return np.frombuffer(tensor.data[:need], dtype).reshape(tensor.shape)
    if tensor.name not in feeds:
        raise Unmodelled(f"no value for '{tensor.name}'")
    v = np.asarray(feeds[tensor.name])
    if list(v.shape) != tensor.shape:
        raise Unmodelled(f"input '{tensor.name}' fed a value of shape {list(v.shape)} for {tensor.shape}")
    return v


def run(model, feeds):
    """{output tensor name: value} of subgraph 0 for the given input values."""
    m = Model.GetRootAs(model, 0)
    g = m.Subgraphs(0)
    tensors = [_Tensor(m, g.Tensors(i)) for i in range(g.TensorsLength())]
    for i in range(g.InputsLength()):
        tt = tensors[g.Inputs(i)]
        _check(all(d >= 0 for d in tt.shape), f"input '{tt.name}' of a negative size")
    values = {}
    for name, op in operators(model):
        fn = globals().get("op_" + name)
        if fn is None:
            raise Unmodelled(f"operator {name}")
        ins, metas = [], []
        for k in range(op.InputsLength()):
            idx = int(op.Inputs(k))
            if idx < 0:
                ins.append(None)
                metas.append(None)
                continue
            metas.append(tensors[idx])
            ins.append(values[idx] if idx in values else _value(m, tensors[idx], feeds))
        for v in ins:
            if v is not None and v.size > MAX_ELEMENTS:
                raise Unmodelled("a large input")
        data = [v if v is None or v.dtype.kind != "f" else v.astype(np.float64) for v in ins]
        if name in _SAME_TYPE and len(metas) > _SAME_TYPE[name] and metas[_SAME_TYPE[name]] is not None:
            for k in range(op.OutputsLength()):
                _check(tensors[op.Outputs(k)].type == metas[_SAME_TYPE[name]].type,
                       f"{name}: an output of another element type than its input")
        for k, types in _PARAM_TYPES.get(name, {}).items():
            if k < len(metas) and metas[k] is not None:
                _check(metas[k].type in types, f"{name}: input {k} of type {metas[k].type}")
        if name in _CONV_TYPES:
            _conv_types(name, [metas[k] if k < len(metas) else None for k in _CONV_TYPES[name]],
                        [tensors[op.Outputs(k)] for k in range(op.OutputsLength())])
        try:
            outs = fn(op, data, metas, n_out=op.OutputsLength()) if name in _MULTI_OUTPUT else fn(op, data, metas)
        except (IndexError, AttributeError):  # an input it requires is missing
            raise Refused(f"{name}: an input it requires is missing") from None
        _check(len(outs) == op.OutputsLength(), f"{name}: {op.OutputsLength()} outputs for {len(outs)} results")
        for k, v in enumerate(outs):
            values[int(op.Outputs(k))] = np.asarray(v)
    return {tensors[g.Outputs(i)].name: values[g.Outputs(i)] for i in range(g.OutputsLength())
            if g.Outputs(i) in values}
