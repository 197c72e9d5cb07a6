import gc
import weakref

import numpy as np
import pytest

import bxnfile
from kestrava import bxnx
from kestrava_bxn._core import OpGraph
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.errors import reason
from kestrava_bxn.gastrel import KestravaExporter


def graph(*nodes, edges=()):
    g = OpGraph()
    for name, attrs in nodes:
        g.add_node(name, **attrs)
    for e in edges:
        g.add_edge(*e)
    return g


def inp(shape=(1, 4), **kw):
    return dict(op="external", output_shape=list(shape), **kw)


def const(value, **kw):
    value = np.asarray(value)
    return dict(op="constant", output_shape=list(value.shape), np_tensor=value, **kw)


def write(g, inputs, outputs, **options):
    options.setdefault("mem_map", False)
    mg = ModelGraph(g, inputs, outputs)
    return KestravaExporter(mg, "net", **options).run(), mg


# ---------------------------------------------------------------- construction

def test_defaults_and_distinct_lists():
    mg = ModelGraph(OpGraph(), [], [])
    a, b = KestravaExporter(mg, "a"), KestravaExporter(mg, "b")
    assert (a.mem_map, a.opt_map, a.save_map, a.svm, a.ext_constants, a.labels, a.input_names,
            a.output_names, a.normalization) == (True, True, None, None, None, None, None, None, "none")
    assert a.save_layers == [] and a.copy_layers == [] and a.user_ops == []
    assert a.save_layers is not b.save_layers and a.copy_layers is not b.copy_layers
    given = []
    assert KestravaExporter(mg, "c", save_layers=given).save_layers is given
    with pytest.raises(TypeError):
        KestravaExporter(mg)
    with pytest.raises(TypeError):
        KestravaExporter(mg, "x", user_ops=None)
    with pytest.raises(TypeError):
        KestravaExporter(mg, "x", bogus=1)


def test_plugins_are_made_in_order_with_the_writer():
    seen = []

    class Absent:
        @property
        def KestravaExporter(self):
            raise AttributeError("no")  # (absent, by the attribute protocol)

    class Raising:
        @property
        def KestravaExporter(self):
            raise RuntimeError("the plug-in's own error")

    class Entry:
        def __init__(self, tag):
            self.tag = tag

        def KestravaExporter(self, writer):
            seen.append((self.tag, list(writer.user_ops)))
            return self.tag

    a, b = Entry("A"), Entry("B")
    with pytest.raises(RuntimeError, match="the plug-in's own error"):  # (the program's, as itself)
        KestravaExporter(ModelGraph(OpGraph(), [], []), "n", user_ops=[Raising()])
    w = KestravaExporter(ModelGraph(OpGraph(), [], []), "n", user_ops=[3, "x", Absent(), a, b])
    assert w.user_ops == ["A", "B"]
    assert seen == [("A", []), ("B", ["A"])]
    assert KestravaExporter(ModelGraph(OpGraph(), [], []), "n").user_ops == []


# ---------------------------------------------------------------- whole files

def test_minimal_file_layout_and_meta():
    g = graph(("x", inp(datatype=np.dtype("uint8"), quant_scale=np.array([0.5], np.float32),
                         zero_point=np.array([128], np.uint8), quant_axis=0)),
              ("w", const(np.ones((2, 2), np.float64))))
    data, mg = write(g, ["x"], ["w"], labels=[])
    m = bxnfile.model(data)
    assert m.BlockCount() is None and m.BlockSize() is None
    assert m.LabelsLength() == 0 and not m.LabelsIsNone()
    assert bxnfile.meta(data) == [("image_normalization", "none"), ("outputs", "w")]
    assert m.Creator() == b"KestravaLumo 1.0.0 for Python"
    x, w = bxnfile.layers(data)
    assert x["type"] == bxnx.Op.input and "inputs" not in x
    assert x["params"] == [{"name": "shape", "shape": [1, 4]}]
    assert (x["datatype"], x["scale"], x["zero"], x["axis"]) == (bxnx.Datatype.U8, [0.5], [128], 0)
    assert w["type"] == bxnx.Op.constant and w["datatype"] == bxnx.Datatype.F32
    assert w["params"][0]["field"] == "DataF32"
    # A float64 entry of tensor_dict is replaced by its float32 conversion.
    assert mg.tensor_dict["w"].dtype == np.float32
    np.testing.assert_array_equal(mg.tensor_dict["w"], np.ones((2, 2), np.float32))
    assert m.InputsAsNumpy().tolist() == [0] and m.OutputsAsNumpy().tolist() == [1]


