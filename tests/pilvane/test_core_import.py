"""The import stages: trimming, graph inputs, initializers, dispatch with the
unsupported-operator report, the element-wise handlers and the batch
substitution."""
import os
import subprocess
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper

from kestrava_bxn.pilvane import ONNXImporter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_core_util import bare_importer, check_against_onnxruntime, model, node, run_importer, vi  # noqa: E402

N = helper.make_node


def chain_model():
    """x -> a (Relu) -> b (Exp) -> y (Tanh); a second branch x -> c (Sigmoid)."""
    return model([N("Relu", ["x"], ["a"]), N("Exp", ["a"], ["b"]), N("Tanh", ["b"], ["y"]),
                  N("Sigmoid", ["x"], ["c"])],
                 [("x", [1, 4])], [("y", [1, 4]), ("c", [1, 4])])


# ---- trimming ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("names, inputs, outputs, nodes, warning", [
    (None, ["x"], ["y", "c"], {"x", "a", "b", "y", "c"}, None),
    ([[], ["b"]], ["x"], ["b"], {"x", "a", "b"}, None),
    ([["a"], ["y"]], ["a"], ["y"], {"a", "b", "y"}, None),
    ([["a"], ["b"]], ["a"], ["b"], {"a", "b"}, None),
    ([[], ["b", "nope"]], ["x"], ["y", "c"], {"x", "a", "b", "y", "c"}, "unable to trim outputs"),
    ([["c"], ["b"]], ["x"], ["b"], {"x", "a", "b"}, "unable to trim inputs"),
])
def test_trimming(names, inputs, outputs, nodes, warning, capsys):
    imp, g, ins, outs = run_importer(chain_model(), subgraph_names=names)
    out = capsys.readouterr().out
    assert (ins, outs, set(g.nodes)) == (inputs, outputs, nodes)
    if warning:
        assert warning in out.splitlines()[0]
        assert out.index("WARNING") < out.index("ONNX model has")


def test_trimming_keeps_an_initializer_read_on_both_sides_of_the_cut():
    # x -> Add(x, k) = a -> Mul(a, k) = b, cut at a: Mul still reads k.
    k = np.arange(4, dtype=np.float32).reshape(1, 4)
    m = model([N("Add", ["x", "k"], ["a"]), N("Mul", ["a", "k"], ["b"])], [("x", [1, 4])], [("b", [1, 4])],
              inits={"k": k}, value_info=[vi("a", [1, 4])])
    imp, g, ins, outs = run_importer(m, subgraph_names=[["a"], ["b"]])
    assert (ins, outs) == (["a"], ["b"]) and "x" not in g
    np.testing.assert_array_equal(g.nodes["k"]["np_tensor"], k)


def test_requested_input_produced_by_a_node_takes_its_declared_shape(capsys):
    m = model([N("Relu", ["x"], ["a"]), N("Exp", ["a"], ["y"])], [("x", [1, 3, 8, 8])], [("y", None)],
              value_info=[vi("a", ["N", 3, 8, 8])])
    imp, g, ins, outs = run_importer(m, subgraph_names=[["a"], []], model_input_type=np.dtype("int8"))
    assert g.nodes["a"] == {"op": "external", "datatype": np.dtype("int8"), "format": "none",
                            "output_shape": [1, 3, 8, 8]}
    assert ins == ["a"] and "x" not in g


# ---- graph inputs ----------------------------------------------------------------------------------


@pytest.mark.parametrize("dims, fmt, default, shape", [
    ([1, 3, 224, 224], "nchw", None, [1, 3, 224, 224]),
    # the first free size takes the batch at once, so that every node's
    # sizes are computed from it (a concatenation along it doubles it)
    (["batch", 3, 224, 224], "nchw", None, [1, 3, 224, 224]),
    # the default shape is NHWC; an NCHW input keeps the sizes it fixes
    (["N", 3, "H", "W"], "none", None, [1, 3, 224, 224]),
    ([1, 1, "H", "W"], "none", None, [1, 1, 224, 224]),
    (["N", 3, "H", "W"], "nhwc", [1, 32, 48, 3], [1, 3, 48, 3]),
    ([1, "T"], "none", None, [1, 1]),
    (["N", "T", 5], "none", [2, 7, 9], [2, 7, 5]),
    # a size with neither a value nor a name (onnx.helper's None,
    # skl2onnx) is free like a named one
    ([None, 2], "none", None, [1, 2]),
    ([None, 3, None, None], "none", None, [1, 3, 224, 224]),
])
def test_input_shapes(dims, fmt, default, shape, capsys):
    x = vi("x", dims)
    m = model([N("Relu", ["x"], ["y"])], [x], [("y", None)])
    imp = ONNXImporter(m.SerializeToString(), input_format=fmt, default_shape=default)
    imp.generate_import_graph()
    imp.import_inputs()
    rec = imp.nxgraph.nodes["x"]
    assert rec["output_shape"] == shape
    assert rec["format"] == (fmt if len(dims) == 4 else "none")
    # The shape chosen is told once, by the notice on stderr (run() gives it):
    # nothing on stdout names another.
    assert "default shape" not in capsys.readouterr().out


