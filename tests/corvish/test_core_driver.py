"""Import driver, on-demand import, plug-ins, the unsupported fallback, name
resolution, output discovery, identities and IR constants."""
import logging
import re

import numpy as np
import pytest

import bxn_eval
import irbuild as b
from kestrava_bxn.corvish import MMdnnImporter
from kestrava.lumo.errors import ShapePropagationError  # noqa: F401

OUT_TYPE = np.dtype("float32")  # the element type of graph outputs


def records(graph):
    return {n: {k: v for k, v in d.items() if k != "np_tensor"} for n, d in graph.nodes(data=True)}


def test_consumer_before_producer_is_imported_on_demand(run):
    g = b.graph()
    b.node(g, "r", "Relu", ["c"])
    b.node(g, "c", "Const", shapes=[[2]], value=b.tensor([1.0, 2.0], [2]))
    b.node(g, "t", "Tanh", ["r"])
    imp, graph, inputs, outputs = run(g)
    assert list(graph.nodes) == ["c", "r", "t"]
    assert graph.nodes["r"] == {"op": "relu", "x": "c", "output_shape": [2]}
    assert outputs == ["t"] and inputs == []


def test_plugins_come_first_but_on_demand_import_uses_the_importer(run):
    g = b.graph()
    b.data_input(g, "x", [1, 3])
    b.node(g, "n", "Neg", ["r"])  # needs r before the loop reaches it
    b.node(g, "r", "Relu", ["x"])
    seen = []

    class First:
        def __init__(self, imp):
            self.imp = imp

        def import_Relu(self, node):
            seen.append(("first", node.name))
            self.imp.import_unary(node, "relu6")

    class Second(First):
        def import_Relu(self, node):
            seen.append(("second", node.name))

    src = [type("S1", (), {"MMdnnImporter": First})(), type("S2", (), {"MMdnnImporter": Second})()]
    imp, graph, _, _ = run(g, user_ops=src)
    assert seen == [("first", "r")]  # on demand: the importer's own; in the loop: the first plug-in
    assert graph.nodes["r"]["op"] == "relu6"


def test_one_line_handlers_call_the_importers_own_method_of_a_subclass(run, tmp_path):
    class Sub(MMdnnImporter):
        def import_Add(self, node):
            self.import_binary(node, "mul")

    g = b.graph()
    b.data_input(g, "x", [1, 3])
    b.node(g, "a", "BiasAdd", ["x", "x"], [[1, 3]])
    b.node(g, "r", "Sqrt", ["a"])
    prefix = b.save(g, tmp_path / "m")
    graph, _, _ = Sub(prefix).run()
    assert graph.nodes["a"]["op"] == "mul" and graph.nodes["r"]["op"] == "sqrt"


@pytest.mark.parametrize("op", ["unary", "binary", "reduce", "unknown", "Unheard"])
def test_generic_and_unknown_names_reach_the_fallback(run, op):
    g = b.graph()
    b.data_input(g, "x", [1, 3])
    b.node(g, "u", op, ["x"])
    imp, graph, _, outputs = run(g)
    assert graph.nodes["u"] == {"op": "reshape", "input": "x", "shape": [1, 3], "output_shape": [1, 3],
                                "datatype": OUT_TYPE}
    assert imp.unsupported_ops == [op] and outputs == ["u"]


def test_unsupported_fallback_logs_and_passes_the_first_input_on(run, caplog):
    g = b.graph()
    b.node(g, "foo", "Foo", ["x", "y"], mode=b"fast")
    b.data_input(g, "x", [-1, 5])
    b.data_input(g, "y", [1])
    b.node(g, "lone", "Bar")
    with caplog.at_level(logging.INFO):
        imp, graph, _, outputs = run(g)
    assert graph.nodes["foo"] == {"op": "reshape", "input": "x", "shape": [1, 5], "output_shape": [1, 5],
                                  "datatype": OUT_TYPE}
    # No node reads it: one of the model's outputs, which no isolated-node
    # removal drops.
    assert "lone" in graph and "lone" in outputs
    assert imp.unsupported_ops == ["Foo", "Bar"]
    texts = [r.getMessage() for r in caplog.records]
    assert texts[:4] == ["Unsupported operation: Foo",
                         f"Generating log for unsupported node: foo. Log is located at {imp.log_path}",
                         "Attempting to add unsupported node to graph", "Node name: foo"]
    assert texts[4] == "Operation type: Foo" and texts[5] == "Input(s): ['x', 'y']"
    assert texts[6].startswith("Attributes: \n") and "mode" in texts[6] and "fast" in texts[6]