def test_a_float64_entry_stays_replaced_when_the_run_fails_later():
    g = graph(("w", const(np.array([0.1, 2.5], np.float64))), ("bad", const(np.array([1, 2**40], np.int64))))
    mg = ModelGraph(g, [], ["w", "bad"])
    with pytest.raises(ValueError, match="outside the range of int32"):
        KestravaExporter(mg, "net", mem_map=False).run()
    assert mg.tensor_dict["w"].dtype == np.float32
    np.testing.assert_array_equal(mg.tensor_dict["w"], np.array([0.1, 2.5], np.float32))
    assert mg.tensor_dict["bad"].dtype == np.int64


def test_constant_layer_fields():
    g = graph(("c", const(np.array([1, -2], np.int8), datatype=np.dtype("float32"), quant_scale=np.array([0.5]),
                          zero_point=np.array([-3]), quant_axis=0, panel=4, block=7)),
              ("d", const(np.zeros(3, np.float32), panel=0, quant_scale=np.array([1.0]))))
    data, _ = write(g, [], ["c", "d"])
    c, d = bxnfile.layers(data)
    assert c["datatype"] == bxnx.Datatype.I8 and c["params"][0]["field"] == "DataI8"
    assert (c["scale"], c["zero"], c["axis"], c["panel"]) == ([0.5], [-3], 0, 4)
    assert "block" not in c and "inputs" not in c
    assert "panel" not in d and "scale" not in d and "zero" not in d


@pytest.mark.parametrize("dtype", [">f4", np.complex64])
def test_constant_of_unwritable_type(dtype):
    # The refusal said "Tensor data is unsupported: <class 'numpy.ndarray'>".
    g = graph(("c", const(np.zeros(2, dtype))))
    with pytest.raises(ValueError) as info:
        write(g, [], ["c"])
    assert str(info.value) == (f"node 'c' (op 'constant'): its tensor 'data' holds {np.dtype(dtype)} values (an "
                               f"array of shape (2,)), which {'are stored big-endian; ' * (dtype == '>f4')}a bxn "
                               "tensor cannot hold: it holds int8, uint8, int16, int32 or float32 values")


@pytest.mark.parametrize("dtype, held", [(np.int64, "DataI32"), (bool, "DataRaw"), (np.float16, "DataF32"),
                                         (np.uint16, "DataI32")])
def test_constant_narrowed_where_its_values_stay(dtype, held):
    # Constants of these types were refused; each is written as the type its
    # values narrow to exactly, and the caller's array stays as it was.
    value = np.array([1, 0], dtype)
    g = graph(("c", const(value)))
    data, mg = write(g, [], ["c"])
    (c,) = bxnfile.layers(data)
    assert c["params"][0]["field"] == held and mg.tensor_dict["c"].dtype == np.dtype(dtype)


def test_tensor_dict_is_the_only_source_of_constant_data():
    g = graph(("c", const(np.zeros(2, np.float32))))
    mg = ModelGraph(g, [], ["c"], tensor_dict={"c": np.array([7, 8], np.int32)})
    data = KestravaExporter(mg, "n", mem_map=False).run()
    (c,) = bxnfile.layers(data)
    assert c["params"][0]["data"].tolist() == [7, 8] and c["datatype"] == bxnx.Datatype.I32
    with pytest.raises(KeyError):
        KestravaExporter(ModelGraph(g, [], ["c"], tensor_dict={}), "n", mem_map=False).run()


def test_datatype_without_member_is_a_key_error():
    # It said "dtype('float16') not found".
    g = graph(("x", inp(datatype=np.dtype("float16"))))
    with pytest.raises(KeyError) as info:
        write(g, ["x"], ["x"])
    assert info.value.args == (np.dtype("float16"),)
    assert str(info.value) == ("node 'x' (op 'external'): the element type float16 has no bxn element type (a bxn "
                               "layer holds int8, uint8, int16, uint16, int32, uint32, int64, uint64, float32 or "
                               "float64 values in native byte order)")
    assert reason(info.value) == str(info.value)