@pytest.mark.parametrize("dims", [[1, 5], [2, 3, 4, 5]])
def test_negative_declared_size_is_a_free_size(dims):
    """A size stored as a negative dim_value (some exporters write -1 for a
    free size; ONNX Runtime reads it as one) is read as a dim_param is."""
    shapes = []
    for how in ("negative", "named"):
        x = vi("x", dims)
        if how == "negative":
            x.type.tensor_type.shape.dim[1].dim_value = -1
        else:
            x.type.tensor_type.shape.dim[1].dim_param = "free"
        imp = ONNXImporter(model([N("Relu", ["x"], ["y"])], [x], [("y", None)]).SerializeToString())
        imp.generate_import_graph()
        imp.import_inputs()
        shapes.append(imp.nxgraph.nodes["x"]["output_shape"])
    assert shapes[0] == shapes[1] and -3 not in shapes[0]


def _notice(name, dims, shape):
    return (f"notice: ONNX input '{name}' has free sizes [{', '.join(map(str, dims))}]: it is converted with the fixed shape "
            f"{shape} (fix its sizes in the model for others)")


@pytest.mark.parametrize("inputs, nodes, options, notices", [
    # A free batch alone; the first free size of another rank takes the batch.
    ([("x", ["N", 3, 8, 8])], [N("Relu", ["x"], ["y"])], {"batch": 2}, [_notice("x", ["N", 3, 8, 8], [2, 3, 8, 8])]),
    ([("x", [1, "T"])], [N("Relu", ["x"], ["y"])], {}, [_notice("x", [1, "T"], [1, 1])]),
    # One notice per input, in input order; sizes the model fixes get none.
    ([("a", ["N", 3, "H", "W"]), ("b", [1, 3, 2, 2]), ("c", ["N", "H", "W", 3])],
     [N("Relu", [k], [k + "y"]) for k in "abc"], {},
     [_notice("a", ["N", 3, "H", "W"], [1, 3, 224, 224]), _notice("c", ["N", "H", "W", 3], [1, 224, 224, 3])]),
    # Sizes with neither a value nor a name are shown as "?".
    ([("x", [None, 3, None, None])], [N("Relu", ["x"], ["y"])], {},
     [_notice("x", ["?", 3, "?", "?"], [1, 3, 224, 224])]),
    # No shape at all: the input is a scalar.
    ([vi("x", None)], [N("Relu", ["x"], ["y"])], {}, ["notice: ONNX input 'x' declares no shape: it is converted with the "
                                                     "shape []"]),
    # A model refused for its operators gets no notice.
    ([("x", ["N", 3, 8, 8])], [N("Hardmax", ["x"], ["y"])], {}, []),
    # A requested subgraph input takes its declared sizes, filled.
    ([("x", [1, 3, 8, 8])], [N("Relu", ["x"], ["a"]), N("Exp", ["a"], ["y"])], {"subgraph_names": [["a"], []]},
     [_notice("a", ["N", 3, 8, 8], [1, 3, 8, 8])]),
])
def test_free_sizes_the_import_fixes_get_one_notice_on_stderr(inputs, nodes, options, notices, capsys):
    read = {name for node in nodes for name in node.input}
    outputs = [(node.output[0], None) for node in nodes if node.output[0] not in read]
    m = model(nodes, inputs, outputs, value_info=[vi("a", ["N", 3, 8, 8])] if "subgraph_names" in options else ())
    run_importer(m, **options)
    assert capsys.readouterr().err.splitlines() == notices