def test_every_unsupported_node_is_counted_once(run, load):
    # A reader ahead of the unsupported node it reads imports it on demand;
    # the main loop comes to it again: one node, counted once.
    g = b.graph()
    b.data_input(g, "x", [1, 4])
    b.node(g, "r", "Relu", ["u"], [[1, 4]])
    b.node(g, "u", "Erf", ["x"], [[1, 4]])
    b.node(g, "u2", "Erf", ["r"], [[1, 4]])
    imp, _, _, _ = run(g)
    assert imp.unsupported_ops == ["Erf", "Erf"]
    # A supported node that fails on what an unsupported one passed through
    # (a convolution expecting SpaceToDepth's 12 channels gets 3) stops the
    # import; the unsupported nodes not reached yet are counted all the same.
    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 3])
    b.node(g, "s2d", "SpaceToDepth", ["x"], [[1, 2, 2, 12]])
    b.node(g, "c", "Conv", ["s2d"], [[1, 2, 2, 4]], kernel_shape=[1, 1, 12, 4], strides=[1, 1, 1, 1], pads=[0] * 8,
           group=1, use_bias=False)
    b.node(g, "e1", "Erf", ["c"], [[1, 2, 2, 4]])
    b.node(g, "e2", "Erf", ["e1"], [[1, 2, 2, 4]])
    b.node(g, "sq", "Sqrt", ["e2"], [[1, 2, 2, 4]])
    imp = load(g, {"c": {"weights": np.ones((1, 1, 12, 4), np.float32)}})
    with pytest.raises(ValueError, match="expects 12 input channels"):
        imp.run()
    assert imp.unsupported_ops == ["SpaceToDepth", "Erf", "Erf"]


def test_inputs_and_outputs_carry_element_types_and_open_sizes_are_noticed(run, capsys):
    from kestrava_bxn.convert import summary

    g = b.graph()
    b.data_input(g, "image", [-1, 4, 4, 3])
    b.data_input(g, "ids", [2, -1])
    g.node[-1].attr["dtype"].type = b.ir.DT_INT32
    b.data_input(g, "plain", [1, 4, 4, 3])
    g.node[-1].attr["dtype"].type = b.ir.DT_FLOAT32
    b.node(g, "sum", "Add", ["image", "plain"], [[-1, 4, 4, 3]])
    b.node(g, "out", "Relu", ["sum"], [[-1, 4, 4, 3]])
    b.node(g, "ids_out", "Identity", ["ids"], [[2, -1]])
    _, graph, inputs, outputs = run(g)
    types = {n: graph.nodes[n]["datatype"] for n in inputs + ["out"]}
    assert types == {"image": np.float32, "ids": np.int32, "plain": np.float32, "out": np.float32}
    # One notice per input whose sizes the importer chose, on stderr.
    err = capsys.readouterr().err.splitlines()
    assert err == ["notice: MMdnn input 'image' has free sizes [-1, 4, 4, 3]: it is converted with the fixed shape "
                   "[1, 4, 4, 3]",
                   "notice: MMdnn input 'ids' has free sizes [2, -1]: it is converted with the fixed shape [2, 1]"]
    text = summary(b.convert(graph, inputs, outputs))
    assert "no element type" not in text
    assert "input  image  [1, 4, 4, 3]  float32" in text and "input  ids  [2, 1]  int32" in text
    assert "output out  [1, 4, 4, 3]  float32" in text and "output ids_out  [2, 1]  int32" in text


