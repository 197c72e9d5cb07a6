"""Layer writers of the element-wise, reduction and reshaping ops: one- and
two-input element-wise layers, add_n, the five reductions, reshape, softmax
and transpose.

Every layer is read back through the generated kestrava.bxnx accessors
(tests/bxnfile.py), which share no code with the writer.
"""
import numpy as np
import pytest

import bxnfile
from writer_graphs import model_graph
from kestrava import bxnx
from kestrava_bxn.gastrel import BetterBuilder, KestravaExporter

# ---------------------------------------------------------------------------
# Graph building and reading back

# "other" has an op without a layer writer, so it gets no layer.
BASE = [
    ("in", {"op": "external", "output_shape": [1, 8, 8, 4]}),
    ("in2", {"op": "external", "output_shape": [1, 8, 8, 4]}),
    ("other", {"op": "no_such_op", "x": "in", "output_shape": [1, 8, 8, 4]}),
]




def export(nodes, outputs=("n",), **options):
    options.setdefault("mem_map", False)
    mg = model_graph(nodes, list(outputs))
    buf = KestravaExporter(mg, "m", **options).run()
    bxnfile.verify(buf)
    return mg, bxnfile.model(buf)


def layers_by_name(model):
    return {model.Layers(i).Name().decode(): (i, model.Layers(i)) for i in range(model.LayersLength())}


def read_tensor(t):
    """(name, kind, values): "shape" for a shape-only parameter, else the one
    data field present, whose Shape must be [n]."""
    fields = (("str", "DataStr"), ("raw", "DataRaw"), ("i8", "DataI8"), ("i16", "DataI16"),
              ("i32", "DataI32"), ("f32", "DataF32"))
    name = t.Name().decode()
    shape = None if t.ShapeIsNone() else [t.Shape(j) for j in range(t.ShapeLength())]
    present = [(kind, attr) for kind, attr in fields if not getattr(t, attr + "IsNone")()]
    assert len(present) <= 1, (name, present)
    if not present:
        return (name, "shape", shape)
    kind, attr = present[0]
    n = getattr(t, attr + "Length")()
    assert shape == [n], (name, shape)
    return (name, kind, [getattr(t, attr)(j) for j in range(n)])


def read_layer(layer, names):
    inputs = None if layer.InputsIsNone() else [names[layer.Inputs(j)] for j in range(layer.InputsLength())]
    params = None if layer.ParamsIsNone() else [read_tensor(layer.Params(j)) for j in range(layer.ParamsLength())]
    return layer.Type(), inputs, params


def one_layer(nodes, **options):
    mg, model = export(nodes, **options)
    by_name = layers_by_name(model)
    names = {i: name for name, (i, _) in by_name.items()}
    return mg, by_name["n"][1], names


# ---------------------------------------------------------------------------
# One table over every writer: Type, Inputs (by producer name), Params.

S, I16 = "shape", "i16"
SHAPE = [1, 8, 8, 4]


def one_input(op):
    return dict(op=op, x="in", output_shape=SHAPE)


def reduction(op, axes):
    return dict(op=op, input="in", axes=axes, keep_dims=True, output_shape=[1, 7])