def test_the_free_size_notice_shows_with_quiet(tmp_path):
    path, out = tmp_path / "m.onnx", tmp_path / "m.bxn"
    path.write_bytes(model([N("Relu", ["x"], ["y"])], [("x", ["N", 3, "H", "W"])], [("y", None)])
                     .SerializeToString())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-m", "kestrava_bxn.convert", str(path), str(out), "--quiet"],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines() == [_notice("x", ["N", 3, "H", "W"], [1, 3, 224, 224])]


def test_initializer_listed_as_input_keeps_its_weights():
    """Older exports list every weight among the graph inputs: the weight
    stays a constant with its data, unless the caller asks for it as input."""
    w = np.full((1, 4), 2.0, np.float32)
    m = model([N("Mul", ["x", "w"], ["y"])], [("x", [1, 4]), ("w", [1, 4])], [("y", [1, 4])], {"w": w}, ir_version=3)
    imp, g, ins, outs = run_importer(m)
    assert ins == ["x"] and g.nodes["w"]["op"] == "constant"
    np.testing.assert_array_equal(g.nodes["w"]["np_tensor"], w)
    assert imp.onnx_nodes == 4  # counted as an input and as an initializer
    check_against_onnxruntime(m, {"x": np.ones((1, 4), np.float32)})
    imp, g, ins, outs = run_importer(m, subgraph_names=[["x", "w"], []])
    assert ins == ["x", "w"] and g.nodes["w"]["op"] == "external" and "np_tensor" not in g.nodes["w"]


@pytest.mark.parametrize("elem, text", [
    (TensorProto.BFLOAT16, "graph input 'x' has the ONNX element type BFLOAT16, which this importer has no type for"),
    (TensorProto.FLOAT16, "graph input 'x' has the element type FLOAT16, which no bxn layer holds"),
    (TensorProto.BOOL, "graph input 'x' has the element type BOOL, which no bxn layer holds"),
])
def test_an_input_type_no_layer_holds_is_refused_by_its_name(elem, text):
    m = model([N("Identity", ["x"], ["y"])], [("x", [1], elem)], [("y", None)])
    with pytest.raises(ValueError) as e:
        run_importer(m)
    assert str(e.value) == text


def test_an_input_name_nothing_gives_is_refused_naming_the_node():
    m = model([N("Relu", ["nowhere"], ["y"])], [("x", [1, 2])], [("y", None)])
    with pytest.raises(ValueError) as e:
        run_importer(m)
    assert str(e.value) == "Relu node 'y': its input 'nowhere' is no graph input, initializer or output of a node before it"


@pytest.mark.parametrize("place, count, note", [
    ("y", 1, "output 0 of node 0 (Add) is not UTF-8 text"),  # the node comes first in the bytes
    ("k", 1, "input 1 of node 0 (Add) is not UTF-8 text"),
    ("x", -1, "the name of graph input 0 is not UTF-8 text"),
    ("y", -1, "the name of graph output 0 is not UTF-8 text"),
    ("k", -1, "the name of initializer 0 is not UTF-8 text"),
])
def test_a_name_that_is_not_utf8_is_named_where_it_stands(place, count, note):
    # Python's protobuf writes only text, so the name is damaged in the bytes.
    names = {"x": "xxxx", "y": "yyyy", "k": "kkkk"}
    m = model([N("Add", [names["x"], names["k"]], [names["y"]])], [(names["x"], [2])], [(names["y"], None)],
              inits={names["k"]: np.ones(2, np.float32)})
    data = m.SerializeToString()
    target = names[place].encode()
    damaged = data.replace(target, b"\xff\xfe" + target[2:], count)
    assert damaged != data
    with pytest.raises(UnicodeDecodeError) as e:
        run_importer(damaged)
    assert e.value.__notes__ == [note]