@pytest.mark.parametrize("code, text", [
    (9, "DataInput node image declares element type code 9 (DT_FLOAT16), which no bxn input holds"),
    (14, "DataInput node image declares element type code 14 (DT_BOOL), which no bxn input holds"),
    (77, "DataInput node image declares element type code 77, which the IR schema does not name"),
])
def test_an_input_of_an_element_type_no_layer_holds_is_refused(run, code, text):
    g = b.graph()
    b.data_input(g, "image", [1, 4])
    g.node[-1].attr["dtype"].type = code
    b.node(g, "out", "Relu", ["image"], [[1, 4]])
    with pytest.raises(ValueError) as e:
        run(g)
    assert str(e.value) == text


@pytest.mark.parametrize("made, reader, text", [
    # a record read as a Relu's input
    (dict(op="slice", input="c", begin=[0], end=[1]), "Relu",
     "'output_shape' not found (node 's' (op 'slice') holds no 'output_shape')"),
    # a record whose value a Fill's sizes need
    (dict(op="slice", input="c", begin=[0], end=[1], output_shape=[1]), "Fill",
     "'axes' not found (a node of op 'slice' holds no 'axes'; computing the value of node s; in the sizes of Fill "
     "node f, computed from its dims input s when converting)"),
])
def test_a_record_without_what_a_handler_reads_is_refused_naming_it(run, made, reader, text):
    from kestrava_bxn.errors import reason

    g = b.graph()
    b.const(g, "c", np.array([2, 3], np.int32))
    b.node(g, "s", "Made", ["c"], shapes=[[1]])
    b.const(g, "v", np.array([1.0], np.float32), dims=[])
    b.node(g, "f", reader, ["s", "v"] if reader == "Fill" else ["s"], shapes=[[2]])

    class Plugin:
        def MMdnnImporter(self, host):
            self.host = host
            return self

        def import_Made(self, node):
            self.host.nxgraph.add_node("s", **made)
            self.host.nxgraph.add_edge("c", "s")

    with pytest.raises(KeyError) as e:
        run(g, user_ops=[Plugin()])
    assert reason(e.value) == text


def test_variable_ends_the_import_with_exit_status_minus_one(run, capsys):
    g = b.graph()
    b.node(g, "v", "VariableV2", shapes=[[2]])
    with pytest.raises(SystemExit) as e:
        run(g)
    assert e.value.code == -1
    assert "Found Variable in graph, graph may not be trained. Try exporting a trained frozen graph or convert " \
           "variables to constants" in capsys.readouterr().out


def test_deep_reversed_chain_and_cycles_end_in_clear_errors(run):
    g = b.graph()
    n = 3000
    for i in range(n, 0, -1):
        b.node(g, f"r{i}", "Relu", [f"r{i - 1}"])
    b.data_input(g, "r0", [1, 2])
    with pytest.raises(RecursionError, match="nests deeper than"):
        run(g)
    g = b.graph()
    b.node(g, "a", "Relu", ["b"])
    b.node(g, "b", "Relu", ["a"])
    with pytest.raises(ValueError, match="cycle"):
        run(g)
    # A chain within the bound imports in reverse order.
    g = b.graph()
    for i in range(500, 0, -1):
        b.node(g, f"r{i}", "Relu", [f"r{i - 1}"])
    b.data_input(g, "r0", [1, 2])
    _, graph, _, outputs = run(g)
    assert outputs == ["r500"] and len(graph) == 501


def test_missing_inputs_and_bad_positions(run):
    g = b.graph()
    b.node(g, "a", "Add", ["nowhere", "x"], [[1]])
    with pytest.raises(AssertionError, match="Graph doesn't contain required node: nowhere"):
        run(g)
    g = b.graph()
    b.data_input(g, "x", [1])
    b.node(g, "a", "Add", ["x"], [[1]])
    with pytest.raises(AssertionError, match="Bad index for accessing dnn node a op input 1"):
        run(g)
    g = b.graph()
    b.data_input(g, "x", [1])
    b.node(g, "a", "Relu", ["^x"])
    with pytest.raises(ValueError, match=r"^Relu node a: its input 0, \^x, is a control input, which passes no value$"):
        run(g)
    # Control inputs come after the data inputs; the joining handlers join
    # the data inputs only.
    g = b.graph()
    b.data_input(g, "x", [1, 2])
    b.node(g, "c", "Concat", ["x", "^x"], axis=1)
    b.node(g, "bad", "Concat", ["^x", "x"], axis=1)
    with pytest.raises(ValueError, match=r"^Concat node bad: its data input x comes after the control input \^x$"):
        run(g)
    del g.node[-1]
    _, graph, _, _ = run(g)
    assert graph.nodes["c"]["values"] == ["x"] and graph.nodes["c"]["output_shape"] == [1, 2]