def test_alternative_names_and_alias_resources():
    g = graph(("in", inp()), ("a", const([1.0])), ("b", const([2.0])))
    data, _ = write(g, ["in"], ["a", "b"], input_names=["image"], output_names=["x", "y"])
    layers = bxnfile.layers(data)
    assert [L["name"] for L in layers] == ["image", "a", "b"]  # constants keep their node names
    assert bxnfile.meta(data) == [("alias_b", bytes([2, 0, 0, 0])), ("alias_a", bytes([1, 0, 0, 0])),
                                  ("image_normalization", "none"), ("outputs", "x\ny")]


@pytest.mark.parametrize("input_names, lines", [
    (["in"], ["Alternative input name in already exists in the model. Using default."]),
    (["p", "a", "b"], ["Number of alternative input names does not match number of input nodes in model. Using default.",
                       "Alternative input name a already exists in the model. Using default."]),
    ([], []),
])
def test_refused_alternative_input_names(capsys, input_names, lines):
    g = graph(("in", inp()), ("a", const([1.0])), ("b", const([1.0])))
    writer = KestravaExporter(ModelGraph(g, ["in"], ["a"]), "n", mem_map=False, input_names=input_names)
    data = writer.run()
    assert capsys.readouterr().out.splitlines() == lines
    assert bxnfile.layers(data)[0]["name"] == "in"
    assert [name for name, _ in bxnfile.meta(data)] == ["image_normalization", "outputs"]
    if not input_names:
        assert writer.input_names == ["in"]


def test_rejected_output_names_keep_graph_names_in_outputs_resource(capsys):
    g = graph(("in", inp()), ("a", const([1.0])))
    data, _ = write(g, ["in"], ["a"], input_names=["image"], output_names=["q", "r"])
    assert "Number of alternative output names" in capsys.readouterr().out
    assert bxnfile.meta(data)[-1] == ("outputs", "a")
    assert bxnfile.meta(data)[0] == ("alias_a", bytes([1, 0, 0, 0]))


def test_alias_index_bytes_little_endian():
    nodes = [(f"c{i}", const([float(i)])) for i in range(259)]
    g = graph(("in", inp()), *nodes)
    data, _ = write(g, ["in"], ["c257"], input_names=["image"])
    assert bxnfile.meta(data)[0] == ("alias_c257", bytes([2, 1, 0, 0]))


def test_extra_constants_come_first(capsys):
    g = graph(("in", inp()), ("a", const([1.0])), ("b", const([1.0])), ("c", const([1.0])))
    ext = {"k1": np.array([[1, -2]], np.int8), "a": np.zeros(1), "k2": np.array(0.1)}
    data, _ = write(g, ["in"], ["a"], ext_constants=ext)
    assert capsys.readouterr().err == "WARNING: Unable to add a to BXN, name already in use.\n"
    layers = bxnfile.layers(data)
    assert [L["name"] for L in layers] == ["k1", "k2", "in", "a", "b", "c"]
    k1, k2 = layers[0], layers[1]
    assert k1 == {"type": bxnx.Op.constant, "name": "k1", "shape": [1, 2],
                  "params": [{"name": "data", "shape": [1, 2], "field": "DataF32", "data": k1["params"][0]["data"]}]}
    assert k1["params"][0]["data"].tolist() == [1.0, -2.0]
    assert k2["shape"] == [] and k2["params"][0]["data"].tolist() == [np.float32(0.1)]
    assert ext["k1"].dtype == np.int8
    assert bxnfile.model(data).InputsAsNumpy().tolist() == [2]


def test_unsupported_op_is_reported_and_skipped(capsys):
    g = graph(("a", inp()), ("b", dict(op="mystery", output_shape=[1])), ("c", const([1.0])))
    data, _ = write(g, ["a"], ["c"])
    assert capsys.readouterr().err == "WARNING: unsupported op mystery\n"
    assert [L["name"] for L in bxnfile.layers(data)] == ["a", "c"]
    assert bxnfile.model(data).OutputsAsNumpy().tolist() == [1]