@pytest.mark.parametrize("node, text", [
    (N("Conv", ["x", "w"], ["y"], auto_pad=b"\xffSAME_UPPER"),
     "Conv node 'y': attribute 'auto_pad' holds b'\\xffSAME_UPPER', which is not UTF-8 text"),
    (N("Pad", ["x", "p"], ["y"], mode=b"re\xfeflect" * 8),
     "Pad node 'y': attribute 'mode' holds b're\\xfeflectre\\xfeflectre\\xfeflectre\\xfeflectre\\xfeflectre\\xfef... "
     "(91 characters), which is not UTF-8 text"),
])
def test_a_text_attribute_that_is_not_utf8_is_refused_naming_the_node(node, text):
    m = model([node], [("x", [1, 2, 4, 4])], [("y", None)],
              inits={"w": np.ones((2, 2, 3, 3), np.float32), "p": np.zeros(8, np.int64)}, opset=13)
    with pytest.raises(ValueError) as e:
        run_importer(m)
    assert str(e.value) == text


def test_a_domain_that_is_not_utf8_is_named_where_it_stands():
    m = model([N("Relu", ["x"], ["y"], domain="dddd")], [("x", [2])], [("y", None)])
    data = m.SerializeToString().replace(b"dddd", b"\xff\xfedd", 1)
    with pytest.raises(UnicodeDecodeError) as e:
        run_importer(data)
    assert e.value.__notes__ == ["the domain of node 0 (Relu) is not UTF-8 text"]


# ---- dispatch and the unsupported report -------------------------------------------------------------


def test_unsupported_operators_are_reported_once_per_node(capsys):
    m = model([N("Hardmax", ["x"], ["a"]), N("Relu", ["x"], ["r"]), N("relu", ["r"], ["b"]),
               N("Hardmax", ["r"], ["c"])],
              [("x", [1, 2])], [("r", None)])
    imp, g, ins, outs = run_importer(m)
    assert imp.unsupported_ops == ["Hardmax", "relu", "Hardmax"]
    lines = capsys.readouterr().out.splitlines()
    assert lines[:5] == ['input: "x"', 'output: "a"', 'op_type: "Hardmax"', "", "Unsupported Op Type: Hardmax"]
    assert lines.count("Unsupported Op Type: relu") == 1
    assert lines[-3:] == ["ONNX model has 5 nodes", "Imported model has 2 nodes", "Cleaned model has 2 nodes"]


def test_omitted_inputs():
    """An omitted optional input ("") makes no node and no edge (a node of
    another domain is refused: test_declared_reads)."""
    relu = N("Relu", ["x", ""], ["a"])
    m = model([relu, N("Sigmoid", ["a"], ["y"])], [("x", [1, 2])], [("y", None)])
    imp, g, ins, outs = run_importer(m)
    assert set(g.nodes) == {"x", "a", "y"} and "" not in imp.import_nxgraph
    assert g.nodes["a"]["op"] == "relu"


# ---- element-wise handlers ------------------------------------------------------------------------


@pytest.mark.parametrize("x, xf, y, yf, shape, fmt", [
    ([1, 64, 56, 56], "nchw", [1, 64, 56, 56], "none", [1, 64, 56, 56], "nchw"),
    ([1, 64, 56, 56], "nchw", [64, 1, 1], "none", [1, 64, 56, 56], "nchw"),
    ([64, 1, 1], "none", [1, 64, 56, 56], "nchw", [1, 64, 56, 56], "nchw"),
    ([1, 3, 1, 1], "nchw", [1, 1, 3, 1], "none", [1, 3, 3, 1], "none"),  # broadcast: neither shape
    ([-1, 3, 224, 224], "nchw", [1, 3, 1, 1], "none", [-1, 3, 224, 224], "nchw"),
])
def test_binary_shape_and_layout(x, xf, y, yf, shape, fmt):
    """The handler reads its inputs' records as the graph holds them."""
    m = model([N("Sub", ["x", "y"], ["z"])], [], [("z", None)])
    imp = ONNXImporter(m.SerializeToString())
    imp.nxgraph.add_node("x", **node("external", xf, x, "int8"))
    imp.nxgraph.add_node("y", **node("constant", yf, y))
    imp.generate_import_graph()
    imp.import_nodes()
    rec = imp.nxgraph.nodes["z"]
    assert (rec["op"], rec["x"], rec["y"], rec["output_shape"], rec["format"], rec["datatype"]) == (
        "sub", "x", "y", shape, fmt, np.dtype("int8"))
    assert list(imp.nxgraph.predecessors("z")) == ["x", "y"]


