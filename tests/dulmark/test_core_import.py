"""NNEFImporter construction, plug-ins, dispatch, graph inputs, constants and
variables, the fallback, and the helpers for callers."""
import logging
import os

import numpy as np
import pytest

import nnef_graphs as ng
from kestrava_bxn.dulmark import NNEFImporter

SIMPLE = ng.graph_text({"x": [1, 3, 4, 5]}, ["y = relu(x);"], ["y"])


@pytest.fixture
def simple(tmp_path):
    return ng.write_graph(tmp_path, SIMPLE)


def test_graph_file_imports_without_weights(simple, capsys):
    imp = NNEFImporter(simple, "nchw")
    assert imp.with_weights is False and imp.input_labels is None and imp.output_labels is None
    # What setup_logger gives (None here: pytest has configured logging).
    from kestrava_bxn.utils import setup_logger
    assert imp.nnef_format == "nchw" and imp.log_path == setup_logger()
    assert len(imp.nxgraph) == 0
    graph, inputs, outputs = imp.run()
    assert graph is imp.nxgraph and (inputs, outputs) == (["x"], ["y"])
    printed = capsys.readouterr()
    assert printed.out.splitlines() == ["Model imported successfully"]
    assert printed.err == ""  # no variables: nothing is missing
    assert imp.unsupported_ops == []


@pytest.mark.parametrize("count", [1, 3])
def test_graph_file_with_variables_names_what_it_lacks(tmp_path, capsys, count):
    variables = [(f"w{k}", [1, 3]) for k in range(count)]
    body = ["a0 = add(x, w0);"] + [f"a{k} = add(a{k - 1}, w{k});" for k in range(1, count)]
    path = ng.write_graph(tmp_path, ng.graph_text({"x": [1, 3]}, body, [f"a{count - 1}"], variables))
    imp = NNEFImporter(path, "nchw")
    # Constructed, nothing is made up yet: the front end refuses it here,
    # and nothing is said.
    assert capsys.readouterr() == ("", "")
    imp.run()
    what = "its variable gets a placeholder value" if count == 1 else f"its {count} variables get placeholder values"
    # The notice goes to stderr: the values are not the model's.
    assert capsys.readouterr().err.splitlines() == [
        f"warning: '{path}' is read without weights: {what}; give the model's directory, which holds graph.nnef "
        "and the .dat files, to read them"]


def test_directory_imports_with_weights(tmp_path, capsys):
    text = ng.graph_text({"x": [1, 3]}, ["y = add(x, w);"], ["y"], [("w", [1, 3])])
    path = ng.write_model_dir(tmp_path / "m", text, {"w": np.array([[1.0, 2.0, 3.0]])})
    imp = NNEFImporter(path, "nchw")
    assert imp.with_weights is True and capsys.readouterr().err == ""
    graph, _, _ = imp.run()
    w = graph.nodes["w"]
    # float64 weights become float32; a [1, n] constant becomes [n].
    assert w["np_tensor"].dtype == np.float32 and w["np_dtype"] == np.float32
    assert w["shape"] == w["output_shape"] == [3] and w["np_tensor"].tolist() == [1.0, 2.0, 3.0]
    assert w["label"] == "w"


def test_missing_path_is_file_not_found(tmp_path, capsys):
    with pytest.raises(FileNotFoundError, match="^Could not find input model.$"):
        NNEFImporter(str(tmp_path / "none.nnef"), "nchw")
    assert capsys.readouterr().out == ""


def test_parser_failure_is_value_error_with_the_path_in_slashes(tmp_path):
    (tmp_path / "bad.nnef").write_text("version 1.0;\ngraph G( x ) -> ( y ) { y = nothing(x); }\n")
    path = str(tmp_path) + "\\bad.nnef"
    # A backslash is a separator too: the importer loads (and names) the path with "/".
    with pytest.raises(ValueError) as info:
        NNEFImporter(path, "nchw")
    message = str(info.value)
    assert f"'{tmp_path}/bad.nnef'" in message and "nothing" in message and "failed to open" not in message


