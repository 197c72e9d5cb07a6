"""Random valid MMdnn IR graphs of the operations the importer converts,
with their weight files (test code only).

    graph, weights = valid(random.Random(seed))

A graph is one or two inputs and a few operations on them: Conv (depthwise
among them, with strides, dilations and padding), DepthwiseConv and
SeparableConv as MMdnn's Keras front end writes them, Pool (global too; padded
for Caffe's rounding up as MMdnn's Caffe front end does; with the unit
dilations MMdnn's PyTorch front end writes),
MaxPoolWithArgmax, BatchNorm, FullyConnected, MatMul, the element-wise
operations with operands that broadcast, unary operations, Softmax and
Log_softmax, reductions, Concat, Pack, Unpack, Split, Slice, StridedSlice,
Squeeze, ExpandDims, Reshape, Flatten, Dropout, Identity, Transpose, Pad (both
forms), Fill (of a constant or of Shape), AddN; each with random attributes
that TensorFlow takes, and random weights; now and then a control input.
Also what MMdnn's front ends write beyond TensorFlow's operations: Add and
Mul of three or four inputs, BatchNorm's axis, Relu's max_value, Squeeze's
axes, Reshape's shape attribute, Pad's constant_values and mode beside a
paddings input.
Each node's _output_shapes are what it computes (irref), a batch size of 1
recorded as open (-1) in some graphs; an operation that irref does not take
is drawn again.
"""
import numpy as np

import irbuild as b
import irref

class Builder:
    """Grows a valid IR graph node by node; every node's _output_shapes are
    what it computes (irref), some batch sizes of 1 recorded as open (-1)."""

    def __init__(self, rng):
        self.rng = rng
        self.g = b.graph()
        self.w = {}
        self.count = 0
        self.open_batch = rng.random() < 0.4
        self.values = {}  # DataInput name -> value
        self.ev = irref.Evaluation(self.g, self.w, self.values)
        self.tensors = []  # (reference, value) of every output made

    def name(self, op):
        self.count += 1
        return f"{op.lower()}{self.count}"

    def record(self, shape):
        shape = list(shape)
        if self.open_batch and shape and shape[0] == 1:
            shape[0] = -1
        return shape

    def input(self, shape, integer=False):
        name = self.name("in")
        b.data_input(self.g, name, self.record(shape))
        if integer:
            self.g.node[-1].attr["dtype"].type = 3
        self.values.update(irref.input_values(self.g))
        self.tensors.append((name, self.values[name]))
        return name

    def const(self, array, integer=None):
        name = self.name("k")
        a = np.asarray(array)
        if integer or (integer is None and a.dtype.kind in "iu"):
            b.const(self.g, name, a.astype(np.int32))
        elif a.ndim and self.rng.random() < 0.5:  # (a packed scalar is refused)
            b.node(self.g, name, "Const", [], [list(a.shape)],
                   value=b.tensor(dims=list(a.shape), content=a.astype("<f4").tobytes()))
        else:
            b.const(self.g, name, a.astype(np.float32))
        return name

    def add(self, op, inputs, shapes=None, weights=None, **attrs):
        """Adds the node; gives the values of its outputs (and records them,
        unless `shapes` gives the record)."""
        name = self.name(op)
        node = b.node(self.g, name, op, inputs, shapes, **attrs)
        if weights is not None:
            self.w[name] = weights
        outs = self.ev.outputs(name)
        if any(v is not None and np.size(v) == 0 for v in outs) and self.rng.random() < 0.9:
            raise irref.Unknown("mostly values with elements")  # (which the importer refuses)
        if shapes is None:
            lst = node.attr["_output_shapes"].list
            for v in outs:
                sh = lst.shape.add()
                for d in self.record(np.shape(v if v is not None else outs[0])):
                    sh.dim.add().size = d
        for k, v in enumerate(outs):
            if v is not None:
                self.tensors.append((name if k == 0 else f"{name}:{k}", v))
        return name, outs

    def pick(self, want=lambda v: True):
        found = [t for t in self.tensors if np.size(t[1]) > 0 and want(t[1])]
        return self.rng.choice(found) if found else None