@pytest.mark.parametrize("op_type, op", [("Add", "add"), ("Sub", "sub"), ("Mul", "mul"), ("Div", "div"),
                                         ("Pow", "pow"), ("Exp", "exp"), ("Log", "log"), ("Relu", "relu"),
                                         ("Sigmoid", "sigmoid"), ("Tanh", "tanh")])
def test_elementwise_operators_compute_as_onnx_runtime(op_type, op):
    rng = np.random.default_rng(1)
    binary = op_type in ("Add", "Sub", "Mul", "Div", "Pow")
    inputs = ["x", "c"] if binary else ["x"]
    m = model([N(op_type, inputs, ["y"])], [("x", [1, 3, 4, 5])], [("y", None)],
              {"c": rng.uniform(0.5, 2.0, (3, 1, 1)).astype(np.float32)} if binary else {})
    feed = {"x": rng.uniform(0.5, 2.0, (1, 3, 4, 5)).astype(np.float32)}
    for fmt in ("none", "nchw"):
        imp = check_against_onnxruntime(m, feed, input_format=fmt)
        rec = imp.nxgraph.nodes["y"]
        assert rec["op"] == op and "np_tensor" not in rec
        assert rec["format"] == ("nhwc" if fmt == "nchw" else "none")


def test_constant_inputs_are_folded():
    # Shape arithmetic of exported models (Shape, Gather, Div, Mul ...) must
    # end in constants for the Reshape and Slice that read it.
    m = model([N("Add", ["a", "b"], ["y"]), N("Div", ["i", "j"], ["z"])], [], [("y", None), ("z", None)],
              {"a": np.ones(2, np.float32), "b": np.ones(2, np.float32), "i": np.array([7, -7], np.int32),
               "j": np.array([2, 2], np.int32)})
    imp, g, ins, outs = run_importer(m)
    assert g.nodes["y"]["op"] == "constant" and g.nodes["y"]["np_tensor"].tolist() == [2.0, 2.0]
    assert g.nodes["z"]["np_tensor"].tolist() == [3, -3]  # integer division truncates


@pytest.mark.parametrize("attrs, opset, ok", [
    ({"broadcast": 1, "axis": 1}, 6, False),   # aligned at the channel axis: not trailing
    ({"broadcast": 1, "axis": 2}, 6, True),    # [4, 5] aligned from axis 2 is trailing
    ({"broadcast": 1}, 6, True),
    ({}, 13, True),
])
def test_legacy_broadcast_forms(attrs, opset, ok):
    y_shape = [3] if attrs.get("axis") == 1 else [4, 5]
    m = model([N("Add", ["x", "c"], ["y"], **attrs)], [("x", [1, 3, 4, 5])], [("y", None)],
              {"c": np.ones(y_shape, np.float32)}, opset=opset)
    if ok:
        run_importer(m)
    else:
        with pytest.raises(ValueError, match="broadcasts its second input from axis 1 \\(operator set 6\\)"):
            run_importer(m)


def test_missing_inputs_and_outputs_are_clear_errors():
    m = model([N("Add", ["x"], ["y"])], [("x", [1])], [("y", None)])
    with pytest.raises(ValueError, match=r"Add node 'y': its input 1 \(B\) is missing, which ONNX requires of Add in operator set"):
        run_importer(m)
    m = model([N("Relu", ["x"], [])], [("x", [1])], [])
    run_importer(m)  # a node without outputs is never kept


# ---- batch substitution -------------------------------------------------------------------------


def test_set_batch_replaces_the_first_unknown_of_each_list():
    imp = bare_importer([("a", {"output_shape": [-1, 3, -1, -1]}), ("b", {"output_shape": [1, -1]}),
                         ("s", {"output_shape": [2], "begin": [0, -1, 0, -1], "end": [5, 5]})])
    imp.batch = 4
    imp.set_batch()
    g = imp.nxgraph
    assert g.nodes["a"]["output_shape"] == [4, 3, -1, -1] and g.nodes["b"]["output_shape"] == [1, 4]
    assert g.nodes["s"]["begin"] == [0, 4, 0, -1] and g.nodes["s"]["end"] == [5, 5]
    imp.nxgraph.add_node("c")
    with pytest.raises(KeyError, match="output_shape"):
        imp.set_batch()


def test_result_lists_are_the_importers_own():
    imp, g, ins, outs = run_importer(chain_model())
    outs.append("zz")
    assert imp.output_names[-1] == "zz" and g is imp.nxgraph
