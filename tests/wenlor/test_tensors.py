"""Tensor graph and subgraph trimming; graph inputs, constants and their
quantisation."""
import numpy as np
import pytest

import tflbuild as tb
from tflbuild import T
from kestrava_bxn.wenlor import TFLiteImporter

OUT_WARN = "WARNING: Provided output names do not exist in the graph, unable to trim outputs.\n"
IN_WARN = "WARNING: Provided input names do not exist in the graph, unable to trim inputs.\n"


def branching_model():
    # in0 -LOG-> a ; (a, in1, w) -TILE-> b ; a -CEIL-> c ; b -ROUND-> d ; outputs d, c
    tensors = [T("in0", [1, 4]), T("in1", [1, 4]), T("a", [1, 4]), T("b", [1, 4]), T("c", [1, 4]),
               T("d", [1, 4]), T("w", [4], data=np.ones(4, np.float32))]
    ops = [(0, [0], [2]), (1, [2, 1, 6], [3]), (2, [2], [4]), (3, [3], [5])]
    return tb.build(tensors, ops, [0, 1], [5, 4], ["LOG", "TILE", "CEIL", "ROUND"])


def staged(data, subgraph_names=None, upto="import_operations"):
    imp = TFLiteImporter(data, subgraph_names=subgraph_names)
    for stage in ("generate_import_graph", "import_inputs", "import_constants", "import_operations"):
        getattr(imp, stage)()
        if stage == upto:
            break
    return imp


ALL = ["in0", "in1", "a", "b", "c", "d", "w"]


@pytest.mark.parametrize("names, nodes, inputs, outputs, printed", [
    (None, ALL, ["in0", "in1"], ["d", "c"], ""),
    ([[], []], ALL, ["in0", "in1"], ["d", "c"], ""),
    ([[], ["b"]], ["in0", "in1", "a", "b", "w"], ["in0", "in1"], ["b"], ""),
    ([[], ["b", "b"]], ["in0", "in1", "a", "b", "w"], ["in0", "in1"], ["b", "b"], ""),
    ([["a"], []], ["in1", "a", "b", "c", "d", "w"], ["a"], ["d", "c"], ""),
    ([["a"], ["d"]], ["in1", "a", "b", "d", "w"], ["a"], ["d"], ""),
    # A path from one requested input to the other: everything upstream of b
    # goes (in1 and w too), the requested inputs stay.
    ([["in0", "b"], ["d"]], ["in0", "b", "d"], ["in0", "b"], ["d"], ""),
    ([[], ["d", "zz"]], ALL, ["in0", "in1"], ["d", "c"], OUT_WARN),
    ([["a"], ["d", "zz"]], ["in1", "a", "b", "c", "d", "w"], ["a"], ["d", "c"], OUT_WARN),
    # The output trim removes c, so the requested input is missing.
    ([["c"], ["b"]], ["in0", "in1", "a", "b", "w"], ["in0", "in1"], ["b"], IN_WARN),
    ([["zz"], ["zz"]], ALL, ["in0", "in1"], ["d", "c"], OUT_WARN + IN_WARN),
])
def test_trimming(names, nodes, inputs, outputs, printed, capsys):
    imp = staged(branching_model(), names, upto="generate_import_graph")
    assert sorted(imp.import_nxgraph.nodes) == sorted(nodes)
    assert list(imp.input_names) == inputs and list(imp.output_names) == outputs
    assert capsys.readouterr().out == printed
    if names and names[1] and not printed.startswith("WARNING: Provided output"):
        assert imp.output_names is not names[1]


def test_trimming_keeps_what_is_read_on_both_sides_of_the_cut():
    # x -ADD(x, k)-> a -MUL(a, k)-> b -ADD(b, m)-> c, k stored once; m -NEG-> n feeds only the last ADD.
    tensors = [T("x", [1, 4]), T("k", [4], data=np.arange(4, dtype=np.float32)), T("a", [1, 4]), T("b", [1, 4]),
               T("m", [4], data=np.ones(4, np.float32)), T("n", [4]), T("c", [1, 4])]
    add = {"type": "AddOptions", "fields": {"fused_activation_function": 0}}
    mul = {"type": "MulOptions", "fields": {"fused_activation_function": 0}}
    ops = [(0, [0, 1], [2], add), (1, [2, 1], [3], mul), (2, [4], [5]), (0, [3, 5], [6], add)]
    model = tb.build(tensors, ops, [0], [6], ["ADD", "MUL", "NEG"])
    imp = staged(model, [["b"], ["c"]], upto="generate_import_graph")
    assert sorted(imp.import_nxgraph.nodes) == ["b", "c", "m", "n"]
    imp = staged(model, [["a"], ["c"]], upto="generate_import_graph")
    assert sorted(imp.import_nxgraph.nodes) == ["a", "b", "c", "k", "m", "n"]
    g, inputs, outputs = TFLiteImporter(model, subgraph_names=[["a"], ["c"]]).run()
    assert inputs == ["a"] and g.nodes["a"]["op"] == "external" and g.nodes["b"]["y"] == "k"
    assert "x" not in g.nodes and g.nodes["k"]["op"] == "constant"