def test_missing_op_and_output_without_layer_are_key_errors():
    g = OpGraph()
    g.add_edge("a", "b")
    g.add_node("a", **inp())
    with pytest.raises(KeyError, match="op"):
        write(g, ["a"], ["a"])
    g2 = graph(("a", inp()), ("b", dict(op="mystery", output_shape=[1])))
    with pytest.raises(KeyError, match="b"):
        write(g2, ["a"], ["b"])


@pytest.mark.parametrize("nodes, edges, tensor_dict, key, note", [
    # a node that only an edge made
    ([("a", inp())], [("ghost", "a")], None, "op", "node 'ghost' has no op: only an edge made it (it feeds 'a')"),
    # an input whose producer got no layer
    ([("a", inp()), ("m", dict(op="mystery", output_shape=[1, 4])), ("r", dict(op="relu", x="m", output_shape=[1, 4]))],
     [("a", "m"), ("m", "r")], None, "m",
     "node 'r' (op 'relu') reads 'm' under 'x', which has no layer before it: its op 'mystery' has no layer writer"),
    # a key the layer writer needs
    ([("a", inp()), ("r", dict(op="conv", input="a", filter="a", output_shape=[1, 4]))], [("a", "r")], None,
     "dilation", "node 'r' (op 'conv') has no 'dilation', which its layer writer needs"),
    # a constant without data in tensor_dict
    ([("c", const([1.0]))], [], {}, "c", "node 'c' (op 'constant') has no entry in the graph's tensor_dict"),
])
def test_key_errors_of_the_layer_writers_name_the_node(nodes, edges, tensor_dict, key, note):
    g = graph(*nodes, edges=edges)
    mg = ModelGraph(g, [], [], tensor_dict=tensor_dict) if tensor_dict is not None else ModelGraph(g, [], [])
    with pytest.raises(KeyError) as e:
        KestravaExporter(mg, "n", mem_map=False).run()
    # The key stays the error's argument; its text is what was missed where.
    assert e.value.args == (key,) and str(e.value) == reason(e.value) == note


def test_a_layer_writer_error_names_the_node():
    g = graph(("a", inp()), ("p", dict(op="avg_pool", input="a", size=None, stride=[1, 1], output_shape=[1, 4])),
              edges=[("a", "p")])
    with pytest.raises(TypeError, match="^node 'p' \\(op 'avg_pool'\\): the node's 'size' holds NoneType, not a list") as e:
        write(g, ["a"], ["p"])
    assert not hasattr(e.value, "__notes__")


def test_plugin_handlers_take_precedence():
    calls = []

    class Plugin:
        def __init__(self, tag, ops):
            self.tag = tag
            for op in ops:
                setattr(self, "export_" + op, self.make(op))

        def make(self, op):
            def handler(builder, graph, layers, name, node, *alt):
                calls.append((self.tag, op, name, alt))
                return self.writer.export_external(builder, graph, layers, name, {"output_shape": [9]}, *alt)
            return handler

        def KestravaExporter(self, writer):
            self.writer = writer
            return self

    g = graph(("x", inp()), ("n", dict(op="novel", output_shape=[2])))
    first, second = Plugin("first", ["external", "novel"]), Plugin("second", ["external"])
    mg = ModelGraph(g, ["x"], ["n"])
    data = KestravaExporter(mg, "m", mem_map=False, user_ops=[first, second], input_names=["img"]).run()
    assert calls == [("first", "external", "x", ("img",)), ("first", "novel", "n", ())]
    assert [L["shape"] for L in bxnfile.layers(data)] == [[9], [9]]


# ---------------------------------------------------------------- copy insertion