def test_plugins_made_in_order_and_process_graph_chained(tmp_path, simple):
    calls = []

    class Entry:
        def __init__(self, tag, new_path=None):
            self.tag, self.new_path = tag, new_path

        def NNEFImporter(self, host):  # noqa: N802 (the host class's name)
            calls.append(("make", self.tag, type(host).__name__))
            entry = self

            class Plugin:
                if entry.new_path is not None:
                    def process_graph(self, path):
                        calls.append(("process", entry.tag, path))
                        return entry.new_path

            return Plugin()

    other = ng.write_graph(tmp_path, SIMPLE, "other.nnef")
    imp = NNEFImporter("first\\path", "nchw", [Entry("a", "second\\path"), object(), Entry("b", other), Entry("c")])
    assert calls == [("make", "a", "NNEFImporter"), ("process", "a", "first\\path"),
                     ("make", "b", "NNEFImporter"), ("process", "b", "second\\path"), ("make", "c", "NNEFImporter")]
    assert len(imp.user_ops) == 3


def test_dispatch_plugin_first_then_table_then_fallback(tmp_path):
    text = ng.graph_text({"x": [1, 3, 4, 5]}, ["a = relu(x);", "b = sigmoid(a);", "c = exp(b);"], ["c"])
    path = ng.write_graph(tmp_path, text)
    seen = []

    def plugin(tag, handles):
        class Entry:
            def NNEFImporter(self, host):  # noqa: N802
                class P:
                    pass
                p = P()
                for name in handles:
                    def handler(op, name=name):
                        seen.append((tag, op.name))
                        host.import_unary(op, "tanh")
                    setattr(p, "import_" + name, handler)
                return p
        return Entry()

    imp = NNEFImporter(path, "nchw", [plugin("first", ["sigmoid"]), plugin("second", ["sigmoid", "exp"])])
    graph, _, _ = imp.run()
    assert seen == [("first", "sigmoid"), ("second", "exp")]
    assert [graph.nodes[n]["op"] for n in "abc"] == ["relu", "tanh", "tanh"]


def test_external_and_constant_nodes(tmp_path):
    text = ng.graph_text({"x": [1, 3, 4, 5]}, [
        "c = constant<scalar>(shape = [1, 3, 1, 1], value = [1.0, 2.0, 3.0]);",
        "k = constant<integer>(shape = [2, 2], value = [7]);",
        "y = add(x, c);",
    ], ["y", "k"])
    path = ng.write_graph(tmp_path, text)
    graph, _, _ = ng.run_importer(path)[1:]
    x = graph.nodes["x"]
    assert x["shape"] == [1, 3, 4, 5] and x["output_shape"] == [1, 4, 5, 3]
    # A constant's values reach the writer as its data (one value per channel: [n]).
    c = graph.nodes["c"]
    assert c["value"] == [1.0, 2.0, 3.0] and c["np_tensor"].shape == (3,) and c["output_shape"] == [3]
    assert c["np_tensor"].ravel().tolist() == [1.0, 2.0, 3.0]
    k = graph.nodes["k"]
    assert k["np_tensor"].dtype == np.int32 and k["np_tensor"].tolist() == [[7, 7], [7, 7]]


def test_nchw_in_capitals_keeps_inputs(tmp_path):
    path = ng.write_graph(tmp_path, SIMPLE)
    graph = ng.run_importer(path, "NCHW")[1]
    assert graph.nodes["x"]["output_shape"] == [1, 3, 4, 5]
    assert graph.nodes["y"]["output_shape"] == [1, 4, 5, 3]


@pytest.mark.parametrize("kind,shape,dtype", [
    ("scalar", [2, 3], np.float32), ("integer", [2, 3], np.int32), ("logical", [4], np.bool_), ("scalar", [], np.float32),
])
def test_placeholder_weights(tmp_path, kind, shape, dtype):
    text = ng.graph_text({"x": [1]}, [f"w = variable<{kind}>(shape = {shape}, label = 'w');", "y = relu(x);"], ["y", "w"])
    graph = ng.run_importer(ng.write_graph(tmp_path, text))[1]
    w = graph.nodes["w"]
    expected = shape  # a scalar keeps NNEF's shape [], as a scalar constant does
    assert w["np_tensor"].dtype == dtype and list(w["np_tensor"].shape) == expected
    assert w["shape"] == w["output_shape"] == expected
    if kind == "integer":
        assert 0 <= w["np_tensor"].min() and w["np_tensor"].max() <= 254
    if kind == "scalar":
        assert 0 <= w["np_tensor"].min() and w["np_tensor"].max() < 1