def real(v):
    return np.asarray(v).dtype.kind == "f"


def rank(n):
    return lambda v: real(v) and np.ndim(v) == n


def small(rng, *shape):
    return np.random.default_rng(rng.randrange(1 << 30)).standard_normal(shape).astype(np.float32)


def positive(B, ref, v):
    """A reference to values above 0 (a sigmoid of them, if they are not)."""
    if np.all(v > 0):
        return ref
    return B.add("Sigmoid", [ref])[0]


def broadcast_partner(rng, shape):
    """A shape that broadcasts with `shape`: leading dimensions dropped,
    others made 1, or a scalar."""
    shape = list(shape)
    if rng.random() < 0.15:
        return []
    cut = rng.randint(0, len(shape))
    out = [1 if rng.random() < 0.4 else s for s in shape[cut:]]
    return out


def op_conv(B, rng):
    ref, v = B.pick(rank(4)) or (None, None)
    if ref is None:
        return
    n, h, w, c = v.shape
    kh, kw = rng.randint(1, 3), rng.randint(1, 3)
    sh, sw = rng.randint(1, 3), rng.randint(1, 3)
    dh, dw = (rng.randint(1, 2), rng.randint(1, 2)) if rng.random() < 0.3 else (1, 1)
    eh, ew = (kh - 1) * dh + 1, (kw - 1) * dw + 1
    t, bo = rng.randint(0, eh - 1), rng.randint(0, eh - 1)
    l, r = rng.randint(0, ew - 1), rng.randint(0, ew - 1)
    if h + t + bo < eh or w + l + r < ew:
        return
    depthwise = c > 1 and rng.random() < 0.4
    if depthwise:
        cout, group, filt = c * rng.randint(1, 2), c, None
        filt = [kh, kw, 1, cout]
    else:
        cout, group = rng.randint(1, 5), rng.choice([1, 1, 0])
        filt = [kh, kw, c, cout]
    use_bias = rng.random() < 0.7
    wts = {"weights": small(rng, *filt)}
    if use_bias:
        wts["bias"] = small(rng, cout)
    attrs = dict(kernel_shape=filt, strides=[1, sh, sw, 1], pads=[0, t, l, 0, 0, bo, r, 0], use_bias=use_bias)
    if (dh, dw) != (1, 1) or rng.random() < 0.5:
        attrs["dilations"] = [1, dh, dw, 1]
    if group:
        attrs["group"] = group
    if rng.random() < 0.25:  # as MMdnn's Keras and TensorFlow front ends write it ("pads" then not read)
        attrs["auto_pad"] = rng.choice(["VALID", "SAME_UPPER", "SAME_LOWER"])
    B.add("Conv", [ref], weights=wts, **attrs)


def op_keras_conv(B, rng):
    """DepthwiseConv and SeparableConv as MMdnn's Keras front end writes
    them: TensorFlow's depthwise filter [kh, kw, C, multiplier] (then the
    1 x 1 pointwise filter), auto_pad VALID or SAME_LOWER beside the pads it
    computes, no bias array for a SeparableConv."""
    ref, v = B.pick(rank(4)) or (None, None)
    if ref is None:
        return
    n, h, w, c = v.shape
    kh, kw, m = rng.randint(1, 3), rng.randint(1, 3), rng.randint(1, 3)
    sh, sw = rng.randint(1, 2), rng.randint(1, 2)
    dh, dw = (rng.randint(1, 2), rng.randint(1, 2)) if sh == sw == 1 and rng.random() < 0.4 else (1, 1)
    mode = rng.choice(["VALID", "SAME_LOWER"])
    if mode == "VALID" and (h < (kh - 1) * dh + 1 or w < (kw - 1) * dw + 1):
        return
    separable = rng.random() < 0.5
    use_bias = not separable and rng.random() < 0.6
    filt = small(rng, kh, kw, c, m)
    cout = rng.randint(1, 4) if separable else c * m
    wts = {"depthwise_filter": filt, "pointwise_filter": small(rng, 1, 1, c * m, cout)} if separable else {"weights": filt}
    if use_bias:
        wts["bias"] = small(rng, cout)
    B.add("SeparableConv" if separable else "DepthwiseConv", [ref], weights=wts, kernel_shape=[kh, kw, c, cout if separable else m],
          strides=[1, sh, sw, 1], dilations=[1, dh, dw, 1], auto_pad=mode, pads=[0] * 8, use_bias=use_bias)


