"""Reshape, squeeze, unsqueeze, concat, stack, unstack, slice, split and
transpose handlers: NNEF graphs compared with the parser's shapes and the
reference interpreter's values, and the failed shape checks."""
import contextlib
import io

import numpy as np
import pytest

import nnef_graphs as ng
from kestrava.lumo.errors import ShapePropagationError
from kestrava_bxn.convert import ConversionError, convert_to_bytes

X = {"x": [1, 3, 4, 5]}

CASES = [
    # Reshapes read and write elements in NNEF order whatever the layout.
    ("flatten", X, ["a = reshape(x, shape = [1, -1]);", "b = reshape(x, shape = [0, 12, -1]);"], ["a", "b"]),
    ("to_4d", {"x": [1, 60]}, ["a = reshape(x, shape = [1, 3, 4, 5]);", "b = reshape(x, shape = [1, 60, 1, 1]);"],
     ["a", "b"]),
    ("4d_to_4d", X, ["a = reshape(x, shape = [1, 5, 3, 4]);", "b = reshape(x, shape = [0, 0, 0, 5]);"], ["a", "b"]),
    ("axis_range", X, ["a = reshape(x, shape = [12], axis_start = 1, axis_count = 2);"], ["a"]),
    # A 0 copies the extent of the input's axis at its place, also past the
    # axes reshaped (as NNEF's parser reads it).
    ("zero_past_the_range", {"x": [1, 3, 1, 5]}, ["a = reshape(x, shape = [0, 0, 0], axis_count = 2);"], ["a"]),
    ("squeeze_unsqueeze", X, [
        "m = mean_reduce(x, axes = [2, 3]);", "a = squeeze(m, axes = [2, 3]);", "b = unsqueeze(a, axes = [2, 3]);",
        "c = unsqueeze(x, axes = [0]);", "d = squeeze(c, axes = [0]);",
    ], ["a", "b", "c", "d"]),
    ("concat", X, ["a = concat([x, x, x], axis = 1);", "b = concat([x, x], axis = 3);", "c = concat([x, x], axis = 0);"],
     ["a", "b", "c"]),
    ("stack", {"x": [3, 4, 5]}, ["a = stack([x, x], axis = 0);", "b = stack([x, x], axis = 1);",
                                 "c = stack([x, x, x], axis = 3);"], ["a", "b", "c"]),
    ("unstack", X, ["[a, b, c] = unstack(x, axis = 1);", "[d, e, f, g] = unstack(x, axis = 2);"],
     ["a", "c", "d", "g"]),
    ("slice", X, [
        "a = slice(x, axes = [2, 3], begin = [1, 1], end = [3, 4]);", "b = slice(x, axes = [1], begin = [-1], end = [0]);",
        "c = slice(x, axes = [3, 1], begin = [-3, 1], end = [-1, 0]);", "d = slice(x, axes = [], begin = [], end = []);",
        "e = slice(x, axes = [3], begin = [0], end = [5], stride = [2]);",
    ], ["a", "b", "c", "d", "e"]),
    ("split", {"x": [1, 6, 4, 5]}, ["[a, b, c] = split(x, axis = 1, ratios = [1, 2, 3]);",
                                    "[d, e] = split(x, axis = 2, ratios = [1, 1]);"], ["a", "b", "c", "d", "e"]),
    ("transpose", X, ["a = transpose(x, axes = [0, 3, 1, 2]);", "b = transpose(x, axes = [1, 0, 3, 2]);",
                      "c = relu(a);"], ["a", "b", "c"]),
    ("transpose_2d", {"x": [6, 7]}, ["a = transpose(x, axes = [1, 0]);"], ["a"]),
    # An NHWC transpose in the middle: the nodes after it keep their order,
    # and the layout-free reshape after them still sees NNEF order.
    ("nhwc_transpose_chain", X, ["t = transpose(x, axes = [0, 2, 3, 1]);", "a = relu(t);",
                                 "b = reshape(a, shape = [1, -1]);", "c = reshape(b, shape = [1, 4, 5, 3]);"],
     ["a", "b", "c"]),
    ("nhwc_transpose_twice", X, ["t = transpose(x, axes = [0, 2, 3, 1]);", "u = transpose(t, axes = [0, 2, 3, 1]);",
                                 "a = reshape(t, shape = [1, -1]);", "b = relu(u);"], ["a", "b"]),
    ("nhwc_transpose_output", X, ["a = relu(x);", "t = transpose(a, axes = [0, 2, 3, 1]);"], ["t"]),
    # Graphs that compute nothing: each output is the input (or another
    # output) once the layout transposes are gone.
    ("outputs_equal_to_the_input", X, [
        "a = transpose(x, axes = [0, 2, 3, 1]);", "b = transpose(x, axes = [0, 1, 2, 3]);", "c = copy(x);",
        "d = reshape(x, shape = [0, 0, 0, 0]);", "e = squeeze(x, axes = []);", "f = unsqueeze(x, axes = []);",
    ], ["a", "b", "c", "d", "e", "f"]),
    ("output_is_the_input", X, ["y = transpose(x, axes = [0, 2, 3, 1]);"], ["y"]),
    ("output_is_another_output", X, ["a = relu(x);", "b = transpose(a, axes = [0, 2, 3, 1]);"], ["a", "b"]),
    # A node that reads both orders, and an operand of fewer axes (aligned at
    # NNEF's first axis), after such a transpose.
    ("nhwc_transpose_mixed", {"x": [1, 4, 3, 5], "y": [1, 3, 5, 2], "v": [1, 3]}, [
        "t = transpose(x, axes = [0, 2, 3, 1]);", "a = concat([t, y], axis = 3);", "b = mul(t, v);",
        "c = add(a, 1.0);",
    ], ["a", "b", "c"]),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_shape_graphs_compute_what_nnef_computes(tmp_path, case):
    pytest.importorskip("nnef_tools.interpreter.pytorch")
    _, externals, body, outputs = case
    path = ng.write_graph(tmp_path, ng.graph_text(externals, body, outputs))
    ng.check_against_reference(path, externals, outputs)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_written_models_compute_what_nnef_computes(tmp_path, case):
    pytest.importorskip("nnef_tools.interpreter.pytorch")
    _, externals, body, outputs = case
    path = ng.write_graph(tmp_path, ng.graph_text(externals, body, outputs))
    ng.check_written(path, externals, outputs)


def test_nhwc_output_transpose_gives_its_name_to_its_producer(tmp_path):
    path = ng.write_graph(tmp_path, ng.graph_text(X, ["a = relu(x);", "t = transpose(a, axes = [0, 2, 3, 1]);"], ["t"]))
    _, graph, _, outputs = ng.run_importer(path)
    assert outputs == ["t"] and "a" not in graph
    assert graph.nodes["t"]["op"] == "relu" and graph.nodes["t"]["output_shape"] == [1, 4, 5, 3]


def test_nhwc_graph_whose_output_is_its_input(tmp_path):
    externals = {"x": [1, 4, 5, 3]}
    path = ng.write_graph(tmp_path, ng.graph_text(externals, ["y = transpose(x, axes = [0, 3, 1, 2]);"], ["y"]))
    ng.check_written(path, externals, ["y"], nnef_format="nhwc")
    _, graph, _, _ = ng.run_importer(path, "nhwc")
    # The output is a layer of its own, reading the input as it is.
    y = graph.nodes["y"]
    assert (y["op"], y["input"], y["output_shape"]) == ("reshape", "x", [1, 4, 5, 3])


def test_flatten_of_nhwc_data_goes_back_to_nchw_first(tmp_path):
    path = ng.write_graph(tmp_path, ng.graph_text(X, ["a = reshape(x, shape = [1, -1]);"], ["a"]))
    _, graph, _, _ = ng.run_importer(path)
    (before,) = graph.predecessors("a")
    assert graph.nodes[before]["op"] == "transpose" and graph.nodes[before]["axes"] == [0, 3, 1, 2]
    assert graph.nodes["a"]["input"] == before


def test_reshape_that_moves_no_element_adds_no_transpose(tmp_path):
    body = ["m = mean_reduce(x, axes = [2, 3]);", "a = reshape(m, shape = [1, 3]);", "b = reshape(a, shape = [1, 3, 1, 1]);"]
    path = ng.write_graph(tmp_path, ng.graph_text(X, body, ["b"]))
    _, graph, _, _ = ng.run_importer(path)
    assert sorted(graph.nodes) == ["a", "b", "m", "x"]
    assert graph.nodes["b"]["shape"] == graph.nodes["b"]["output_shape"] == [1, 1, 1, 3]


# (id, body, node that fails, its input edges, message of the failed check)
FAILURES = [
    ("reduce_negative", "a = sum_reduce(x, axes = [-1]);", ["x"], "All items in axes must be non-negative"),
    ("reduce_rank", "a = max_reduce(x, axes = [4]);", ["x"], "All items in axes must be less than the rank of input"),
    ("reduce_unique", "a = min_reduce(x, axes = [1, 1]);", ["x"], "All items in axes must be unique"),
    ("reshape_count", "a = reshape(x, shape = [7, -1]);", ["x"],
     "Invalid reshape, number of elements in reshape does not match original shape"),
    ("reshape_two_unknowns", "a = reshape(x, shape = [-1, -1]);", ["x"],
     "Invalid reshape, number of elements in reshape does not match original shape"),
    ("squeeze_extent", "a = squeeze(x, axes = [1]);", ["x"],
     "Invalid reshape, number of elements in reshape does not match original shape"),
    ("squeeze_rank", "a = squeeze(x, axes = [4]);", ["x"], "All items in axes must be less than rank of input"),
    ("unsqueeze_rank", "a = unsqueeze(x, axes = [9]);", ["x"], "All items in axes must be less than rank of output"),
    ("concat_dims", "a = concat([x, y], axis = 1);", ["x", "y"],
     "The shapes of values[i] for all dimensions other than axis must be the same"),
    ("concat_axis", "a = concat([x, x], axis = 4);", ["x"], "The concat axis must be an axis of the values"),
    ("stack_axis", "a = stack([x, x], axis = 5);", ["x"], "Invalid stack axis"),
    ("slice_negative", "a = slice(x, axes = [-1, 4], begin = [0, 0], end = [1, 1]);", ["x"],
     "All items in axes must be non-negative"),
    ("slice_rank", "a = slice(x, axes = [4], begin = [0], end = [1]);", ["x"],
     "All items in axes must be less than the rank of input"),
    ("transpose_axes", "a = transpose(x, axes = [0, 1, 2, 4]);", ["x"],
     "transpose axes must be a permutation of the input's axes"),
    ("transpose_short", "a = transpose(x, axes = [1, 0]);", ["x"],
     "transpose axes must be a permutation of the input's axes"),
    ("binary", "a = add(x, y);", ["x", "y"],
     "Binary operands could not be broadcast together with shapes [1, 3, 4, 5], [1, 3, 8, 5]"),
]


# A value that names an axis or an extent the operation's input does not
# have ends in one line naming the operation and the value (before, the
# transpose, reshape, slice and convolutions below gave only "list index out
# of range"); the line after "cannot convert '…': ".
OUT_OF_RANGE = [
    ("transpose_more_axes", "a = transpose(x, axes = [0, 2, 3, 1, 4]);",
     "the shapes of NNEF operation transpose (a) cannot be inferred: its axes [0, 2, 3, 1, 4] name axis 4, which its "
     "input of shape [1, 3, 4, 5] does not have"),
    # (NNEF's own words where its rules check the value before they use it)
    ("transpose_axis_past_the_rank", "a = transpose(x, axes = [0, 2, 3, 7]);",
     "the shapes of NNEF operation transpose (a) cannot be inferred: axes must be a permutation of [0..3], found "
     "[0, 2, 3, 7]"),
    ("reshape_zero_past_the_rank", "a = reshape(x, shape = [0, 0, 0, 0, 0]);",
     "the shapes of NNEF operation reshape (a) cannot be inferred: its shape [0, 0, 0, 0, 0] copies (0) the extent "
     "of axis 4, which its input of shape [1, 3, 4, 5] does not have"),
    ("reshape_zero_past_the_rank_from_a_start", "a = reshape(x, shape = [0, 0], axis_start = 3);",
     "the shapes of NNEF operation reshape (a) cannot be inferred: its shape [0, 0] copies (0) the extent of axis 4, "
     "which its input of shape [1, 3, 4, 5] does not have"),
    ("slice_axis_with_end_0", "a = slice(x, axes = [7], begin = [0], end = [0]);",
     "the shapes of NNEF operation slice (a) cannot be inferred: its axes [7] name axis 7, which its input of shape "
     "[1, 3, 4, 5] does not have"),
    ("conv_of_one_dimension", "a = conv(r, w);",
     "the shapes of NNEF operation conv (a) cannot be inferred: its input of shape [60] has 1 dimension, where a "
     "convolution reads its batch and channels (dimensions 0 and 1)"),
    ("separable_filter_of_one_dimension", "a = separable_conv(x, w, v);",
     "the shapes of NNEF operation separable_conv (a) cannot be inferred: its plane filter of shape [3] has 1 "
     "dimension, where a convolution reads its batch and channels (dimensions 0 and 1)"),
    # The parser's own checks name the others.
    ("squeeze_axis", "a = squeeze(x, axes = [7]);",
     "the shapes of NNEF operation squeeze (a) cannot be inferred: axes must be in range [0,4), found [7]"),
    ("unsqueeze_axis", "a = unsqueeze(x, axes = [-9]);",
     "the shapes of NNEF operation unsqueeze (a) cannot be inferred: axes must be in range [0,5), found [-9]"),
    ("concat_axis", "a = concat([x, x], axis = -1);",
     "the shapes of NNEF operation concat (a) cannot be inferred: 'axis' must be in range [0,4), found -1"),
    ("split_axis", "[a, b] = split(x, axis = 4, ratios = [1, 1]);",
     "the shapes of NNEF operation split (a, b) cannot be inferred: axis must be in range [0,4), found 4"),
    ("slice_axis", "a = slice(x, axes = [1, 4], begin = [0, 0], end = [1, 1]);",
     "the shapes of NNEF operation slice (a) cannot be inferred: 'axes' must be in range [0,4), found [1, 4]"),
    ("reduce_axis", "a = sum_reduce(x, axes = [4]);",
     "the shapes of NNEF operation sum_reduce (a) cannot be inferred: axes must be in range [0,4), found [4]"),
    ("softmax_axis", "a = softmax(x, axes = [-1]);",
     "the shapes of NNEF operation softmax (a) cannot be inferred: axes must be in range [0,4), found [-1]"),
    ("unstack_axis", "[a, b, c] = unstack(x, axis = 7);",
     "the shapes of NNEF operation unstack (a, b, c) cannot be inferred: 'axis' must be in range [0,4), found 7"),
]


@pytest.mark.parametrize("case", OUT_OF_RANGE, ids=[c[0] for c in OUT_OF_RANGE])
def test_a_value_out_of_range_is_refused_naming_the_operation_and_the_value(tmp_path, case):
    _, line, text = case
    weights = {"w": np.ones(3, np.float32), "v": np.ones((2, 3, 1, 1), np.float32)}
    body = ["r = reshape(x, shape = [-1]);", line, "y = relu(a);"]
    graph = ng.graph_text(X, body, ["y"], [(k, list(w.shape)) for k, w in weights.items()])
    path = ng.write_model_dir(tmp_path / "m", graph, weights)
    with pytest.raises(ConversionError) as e, contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        convert_to_bytes(path)
    assert str(e.value).split(": ", 1)[1] == text


class Operation:
    """An operation object as the parser makes them, for checks the parser
    itself would refuse before the importer sees them."""

    def __init__(self, name, inputs, outputs, attribs):
        self.name, self.inputs, self.outputs, self.attribs = name, inputs, outputs, attribs


def parse_operation(line):
    import nnef

    text = ng.graph_text({"x": [1, 3, 4, 5], "y": [1, 3, 8, 5]}, [line], ["a"])
    g = nnef.parse_string(text)
    op = g.operations[-1]
    return Operation(op.name, dict(op.inputs), dict(op.outputs), dict(op.attribs))


@pytest.mark.parametrize("case", FAILURES, ids=[c[0] for c in FAILURES])
def test_failed_shape_check_leaves_bare_node_and_raises(tmp_path, case, capsys):
    _, line, edges, message = case
    path = ng.write_graph(tmp_path, ng.graph_text({"x": [1, 3, 4, 5], "y": [1, 3, 8, 5]}, ["z = add(x, 1.0);"], ["z"]))
    imp = ng.NNEFImporter(path, "nchw")
    for op in imp.graph.operations:
        getattr(imp, "import_" + op.name)(op)
    op = parse_operation(line)
    with pytest.raises(ShapePropagationError) as info:
        getattr(imp, "import_" + op.name)(op)
    assert info.value.graph is imp.nxgraph and info.value.node_name == "a"
    assert isinstance(info.value.__context__, AssertionError) and str(info.value.__context__) == message
    assert info.value.__notes__ == [message]  # (what the refusal's one line quotes)
    assert dict(imp.nxgraph.nodes["a"]) == {}
    assert sorted(imp.nxgraph.predecessors("a")) == edges


def test_a_row_variable_keeps_its_rank_where_it_is_read_as_a_tensor(tmp_path):
    """A [1, n] variable becomes [n] only for readers that take it per channel
    (a bias); concatenated, reshaped or given as an output it stays [1, n]."""
    from nnef_run import case, rand

    text = """graph G(x) -> (y, z, v)
{
    x = external<scalar>(shape = [1, 4]);
    v = variable<scalar>(shape = [1, 3], label = 'v');
    y = concat([x, v], axis = 1);
    z = reshape(v, shape = [3, 1]);
}
"""
    c = case(tmp_path, text, {"v": rand(1, 3, seed=3)})
    c.compare({"x": rand(1, 4)})
    _, graph, _, _, _ = c.converted()
    assert graph.nodes["v"]["output_shape"] == [1, 3]


@pytest.mark.parametrize("body, outputs, nodes", [
    # A copy in the middle goes; a copy that is an output gives its source its name.
    (["a = copy(x);", "b = relu(a);", "c = copy(b);", "d = copy(c);"], ["b", "d"], {"x", "b", "d"}),
    (["a = relu(x);", "c = copy(a);", "d = sigmoid(a);"], ["c", "d"], {"x", "c", "d"}),
    # A copy of an input (or of another output) as an output is the one layer
    # that holds the second name.
    (["c = copy(x);", "d = relu(x);", "e = copy(d);"], ["c", "d", "e"], {"x", "c", "d", "e"}),
])
def test_copy_is_the_identity(tmp_path, body, outputs, nodes):
    pytest.importorskip("nnef_tools.interpreter.pytorch")
    path = ng.write_graph(tmp_path, ng.graph_text(X, body, outputs))
    imp, graph, _, _ = ng.run_importer(path)
    assert set(graph.nodes) == nodes and imp.unsupported_ops == []
    ng.check_written(path, X, outputs)
