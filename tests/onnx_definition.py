"""ONNX Runtime as the suite's reference for quantised ONNX models, computing
what ONNX defines on every x86-64 processor (test code only).

ONNX Runtime's integer kernels for uint8 data and int8 weights sum pairs of
products into 16 bits on processors without VNNI (AVX2 alone), where a sum
past 32767 saturates: its QLinearConv and QLinearMatMul are then tens of
codes off ONNX's definition, and so are QDQ models once its graph
optimisations fuse them into those kernels. So the reference runs:

- every integer product of the model (ONNX's QLinearConv, QLinearMatMul,
  ConvInteger and MatMulInteger, and ONNX Runtime's own channels-last
  QLinearConv) in its exact form: the codes less their zero points as
  float32 values, which hold every partial sum below 2**24 exactly, the
  float convolution or product of those, then the requantisation ONNX
  defines (times x_scale * w_scale / y_scale, rounded half to even, plus the
  zero point, saturated), as QuantizeLinear with scale 1 computes it;
- a model that holds any quantisation with the graph optimisations off, so
  that DequantizeLinear, the float operator and QuantizeLinear stay what
  ONNX defines them to be.

A model without quantisation runs as before, optimised.

ONNX Runtime's GroupNormalization (of every operator set) and
InstanceNormalization take a group's variance as the mean of the squares
less the square of the mean, in float32: where a group's values lie close
together far from zero (a group of two values of 100 and 100.01) that
difference loses every digit, and its result is any number or NaN (the
square root of a negative variance); over one element it is not 0, and the
result is not the bias ONNX defines. So the reference computes each
GroupNormalization and InstanceNormalization as ONNX defines it, in
float64: x - mean(x) over each group of each image (an instance
normalisation's group is one channel), times 1 / sqrt(mean((x -
mean(x))^2) + epsilon), times the scale plus the bias (one per group before
operator set 21, one per channel from it and for an instance
normalisation), the result rounded to float32.

    reference_outputs(model, feeds) -> {output name: array}

`model`: a ModelProto, its bytes, or a path.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

_QUANTISED = {"QuantizeLinear", "DequantizeLinear", "DynamicQuantizeLinear", "QLinearConv", "QLinearMatMul",
              "ConvInteger", "MatMulInteger"}
_PRODUCTS = {("", "QLinearConv"), ("ai.onnx", "QLinearConv"), ("com.microsoft", "QLinearConv"),
             ("", "QLinearMatMul"), ("ai.onnx", "QLinearMatMul"), ("", "ConvInteger"), ("ai.onnx", "ConvInteger"),
             ("", "MatMulInteger"), ("ai.onnx", "MatMulInteger")}


def is_quantised(m):
    return any(n.op_type in _QUANTISED or n.op_type.startswith("QLinear") for n in m.graph.node)


class _Writer:
    """Appends the nodes and constants of the exact forms, with names of
    their own."""

    def __init__(self, m, tag):
        self.nodes, self.inits, self.tag, self.count = [], [], tag, 0
        # The shapes known before running: initializers', constants', and
        # what ONNX's shape inference gives (a filter computed of constants).
        inferred = onnx.shape_inference.infer_shapes(m)
        self.known = {}
        for vi in list(inferred.graph.value_info) + list(inferred.graph.input):
            shape = vi.type.tensor_type.shape
            if vi.type.tensor_type.HasField("shape") and all(d.HasField("dim_value") for d in shape.dim):
                self.known[vi.name] = tuple(d.dim_value for d in shape.dim)
        self.known.update({i.name: tuple(i.dims) for i in m.graph.initializer})
        for n in m.graph.node:
            if n.op_type == "Constant" and n.attribute and n.attribute[0].name == "value":
                self.known[n.output[0]] = tuple(n.attribute[0].t.dims)

    def name(self):
        self.count += 1
        return f"{self.tag}_{self.count}"

    def node(self, op, inputs, **attrs):
        out = self.name()
        self.nodes.append(helper.make_node(op, list(inputs), [out], **attrs))
        return out

    def const(self, values, dtype):
        name = self.name()
        self.inits.append(numpy_helper.from_array(np.asarray(values, dtype), name))
        return name

    def real(self, name):
        return self.node("Cast", [name], to=TensorProto.FLOAT)

    def centred(self, codes, zero, zero_shape):
        """codes - zero as float32; `zero_shape`: the shape (with -1) the
        zero point takes to broadcast, or None as it stands."""
        value = self.real(codes)
        if not zero:
            return value
        zero = self.real(zero)
        if zero_shape is not None:
            zero = self.node("Reshape", [zero, self.const(zero_shape, np.int64)])
        return self.node("Sub", [value, zero])

    def per_row(self, name):
        """A 1-D scale or zero point of several values read per row of a
        matrix ([M] -> [M, 1]); a single value as it stands."""
        return [-1, 1] if name and np.prod(self.known.get(name, ())) > 1 else None

    def requantised(self, acc, scales, y_scale, y_zero, out, perm=None):
        multiplier = self.node("Div", [self.node("Mul", scales), y_scale])
        value = self.node("Mul", [acc, multiplier])
        if perm:
            value = self.node("Transpose", [value], perm=perm)
        ins = [value, self.const(1.0, np.float32)] + ([y_zero] if y_zero else [])
        self.nodes.append(helper.make_node("QuantizeLinear", ins, [out]))


def _rank_of_filter(node, w, known):
    if w in known:
        return len(known[w])
    kernel = next((a.ints for a in node.attribute if a.name == "kernel_shape"), None)
    if kernel is None:
        raise ValueError(f"{node.op_type} node {node.name!r}: its filter's rank is not known")
    return len(kernel) + 2


def _conv(node, out, w):
    ins = list(node.input) + [""] * (9 - len(node.input))
    if node.op_type == "ConvInteger":
        x, w_codes, x_zero, w_zero = (list(node.input) + ["", ""])[:4]
        x_scale = w_scale = y_scale = y_zero = bias = ""
    else:
        x, x_scale, x_zero, w_codes, w_scale, w_zero, y_scale, y_zero, bias = ins
    rank = _rank_of_filter(node, w_codes, w.known)
    attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute if a.name != "channels_last"}
    channels_last = any(a.name == "channels_last" and a.i for a in node.attribute)
    centred_x = w.centred(x, x_zero, None)
    if channels_last:
        centred_x = w.node("Transpose", [centred_x], perm=[0, rank - 1] + list(range(1, rank - 1)))
    filt = w.centred(w_codes, w_zero, [-1] + [1] * (rank - 1))
    acc = w.node("Conv", [centred_x, filt], **attrs)
    if bias:
        acc = w.node("Add", [acc, w.node("Reshape", [w.real(bias), w.const([1, -1] + [1] * (rank - 2), np.int64)])])
    back = [0] + list(range(2, rank)) + [1] if channels_last else None
    if node.op_type == "ConvInteger":
        w.nodes.append(helper.make_node("Cast", [acc], [out], to=TensorProto.INT32))
        return
    w_scale = w.node("Reshape", [w_scale, w.const([1, -1] + [1] * (rank - 2), np.int64)])
    w.requantised(acc, [x_scale, w_scale], y_scale, y_zero, out, back)


def _matmul(node, out, w):
    if node.op_type == "MatMulInteger":
        a, b, a_zero, b_zero = (list(node.input) + ["", ""])[:4]
    else:
        a, a_scale, a_zero, b, b_scale, b_zero, y_scale, y_zero = node.input
    acc = w.node("MatMul", [w.centred(a, a_zero, w.per_row(a_zero)), w.centred(b, b_zero, None)])
    if node.op_type == "MatMulInteger":
        w.nodes.append(helper.make_node("Cast", [acc], [out], to=TensorProto.INT32))
        return
    rows = w.per_row(a_scale)
    if rows:
        a_scale = w.node("Reshape", [a_scale, w.const(rows, np.int64)])
    w.requantised(acc, [a_scale, b_scale], y_scale, y_zero, out)


def _opset(m):
    return next((o.version for o in m.opset_import if o.domain in ("", "ai.onnx")), 1)


def _group_norm(node, out, w):
    """GroupNormalization, or InstanceNormalization (one group per channel),
    as ONNX defines it, computed in float64."""
    x, scale, bias = node.input
    attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
    instance = node.op_type == "InstanceNormalization"
    groups = 0 if instance else attrs["num_groups"]  # (0: the channels, as Reshape reads it)
    epsilon = float(np.float32(attrs.get("epsilon", 1e-5)))
    opset = w.opset

    def mean(value):
        if opset >= 18:
            return w.node("ReduceMean", [value, w.const([2], np.int64)], keepdims=1)
        return w.node("ReduceMean", [value], axes=[2], keepdims=1)

    grouped = w.node("Reshape", [w.node("Cast", [x], to=TensorProto.DOUBLE), w.const([0, groups, -1], np.int64)])
    centred = w.node("Sub", [grouped, mean(grouped)])
    variance = mean(w.node("Mul", [centred, centred]))
    normalised = w.node("Div", [centred, w.node("Sqrt", [w.node("Add", [variance, w.const(epsilon, np.float64)])])])
    if opset >= 21 and not instance:  # one scale and bias per channel (before, per group): the values as [N, C, the rest]
        channels = w.node("Shape", [scale])
        normalised = w.node("Reshape", [normalised, w.node("Concat", [w.const([0], np.int64), channels,
                                                                      w.const([-1], np.int64)], axis=0)])
    along = w.const([-1, 1], np.int64)
    scaled = w.node("Mul", [normalised, w.node("Reshape", [w.node("Cast", [scale], to=TensorProto.DOUBLE), along])])
    biased = w.node("Add", [scaled, w.node("Reshape", [w.node("Cast", [bias], to=TensorProto.DOUBLE), along])])
    w.nodes.append(helper.make_node("Cast", [w.node("Reshape", [biased, w.node("Shape", [x])])], [out],
                                    to=TensorProto.FLOAT))


_NORMALISATIONS = ("GroupNormalization", "InstanceNormalization")


def _definable_group_norm(node):
    """A GroupNormalization or InstanceNormalization, with its three inputs,
    that the float64 form computes (ONNX Runtime's own refusals stand)."""
    return (node.domain in ("", "ai.onnx") and node.op_type in _NORMALISATIONS and len(node.input) == 3
            and all(node.input) and len(node.output) == 1
            and (node.op_type == "InstanceNormalization" or any(a.name == "num_groups" for a in node.attribute)))


def _rewritten(node):
    return (node.domain, node.op_type) in _PRODUCTS or (node.domain in ("", "ai.onnx")
                                                        and node.op_type in _NORMALISATIONS)


def exact_form(m):
    """A copy of ModelProto `m` with each integer product in its exact form
    and each Group- and InstanceNormalization computed in float64 (see the module's text);
    other nodes as they stand."""
    m = onnx.ModelProto.FromString(m.SerializeToString())
    if not any(_rewritten(n) for n in m.graph.node):
        return m
    nodes = []
    w = _Writer(m, "exact_form")
    w.opset = _opset(m)
    for node in m.graph.node:
        if (node.domain, node.op_type) in _PRODUCTS:
            make = _conv if "Conv" in node.op_type else _matmul
        elif _definable_group_norm(node):
            make = _group_norm
        else:
            nodes.append(node)
            continue
        start = len(w.nodes)
        make(node, node.output[0], w)
        nodes.extend(w.nodes[start:])
    del m.graph.node[:]
    m.graph.node.extend(nodes)
    m.graph.initializer.extend(w.inits)
    return m


def session(m, threads=None, unfused=False):
    """An ONNX Runtime session computing ONNX's definition of `m` (a
    ModelProto, its bytes or a path). A model ONNX Runtime does not take is
    refused by ONNX Runtime itself, as it stands, before its exact form is
    made. `unfused`: the graph optimisations off for every model."""
    import onnxruntime as ort
    if isinstance(m, onnx.ModelProto):
        source, proto = m.SerializeToString(), m
    elif isinstance(m, bytes):
        source, proto = m, onnx.load_model_from_string(m)
    else:
        source, proto = str(m), onnx.load(str(m), load_external_data=False)
    opts = ort.SessionOptions()
    if threads:
        opts.intra_op_num_threads = threads
    opts.log_severity_level = 4  # (its refusals are the exceptions raised)
    if unfused:
        opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    quantised = is_quantised(proto)
    group_norm = any(_rewritten(n) and (n.domain, n.op_type) not in _PRODUCTS for n in proto.graph.node)
    if not quantised and not group_norm:
        return ort.InferenceSession(source, opts, providers=["CPUExecutionProvider"])
    if quantised:
        opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    sess = ort.InferenceSession(source, opts, providers=["CPUExecutionProvider"])
    if not any(_rewritten(n) for n in proto.graph.node):
        return sess
    if not isinstance(m, (onnx.ModelProto, bytes)):
        proto = onnx.load(str(m))
    return ort.InferenceSession(exact_form(proto).SerializeToString(), opts, providers=["CPUExecutionProvider"])


def reference_outputs(m, feeds, threads=None):
    sess = session(m, threads)
    return dict(zip([o.name for o in sess.get_outputs()], sess.run(None, feeds)))
