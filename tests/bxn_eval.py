"""A NumPy reference evaluator of written bxn files (test code only).

    outputs = evaluate(buf, {input_name: array})   # -> {output_name: array}

The file is read through the generated accessors (via bxnfile, which runs
the FlatBuffers verifier first), never through the writer's code, and every
layer is computed from what the file holds: its type, shape, inputs and
parameter tensors. Activations are NHWC, as the writer lays them out:

- conv2d: filter [kh, kw, in, out], or [kh, kw, out, in/groups] for grouped
  and depthwise convolutions; explicit "head"/"tail" zero padding, none when
  absent or empty, [height, width] or one entry per dimension; strides and
  dilations of 2 or 4 entries.
- deconv2d: filter [kh, kw, in, out/groups] (the TFLite importer's layout;
  the group count follows from the layer's output channels); the full transposed convolution is
  cropped by "head" at the start and read for the layer's Shape (so "tail" and
  any extra output padding follow from the Shape).
- pool2d: padded cells take no part (neither in the maximum nor in the
  average count).
- linear/dense: A @ B.T + bias, B stored [out, in].
- pad: "value" is the real value of the added cells, in every data type (a
  quantised pad layer stands for the code its scale and zero point give it).
- reductions always drop the reduced axes; the layer's Shape then gives the
  result's shape (a following reshape restores kept dimensions).
- resize: TensorFlow's sampling rules (mode 0 nearest, 1 bilinear, with the
  align_corners and half_pixel_centers flags), positions computed in float32
  as its kernels compute them.
- gru: time-major input [steps, batch, inputs], state [1, batch, units]
  (or [1, 1, units] for every batch entry), inputs in the order input, state,
  W_ir, b_ir, W_h, b_wh, R_h, b_rh (see kestrava_bxn.trevanne); the result
  is the state after every step, [steps, batch, units].

Quantised layers are followed in the real domain: a constant with Scale and
Zero is dequantised, and a "quant" layer, or any layer recording an 8-bit
Datatype with a Scale, rounds its result to its quantisation grid. An empty
Scale and Zero is no quantisation; one Zero serves every scale.

Layers whose meaning the file does not fix (type `none`, SVM head) raise
NotImplementedError naming the layer.
"""
import numpy as np

import bxnfile
from kestrava.bxnx.Op import Op

__all__ = ["evaluate", "evaluate_all", "conv2d", "pool2d", "gru"]

_ACTIVATIONS = {
    "linear": lambda v: v,
    "relu": lambda v: np.maximum(v, 0),
    "relu6": lambda v: np.clip(v, 0, 6),
    "relu_n1_to_1": lambda v: np.clip(v, -1, 1),
    "tanh": np.tanh,
    "sigmoid": lambda v: 1.0 / (1.0 + np.exp(-v)),
}

_INT_RANGES = {0: (-128, 127), 1: (0, 255), 2: (-32768, 32767), 3: (0, 65535)}


def _params(layer):
    return {p["name"]: p for p in layer.get("params", [])}


def _shape_param(params, name, default=None):
    if name not in params:
        return default
    return list(params[name]["shape"])


def _data_param(params, name, default=None):
    if name not in params:
        return default
    data = params[name]["data"]
    return data[0] if len(data) == 1 else data


def _activate(value, params):
    act = _data_param(params, "activation", "linear")
    if isinstance(act, bytes):
        act = act.decode()
    if act not in _ACTIVATIONS:
        raise NotImplementedError(f"activation {act!r}")
    return _ACTIVATIONS[act](value)


def _spatial(values, n_dims, default):
    """Height and width entries of a stride/size/dilation list of 2 or 4 entries."""
    if values is None:
        return default
    values = list(values)
    if len(values) == n_dims and n_dims == 4:
        return values[1], values[2]
    return values[0], values[1]


def _pad_hw(head, tail, fill, x):
    """Pads the two spatial axes of an NHWC array; head/tail hold one entry
    per dimension, [height, width], or none (empty)."""
    if head is None or tail is None:
        return x, (0, 0)
    head, tail = ([0, *p, 0] if len(p) == 2 else list(p) or [0, 0, 0, 0] for p in (head, tail))
    if len(head) != 4 or len(tail) != 4:
        raise ValueError(f"padding lists of {len(head)} and {len(tail)} entries on a 4-D layer")
    if head[0] or head[3] or tail[0] or tail[3]:
        raise ValueError("padding on the batch or channel axis of a window layer")
    widths = [(0, 0), (head[1], tail[1]), (head[2], tail[2]), (0, 0)]
    return np.pad(x, widths, constant_values=fill), (head[1], head[2])