def test_placeholders_are_drawn_from_the_importers_own_generator(tmp_path):
    """NumPy's RandomState(0), each importer's own: the program's global
    generator is neither drawn from nor seeded, and every import of the model
    gets the same values. Scalars drawn a slice at a time are the values of
    one draw."""
    text = ng.graph_text({"x": [1]}, ["w = variable<scalar>(shape = [3, 2000000], label = 'w');",
                                      "k = variable<integer>(shape = [5], label = 'k');",
                                      "b = variable<logical>(shape = [7], label = 'b');", "y = relu(x);"],
                         ["y", "w", "k", "b"])
    path = ng.write_graph(tmp_path, text)
    np.random.seed(7)
    program = np.random.get_state()
    graph = ng.run_importer(path)[1]
    after = np.random.get_state()
    assert after[2] == program[2] and np.array_equal(after[1], program[1])
    own = np.random.RandomState(0)
    np.testing.assert_array_equal(graph.nodes["w"]["np_tensor"], own.random_sample((3, 2000000)).astype(np.float32))
    np.testing.assert_array_equal(graph.nodes["k"]["np_tensor"], own.randint(0, 255, [5]))
    np.testing.assert_array_equal(graph.nodes["b"]["np_tensor"], own.random_sample([7]).astype(np.float32) > 0.5)
    again = ng.run_importer(path)[1]
    assert all(np.array_equal(graph.nodes[n]["np_tensor"], again.nodes[n]["np_tensor"]) for n in "wkb")


def test_int64_weights_narrowed_only_when_they_fit(tmp_path):
    text = ng.graph_text({"x": [1]}, ["w = variable<integer>(shape = [2], label = 'w');", "y = relu(x);"], ["y", "w"])
    fits = ng.write_model_dir(tmp_path / "a", text, {"w": np.array([5, -6], np.int64)})
    w = ng.run_importer(fits)[1].nodes["w"]
    assert w["np_tensor"].dtype == np.int32 and w["np_tensor"].tolist() == [5, -6]
    big = ng.write_model_dir(tmp_path / "b", text, {"w": np.array([1, 2 ** 40], np.int64)})
    with pytest.raises(ValueError, match="outside the range of int32"):
        ng.run_importer(big)


def test_fallback_passes_input_through_and_reports(tmp_path, caplog):
    text = ng.graph_text({"x": [1, 3, 4, 5]}, [
        "a = tile(x, repeats = [1, 1, 2, 2]);", "(m, v) = moments(a, axes = [2, 3]);", "c = ceil(v);",
    ], ["m", "c"])
    caplog.set_level(logging.INFO)
    imp, graph, _, _ = ng.run_importer(ng.write_graph(tmp_path, text))
    assert imp.unsupported_ops == ["tile", "moments", "ceil"]
    a = graph.nodes["a"]
    assert a["op"] == "reshape" and a["input"] == "x" and a["shape"] == a["output_shape"] == [1, 4, 5, 3]
    assert list(graph.predecessors("a")) == ["x"]
    # Operations whose results or input bear other names pass through too.
    assert graph.nodes["m"]["input"] == graph.nodes["v"]["input"] == "a" and graph.nodes["c"]["input"] == "v"
    messages = [(r.levelname, r.getMessage()) for r in caplog.records][:7]
    assert messages[0] == ("INFO", "Unsupported operation: tile")
    assert messages[1] == ("INFO", f"Generating log for unsupported node: a. Log is located at {imp.log_path}")
    assert messages[2] == ("WARNING", "Attempting to add unsupported node to graph")
    assert messages[3:5] == [("INFO", "Node name: a"), ("INFO", "Operation type: tile")]
    assert messages[5][1].startswith("Input(s): ") and messages[6][1] == "Attributes: \n{'repeats': [1, 1, 2, 2]}\n"


def test_fallback_output_is_a_copy_of_the_input_shape(tmp_path):
    imp = NNEFImporter(ng.write_graph(tmp_path, SIMPLE), "nchw")
    for op in imp.graph.operations:
        if op.name == "external":
            imp.import_external(op)
            imp.import_unknown(op.__class__("custom", {}, {"input": "x"}, {"output": "u"}, None))
    imp.nxgraph.nodes["u"]["output_shape"].append(9)
    assert imp.nxgraph.nodes["x"]["output_shape"] == [1, 3, 4, 5]