def test_copy_insertion_makes_zero_variable_and_copy_layer(capsys):
    g = graph(("x", inp((1, 16), datatype=np.dtype("uint8"), quant_scale=np.array([0.1]), zero_point=np.array([3]))),
              ("state", const(np.ones((1, 16), np.float32))),
              ("h", const(np.ones((1, 16), np.float32))))
    g.add_node("out", op="mystery_free", output_shape=[1, 16])
    saved = ["keep"]
    mg = ModelGraph(g, ["x"], ["h"])
    writer = KestravaExporter(mg, "m", mem_map=False, save_layers=saved,
                              copy_layers=[("h", "state"), ("h", "x"), ("nope", "zip"), ("h", "state"),
                                           ("h", "out")])
    data = writer.run()
    out = capsys.readouterr().err.splitlines()
    assert out[:4] == ["Unable to add copy for nope, it does not exist in the graph",
                       "Unable to add copy for state, target is not a constant or external",
                       "Unable to add copy for out, target is not a constant or external",
                       "WARNING: unsupported op mystery_free"]
    assert saved == ["keep", "state", "x"]
    # One copy node per pair: the copy into x is a node of its own beside
    # the copy into state.
    assert g.nodes["qx_h_copy"] == {"op": "copy", "input": "h", "target": "state", "output_shape": [1, 16]}
    assert g.nodes["qx_h_copy_1"] == {"op": "copy", "input": "h", "target": "x", "output_shape": [1, 16]}
    assert list(g.predecessors("qx_h_copy")) == list(g.predecessors("qx_h_copy_1")) == ["h"]
    layers = {L["name"]: (i, L) for i, L in enumerate(bxnfile.layers(data))}
    xi, x = layers["x"]
    assert x["type"] == bxnx.Op.variable and x["datatype"] == bxnx.Datatype.U8 and x["zero"] == [3]
    assert x["params"][0]["data"].tolist() == [0.0] * 16
    si, s = layers["state"]
    assert s["type"] == bxnx.Op.variable and s["params"][0]["data"].tolist() == [0.0] * 16
    assert mg.tensor_dict["state"].dtype == np.float32 and not mg.tensor_dict["state"].any()
    if "qx_h_copy" in layers:  # only when the writer has the copy layer writer
        ci, c = layers["qx_h_copy"]
        assert c["inputs"] == [si, layers["h"][0]] and ci > si
        ci, c = layers["qx_h_copy_1"]
        assert c["inputs"] == [xi, layers["h"][0]] and ci > xi


def test_copy_refuses_shape_mismatch(capsys):
    g = graph(("a", const(np.zeros((1, 4), np.float32))), ("b", const(np.zeros((4,), np.float32))))
    write(g, [], ["a"], copy_layers=[("a", "b")])
    assert capsys.readouterr().err == "Unable to add copy for a, shape mistmatch\n"
    assert g.nodes["b"]["op"] == "constant"


# ---------------------------------------------------------------- scale validation

@pytest.mark.parametrize("scales, text", [
    ([np.nan, -1.0], "Model contains NaN/Inf scale values"),
    ([-np.inf], "Model contains NaN/Inf scale values"),
    ([0.5, -0.1], "Model contains negative scale values"),
])
def test_bad_scales_are_refused(scales, text):
    g = graph(("x", inp(quant_scale=np.array(scales), zero_point=np.array([0]))))
    with pytest.raises(ValueError, match=text):
        write(g, ["x"], ["x"])


def test_acceptable_scales():
    g = graph(("x", inp(quant_scale=np.array([0.0, -0.0]), zero_point=np.array([0, 0]))),
              ("y", inp(quant_scale=np.array([]), zero_point=np.array([]))),
              ("z", inp(zero_point=np.array([-5]))))
    data, _ = write(g, ["x", "y", "z"], ["x"])
    x, y, z = bxnfile.layers(data)
    assert x["scale"] == [0.0, -0.0] and y["scale"] == [] and y["zero"] == []
    assert "scale" not in z and "zero" not in z


def test_cycle_is_a_clear_error():
    g = graph(("a", inp()), ("b", dict(op="relu", x="c", output_shape=[1, 4])),
              ("c", dict(op="relu", x="b", output_shape=[1, 4])), edges=[("a", "b"), ("b", "c"), ("c", "b")])
    with pytest.raises(ValueError, match="cycle"):
        write(g, ["a"], ["c"])