@pytest.fixture
def resolver(load):
    g = b.graph()
    b.data_input(g, "x", [1])
    imp = load(g)
    G = imp.nxgraph
    G.add_node("conv1", op="conv", output_shape=[1, 2])
    G.add_node("p", op="relu", output_shape=[1])
    G.add_node("id1", op="idn", x="p", output_shape=[1])
    G.add_node("s", op="slice")
    G.add_node("s:2", op="slice")
    return imp


@pytest.mark.parametrize("ref, name", [
    ("conv1/weights/read", "conv1/weights"), ("split:1", "split"), ("a:1:2", "a"),
    ("^init", "init"), ("^a^b", "ab"), ("a^b", "a^b"), ("x/read:0", "x/read"), ("^x/read", "x"),
    ("id1", "p"), ("id1:0", "p"), ("s:2", "s:2"), ("s:1", "s"), ("s:0", "s"),
])
def test_gen_name(resolver, ref, name):
    assert resolver.gen_name(ref) == name


def test_aliases_and_lookup(resolver):
    resolver.node_alias = {"in": "out/read", "a": "conv1"}
    assert resolver.gen_name("in") == "out" and resolver.gen_name("in:0") == "in"
    assert resolver.get_node_by_name("a/read")["op"] == "conv" and resolver.gen_name("a/read") == "a"
    with pytest.raises(AssertionError, match="Graph doesn't contain required node: conv1:0"):
        resolver.get_node_by_name("conv1:0")
    rec = resolver.get_node_by_name("conv1")
    rec["mark"] = 1
    assert resolver.nxgraph.nodes["conv1"]["mark"] == 1  # the live record


def test_output_shapes_of_the_ir(load):
    g = b.graph()
    n = b.node(g, "x", "DataInput", shapes=[[-1, 224, 224, 3]])
    bad = b.node(g, "y", "DataInput", shapes=[[-2, 3]])
    huge = b.node(g, "z", "DataInput", shapes=[[1 << 40, 1 << 40]])
    imp = load(g)
    assert MMdnnImporter.get_output_shape(n, 0) == [1, 224, 224, 3]
    assert MMdnnImporter.tensor_shape_to_list(n.attr["_output_shapes"].list.shape[0]) == [-1, 224, 224, 3]
    with pytest.raises(ValueError, match="negative size -2"):
        imp.get_output_shape(bad, 0)
    with pytest.raises(ValueError, match="overflows"):
        imp.get_output_shape(huge, 0)
    with pytest.raises(IndexError, match="no output shape 1"):
        imp.get_output_shape(n, 1)


def test_output_discovery(run):
    g = b.graph()
    b.data_input(g, "x", [1, 4])
    b.data_input(g, "unused", [1])
    b.node(g, "conv/a", "Relu", ["x"])
    b.node(g, "b", "Tanh", ["conv/a"])
    b.node(g, "out", "Identity", ["b:0"])
    b.node(g, "out2", "Identity", ["b"])
    b.node(g, "side", "Sigmoid", ["conv/a"])
    b.node(g, "w/read", "Identity", ["w"])
    b.node(g, "nop", "NoOp")
    imp, graph, inputs, outputs = run(g)
    # A graph input that nothing reads stays an input (and no output).
    assert inputs == ["x", "unused"] and graph.nodes["unused"]["op"] == "external"
    assert outputs == ["out", "out2", "conv_a"] or outputs == ["out", "out2", "side"]
    assert outputs == ["out", "out2", "side"]
    # The identity's producer takes the output's name; a second identity of
    # the same producer passes that output on.
    assert graph.nodes["out"]["op"] == "tanh" and "b" not in graph
    assert graph.nodes["out2"] == {"op": "reshape", "input": "out", "shape": [1, 4], "output_shape": [1, 4],
                                   "datatype": OUT_TYPE}
    # An output is given with "_" for "/" (TensorFlow's scopes), and its node
    # bears that name, so that the writer finds it.
    g = b.graph()
    b.data_input(g, "x", [1])
    b.node(g, "block/relu", "Relu", ["x"])
    _, graph, _, outputs = run(g)
    assert outputs == ["block_relu"] and "block/relu" not in graph
    assert graph.nodes["block_relu"]["x"] == "x" and list(graph.predecessors("block_relu")) == ["x"]
    # ... unless another node bears that name already.
    b.node(g, "block_relu", "Tanh", ["x"])
    with pytest.raises(ValueError, match=r"^IR node block/relu is an output of the model, given as block_relu \(an "
                                         r"output's '/' becomes '_'\), which is the name of another node of the graph"):
        run(g)