CASES = [
    # one input under x, no Params (cos, elu, neg, sin and add_n have no layer type: they are
    # refused, tests/test_no_none_layers.py)
    ("abs", one_input("abs"), 30, ["in"], None),
    ("dequant", one_input("dequant"), bxnx.Op.dequant, ["in"], None),
    ("exp", one_input("exp"), bxnx.Op.exp, ["in"], None),
    ("log", one_input("log"), bxnx.Op.log, ["in"], None),
    ("quant", one_input("quant"), bxnx.Op.quant, ["in"], None),
    ("relu", one_input("relu"), 42, ["in"], None),
    ("relu6", one_input("relu6"), 43, ["in"], None),
    ("sigmoid", one_input("sigmoid"), 40, ["in"], None),
    ("sqrt", one_input("sqrt"), 31, ["in"], None),
    ("tanh", one_input("tanh"), 41, ["in"], None),
    # two inputs in operand order, no Params
    ("add", dict(op="add", x="in2", y="in", output_shape=SHAPE), 20, ["in2", "in"], None),
    ("div", dict(op="div", x="in", y="in2", output_shape=SHAPE), 23, ["in", "in2"], None),
    ("mul_same", dict(op="mul", x="in", y="in", output_shape=SHAPE), 22, ["in", "in"], None),
    ("pow", dict(op="pow", y="in2", x="in", output_shape=SHAPE), bxnx.Op.pow, ["in", "in2"], None),
    ("prelu", dict(op="prelu", scales="in2", x="in", y="other", output_shape=SHAPE),
     bxnx.Op.prelu, ["in", "in2"], None),
    ("sqr", dict(op="sqr", x="in2", y="in", output_shape=SHAPE), 22, ["in2", "in2"], None),
    ("sub", dict(op="sub", x="in", y="in2", activation="relu", output_shape=SHAPE), 21, ["in", "in2"], None),
    # reductions: keep_dims always 0, axes sorted
    ("max_reduce", reduction("max_reduce", [2, 1]), 72, ["in"], [("keep_dims", I16, [0]), ("axes", S, [1, 2])]),
    ("mean_reduce", reduction("mean_reduce", [3, -1]), 73, ["in"], [("keep_dims", I16, [0]), ("axes", S, [-1, 3])]),
    ("min_reduce", reduction("min_reduce", [1, 1]), 71, ["in"], [("keep_dims", I16, [0]), ("axes", S, [1, 1])]),
    ("sum_reduce", reduction("sum_reduce", []), 70, ["in"], [("keep_dims", I16, [0]), ("axes", S, [])]),
    ("prod_reduce", reduction("prod_reduce", [3, 0, 2]), 74, ["in"],
     [("keep_dims", I16, [0]), ("axes", S, [0, 2, 3])]),
    # one shape-only parameter; its values in stored order
    ("reshape", dict(op="reshape", input="in", shape=[-1, 1000], maintain_format=True, output_shape=[1, 256]),
     101, ["in"], [("shape", S, [1, 256])]),
    ("softmax", dict(op="softmax", x="in", axes=[-1], beta=0.5, output_shape=SHAPE), 44, ["in"],
     [("axes", S, [-1])]),
    ("transpose", dict(op="transpose", input="in", axes=[0, 3, 1, 2], output_shape=[1, 4, 8, 8]), 13, ["in"],
     [("axes", S, [0, 3, 1, 2])]),
    ("transpose_empty", dict(op="transpose", input="in", axes=[], output_shape=[]), 13, ["in"], [("axes", S, [])]),
]