def test_tensor_graph_edges():
    imp = staged(branching_model(), upto="generate_import_graph")
    g = imp.import_nxgraph
    assert sorted(g.predecessors("b")) == ["a", "in1", "w"]
    assert list(g.nodes) == ["in0", "in1", "a", "b", "c", "d", "w"]


def test_trimmed_import_replaces_the_producer_of_a_requested_input(capsys):
    imp = staged(branching_model(), [["a"], ["d"]])
    # LOG (producer of a) is replaced by an input and not reported; CEIL is cut away.
    assert capsys.readouterr().out == "Operation TILE not supported\nOperation ROUND not supported\n"
    g = imp.nxgraph
    assert list(g.nodes) == ["in1", "w", "a"]
    assert g.nodes["a"] == {"op": "external", "datatype": np.dtype("float32"), "output_shape": [1, 4]}
    assert imp.tensor_map == {1: "in1", 6: "w", 2: "a"}


def test_replacement_also_when_the_input_side_was_not_trimmed(capsys):
    imp = staged(branching_model(), [["a", "zz"], []])
    assert capsys.readouterr().out == (IN_WARN + "Operation TILE not supported\nOperation CEIL not supported\n"
                                       "Operation ROUND not supported\n")
    assert imp.nxgraph.nodes["a"]["op"] == "external"
    assert list(imp.input_names) == ["in0", "in1"]


def test_input_nodes_and_quantisation():
    tensors = [
        T("per_tensor", [1, 3], type=tb.UINT8, quant={"scale": [0.5], "zero_point": [7]}),
        T("per_channel", [2, 3], type=tb.INT8, quant={"scale": [0.5, 0.25, 2.0], "zero_point": [0, 1, 2], "axis": 1}),
        T("scale_only", [3], quant={"scale": [1.0]}),
        T("zero_only", [3], quant={"zero_point": [1]}),
        T("empty_quant", [3], quant={"scale": [], "zero_point": []}),
        T("scalar", [], type=tb.INT32),
        T("text", [2], type=tb.STRING),
        T("fed", [3], data=np.zeros(3, np.float32)),  # an input with data stays external
    ]
    imp = staged(tb.build(tensors, [], list(range(8)), [0], []), upto="import_constants")
    g = imp.nxgraph
    assert list(g.nodes) == [t.name for t in tensors]
    r = g.nodes["per_tensor"]
    assert list(r) == ["op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis"]
    assert (r["datatype"], r["output_shape"], r["quant_axis"]) == (np.dtype("uint8"), [1, 3], 0)
    assert r["quant_scale"].tolist() == [0.5] and r["zero_point"].tolist() == [7]
    r = g.nodes["per_channel"]
    assert r["quant_scale"].tolist() == [0.5, 0.25, 2.0] and r["zero_point"].tolist() == [0, 1, 2]
    assert r["quant_axis"] == 1
    # An empty scale vector is no quantisation, as TensorFlow Lite reads it.
    for name in ("scale_only", "zero_only", "empty_quant"):
        assert "quant_scale" not in g.nodes[name] and "quant_axis" not in g.nodes[name]
    assert g.nodes["scalar"]["output_shape"] == []
    assert g.nodes["text"]["datatype"] == np.dtype(object)
    assert g.nodes["fed"] == {"op": "external", "datatype": np.dtype("float32"), "output_shape": [3]}
    assert imp.tensor_map == {i: t.name for i, t in enumerate(tensors)}


@pytest.mark.parametrize("shape, data, expected", [
    ([], np.float32([4.0]), [1]),
    (None, np.float32([1.0]), [1]),
    ([2, 3], np.arange(6, dtype=np.float32), [2, 3]),
])
def test_constant_shapes(shape, data, expected):
    tensors = [T("in", [1]), T("c", shape, data=data)]
    imp = staged(tb.build(tensors, [], [0], [1], []), upto="import_constants")
    r = imp.nxgraph.nodes["c"]
    assert list(r) == ["op", "datatype", "output_shape", "np_tensor"]
    assert r["output_shape"] == expected and list(r["np_tensor"].shape) == expected
    np.testing.assert_array_equal(r["np_tensor"].ravel(), data)


@pytest.mark.parametrize("tensor, exc", [
    (T("c", None, data=np.float32([1, 2])), ValueError),           # no shape, more than one element
    # TensorFlow Lite reads one value of a scalar's buffer and no shape with a
    # negative size: the importer made [3] and inferred the -1.
    (T("c", [], data=np.float32([1, 2, 3])), ValueError),
    (T("c", [2, -1], data=np.arange(6, dtype=np.float32)), ValueError),
    (T("c", [4], data=np.float32([1, 2])), ValueError),            # count does not fit the shape
    (T("c", [3], type=tb.INT32, data=b"\x00" * 10), ValueError),   # not a whole number of elements
    (T("c", [2], type=tb.STRING, data=b"abcdefgh"), ValueError),   # string constants cannot be viewed
    (T("c", [2], type=11, data=b"\x00" * 16), ValueError),         # no element type for code 11
    (T("c", [1], buffer=99), IndexError),                          # buffer index outside the model
])
def test_constant_errors(tensor, exc):
    imp = TFLiteImporter(tb.build([T("in", [1]), tensor], [], [0], [1], []))
    with pytest.raises(exc):
        imp.run()