def op_pool(B, rng):
    ref, v = B.pick(rank(4)) or (None, None)
    if ref is None:
        return
    n, h, w, c = v.shape
    kind = rng.choice(["MAX", "AVG"])
    if rng.random() < 0.25:
        out = [n, 1, 1, c] if rng.random() < 0.5 else [n, c]
        B.add("Pool", [ref], [B.record(out)], pooling_type=kind, global_pooling=True,
              kernel_shape=[1, h, w, 1], strides=[1, 1, 1, 1], pads=[0] * 8)
        return
    kh, kw = rng.randint(1, 3), rng.randint(1, 3)
    sh, sw = rng.randint(1, 3), rng.randint(1, 3)
    t, bo, l, r = (rng.randint(0, kh - 1), rng.randint(0, kh - 1), rng.randint(0, kw - 1), rng.randint(0, kw - 1))
    if h + t + bo < kh or w + l + r < kw:
        return
    attrs = {}
    if rng.random() < 0.25:
        attrs["auto_pad"] = rng.choice(["VALID", "SAME_UPPER", "SAME_LOWER"])
    elif rng.random() < 0.2:  # the window MMdnn's TensorFlow emitter runs as SAME
        kh = kw = 2 * t + 1
        sh = sw = 1
    elif rng.random() < 0.3 and h + 2 * t >= kh and w + 2 * l >= kw:
        # Caffe's rounding up, as MMdnn's Caffe front end pads for it
        bo, r = caffe_tail(h, kh, sh, t), caffe_tail(w, kw, sw, l)
    if rng.random() < 0.3:  # as MMdnn's PyTorch front end writes every pooling
        attrs["dilations"] = [1, 1, 1, 1]
    B.add("Pool", [ref], pooling_type=kind, kernel_shape=[1, kh, kw, 1], strides=[1, sh, sw, 1],
          pads=[0, t, l, 0, 0, bo, r, 0], **attrs)