def test_ssd_postprocess_outputs_and_box_decoding(run):
    """The post-processing node hands the boxes to gen_ssd_output; the outputs
    are its scores input and the decoded corner boxes, which match
    TensorFlow Lite's decoding."""
    import bxn_eval
    from kestrava_bxn.utils import gen_ssd_output

    class Plugin:
        """Post-processing hand-off as a plug-in, so that the test holds
        whichever tree the layer handlers are in."""

        def __init__(self, imp):
            self.imp = imp

        def import_TFLite_Detection_PostProcess(self, node):
            imp = self.imp
            scales = [node.attr[k].f for k in ("y_scale", "x_scale", "w_scale", "h_scale")]
            anchors = imp.get_node_from_graph(node, 2)["np_tensor"]
            imp.nxgraph.remove_node(imp.gen_name(node.input[2]))
            shape = imp.get_node_from_graph(node, 0)["output_shape"]
            gen_ssd_output(imp, imp.gen_name(node.input[0]), shape, "ssd_post_process", anchors, scales)

    rng = np.random.default_rng(0)
    anchors = rng.uniform(0.2, 0.8, (3, 4)).astype(np.float32)
    g = b.graph()
    b.data_input(g, "boxes", [1, 3, 4])
    b.data_input(g, "scores", [1, 3, 2])
    b.const(g, "anchors", anchors)
    b.node(g, "sig", "Sigmoid", ["scores"], [[1, 3, 2]])
    b.node(g, "TFLite_Detection_PostProcess", "TFLite_Detection_PostProcess", ["boxes", "sig", "anchors"],
           y_scale=10.0, x_scale=10.0, w_scale=5.0, h_scale=5.0)
    imp, graph, inputs, outputs = run(g, user_ops=[type("S", (), {"MMdnnImporter": Plugin})()])
    assert outputs == ["sig", "ssd_post_process_corner_concat"]
    enc = rng.normal(size=(1, 3, 4)).astype(np.float32)
    got = bxn_eval.evaluate(b.convert(graph, inputs, outputs), {"boxes": enc, "scores": np.zeros((1, 3, 2), np.float32)})
    ay, ax, ah, aw = anchors.T
    yc = enc[0, :, 0] / 10 * ah + ay
    xc = enc[0, :, 1] / 10 * aw + ax
    h = np.exp(enc[0, :, 2] / 5) * ah
    w = np.exp(enc[0, :, 3] / 5) * aw
    want = np.stack([yc - h / 2, xc - w / 2, yc + h / 2, xc + w / 2], axis=-1)[None]
    np.testing.assert_allclose(got["ssd_post_process_corner_concat"], want, rtol=1e-5, atol=1e-6)


def test_identities(load):
    g = b.graph()
    b.data_input(g, "x", [1, 2])
    b.node(g, "conv1", "Relu", ["x"])
    b.node(g, "w", "Const", shapes=[[2]], value=b.tensor([1.0, 2.0], [2]))
    b.node(g, "w/read", "Identity", ["w"])
    b.node(g, "id1", "Identity", ["conv1:0"])
    b.node(g, "id2", "Identity", ["id1"])
    b.node(g, "nn", "IdentityN", ["id2", "x"])
    b.node(g, "m", "Mul", ["nn:1", "w/read"], [[1, 2]])
    b.node(g, "k", "Relu", ["id2"])
    imp = load(g)
    graph = imp.nxgraph
    for n in imp.graph.node[:-2]:
        getattr(imp, "import_" + n.op)(n)
    assert graph.nodes["id1"] == {"op": "idn", "x": "conv1", "output_shape": [1, 2]}
    assert graph.nodes["id2"]["x"] == "conv1" and graph.has_edge("conv1", "id2")
    graph, _, outputs = imp.run()
    assert graph.nodes["k"]["x"] == "conv1"
    assert "w/read" not in graph
    # Identities that are no output leave the graph once their consumers are joined.
    assert "id2" not in graph and "nn" not in graph
    # Output 1 of IdentityN is its input 1.
    assert graph.nodes["m"]["x"] == "x" and graph.nodes["m"]["y"] == "w"
    assert outputs == ["m", "k"]