def test_plugin_writes_its_own_layer_through_the_schema_module():
    class Plugin:
        def KestravaExporter(self, writer):
            return self

        def export_my_gelu(self, builder, graph, layers, name, node, alt_name=None):
            layer_name = builder.CreateString(name)
            shape = node["output_shape"]
            bxnx.LayerStartShapeVector(builder, len(shape))
            for v in reversed(shape):
                builder.PrependInt32(v)
            shape_vec = builder.EndVector(len(shape))
            bxnx.LayerStartInputsVector(builder, 1)
            builder.PrependUint32(layers[node["x"]])
            inputs = builder.EndVector(1)
            bxnx.LayerStart(builder)
            bxnx.LayerAddType(builder, bxnx.Op.none)
            bxnx.LayerAddName(builder, layer_name)
            bxnx.LayerAddShape(builder, shape_vec)
            bxnx.LayerAddInputs(builder, inputs)
            return bxnx.LayerEnd(builder)

    g = graph(("x", inp()), ("g", dict(op="my_gelu", x="x", output_shape=[1, 4])), edges=[("x", "g")])
    data = KestravaExporter(ModelGraph(g, ["x"], ["g"]), "m", user_ops=[Plugin()]).run()
    x, gl = bxnfile.layers(data)
    assert gl == {"type": bxnx.Op.none, "name": "g", "shape": [1, 4], "inputs": [0]}
    assert bxnfile.model(data).OutputsAsNumpy().tolist() == [1]


def test_output_is_taken_once_and_the_builder_is_then_closed():
    from kestrava_bxn.gastrel import BetterBuilder

    b = BetterBuilder(0)
    with pytest.raises(RuntimeError):
        b.Output()
    bxnx.ModelStart(b)
    b.FinishWithFileIdentifierx(bxnx.ModelEnd(b), "BXNx")
    out = b.Output()
    assert b.Output() is out
    with pytest.raises(RuntimeError):
        b.PrependInt32(1)
    with pytest.raises(RuntimeError):
        b.CreateString("late")


# ---------------------------------------------------------------- the writer object

# (option, value, written text or the error it raises); text is written as UTF-8 and bytes as they are,
# as the builder's CreateString does.
STRING_OPTIONS = [
    ("name", b"net\xff", b"net\xff"),
    ("name", None, TypeError),
    ("name", 7, TypeError),
    ("normalization", b"mean", b"mean"),
    ("normalization", None, TypeError),
    ("labels", ["cat", b"dog"], [b"cat", b"dog"]),
    ("labels", ["cat", None], TypeError),
    ("input_names", [b"img"], b"img"),
    ("input_names", [3], TypeError),
    ("name", "caf\udce9", UnicodeEncodeError),
]


@pytest.mark.parametrize("option,value,expected", STRING_OPTIONS)
def test_string_options_are_written_as_create_string_writes_them(option, value, expected):
    options = {"name": "net", "mem_map": False, option: value}
    w = KestravaExporter(ModelGraph(graph(("x", inp())), ["x"], ["x"]), **options)
    if isinstance(expected, type):
        with pytest.raises(expected):
            w.run()
        return
    m = bxnfile.model(w.run())
    got = {"name": lambda: m.Name(), "labels": lambda: [m.Labels(i) for i in range(m.LabelsLength())],
           "normalization": lambda: m.Meta(0).Meta(), "input_names": lambda: m.Layers(0).Name()}[option]()
    assert got == expected


def test_writer_held_by_its_plugin_is_freed():
    class Plugin:
        def KestravaExporter(self, writer):
            self.writer = writer  # the usual plug-in: it calls the writer's services
            return self

    g = graph(("x", inp()))
    mg = ModelGraph(g, ["x"], ["x"])
    w = KestravaExporter(mg, "m", mem_map=False, user_ops=[Plugin()])
    w.run()
    assert gc.is_tracked(w)
    refs = weakref.ref(w), weakref.ref(mg), weakref.ref(w.user_ops[0])
    del w, mg
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_default_input_and_output_names_are_copies():
    g = graph(("x", inp()))
    mg = ModelGraph(g, ["x"], ["x"])
    w = KestravaExporter(mg, "m", mem_map=False)
    w.run()
    assert w.input_names == ["x"] and w.output_names == ["x"]
    w.input_names.append("y")
    w.output_names.clear()
    assert mg.orig_inputs == ["x"] and mg.orig_outputs == ["x"]