def caffe_tail(size, k, s, p):
    """The padding after the data that MMdnn's Caffe front end writes for a
    window of k moved by s over size cells padded by p before: enough for
    TensorFlow's rule to give Caffe's output size rounded up."""
    rounded_up = -(-(size + 2 * p - k) // s) + 1
    return p + rounded_up - (size + 2 * p - k + 1) // s


def op_argmax_pool(B, rng):
    ref, v = B.pick(rank(4)) or (None, None)
    if ref is None:
        return
    k = [1, rng.randint(1, 3), rng.randint(1, 3), 1]
    padding = rng.choice(["SAME", "VALID"])
    if padding == "VALID" and (v.shape[1] < k[1] or v.shape[2] < k[2]):
        return
    B.add("MaxPoolWithArgmax", [ref], ksize=k, strides=[1, rng.randint(1, 3), rng.randint(1, 3), 1],
          padding=padding)


def op_batchnorm(B, rng):
    ref, v = B.pick(lambda v: real(v) and np.ndim(v) >= 1) or (None, None)
    if ref is None:
        return
    attrs = {}
    axis = np.ndim(v) - 1
    if rng.random() < 0.3:  # Keras' BatchNormalization axis, as MMdnn's Keras front end writes it
        axis = rng.randrange(np.ndim(v))
        attrs["axis"] = axis - np.ndim(v) if rng.random() < 0.3 else axis
    c = v.shape[axis]
    scale, bias = rng.random() < 0.7, rng.random() < 0.7
    wts = {"mean": small(rng, c), "var": np.abs(small(rng, c)) + np.float32(0.5)}
    if scale:
        wts["scale"] = small(rng, c)
    if bias:
        wts["bias"] = small(rng, c)
    B.add("BatchNorm", [ref], weights=wts, epsilon=rng.choice([1e-3, 1e-5, 0.25]), scale=scale, bias=bias, **attrs)


def op_dense(B, rng):
    ref, v = B.pick(lambda v: real(v) and np.ndim(v) in (2, 4)) or (None, None)
    if ref is None:
        return
    width = int(np.prod(v.shape[1:]))
    if width > 256:
        return
    units = rng.randint(1, 6)
    use_bias = rng.random() < 0.7
    wts = {"weights": small(rng, width, units)}
    if use_bias:
        wts["bias"] = small(rng, units)
    B.add("FullyConnected", [ref], [B.record([v.shape[0], units])], weights=wts, units=units, use_bias=use_bias)


def op_matmul(B, rng):
    ref, v = B.pick(lambda v: real(v) and np.ndim(v) >= 2) or (None, None)
    if ref is None:
        return
    ta, tb = rng.random() < 0.3, rng.random() < 0.3
    k = v.shape[-2] if ta else v.shape[-1]
    n = rng.randint(1, 5)
    lead = [] if rng.random() < 0.7 else list(v.shape[:-2])[-1:]
    bshape = lead + ([n, k] if tb else [k, n])
    other = B.pick(lambda u: real(u) and list(np.shape(u)) == bshape and u is not v)
    bref = other[0] if other and rng.random() < 0.5 else B.const(small(rng, *bshape))
    attrs = {}
    if ta or rng.random() < 0.2:
        attrs["transpose_a"] = ta
    if tb or rng.random() < 0.2:
        attrs["transpose_b"] = tb
    B.add("MatMul", [ref, bref], **attrs)


BINARY_OPS = ["Add", "AddV2", "Sub", "Mul", "Div", "RealDiv", "Pow"]


def op_binary(B, rng):
    ref, v = B.pick(real) or (None, None)
    if ref is None:
        return
    op = rng.choice(BINARY_OPS + ["BiasAdd", "Max", "Min"])
    if op == "BiasAdd":
        if np.ndim(v) < 2:
            return
        B.add("BiasAdd", [ref, B.const(small(rng, v.shape[-1]))])
        return
    partner = broadcast_partner(rng, np.shape(v))
    other = B.pick(lambda u: real(u) and u is not v and _broadcasts(np.shape(u), np.shape(v)))
    if other and rng.random() < 0.5:
        yref, yv = other
    else:
        yv = small(rng, *partner)
        if op in ("Div", "RealDiv"):
            yv = np.where(np.abs(yv) < 0.25, np.float32(0.5), yv)
        yref = B.const(yv)
    if op == "Pow":
        ref = positive(B, ref, v)
    if op in ("Max", "Min") and rng.random() < 0.7:
        op = "Add"
    pair = [ref, yref] if rng.random() < 0.7 else [yref, ref]
    if op in ("Add", "Mul") and rng.random() < 0.3:
        # Keras' Add and Multiply of more inputs, through MMdnn's Keras front end
        for _ in range(rng.randint(1, 2)):
            pair.insert(rng.randint(0, len(pair)), B.const(small(rng, *broadcast_partner(rng, np.shape(v)))))
    B.add(op, pair)


def _broadcasts(a, c):
    try:
        np.broadcast_shapes(tuple(a), tuple(c))
        return True
    except ValueError:
        return False


UNARY_OPS = ["Abs", "Exp", "Log", "Neg", "Relu", "Relu6", "Rsqrt", "Sigmoid", "Sqrt", "Square", "Tanh", "Leaky_relu"]


def op_unary(B, rng):
    ref, v = B.pick(real) or (None, None)
    if ref is None:
        return
    op = rng.choice(UNARY_OPS)
    if op in ("Log", "Sqrt", "Rsqrt"):
        ref = positive(B, ref, v)
    if op == "Exp":
        ref = B.add("Tanh", [ref])[0]
    attrs = {"alpha": rng.choice([0.1, 0.3, 2.0])} if op == "Leaky_relu" and rng.random() < 0.7 else {}
    if op == "Relu" and rng.random() < 0.5:  # Keras' ReLU(max_value=...), as MMdnn's Keras front end writes it
        attrs["max_value"] = rng.choice([0.5, 1.0, 3.0, 6.0])
    if op == "Relu6" and rng.random() < 0.5:  # ReLU(max_value=6), likewise
        attrs["max_value"] = 6.0
    B.add(op, [ref], **attrs)


def op_softmax(B, rng):
    ref, v = B.pick(lambda v: real(v) and np.ndim(v) >= 1) or (None, None)
    if ref is None:
        return
    attrs = {}
    if rng.random() < 0.4:
        r = np.ndim(v)
        attrs["axis"] = rng.randrange(-r, r)
    B.add(rng.choice(["Softmax", "Log_softmax"]), [ref], **attrs)


def op_reduce(B, rng):
    ref, v = B.pick(lambda v: real(v) and np.ndim(v) >= 1) or (None, None)
    if ref is None:
        return
    r = np.ndim(v)
    axes = rng.sample(range(r), rng.randint(1, r)) if rng.random() < 0.95 else []
    axes = [a - r if rng.random() < 0.3 else a for a in axes]
    if rng.random() < 0.3 and r == 4:
        axes = [1, 2]
    attrs = {}
    if rng.random() < 0.6:
        attrs["keep_dims"] = rng.random() < 0.5
    B.add(rng.choice(["Sum", "Mean", "Max", "Min", "Prod"]), [ref, B.const(np.array(axes, np.int32), True)],
          **attrs)


def op_concat(B, rng):
    ref, v = B.pick(lambda v: np.ndim(v) >= 1) or (None, None)
    if ref is None:
        return
    r = np.ndim(v)
    axis = rng.randrange(r)
    refs = [ref]
    for _ in range(rng.randint(0, 2)):
        shape = list(v.shape)
        shape[axis] = rng.randint(1, 3)
        same = B.pick(lambda u: np.shape(u) == tuple(shape) and np.asarray(u).dtype.kind == v.dtype.kind)
        refs.append(same[0] if same and rng.random() < 0.5 else
                    B.const(small(rng, *shape) if real(v) else np.arange(np.prod(shape)).reshape(shape)))
    rng.shuffle(refs)
    B.add("Concat", refs, axis=axis - r if rng.random() < 0.3 else axis)


def op_pack(B, rng):
    ref, v = B.pick(lambda v: np.ndim(v) <= 3) or (None, None)
    if ref is None:
        return
    n = rng.randint(1, 3)
    refs = [ref if rng.random() < 0.5 else
            B.const(small(rng, *np.shape(v)) if real(v) else np.zeros(np.shape(v), np.int32)) for _ in range(n)]
    refs[rng.randrange(n)] = ref
    r = np.ndim(v)
    B.add("Pack", refs, axis=rng.randint(-r - 1, r), N=n)


def op_unpack(B, rng):
    ref, v = B.pick(lambda v: np.ndim(v) >= 1 and min(np.shape(v)) > 0 and max(np.shape(v)) <= 6) or (None, None)
    if ref is None:
        return
    r = np.ndim(v)
    axis = rng.randrange(-r, r)
    B.add("Unpack", [ref], axis=axis, num=v.shape[axis])


def op_split(B, rng):
    ref, v = B.pick(lambda v: np.ndim(v) >= 1) or (None, None)
    if ref is None:
        return
    r = np.ndim(v)
    axis = rng.randrange(r)
    size = v.shape[axis]
    nums = [k for k in range(1, size + 1) if size % k == 0]
    a = B.const(np.array(axis - r if rng.random() < 0.3 else axis, np.int32), True)
    B.add("Split", [a, ref], num_split=rng.choice(nums))


def op_slice(B, rng):
    ref, v = B.pick(lambda v: np.ndim(v) >= 1 and min(np.shape(v)) > 0) or (None, None)
    if ref is None:
        return
    begin, size = [], []
    for d in v.shape:
        bgn = rng.randrange(d)
        begin.append(bgn)
        size.append(-1 if rng.random() < 0.25 else rng.randint(1, d - bgn))
    B.add("Slice", [ref, B.const(np.array(begin, np.int32)), B.const(np.array(size, np.int32))])


def op_strided_slice(B, rng):
    ref, v = B.pick(lambda v: np.ndim(v) >= 1 and min(np.shape(v)) > 0) or (None, None)
    if ref is None:
        return
    r = np.ndim(v)
    n = rng.randint(1, r)
    begin, end, strides = [], [], []
    shrink = 0
    for i in range(n):
        d = v.shape[i]
        s = 1 if rng.random() < 0.8 else rng.choice([2, -1])
        lo, hi = rng.randint(-d, d - 1), rng.randint(-d, d + 1)
        if rng.random() < 0.25 and i < r - 1:
            shrink |= 1 << i
        begin.append(lo)
        end.append(hi)
        strides.append(s)
    attrs = dict(begin_mask=rng.randrange(1 << n) if rng.random() < 0.5 else 0,
                 end_mask=rng.randrange(1 << n) if rng.random() < 0.5 else 0)
    if shrink:
        attrs["shrink_axis_mask"] = shrink
    const = lambda a: B.const(np.array(a, np.int32))  # noqa: E731
    B.add("StridedSlice", [ref, const(begin), const(end), const(strides)], **attrs)


def op_squeeze(B, rng):
    ref, v = B.pick(lambda v: 1 in np.shape(v)) or (None, None)
    if ref is None:
        return
    ones = [i for i, s in enumerate(v.shape) if s == 1]
    attrs = {}
    if rng.random() < 0.7:
        dims = rng.sample(ones, rng.randint(1, len(ones)))
        dims = [d - np.ndim(v) if rng.random() < 0.3 else d for d in dims]
        key = rng.choice(["squeeze_dims", "axes", "both"])  # axes: MMdnn's TensorFlow front end
        attrs.update({"squeeze_dims": dims, "axes": dims} if key == "both" else {key: dims})
    B.add("Squeeze", [ref], **attrs)


def op_expand(B, rng):
    ref, v = B.pick(lambda v: np.ndim(v) <= 3) or (None, None)
    if ref is None:
        return
    r = np.ndim(v)
    axis = rng.randint(-r - 1, r)
    B.add("ExpandDims", [ref, B.const(np.array(axis if rng.random() < 0.5 else [axis], np.int32), True)])


def op_reshape(B, rng):
    ref, v = B.pick(lambda v: np.ndim(v) >= 1) or (None, None)
    if ref is None:
        return
    count = int(np.prod(v.shape))
    if count == 0:
        return
    target = []
    left = count
    for _ in range(rng.randint(0, 3)):
        divs = [k for k in range(1, left + 1) if left % k == 0]
        k = rng.choice(divs)
        target.append(k)
        left //= k
    target.append(left)
    rng.shuffle(target)
    recorded = list(target)
    if rng.random() < 0.4:
        recorded[rng.randrange(len(recorded))] = -1
    if rng.random() < 0.4:
        # The shape attribute MMdnn's front ends write: the TensorFlow one the
        # recorded shape, the Keras one [-1] and the layer's target (whose own
        # -1 makes a second one), the recorded shape beside it.
        given = list(recorded)
        if len(target) > 1 and target[0] == v.shape[0] and rng.random() < 0.5:
            given = [-1] + list(target[1:])
            if rng.random() < 0.5:
                given[rng.randrange(1, len(given))] = -1
        B.add("Reshape", [ref], [recorded] if rng.random() < 0.8 else None, shape=given)
        return
    B.add("Reshape", [ref], [recorded])


def op_flatten(B, rng):
    ref, v = B.pick(lambda v: np.ndim(v) >= 2) or (None, None)
    if ref is None:
        return
    B.add(rng.choice(["Flatten", "Dropout", "Identity"]), [ref])


def op_transpose(B, rng):
    ref, v = B.pick(lambda v: np.ndim(v) >= 1) or (None, None)
    if ref is None:
        return
    perm = list(range(np.ndim(v)))
    rng.shuffle(perm)
    B.add("Transpose", [ref, B.const(np.array(perm, np.int32))])


def op_pad(B, rng):
    ref, v = B.pick(lambda v: np.ndim(v) >= 1) or (None, None)
    if ref is None:
        return
    r = np.ndim(v)
    widths = [(rng.randint(0, 2), rng.randint(0, 2)) for _ in range(r)]
    if rng.random() < 0.5:
        attrs = dict(pads=[w[0] for w in widths] + [w[1] for w in widths], mode="constant")
        if rng.random() < 0.5:
            attrs["constant_values"] = rng.choice([0.0, 1.5, -2.0])
        B.add("Pad", [ref], **attrs)
    else:
        attrs = {}
        if rng.random() < 0.3:
            attrs["constant_values"] = rng.choice([0.0, 1.5, -2.0])
        if rng.random() < 0.2:
            attrs["mode"] = rng.choice(["constant", "CONSTANT", "REFLECT", "SYMMETRIC"])
        B.add("Pad", [ref, B.const(np.array(widths, np.int32))], **attrs)


def op_fill(B, rng):
    ref, v = B.pick(lambda v: np.ndim(v) >= 1) or (None, None)
    if ref is None:
        return
    if rng.random() < 0.5:
        dims = B.add("Shape", [ref])[0]
    else:
        dims = B.const(np.array(np.shape(v), np.int32))
    value = B.const(np.array(rng.choice([0.5, -1.0, 3.0]), np.float32))
    fill = B.add("Fill", [dims, value])[0]
    if real(v):
        B.add(rng.choice(["Add", "Mul"]), [ref, fill])


def op_addn(B, rng):
    ref, v = B.pick(real) or (None, None)
    if ref is None:
        return
    refs = [ref]
    for _ in range(rng.randint(0, 2)):
        same = B.pick(lambda u: real(u) and np.shape(u) == np.shape(v))
        refs.append(same[0] if same and rng.random() < 0.5 else B.const(small(rng, *np.shape(v))))
    B.add("AddN", refs)


OP_MAKERS = [op_conv, op_conv, op_keras_conv, op_pool, op_argmax_pool, op_batchnorm, op_dense, op_matmul, op_binary, op_binary,
             op_unary, op_softmax, op_reduce, op_concat, op_pack, op_unpack, op_split, op_slice, op_strided_slice,
             op_squeeze, op_expand, op_reshape, op_flatten, op_transpose, op_pad, op_fill, op_addn]


def valid(rng):
    """A valid IR graph of a few operations on one or two inputs, and its
    weights."""
    B = Builder(rng)
    for _ in range(1 if rng.random() < 0.7 else 2):
        r = rng.choice([1, 2, 3, 4, 4, 4])
        shape = [1] + [rng.randint(1, 6) for _ in range(r - 1)]
        if r == 4:
            shape[1:3] = [rng.randint(2, 8), rng.randint(2, 8)]
        B.input(shape)
    ops = rng.randint(1, 6)
    for _ in range(40):
        if sum(1 for n in B.g.node if n.op not in ("DataInput", "Const")) >= ops:
            break
        maker = rng.choice(OP_MAKERS)
        saved, weights, tensors = B.g.SerializeToString(), dict(B.w), list(B.tensors)
        try:
            maker(B, rng)
        except (irref.Invalid, irref.Unknown):
            # A draw the reference does not take: the operation goes again.
            B.g.Clear()
            B.g.ParseFromString(saved)
            B.w.clear()
            B.w.update(weights)
            B.tensors = tensors
            B.ev = irref.Evaluation(B.g, B.w, B.values)
    if rng.random() < 0.15 and len(B.g.node) > 1:
        # A control input (after the data inputs), on a node made earlier.
        k = rng.randrange(1, len(B.g.node))
        B.g.node[k].input.append("^" + B.g.node[rng.randrange(k)].name)
    return B.g, B.w