F32, I32 = b.FLOAT32, b.INT32


@pytest.mark.parametrize("tensor, expected, shape", [
    (b.tensor([2.5], [], F32), np.array([2.5], np.float32), []),
    (b.tensor([7], [2, 3], I32), np.full((2, 3), 7, np.int32), [2, 3]),
    (b.tensor([1, 2, 3, 4], [2, 2], F32), np.array([[1, 2], [3, 4]], np.float32), [2, 2]),
    # TensorFlow's reading: the last listed value repeats; values beyond the
    # element count are not read.
    (b.tensor([1, 2], [3], I32), np.array([1, 2, 2], np.int32), [3]),
    (b.tensor([1, 2, 3], [2], I32), np.array([1, 2], np.int32), [2]),
    (b.tensor([1, 2], [], F32), np.array([1], np.float32), []),
    (b.tensor(dims=[4], dtype=3, content=np.arange(4, dtype=np.int32).tobytes()), np.arange(4, dtype=np.int32), [4]),
    (b.tensor(dims=[2, 2], dtype=1, content=np.ones(4, np.float32).tobytes()), np.ones((2, 2), np.float32), [2, 2]),
])
def test_constants(run, tensor, expected, shape):
    g = b.graph()
    b.node(g, "k", "Const", value=tensor)
    b.node(g, "r", "Relu", ["k"])
    _, graph, _, _ = run(g)
    rec = graph.nodes["k"]
    assert rec["np_tensor"].dtype == expected.dtype and rec["dtype"] == expected.dtype
    np.testing.assert_array_equal(rec["np_tensor"], expected)
    assert rec["np_tensor"].shape == expected.shape and rec["shape"] == shape and rec["output_shape"] == shape
    assert rec["np_tensor"].flags.owndata or rec["np_tensor"].base is not None


# Packed values of every other code are read as the IR schema's DataType
# names it (codes 1 and 3 are float32 and int32, as listed values read them).
PACKED = [
    (2, np.array([-300, 7], np.int16)),
    (4, np.array([-(2**40), 5], np.int64)),
    (5, np.array([0, 255], np.uint8)),
    (6, np.array([65535, 1], np.uint16)),
    (7, np.array([3_000_000_000, 1], np.uint32)),
    (8, np.array([2**63, 1], np.uint64)),
    (9, np.array([0.5, -2.0], np.float16)),
    (10, np.array([1.5, 2.5, -3.0], np.float32)),
    (11, np.array([0.1, -1e300], np.float64)),
    (14, np.array([True, False, True])),
]


@pytest.mark.parametrize("code, values", PACKED)
def test_packed_constants_are_read_as_their_code_names_them(run, code, values):
    g = b.graph()
    content = values.astype(values.dtype.newbyteorder("<")).tobytes()
    b.node(g, "k", "Const", value=b.tensor(dims=[values.size], dtype=code, content=content))
    b.node(g, "r", "Relu", ["k"])
    _, graph, _, _ = run(g)
    rec = graph.nodes["k"]
    assert rec["np_tensor"].dtype == values.dtype and rec["dtype"] == values.dtype
    np.testing.assert_array_equal(rec["np_tensor"], values)


def test_packed_float32_constant_converts_to_its_values(tmp_path):
    values = np.array([1.5, 2.5, -3.0], np.float32)
    g = b.graph()
    b.data_input(g, "x", [1, 3])
    b.node(g, "k", "Const", shapes=[[3]], value=b.tensor(dims=[3], dtype=10, content=values.tobytes()))
    b.node(g, "y", "Add", ["x", "k"], shapes=[[1, 3]])
    graph, inputs, outputs = MMdnnImporter(b.save(g, tmp_path / "m")).run()
    x = np.array([[1, 2, 3]], np.float32)
    np.testing.assert_array_equal(bxn_eval.evaluate(b.convert(graph, inputs, outputs), {"x": x})["y"], x + values)