def test_subclass_layer_writers_and_strategies_are_used_by_run(capsys):
    calls = []

    class Writer(KestravaExporter):
        def export_novel(self, builder, graph, layers, name, node, alt_name=None):
            calls.append(("novel", name, alt_name))
            return self.export_relu(builder, graph, layers, name, dict(node, x=node["x"]))

        def export_relu(self, builder, graph, layers, name, node, alt_name=None):
            calls.append(("relu", name, alt_name))
            return super().export_relu(builder, graph, layers, name, node, alt_name)

        def greedy_step_map(self, layer_steps, layer_blocks, total_blocks):
            calls.append(("greedy", list(layer_blocks)))
            return super().greedy_step_map(layer_steps, layer_blocks, total_blocks)

    class Plugin:
        def KestravaExporter(self, writer):
            return self

        def export_relu(self, builder, graph, layers, name, node, *alt):
            calls.append(("plugin relu", name))
            return writer.export_external(builder, graph, layers, name, node)

    g = graph(("x", inp()), ("r", dict(op="relu", x="x", output_shape=[1, 4])),
              ("n", dict(op="novel", x="r", output_shape=[1, 4])), edges=[("x", "r"), ("r", "n")])
    writer = Writer(ModelGraph(g, ["x"], ["n"]), "m", opt_map=False, output_names=["out"])
    data = writer.run()
    assert calls == [("greedy", ["x", "r", "n"]), ("relu", "r", None), ("novel", "n", "out"), ("relu", "n", None)]
    assert "unsupported" not in capsys.readouterr().out
    assert [(L["type"], L["name"]) for L in bxnfile.layers(data)] == [
        (bxnx.Op.input, "x"), (bxnx.Op.relu, "r"), (bxnx.Op.relu, "n")]
    # Plug-ins come before the writer object; a handler set on the object itself counts as the object's.
    calls.clear()
    g = graph(("x", inp()), ("r", dict(op="relu", x="x", output_shape=[1, 4])), edges=[("x", "r")])
    writer = Writer(ModelGraph(g, ["x"], ["r"]), "m", mem_map=False, user_ops=[Plugin()])
    writer.export_external = lambda builder, graph, layers, name, node: calls.append(("own external", name)) or \
        KestravaExporter.export_external(writer, builder, graph, layers, name, node)
    writer.run()
    assert calls == [("own external", "x"), ("plugin relu", "r"), ("own external", "r")]


def test_file_over_two_gib_is_refused_before_building():
    # 3,000 constants sharing one 800 KB array (as a read-back file can hold
    # them) would each be written in full: 2.4 GB, over the format's limit.
    shared = np.zeros(200_000, np.float32)
    g = graph(*[("c%d" % i, const(shared)) for i in range(3000)])
    with pytest.raises(ValueError, match="bytes of constant data, more than the 2 GiB a bxn file can hold"):
        write(g, [], ["c0"])


@pytest.mark.parametrize("nodes, tensor_dict, text", [
    # The 2^20 x 2^20 input: "value 4294967297 out of range for uint32".
    ([("x", inp((1 << 20, 1 << 20))), ("y", dict(op="relu", x="x", output_shape=[1 << 20, 1 << 20]))], None,
     "node 'x' (op 'external') has the output shape [1048576, 1048576], whose 4294967296 blocks of 1024 bytes take "
     "the model's activation memory to 8589934593 blocks, more than the 4294967295 blocks a bxn file can number"),
    ([("x", inp((1, 4))), ("y", dict(op="relu", x="x", output_shape=[1, 1.5]))], None,
     "node 'y' (op 'relu'): its output shape [1, 1.5] is no shape the memory planner can size: its sizes must be "
     "integers of at most 64 bits ('float' object cannot be interpreted as an integer)"),
    ([("x", inp((1, 4))), ("y", dict(op="relu", x="x", output_shape=[1, 4], quant_scale=[0.5],
                                     zero_point=[1 << 40]))], None,
     "node 'y' (op 'relu'): its zero_point holds 1099511627776, which is no int32 zero point (value 1099511627776 "
     "out of range for int32)"),
    ([("c", const([1.0, 2.0]))], {"c": np.array([1, 2**40], np.int64)},
     "node 'c' (op 'constant'): its data holds integers outside the range of int32 (1 to 1099511627776); they "
     "cannot be stored without changing them"),
])
def test_writer_failures_name_the_node_and_what_is_wrong(nodes, tensor_dict, text):
    g = graph(*nodes, edges=[("x", "y")] if len(nodes) == 2 else ())
    mg = ModelGraph(g, [nodes[0][0]], [nodes[-1][0]], **({"tensor_dict": tensor_dict} if tensor_dict else {}))
    with pytest.raises(Exception) as info:
        KestravaExporter(mg, "n").run()
    assert reason(info.value) == text