def _windows(x, kh, kw, sh, sw, dh, dw):
    """[N, OH, OW, C, kh, kw] view of the windows of an NHWC array."""
    eh, ew = (kh - 1) * dh + 1, (kw - 1) * dw + 1
    if x.shape[1] < eh or x.shape[2] < ew:
        raise ValueError(f"window {eh}x{ew} larger than the padded input {x.shape[1]}x{x.shape[2]}")
    win = np.lib.stride_tricks.sliding_window_view(x, (eh, ew), axis=(1, 2))
    return win[:, ::sh, ::sw, :, ::dh, ::dw]


def conv2d(x, w, bias=None, strides=(1, 1), dilations=(1, 1), groups=1, head=None, tail=None):
    """NHWC convolution; w as the writer lays it out (see the module text)."""
    x, _ = _pad_hw(head, tail, 0.0, x)
    kh, kw = w.shape[0], w.shape[1]
    win = _windows(x, kh, kw, strides[0], strides[1], dilations[0], dilations[1])
    n, oh, ow, c = win.shape[:4]
    if groups == 1:
        if w.shape[2] != c:
            raise ValueError(f"filter expects {w.shape[2]} input channels, input has {c}")
        out = np.einsum("nhwckl,klco->nhwo", win, w, optimize=True)
    else:
        cout, cpg = w.shape[2], w.shape[3]
        if cpg * groups != c or cout % groups:
            raise ValueError(f"grouped filter {list(w.shape)} does not fit {c} channels in {groups} groups")
        win = win.reshape(n, oh, ow, groups, cpg, kh, kw)
        wg = w.reshape(kh, kw, groups, cout // groups, cpg)
        out = np.einsum("nhwgckl,klgoc->nhwgo", win, wg, optimize=True).reshape(n, oh, ow, cout)
    if bias is not None:
        out = out + bias.reshape(-1)
    return out


def deconv2d(x, w, out_shape, bias=None, strides=(1, 1), head=None, tail=None):
    """NHWC transposed convolution, filter [kh, kw, in, out/groups]; the
    group count is what the layer's output channels make of the filter. A
    "tail" must be what the Shape leaves of the full result after "head"
    (below 0 where the output reaches past it)."""
    n, h, wd, cin = x.shape
    kh, kw, fin, opg = w.shape
    cout = out_shape[3]
    if fin != cin or cout % opg:
        raise ValueError(f"transposed-convolution filter {list(w.shape)} does not fit {cin} input and "
                         f"{cout} output channels")
    groups = cout // opg
    if cin % groups:
        raise ValueError(f"{cin} input channels cannot form {groups} groups")
    ipg = cin // groups
    sh, sw = strides
    full_h, full_w = (h - 1) * sh + kh, (wd - 1) * sw + kw
    hh, hw = (head[1], head[2]) if head else (0, 0)
    oh, ow = out_shape[1], out_shape[2]
    if tail is not None and (full_h - hh - tail[1], full_w - hw - tail[2]) != (oh, ow):
        raise ValueError(f"transposed convolution: head {list(head)} and tail {list(tail)} leave "
                         f"{[full_h - hh - tail[1], full_w - hw - tail[2]]} of the full {[full_h, full_w]}, "
                         f"not the Shape's {[oh, ow]}")
    size_h, size_w = max(full_h, hh + oh), max(full_w, hw + ow)
    full = np.zeros((n, size_h, size_w, groups, opg), dtype=np.float64)
    xg = x.reshape(n, h, wd, groups, ipg)
    wg = w.reshape(kh, kw, groups, ipg, opg)
    for i in range(kh):
        for j in range(kw):
            full[:, i:i + (h - 1) * sh + 1:sh, j:j + (wd - 1) * sw + 1:sw] += np.einsum(
                "nhwgi,gio->nhwgo", xg, wg[i, j])
    out = full.reshape(n, size_h, size_w, cout)[:, hh:hh + oh, hw:hw + ow, :]
    if bias is not None:
        out = out + bias.reshape(-1)
    return out


def pool2d(x, kind, ksize, strides, head=None, tail=None):
    """NHWC pooling; padded cells are left out of both kinds (a NaN of the
    data is no padded cell: it makes its windows NaN)."""
    if kind not in ("MAXIMUM", "AVERAGE"):
        raise NotImplementedError(f"pooling {kind!r}")
    x = x.astype(np.float64)
    cells = np.ones((1,) + x.shape[1:3] + (1,))
    x, _ = _pad_hw(head, tail, -np.inf if kind == "MAXIMUM" else 0.0, x)
    cells, _ = _pad_hw(head, tail, 0.0, cells)
    win = _windows(x, ksize[0], ksize[1], strides[0], strides[1], 1, 1)
    count = _windows(cells, ksize[0], ksize[1], strides[0], strides[1], 1, 1).sum(axis=(4, 5))
    with np.errstate(invalid="ignore", divide="ignore"):
        out = win.max(axis=(4, 5)) if kind == "MAXIMUM" else win.sum(axis=(4, 5)) / count
    return np.where(count > 0, out, np.nan)


def gru(x, h, w_ir, b_ir, w_h, b_wh, r_h, b_rh):
    """The GRU layer over a time-major [steps, batch, inputs] array."""
    units = r_h.shape[0]
    state = np.broadcast_to(np.asarray(h, dtype=np.float64).reshape(-1, units), (x.shape[1], units))
    out = []
    for xt in x:
        gates = 1.0 / (1.0 + np.exp(-(np.concatenate([xt, state], axis=1) @ w_ir + b_ir.reshape(-1))))
        r, u = gates[:, :units], gates[:, units:]
        c = np.tanh(xt @ w_h + b_wh.reshape(-1) + r * (state @ r_h + b_rh.reshape(-1)))
        state = u * state + (1.0 - u) * c
        out.append(state)
    return np.stack(out)


def _resize_source(out_size, in_size, align_corners, half_pixel, nearest):
    """The source coordinate of every output position along one axis, in
    float32 as TensorFlow's resize kernels compute it: the scale is in/out,
    or (in-1)/(out-1) with align_corners; half-pixel centres add 0.5 before
    scaling, and bilinear sampling takes 0.5 off again after it."""
    f = np.float32
    if align_corners and out_size > 1:
        scale = f(in_size - 1) / f(out_size - 1)
    else:
        scale = f(in_size) / f(out_size)
    dst = np.arange(out_size, dtype=f)
    if not half_pixel:
        return dst * scale
    src = (dst + f(0.5)) * scale
    return src if nearest else src - f(0.5)


def resize(x, out_shape, mode, align_corners, half_pixel):
    n, h, w, c = x.shape
    oh, ow = out_shape[1], out_shape[2]
    if mode == 0:
        idx = []
        for out_size, in_size in ((oh, h), (ow, w)):
            src = _resize_source(out_size, in_size, align_corners, half_pixel, True).astype(np.float64)
            # roundf (halves away from zero) with align_corners, else floor;
            # the position is never negative here.
            src = np.floor(src + 0.5) if align_corners else np.floor(src)
            idx.append(np.clip(src.astype(np.int64), 0, in_size - 1))
        return x[:, idx[0]][:, :, idx[1]]
    if mode == 1:
        out = x.astype(np.float64)
        for axis, out_size, in_size in ((2, ow, w), (1, oh, h)):
            src = _resize_source(out_size, in_size, align_corners, half_pixel, False)
            lo_f = np.floor(src)
            frac = (src - lo_f).astype(np.float64)
            # A position before the first pixel reads it on both sides.
            lo = np.clip(lo_f.astype(np.int64), 0, in_size - 1)
            hi = np.clip(np.ceil(src).astype(np.int64), 0, in_size - 1)
            shape = [1, 1, 1, 1]
            shape[axis] = out_size
            frac = frac.reshape(shape)
            a, b = np.take(out, lo, axis=axis), np.take(out, hi, axis=axis)
            out = a + (b - a) * frac
        return out
    raise NotImplementedError(f"resize mode {mode}")


def _quant_params(layer, ndim):
    """The layer's scales and zero points, shaped to broadcast along its axis."""
    scale = np.asarray(layer["scale"], dtype=np.float64)
    zero = np.asarray(layer["zero"], dtype=np.float64)
    if scale.size == 1 and zero.size == 1:  # one of each: the value keeps its shape, a scalar's too
        return scale.reshape(()), zero.reshape(())
    if scale.size > 1 or zero.size > 1:
        shape = [1] * ndim
        shape[layer.get("axis", 0)] = -1
        scale, zero = scale.reshape(shape), zero.reshape(shape)
    return scale, zero


def _quantised(layer):
    return bool(layer.get("scale")) and "zero" in layer


def _dequantise(data, layer):
    scale, zero = _quant_params(layer, data.ndim)
    return (data.astype(np.float64) - zero) * scale


def _fake_quantise(value, layer):
    """Rounds a real value to the layer's quantisation grid."""
    lo, hi = _INT_RANGES.get(layer.get("datatype"), (-np.inf, np.inf))
    scale, zero = _quant_params(layer, value.ndim)
    q = np.clip(np.round(value / scale) + zero, lo, hi)
    return (q - zero) * scale


def _constant(layer):
    t = layer["params"][0]
    data = np.asarray(t["data"])
    # The values in the layer's Shape (its data may have another of that count).
    shape = layer["shape"] if t["shape"] is None or data.size == np.prod(layer["shape"]) else t["shape"]
    data = data.reshape(shape) if data.size else np.zeros(shape)
    if _quantised(layer) and data.dtype.kind in "iu":
        return _dequantise(data, layer)
    return data.astype(np.float64)


def _axes(params, name, ndim):
    return [a % ndim for a in _shape_param(params, name, [])]


def _as_shape(value, shape):
    """The value in the layer's Shape (unknown sizes, -1, are taken from the value)."""
    if shape is None or list(value.shape) == list(shape):
        return value
    if sum(1 for s in shape if s < 0) <= 1:
        return value.reshape(shape)
    raise ValueError(f"value of shape {list(value.shape)} for a layer of Shape {shape}")


def _eval_layer(layer, ins):
    t = layer["type"]
    p = _params(layer)
    shape = layer["shape"]
    x = ins[0] if ins else None

    if t == Op.conv2d:
        groups = int(_data_param(p, "groups", 1))
        nd = len(shape)
        strides = _spatial(_shape_param(p, "strides"), nd, (1, 1))
        dilations = _spatial(_shape_param(p, "dilations"), nd, (1, 1))
        out = conv2d(x, ins[1], ins[2] if len(ins) > 2 else None, strides, dilations, groups,
                     _shape_param(p, "head"), _shape_param(p, "tail"))
        return _activate(out, p)
    if t == Op.deconv2d:
        strides = _spatial(_shape_param(p, "strides"), len(shape), (1, 1))
        out = deconv2d(x, ins[1], shape, ins[2] if len(ins) > 2 else None, strides, _shape_param(p, "head"),
                       _shape_param(p, "tail"))
        return _activate(out, p)
    if t == Op.pool2d:
        nd = len(shape)
        ksize = _spatial(_shape_param(p, "ksize"), nd, None)
        strides = _spatial(_shape_param(p, "strides"), nd, None)
        kind = _data_param(p, "pooling")
        kind = kind.decode() if isinstance(kind, bytes) else kind
        return pool2d(x, kind, ksize, strides, _shape_param(p, "head"), _shape_param(p, "tail"))
    if t in (Op.linear, Op.dense):
        out = x @ ins[1].T + ins[2].reshape(-1)
        return _activate(out, p)
    if t == Op.matmul:
        a, b = ins
        if "transpose_a" in p:
            a = np.swapaxes(a, -1, -2)
        if "transpose_b" in p:
            b = np.swapaxes(b, -1, -2)
        return np.matmul(a, b)
    if t == Op.batchnorm:
        xv, mean, var, offset, scale, eps = ins
        return (xv - mean.reshape(-1)) / np.sqrt(var.reshape(-1) + eps.reshape(-1)[0]) * scale.reshape(-1) \
            + offset.reshape(-1)
    if t == Op.concat:
        axis = int(_data_param(p, "axis"))
        return np.concatenate(ins, axis=axis)
    if t == Op.pad:
        head, tail = _shape_param(p, "head"), _shape_param(p, "tail")
        value = float(_data_param(p, "value", 0.0))  # a real value, never a stored code
        # Negative amounts crop.
        x = x[tuple(slice(max(-h, 0), x.shape[i] - max(-t, 0)) for i, (h, t) in enumerate(zip(head, tail)))]
        if not head:  # a scalar has nothing to pad
            return x
        return np.pad(x, [(max(h, 0), max(t, 0)) for h, t in zip(head, tail)], constant_values=value)
    if t == Op.slice:
        index = [slice(None)] * x.ndim
        axes = _shape_param(p, "axes")
        begin, end, strides = _shape_param(p, "head"), _shape_param(p, "tail"), _shape_param(p, "strides")
        for k, axis in enumerate(axes):
            index[axis] = slice(begin[k], end[k], strides[k] if k < len(strides) else 1)
        return x[tuple(index)]
    if t == Op.resize:
        return resize(x, shape, int(_data_param(p, "mode")), bool(_data_param(p, "align_corners")),
                      bool(_data_param(p, "half_pixel_centers")))
    if t == Op.gru:
        return gru(*ins)
    if t == Op.leaky_relu:
        alpha = float(_data_param(p, "alpha"))
        return np.where(x >= 0, x, alpha * x)
    if t == Op.swish:
        if int(_data_param(p, "hard")):
            return x * np.clip(x + 3.0, 0.0, 6.0) / 6.0
        beta = float(_data_param(p, "beta"))
        return x / (1.0 + np.exp(-beta * x))
    if t == Op.rsqrt:
        return 1.0 / np.sqrt(x + float(_data_param(p, "epsilon", 0.0)))
    if t == Op.reshape:
        return x.reshape(_shape_param(p, "shape"))
    if t == Op.shuffle:
        return np.transpose(x, _shape_param(p, "axes"))
    if t == Op.softmax:
        axes = tuple(_axes(p, "axes", x.ndim)) or (x.ndim - 1,)
        e = np.exp(x - np.max(x, axis=axes, keepdims=True))
        return e / np.sum(e, axis=axes, keepdims=True)
    reductions = {Op.reduce_sum: np.sum, Op.reduce_min: np.min, Op.reduce_max: np.max,
                  Op.reduce_mean: np.mean, Op.reduce_product: np.prod}
    if t in reductions:
        return reductions[t](x, axis=tuple(_axes(p, "axes", x.ndim)))
    unary = {Op.abs: np.abs, Op.sqrt: np.sqrt, Op.exp: np.exp, Op.log: np.log, Op.tanh: np.tanh,
             Op.sigmoid: _ACTIVATIONS["sigmoid"], Op.relu: _ACTIVATIONS["relu"], Op.relu6: _ACTIVATIONS["relu6"]}
    if t in unary:
        return unary[t](x)
    binary = {Op.add: np.add, Op.subtract: np.subtract, Op.multiply: np.multiply, Op.divide: np.divide,
              Op.pow: np.power}
    if t in binary:
        return binary[t](ins[0], ins[1])
    if t == Op.prelu:
        return np.where(x >= 0, x, ins[1] * x)
    if t in (Op.quant, Op.dequant, Op.copy):
        return x if t != Op.copy else ins[1]
    raise NotImplementedError(f"layer {layer['name']!r} of type {t}")


def _exact(value, layer):
    """The value, when it has the layer's Shape (unknown sizes, -1, match any);
    else ValueError naming the layer."""
    shape = layer["shape"]
    if shape is not None and (len(shape) != value.ndim or any(s >= 0 and s != v for s, v in zip(shape, value.shape))):
        raise ValueError(f"layer {layer['name']!r} (type {layer['type']}) computes a value of shape "
                         f"{list(value.shape)}, but its Shape is {shape}")
    return value


def evaluate_all(buf, inputs, exact_shapes=False):
    """Every layer's value, by layer name, in file order. With exact_shapes a
    layer whose value has another shape than its Shape is an error (else the
    value is reshaped to it where it can be)."""
    m = bxnfile.model(buf)
    layers = bxnfile.layers(buf)
    input_idx = [m.Inputs(i) for i in range(m.InputsLength())]
    by_name = {layers[i]["name"]: i for i in input_idx}
    unknown = set(inputs) - set(by_name)
    if unknown:
        raise KeyError(f"not an input of the model: {sorted(unknown)}; inputs are {sorted(by_name)}")
    values = []
    for i, layer in enumerate(layers):
        t = layer["type"]
        if t == Op.input:
            if layer["name"] not in inputs:
                raise KeyError(f"no value given for the input {layer['name']!r}")
            value = np.asarray(inputs[layer["name"]], dtype=np.float64)
            if list(value.shape) != [s if s >= 0 else value.shape[k] for k, s in enumerate(layer["shape"])]:
                raise ValueError(f"input {layer['name']!r}: value of shape {list(value.shape)}, "
                                 f"layer Shape {layer['shape']}")
        elif t in (Op.constant, Op.variable):
            value = _constant(layer)
        else:
            ins = [values[j] for j in layer.get("inputs", [])]
            if t == Op.copy:
                value = ins[1]
            else:
                value = np.asarray(_eval_layer(layer, ins), dtype=np.float64)
                value = _exact(value, layer) if exact_shapes else _as_shape(value, layer["shape"])
            if t == Op.quant or (_quantised(layer) and layer.get("datatype") in _INT_RANGES and t != Op.dequant):
                value = _fake_quantise(value, layer)
        values.append(value)
    return {layers[i]["name"]: v for i, v in enumerate(values)}


def evaluate(buf, inputs, exact_shapes=False):
    """{output layer name: value} of the model's outputs for the given inputs."""
    m = bxnfile.model(buf)
    layers = bxnfile.layers(buf)
    out_names = [layers[m.Outputs(i)]["name"] for i in range(m.OutputsLength())]
    values = evaluate_all(buf, inputs, exact_shapes)
    return {name: values[name] for name in out_names}