@pytest.mark.parametrize("attrs, op_type, inputs, params", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_layer_fields(attrs, op_type, inputs, params):
    _, layer, names = one_layer(BASE + [("n", attrs)])
    assert read_layer(layer, names) == (op_type, inputs, params)
    assert [layer.Shape(j) for j in range(layer.ShapeLength())] == attrs["output_shape"]
    assert not layer.ShapeIsNone()
    assert (layer.Block(), layer.Datatype(), layer.Axis()) == (None, None, None)
    assert layer.ScaleIsNone() and layer.ZeroIsNone()


def test_every_elementwise_op_is_in_the_table():
    assert {c[1]["op"] for c in CASES} | {"add_n", "cos", "elu", "neg", "sin"} == {
        "abs", "add", "add_n", "cos", "dequant", "div", "elu", "exp", "log", "max_reduce", "mean_reduce",
        "min_reduce", "mul", "neg", "pow", "prelu", "prod_reduce", "quant", "relu", "relu6", "reshape", "sigmoid",
        "sin", "softmax", "sqr", "sqrt", "sub", "sum_reduce", "tanh", "transpose"}


def test_free_type_codes_are_distinct_from_fixed_ones():
    fixed = {13, 20, 21, 22, 23, 30, 31, 40, 41, 42, 43, 44, 70, 71, 72, 73, 74, 101}
    free = [bxnx.Op.none, bxnx.Op.dequant, bxnx.Op.exp, bxnx.Op.log, bxnx.Op.quant, bxnx.Op.pow, bxnx.Op.prelu]
    assert len(set(free)) == len(free) and not set(free) & fixed


# ---------------------------------------------------------------------------
# The reductions sort the node's own axes list in place.

def test_reduction_sorts_the_callers_list_in_place():
    axes = [3, -1, 2]
    mg = model_graph(BASE + [("n", reduction("sum_reduce", axes))], ["n"])
    record = mg.jz_nx_graph.nodes["n"]
    held = record["axes"]
    assert held is axes
    KestravaExporter(mg, "m", mem_map=False).run()
    assert held == [-1, 2, 3] and record["axes"] is held


def test_reduction_sort_stays_after_a_failed_write():
    mg = model_graph(BASE + [("n", dict(op="mean_reduce", input="other", axes=[2, 1], output_shape=[1]))], ["n"])
    with pytest.raises(KeyError) as info:
        KestravaExporter(mg, "m", mem_map=False).run()
    assert info.value.args[0] == "other"
    assert mg.jz_nx_graph.nodes["n"]["axes"] == [1, 2]


def test_reduction_sorts_an_array_in_place_and_refuses_a_tuple():
    axes = np.array([2, 0, 1])
    _, layer, _ = one_layer(BASE + [("n", reduction("max_reduce", axes))])
    assert axes.tolist() == [0, 1, 2]
    assert read_tensor(layer.Params(1)) == ("axes", S, [0, 1, 2])
    mg = model_graph(BASE + [("n", reduction("max_reduce", (2, 1)))], ["n"])
    with pytest.raises(TypeError):
        KestravaExporter(mg, "m", mem_map=False).run()


def test_reduction_written_twice_gives_the_same_params():
    mg = model_graph(BASE + [("n", reduction("prod_reduce", [2, 0]))], ["n"])
    node = mg.jz_nx_graph.nodes["n"]
    writer = KestravaExporter(mg, "m", mem_map=False)
    got = []
    for _ in range(2):
        b = BetterBuilder(0)
        b.Finish(writer.export_prod_reduce(b, mg, {"in": 5}, "n", node))
        layer = bxnx.Layer.GetRootAs(b.Output(), 0)
        got.append([read_tensor(layer.Params(j)) for j in range(layer.ParamsLength())])
    assert got[0] == got[1] == [("keep_dims", I16, [0]), ("axes", S, [0, 2])]


# ---------------------------------------------------------------------------
# General keys through generate_layer

def test_general_keys_are_written():
    attrs = dict(one_input("abs"), block=5, datatype=np.dtype("int8"),
                 quant_scale=np.array([0.5, 0.25], dtype=np.float32), zero_point=np.array([3, 4]), quant_axis=1)
    _, layer, _ = one_layer(BASE + [("n", attrs)])
    assert layer.Type() == 30
    assert (layer.Block(), layer.Datatype(), layer.Axis()) == (5, bxnx.Datatype.I8, 1)
    assert [layer.Scale(j) for j in range(layer.ScaleLength())] == [0.5, 0.25]
    assert [layer.Zero(j) for j in range(layer.ZeroLength())] == [3, 4]


def test_scale_without_zero_point_gives_neither():
    attrs = dict(reduction("sum_reduce", [1]), quant_scale=np.array([0.5], dtype=np.float32), quant_axis=0,
                 datatype=np.dtype("float32"))
    _, layer, _ = one_layer(BASE + [("n", attrs)])
    assert layer.ScaleIsNone() and layer.ZeroIsNone()
    assert (layer.Axis(), layer.Datatype()) == (0, bxnx.Datatype.F32)


def test_unlisted_datatype_is_a_key_error():
    mg = model_graph(BASE + [("n", dict(one_input("relu"), datatype=np.dtype("float16")))], ["n"])
    with pytest.raises(KeyError):
        KestravaExporter(mg, "m", mem_map=False).run()


# ---------------------------------------------------------------------------
# Names: alt_name, and producers found under their node names

@pytest.mark.parametrize("case", ["abs", "add", "sqr", "max_reduce", "reshape"])
@pytest.mark.parametrize("alt_name, expected", [(None, "n"), ("", "n"), ("renamed", "renamed")])
def test_direct_call_alt_name(case, alt_name, expected):
    _, attrs, op_type, inputs, params = next(c for c in CASES if c[0] == case)
    mg = model_graph(BASE, ["in"])
    writer = KestravaExporter(mg, "m", mem_map=False)
    layers = {"in": 3, "in2": 1}
    b = BetterBuilder(0)
    method = getattr(writer, "export_" + attrs["op"])
    node = dict(attrs, axes=list(attrs["axes"])) if "axes" in attrs else dict(attrs)
    off = method(b, mg, layers, "n", node) if alt_name is None else method(b, mg, layers, "n", node, alt_name)
    b.Finish(off)
    layer = bxnx.Layer.GetRootAs(b.Output(), 0)
    assert layer.Name().decode() == expected
    assert layer.Type() == op_type
    assert [layer.Inputs(j) for j in range(layer.InputsLength())] == [layers[i] for i in inputs]
    assert layers == {"in": 3, "in2": 1}


def test_writer_arity():
    mg = model_graph(BASE, ["in"])
    writer = KestravaExporter(mg, "m", mem_map=False)
    node = one_input("abs")
    with pytest.raises(TypeError):
        writer.export_abs(BetterBuilder(0), mg, {"in": 0}, "n")
    with pytest.raises(TypeError):
        writer.export_abs(BetterBuilder(0), mg, {"in": 0}, "n", node, None, None)


def test_producer_with_alternative_name_is_found_under_its_node_name():
    nodes = [("in", {"op": "external", "output_shape": [1, 4]}),
             ("n", dict(op="relu", x="in", output_shape=[1, 4]))]
    _, model = export(nodes, input_names=["data"], output_names=["prob"])
    by_name = layers_by_name(model)
    assert set(by_name) == {"data", "prob"}
    assert by_name["prob"][1].Inputs(0) == by_name["data"][0]


# ---------------------------------------------------------------------------
# Bad input: a key error naming the missing key or producer, and no bytes.

FAILURES = [
    ("no_output_shape", dict(op="abs", x="in"), "output_shape"),
    ("no_x", dict(op="tanh", output_shape=SHAPE), "x"),
    ("x_without_layer", dict(op="relu", x="other", output_shape=SHAPE), "other"),
    ("sub_no_x_no_y", dict(op="sub", output_shape=SHAPE), "x"),
    ("add_no_y", dict(op="add", x="in", output_shape=SHAPE), "y"),
    ("prelu_no_scales", dict(op="prelu", x="in", y="in2", output_shape=SHAPE), "scales"),
    ("sqr_x_without_layer", dict(op="sqr", x="other", y="in", output_shape=SHAPE), "other"),
    ("reduce_no_axes", dict(op="min_reduce", input="in", output_shape=[1]), "axes"),
    ("reduce_no_input", dict(op="sum_reduce", axes=[1], output_shape=[1]), "input"),
    ("softmax_no_axes", dict(op="softmax", x="in", output_shape=SHAPE), "axes"),
    ("softmax_input_under_input", dict(op="softmax", input="in", axes=[-1], output_shape=SHAPE), "x"),
    ("transpose_input_under_x", dict(op="transpose", x="in", axes=[0], output_shape=SHAPE), "input"),
    ("reshape_no_output_shape", dict(op="reshape", input="in", shape=[1, -1]), "output_shape"),
    # reading order: parameters before inputs, each input's lookup before the next key
    ("reduce_axes_before_input", dict(op="max_reduce", output_shape=[1]), "axes"),
    ("transpose_axes_before_input", dict(op="transpose", output_shape=[1]), "axes"),
    ("sub_x_lookup_before_y", dict(op="sub", x="other", output_shape=SHAPE), "other"),
]


@pytest.mark.parametrize("attrs, key", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_missing_key_or_layer(attrs, key):
    mg = model_graph(BASE + [("n", attrs)], ["in"])
    with pytest.raises(KeyError) as info:
        KestravaExporter(mg, "m", mem_map=False).run()
    assert info.value.args[0] == key


@pytest.mark.parametrize("op, how", [("neg", "write it as a multiplication by -1"),
                                     ("add_n", "write it as a chain of additions"),
                                     ("cos", "no bxn layer type computes it"), ("elu", "no bxn layer type computes it"),
                                     ("sin", "no bxn layer type computes it")])
@pytest.mark.parametrize("record", [{}, {"op": "other"}], ids=["no op", "another op"])
def test_writers_of_ops_without_a_layer_type_refuse_in_their_own_op(op, how, record):
    # Called directly (a plug-in, a caller): the writer names its own op,
    # whatever the record holds.
    mg = model_graph(BASE, ["in"])
    writer = KestravaExporter(mg, "m", mem_map=False)
    with pytest.raises(ValueError) as info:
        getattr(writer, "export_" + op)(BetterBuilder(0), mg, {"in": 0}, "n", dict(record, x="in", output_shape=[1]))
    assert str(info.value) == f"node 'n' of op '{op}' has no bxn layer: {how}"


def test_out_of_range_shape_entry_is_refused():
    mg = model_graph(BASE + [("n", dict(op="transpose", input="in", axes=[2 ** 31], output_shape=SHAPE))], ["in"])
    with pytest.raises(OverflowError):
        KestravaExporter(mg, "m", mem_map=False).run()


# ---------------------------------------------------------------------------
# Every writer of both families in one graph, with the default options.

def every_writer_graph():
    z = lambda *shape: np.zeros(shape, dtype=np.float32)  # noqa: E731
    c = lambda *shape: {"op": "constant", "output_shape": list(shape), "np_tensor": z(*shape)}  # noqa: E731
    s = [1, 8, 8, 4]
    nodes = [
        ("in", {"op": "external", "output_shape": s}),
        ("state", {"op": "external", "output_shape": s}),
        ("w", c(3, 3, 4, 4)), ("wb", c(4)), ("fc", c(4, 4)), ("k", c(4)), ("eps", c(1)),
        ("conv", dict(op="conv", input="in", filter="w", bias="wb", output_shape=s, dilation=[1, 1],
                      stride=[1, 1], groups=1, head=[0, 1, 1, 0], tail=[0, 1, 1, 0])),
        ("tconv", dict(op="transpose_conv", input="conv", filter="w", output_shape=s, stride=[1, 1])),
        ("avg", dict(op="avg_pool", input="tconv", output_shape=s, size=[1, 1], stride=[1, 1])),
        ("max", dict(op="max_pool", input="avg", output_shape=s, size=[1, 1, 1, 1], stride=[1, 1, 1, 1])),
        ("bn", dict(op="batch_normalization", input="max", mean="k", variance="k", offset="k", scale="k",
                    epsilon="eps", output_shape=s)),
        ("cat", dict(op="concat", values=["bn", "in"], axis=3, output_shape=[1, 8, 8, 8])),
        ("sl", dict(op="slice", input="cat", axes=[3], begin=[0], end=[4], output_shape=s)),
        ("pd", dict(op="pad", input="sl", head=[0, 0, 0, 0], tail=[0, 0, 0, 0], value=0.0, output_shape=s)),
        ("rs", dict(op="resize", input="pd", mode=1, align_corners=False, half_pixel_centers=True, output_shape=s)),
        ("lr", dict(op="leaky_relu", x="rs", alpha=0.1, output_shape=s)),
        ("sw", dict(op="swish", x="lr", beta=1, hard=1, output_shape=s)),
        ("rq", dict(op="rsqrt", x="sw", output_shape=s)),
        ("gru", dict(op="cudnn_gru", input="rq", h="in", w_ir="k", b_ir="k", w_h="k", b_wh="k", r_h="k", b_rh="k",
                     output_shape=s)),
    ]
    prev = "gru"
    for op in ["abs", "dequant", "exp", "log", "quant", "relu", "relu6", "sigmoid", "sqrt", "tanh"]:
        nodes.append((op, dict(op=op, x=prev, output_shape=s)))
        prev = op
    for op in ["add", "div", "mul", "pow", "sub"]:
        nodes.append((op, dict(op=op, x=prev, y="in", output_shape=s)))
        prev = op
    nodes += [
        ("prelu", dict(op="prelu", x=prev, scales="k", output_shape=s)),
        ("sqr", dict(op="sqr", x="prelu", output_shape=s)),
        ("sm", dict(op="softmax", x="sqr", axes=[3], output_shape=s)),
        ("tr", dict(op="transpose", input="sm", axes=[0, 3, 1, 2], output_shape=[1, 4, 8, 8])),
    ]
    prev = "tr"
    for op in ["max_reduce", "mean_reduce", "min_reduce", "prod_reduce", "sum_reduce"]:
        nodes.append((op, dict(op=op, input=prev, axes=[3], output_shape=[1, 4, 8])))
        prev = op
    nodes += [
        ("flat", dict(op="reshape", input=prev, output_shape=[1, 32])),
        ("dense", dict(op="dense", A="flat", B="fc", bias="k", output_shape=[1, 4])),
        ("linear", dict(op="linear", A="dense", B="fc", bias="k", output_shape=[1, 4])),
        ("mm", dict(op="matmul", A="linear", B="fc", transposeA="False", transposeB="True", output_shape=[1, 4])),
    ]
    return nodes


def test_every_writer_end_to_end_with_default_options():
    nodes = every_writer_graph()
    ops = {a["op"] for _, a in nodes}
    # all but copy, which the copy step adds, and add_n, cos, elu, neg and sin, which no layer type computes
    assert len(ops - {"external", "constant"}) == 47 - 1 - 5
    mg = model_graph(nodes, ["mm"])
    buf = KestravaExporter(mg, "m", copy_layers=[("sw", "state")]).run()
    bxnfile.verify(buf)
    model = bxnfile.model(buf)
    by_name = layers_by_name(model)
    assert set(by_name) == {name for name, _ in nodes} | {"qx_sw_copy"}
    assert by_name["qx_sw_copy"][1].Type() == bxnx.Op.copy
    assert model.BlockCount() is not None
    # planned layers carry their block; reshape and constants have none
    assert by_name["conv"][1].Block() is not None and by_name["flat"][1].Block() is None
    assert by_name["w"][1].Block() is None