def test_operations_without_a_writer_are_named_with_what_they_are():
    from kestrava_bxn.checks import check_graph
    from kestrava_bxn.errors import ConversionError

    g = graph(("x", inp()), ("lo", const([-1.0])), ("hi", inp((1,))),
              ("c", dict(op="clip", input="x", min="lo", max="hi", datatype=np.dtype("float32"), output_shape=[1, 4])),
              ("t", dict(op="cast", x="c", datatype=np.dtype("int32"), output_shape=[1, 4])),
              *[(f"m{k}", dict(op="mystery", x="t", output_shape=[1, 4])) for k in range(5)])
    mg = ModelGraph(g, ["x", "hi"], ["m0"])
    with pytest.raises(ConversionError) as info:
        check_graph(mg, KestravaExporter(mg, "n"), "'m.onnx'")
    assert str(info.value) == (
        "cannot convert 'm.onnx': operations without a bxn layer writer, which no bxn layer computes as they stand: "
        "clip (1: 'c' with min -1.0 and max 'hi' (computed at run time)); cast (1: 't' from float32 to int32); "
        "mystery (5: 'm0', 'm1', 'm2', ...)")


# ------------------------------------------------------- names in the file

@pytest.mark.parametrize("outputs, output_names, shown", [
    (["a\nb"], None, r"'a\nb'"),  # a graph output so named
    (["a", "c"], ["x", "y\n"], r"'y\n'"),  # an alternative name given
])
def test_an_output_name_holding_a_newline_is_refused_naming_it(outputs, output_names, shown):
    # The file's list of output names is one name a line: "a\nb" would read
    # back as the two outputs "a" and "b".
    g = graph(("in", inp()), *[(n, dict(op="relu", x="in", output_shape=[1, 4])) for n in outputs],
              edges=[("in", n) for n in outputs])
    with pytest.raises(ValueError) as caught:
        write(g, ["in"], outputs, output_names=output_names)
    assert reason(caught.value) == (f"the output name {shown} holds a newline, which the file's list of output "
                                    "names (one name a line) cannot hold: give the output another name")


def test_every_name_the_file_holds_is_on_one_line_of_its_summary():
    from kestrava_bxn.convert import summary

    g = graph(("in\nput", inp()), ("out\r", dict(op="relu", x="in\nput", output_shape=[1, 4])),
              edges=[("in\nput", "out\r")])
    data = KestravaExporter(ModelGraph(g, ["in\nput"], ["out\r"]), "my\nnet", mem_map=False).run()
    assert bxnfile.meta(data)[1] == ("outputs", "out\r")
    assert summary(data).splitlines() == [
        rf"model 'my\nnet': 2 layers, {len(data)} bytes", "activation arena: none (no memory plan)",
        r"input  in\nput  [1, 4]  no element type", r"output out\r  [1, 4]  no element type"]


BEYOND = "holds the size {0}, larger than a bxn shape holds (2147483647)"


@pytest.mark.parametrize("make, text", [
    (lambda w, b: w.run(), "its output shape [1, 2147483648] " + BEYOND.format(2147483648)),
    (lambda w, b: w.export_tensor(b, "t", [2**40, 1], None), "its tensor 't': its shape [1099511627776, 1] "
                                                               + BEYOND.format(2**40)),
    (lambda w, b: w.export_tensor(b, "t", np.array([3, 2**33]), None), "its tensor 't': its shape "
                                                                        "array([         3, 8589934592]) "
                                                                        + BEYOND.format(2**33)),
])
def test_a_size_beyond_a_bxn_shape_is_told_as_every_step_tells_it(make, text):
    # the writer's shapes, in the words of the importers' checks
    g = graph(("x", inp()), ("y", dict(op="relu", x="x", output_shape=[1, 2**31])), edges=[("x", "y")])
    w = KestravaExporter(ModelGraph(g, ["x"], ["y"]), "m", mem_map=False)
    from kestrava_bxn.gastrel import BetterBuilder

    with pytest.raises(OverflowError) as caught:
        make(w, BetterBuilder(1024))
    assert text in reason(caught.value)