def test_relabel_input_output(tmp_path, capsys):
    text = ng.graph_text({"p": [1, 3], "q": [1, 3]}, ["a = add(p, q);", "b = relu(a);", "c = neg(a);"], ["a", "b", "c"])
    imp, graph, _, _ = ng.run_importer(ng.write_graph(tmp_path, text))
    capsys.readouterr()
    inputs, outputs = imp.relabel_input_output()
    assert inputs == {"p": "input1", "q": "input2"}
    assert outputs == {"a": "output1", "b": "output2", "c": "output3"}
    assert capsys.readouterr().out.splitlines() == [
        "Output node 'a' relabelled to 'output1'", "Output node 'b' relabelled to 'output2'",
        "Output node 'c' relabelled to 'output3'"]
    assert sorted(graph.predecessors("output1")) == ["input1", "input2"]
    assert graph.nodes["output1"]["x"] == "p"  # keys keep the old names; the maps lead to the new ones


def test_matmul_transpose(tmp_path):
    text = ng.graph_text({"x": [1, 64, 7, 7]}, ["r = reshape(x, shape = [1, -1]);"], ["r"])
    imp, graph, _, _ = ng.run_importer(ng.write_graph(tmp_path, text))
    graph.add_node("v", op="relu", x="x", output_shape=[1, 7, 7, 64])
    graph.add_node("w", op="reshape", input="v", output_shape=[1, 3136])
    graph.add_edge("v", "w")
    imp.matmul_transpose(graph.nodes["w"], "w")
    tr = graph.nodes["w_tr"]
    assert tr["op"] == "transpose" and tr["axes"] == [0, 3, 1, 2] and tr["input"] == "v"
    # The transpose's shape is the one it produces.
    assert tr["output_shape"] == [1, 64, 7, 7]
    assert graph.nodes["w"]["input"] == "w_tr"
    assert list(graph.predecessors("w")) == ["w_tr"] and list(graph.predecessors("w_tr")) == ["v"]
    flat = graph.nodes["r"]
    before = dict(flat)
    graph.add_node("z", op="reshape", input="r", output_shape=[1, 3136])
    imp.matmul_transpose(graph.nodes["z"], "z")
    assert "z_tr" not in graph and dict(flat) == before


def test_fallback_without_a_tensor_input_keeps_the_graph_whole(simple):
    import types

    imp = NNEFImporter(simple, "nchw")
    op = types.SimpleNamespace(name="generate", inputs={"value": 1.0}, outputs={"result": "r"}, attribs={})
    imp.import_unknown(op)
    assert imp.unsupported_ops == ["generate"]
    assert dict(imp.nxgraph.nodes["r"]) == {"op": "generate", "output_shape": []}


def test_constant_with_the_wrong_number_of_values_is_refused(tmp_path):
    text = ng.graph_text({"x": [1]}, ["c = constant<scalar>(shape = [2, 2], value = [1.0, 2.0, 3.0]);",
                                      "y = add(x, 1.0);"], ["y", "c"])
    path = ng.write_graph(tmp_path, text)
    try:
        imp = NNEFImporter(path, "nchw")
    except ValueError:
        return  # the parser refuses it already
    with pytest.raises(ValueError, match="has 3 values for a shape of 4 elements"):
        imp.run()


def test_inputs_and_outputs_carry_their_element_type(tmp_path):
    """NNEF scalar tensors are float32; the written file says so."""
    import contextlib
    import io

    from kestrava_bxn.convert import ModelGraph, summary
    from kestrava_bxn.gastrel import KestravaExporter

    text = ng.graph_text({"x": [1, 3, 4, 5], "u": [2, 3]}, ["y = relu(x);", "z = copy(u);", "w = mul(u, 2.0);"],
                         ["y", "z", "w"])
    path = ng.write_graph(tmp_path, text)
    with contextlib.redirect_stdout(io.StringIO()):
        imp, graph, inputs, outputs = ng.run_importer(path)
        data = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    for name in inputs + outputs:
        assert graph.nodes[name]["datatype"] == np.float32, name
    text = summary(data)
    assert "no element type" not in text and text.count("float32") == 5