def test_input_without_shape_vector_is_a_type_error():
    with pytest.raises(TypeError):
        TFLiteImporter(tb.build([T("in", None)], [], [0], [0], [])).run()


def test_tensors_without_data_and_cut_away_tensors_get_no_node(capsys):
    tensors = [T("in", [1, 4]), T("w_used", [4], data=np.ones(4, np.float32)),
               T("w_cut", [4], data=np.ones(4, np.float32)), T("mid", [1, 4]), T("x", [1, 4]), T("y", [1, 4])]
    ops = [(0, [0, 1], [3]), (0, [0, 2], [4]), (0, [3], [5])]
    imp = staged(tb.build(tensors, ops, [0], [5, 4], ["LOG"]), [[], ["y"]], upto="import_constants")
    assert list(imp.nxgraph.nodes) == ["in", "w_used"]


def test_same_name_tensors_keep_nodes_of_their_own():
    # A later tensor with a taken name is named by the graph's rule (a name
    # no tensor holds); it is never merged.
    tensors = [T("in", [1, 2]), T("in_1", [2], data=np.float32([3, 4])), T("in", [2], data=np.float32([1, 2]))]
    imp = staged(tb.build(tensors, [], [0], [0], []), upto="import_constants")
    assert list(imp.nxgraph.nodes) == ["in", "in_1", "in_2"]
    assert imp.nxgraph.nodes["in_2"]["np_tensor"].tolist() == [1, 2]
    assert imp.tensor_map == {0: "in", 1: "in_1", 2: "in_2"}


def test_a_tensor_name_that_is_not_utf8_is_refused():
    with pytest.raises(ValueError, match=r"^tensor 1 has a name that is not UTF-8 text \(.*\): b'\\xff\\xfe'$"):
        TFLiteImporter(tb.build([T("in", [1]), T(b"\xff\xfe", [1])], [], [0], [0], [])).run()


def test_tensors_without_a_name_are_named_by_the_rule():
    # None stored, or the empty name: both are no name.
    imp = staged(tb.build([T("", [1]), T(None, [2]), T("y", [2])], [], [0], [2], []), upto="import_inputs")
    assert list(imp.import_nxgraph.nodes) == ["tensor_0", "tensor_1", "y"]
    assert list(imp.input_names) == ["tensor_0"] and list(imp.output_names) == ["y"]


def test_inputs_and_outputs_keep_their_names():
    # A repeated name goes to the graph's inputs and outputs first: the
    # tensor in the middle is renamed, whatever its index.
    tensors = [T("t", [1, 2]), T("y", [1, 2]), T("t", [1, 2]), T("y", [1, 2])]
    ops = [(0, [0], [1]), (0, [1], [3])]
    imp = staged(tb.build(tensors, ops, [2], [3], ["RELU", "RELU"]), upto="import_inputs")
    assert list(imp.input_names) == ["t"] and list(imp.output_names) == ["y"]
    assert sorted(imp.import_nxgraph.nodes) == ["t", "t_1", "y", "y_1"]
    # Two inputs or outputs of one name cannot both keep it.
    with pytest.raises(ValueError, match=r"^tensors 0 and 1 are both named 'x', and both are inputs or outputs of "
                                         r"the subgraph, which a converted file names by their tensors' names$"):
        TFLiteImporter(tb.build([T("x", [1]), T("x", [1])], [(0, [0], [1])], [0], [1], ["RELU"])).run()


@pytest.mark.parametrize("which", ["inputs", "outputs"])
def test_subgraph_without_io_list(which):
    kw = {"inputs": [0], "outputs": [0]}
    kw[which] = None
    with pytest.raises(ValueError):
        TFLiteImporter(tb.build([T("in", [1])], [], opcodes=[], **kw)).run()


def test_the_programs_exception_while_a_constants_type_is_read_reaches_it(monkeypatch):
    # What the program raises while the importer looks at a constant's element
    # type (here a view whose dtype raises, as a signal handler's exception
    # would arrive) is the program's: it is not taken for "no element type".
    class ProgramError(Exception):
        pass

    class Raising(np.ndarray):
        @property
        def dtype(self):
            raise ProgramError("the program's")

    frombuffer = np.frombuffer
    model = tb.build([T("x", [1, 2]), T("c", [1, 2], data=np.float32([[1, 2]])), T("y", [1, 2])],
                     [(0, [0, 1], [2], {"type": "AddOptions", "fields": {}})], [0], [2], ["ADD"])
    importer = TFLiteImporter(model)
    monkeypatch.setattr(np, "frombuffer", lambda *a, **k: frombuffer(*a, **k).view(Raising))
    with pytest.raises(ProgramError, match="^the program's$"):
        importer.run()