@pytest.mark.parametrize("code, content, text", [
    (0, b"\0" * 4, "Const node k holds packed values of element type code 0 (DT_UNDEFINED), which names no element type"),
    (12, b"\0" * 8, "Const node k holds packed values of element type code 12 (DT_COMPLEX64), which a bxn constant "
                    "cannot hold"),
    (15, b"ab", "Const node k holds packed values of element type code 15 (DT_STRING), which a bxn constant cannot "
                "hold"),
    (99, b"\0" * 4, "Const node k holds packed values of element type code 99, which the IR schema does not name"),
    # int8 values packed under code 1 do not fill the float32 values code 1 stands for
    (1, b"\1\2\3", "Const tensor holds 3 bytes of data, but its declared shape needs 3 elements of 4 bytes "
                   "(element type code 1 (float32))"),
])
def test_packed_constants_of_a_code_not_read_are_refused_naming_it(run, code, content, text):
    g = b.graph()
    b.node(g, "k", "Const", value=b.tensor(dims=[len(content) // 4 or 1] if code != 1 else [3], dtype=code,
                                           content=content))
    with pytest.raises(ValueError) as e:
        run(g)
    assert str(e.value) == text


@pytest.mark.parametrize("tensor, error, message", [
    (b.tensor([1], [], 9), ValueError, "Type 9 is not currently supported"),
    (b.tensor(dims=[], dtype=1, content=b"\0" * 4), AssertionError, "tf_shape is None!"),
    (b.tensor(dims=[3], dtype=1, content=b"\0" * 8), ValueError, "needs 3 elements"),
    (b.tensor([1.0], [-3], F32), ValueError, "negative size -3"),
    (b.tensor([1.0], [1 << 20, 1 << 20], F32), ValueError, "whose sizes are beyond what a bxn file can hold"),
    # NumPy refuses an empty shape whose other sizes overflow ("array is too big")
    (b.tensor([1.0], [0, 1 << 62, 1 << 62], F32), ValueError,
     r"^Const node k declares the shape \[0, 4611686018427387904, 4611686018427387904\], whose sizes are beyond"),
    (b.tensor([1.0], [0, 1 << 61, 4], F32), ValueError, "^Const node k declares the shape"),
    (b.tensor(dims=[0, 1 << 62, 1 << 62], dtype=1, content=b"\0" * 4), ValueError, "declares the shape"),
])
def test_bad_constants(run, tensor, error, message):
    g = b.graph()
    b.node(g, "k", "Const", value=tensor)
    with pytest.raises(error, match=message):
        run(g)


def test_a_constant_of_an_unread_type_is_noted_with_its_node(run):
    g = b.graph()
    b.node(g, "k", "Const", value=b.tensor([1], [], 9))
    with pytest.raises(ValueError) as e:
        run(g)
    assert str(e.value) == "Type 9 is not currently supported"
    assert e.value.__notes__ == ["the value of Const node 'k' is listed as element type 9; listed values are read "
                                 "only as float32 (1) or int32 (3)"]


def test_empty_constant_is_skipped_with_a_notice(run, capsys):
    g = b.graph()
    b.node(g, "k", "Const", value=b.tensor([], [2], F32))
    b.data_input(g, "x", [1, 2])
    b.node(g, "r", "Relu", ["x"], shapes=[[1, 2]])
    imp, graph, _, _ = run(g)
    assert "empty const: k" in capsys.readouterr().out and "k" not in graph


# Listed values sit in the field their code reads (float_val for 1, int_val
# for 3): values elsewhere are one refusal naming the constant, whatever reads
# it (they were taken for a constant without values, which the reader then
# missed).
@pytest.mark.parametrize("code, field, values, reader, shown", [
    (F32, "int_val", [1, 2], "Mul", "element type code 1 (float32), whose listed values are read from float_val, "
                                    "but lists its values in int_val"),
    (3, "float_val", [1.0, 2.0], "Mean", "element type code 3 (DT_INT32), whose listed values are read from int_val, "
                                         "but lists its values in float_val"),
    (3, "int64_val", [1, 2], "Sum", "element type code 3 (DT_INT32), whose listed values are read from int_val, "
                                    "but lists its values in int64_val"),
])
def test_a_constant_listing_its_values_in_a_field_its_code_does_not_read_is_refused(run, capsys, code, field,
                                                                                     values, reader, shown):
    g = b.graph()
    b.data_input(g, "x", [1, 2, 2, 2])
    t = b.tensor([], [2], code)
    getattr(t, field).extend(values)
    b.node(g, "c", "Const", value=t)
    b.node(g, "r", reader, ["x", "c"], shapes=[[1, 2, 2, 2] if reader == "Mul" else [1, 2]])
    with pytest.raises(ValueError) as e:
        run(g)
    assert str(e.value) == "Const node c is of " + shown
    assert "empty const" not in capsys.readouterr().out


def test_unread_graph_input_stays_an_input_layer(tmp_path, run):
    g = b.graph()
    b.data_input(g, "x", [1, 4])
    b.data_input(g, "unused", [1, 3])
    b.node(g, "r", "Relu", ["x"], [[1, 4]])
    _, graph, inputs, outputs = run(g)
    assert (inputs, outputs) == (["x", "unused"], ["r"])
    buf = b.convert(graph, inputs, outputs)
    x = np.array([[-1, 2, -3, 4]], np.float32)
    out = bxn_eval.evaluate(buf, {"x": x, "unused": np.zeros((1, 3), np.float32)})
    np.testing.assert_array_equal(out["r"], np.maximum(x, 0))


def test_a_long_name_is_held_once_by_all_its_readers(run):
    # A 100,000-character name read through a chain of 2,000 identities and
    # by 50 nodes: every record holds the one text, not a copy each.
    long = "n" * 100_000
    g = b.graph()
    b.data_input(g, long, [1, 4])
    prev = long
    for k in range(2000):
        b.node(g, f"i{k}", "Identity", [prev], [[1, 4]])
        prev = f"i{k}"
    for k in range(50):
        b.node(g, f"r{k}", "Relu", [prev], [[1, 4]])
    _, graph, _, outputs = run(g)
    texts = {id(graph.nodes[f"r{k}"]["x"]) for k in range(50)}
    assert len(outputs) == 50 and len(texts) == 1 and graph.nodes["r0"]["x"] == long


# An integer input known only at run time, where TensorFlow's integer result
# is not the real one the bxn layer computes: its mean of int32 values
# truncates toward zero (tf.reduce_mean of [1, 2] is 1), and its Pow of
# integers takes integer exponents alone (a negative one is an error).
@pytest.mark.parametrize("op, second, text", [
    ("Mean", np.array([1], np.int32), "Mean node m: averages integers computed at run time (its input 'x' holds "
                                      "int32 values); the bxn mean layer computes the real mean"),
    ("Pow", np.array([0.5], np.float32), "Pow node m: raises integers computed at run time (its input 'x' holds "
                                         "int32 values) to the power 0.5 (of 'k')"),
    ("Pow", np.array([-1], np.int32), "to the power -1 (of 'k')"),
])
def test_integers_known_at_run_time_whose_integer_result_differs_are_refused(load, op, second, text):
    g = b.graph()
    b.data_input(g, "x", [2, 3])
    g.node[-1].attr["dtype"].type = b.ir.DT_INT32
    b.const(g, "k", second)
    b.node(g, "m", op, ["x", "k"], [[2] if op == "Mean" else [2, 3]])
    with pytest.raises(ValueError, match=re.escape(text)):
        load(g).run()


def test_integers_raised_to_a_whole_power_at_run_time_convert(run):
    g = b.graph()
    b.data_input(g, "x", [2, 3])
    g.node[-1].attr["dtype"].type = b.ir.DT_INT32
    b.const(g, "k", np.array([2], np.int32))
    b.node(g, "m", "Pow", ["x", "k"], [[2, 3]])
    _, graph, _, _ = run(g)
    assert graph.nodes["m"]["op"] == "pow"
