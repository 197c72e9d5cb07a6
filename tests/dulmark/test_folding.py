"""Operations on data alone (variables, constants and what is folded of
them) are computed at conversion: converters write them where the data were
laid out for another framework (nnef-tools' TensorFlow and TensorFlow Lite
output feeds every convolution its filter as transpose(variable) and its bias
as unsqueeze(variable)). What the conversion makes so counts against its
budget of values made at conversion."""
import contextlib
import io

import pytest

import nnef_graphs as ng
from kestrava_bxn.convert import ConversionError, convert_to_bytes
from nnef_run import case, rand

X = {"x": [1, 3, 6, 6]}

# (id, body, weights: name -> shape, the folded results)
FOLDED = [
    # TensorFlow's filter [kh, kw, in, out], TensorFlow Lite's [out, kh, kw, in] and its depthwise [1, kh, kw, C]
    ("tf_filter", ["f = transpose(w, axes = [3, 2, 0, 1]);", "y = conv(x, f, 0.0, padding = [(1, 1), (1, 1)]);"],
     {"w": [3, 3, 3, 4]}, ["f"]),
    ("tflite_filter_and_bias", ["f = transpose(w, axes = [0, 3, 1, 2]);", "u = unsqueeze(b, axes = [0]);",
                                "y = conv(x, f, u, stride = [2, 2]);"], {"w": [4, 3, 3, 3], "b": [4]}, ["f", "u"]),
    ("tflite_depthwise", ["f = transpose(w, axes = [3, 0, 1, 2]);", "y = conv(x, f, 0.0, groups = 0);"],
     {"w": [1, 3, 3, 3]}, ["f"]),
    # NNEF's transpose of fewer axes than the tensor has: the others stay
    ("partial_transpose", ["f = transpose(w, axes = [1, 0]);", "y = conv(x, f, 0.0);"], {"w": [3, 4, 1, 1]}, ["f"]),
    ("reshape_squeeze", ["r = reshape(w, shape = [4, 3, 3, 3]);", "s = squeeze(b, axes = [0, 2]);",
                         "y = conv(x, r, unsqueeze(s, axes = [0]));"], {"w": [4, 27], "b": [1, 4, 1]}, ["r", "s"]),
    ("concat_of_filters", ["f = concat([w, v], axis = 0);", "y = conv(x, f, 0.0);"],
     {"w": [2, 3, 1, 1], "v": [3, 3, 1, 1]}, ["f"]),
    # arithmetic on data, operands aligned at their first axis as NNEF does
    ("arithmetic", ["s = mul(w, 0.5);", "t = add(s, sub(v, 1.0));", "q = div(neg(t), sqrt(abs(v)));",
                    "y = conv(x, q, sqr(sub(b, 0.5)));"], {"w": [4, 3, 1, 1], "v": [4, 1], "b": [1, 4]},
     ["s", "t", "q"]),
    # rank 0: NumPy's operations give a scalar there, not an array
    ("rank_0", ["k = constant<scalar>(shape = [], value = [2.0]);", "c = neg(k);", "d = sqr(abs(k));",
                "e = sqrt(d);", "y = mul(x, add(c, mul(d, e)));"], {}, ["c", "d", "e"]),
    # data read through a copy
    ("through_copy", ["c = copy(w);", "f = transpose(c, axes = [0, 3, 1, 2]);", "y = conv(x, f, 0.0);"],
     {"w": [4, 1, 1, 3]}, ["f"]),
    # computed bounds and statistics that were refused as computed by the graph
    ("clamp_bound", ["h = mul(hi, 1.0);", "y = clamp(x, 0.0, h);"], {"hi": [1, 3, 1, 1]}, ["h"]),
    ("norm_single_value", ["m = mul(n, 2.0);", "y = batch_normalization(x, m, v, 0.0, 1.0, epsilon = 0.001);"],
     {"n": [1, 1], "v": [1, 3]}, ["m"]),
]


@pytest.mark.parametrize("body, weights, folded", [c[1:] for c in FOLDED], ids=[c[0] for c in FOLDED])
def test_operations_on_data_are_folded_and_compute_what_nnef_defines(tmp_path, body, weights, folded):
    text = ng.graph_text(X, body, ["y"], [(k, s) for k, s in weights.items()]).replace("version 1.0;\n", "")
    values = {k: rand(*s, seed=i + 1) for i, (k, s) in enumerate(weights.items())}
    if "hi" in values:
        values["hi"][:] = 6.0
    if "v" in values and "batch_normalization" in text:
        values["v"] = abs(values["v"]) + 0.5
    c = case(tmp_path, text, values)
    c.compare({"x": rand(*X["x"])})
    _, graph, _, _, _ = c.converted()
    # Each folded result is data, read by the layers as a variable would be.
    for name in folded:
        assert name not in graph or graph.nodes[name]["op"] == "constant", name


def test_operations_on_computed_values_are_not_folded(tmp_path):
    text = ng.graph_text({**X, "e": [4, 3, 1, 1]}, ["s = mul(e, 2.0);", "y = add(x, 1.0);"], ["y", "s"])
    c = case(tmp_path, text.replace("version 1.0;\n", ""))
    _, graph, _, _, _ = c.converted()
    assert graph.nodes["s"]["op"] == "mul"


def test_folding_over_the_budget_is_refused_before_the_value_is_made(tmp_path):
    """A few bytes of text ask for a 1 GiB sum of two small constants."""
    text = ng.graph_text(X, ["a = constant<scalar>(shape = [4096, 1], value = [1.0]);",
                             "b = constant<scalar>(shape = [1, 65536], value = [2.0]);", "s = add(a, b);",
                             "y = relu(x);"], ["y", "s"])
    path = ng.write_graph(tmp_path, text)
    with pytest.raises(ConversionError) as info, contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        convert_to_bytes(path)
    assert "NNEF operation add (s) (folded at conversion): its data, of shape [4096, 65536] (1073741824 bytes), " \
           "would bring the values made at conversion to" in str(info.value)
    assert "over the budget of 268435456 bytes" in str(info.value)


def test_a_convolution_of_data(tmp_path):
    """A convolution whose input is folded data (still in NNEF's order when
    the convolution is laid out) takes its channels from NNEF's axis 1."""
    text = ng.graph_text(X, ["r = reshape(v, shape = [1, 1, 1, 18]);", "c = conv(r, w, b);",
                             "y = relu(x);"], ["y", "c"], [("v", [1, 18]), ("w", [4, 1, 1, 3]), ("b", [1, 4])])
    c = case(tmp_path, text.replace("version 1.0;\n", ""),
             {"v": rand(1, 18, seed=1), "w": rand(4, 1, 1, 3, seed=2), "b": rand(1, 4, seed=3)})
    c.compare({"x": rand(*X["x"])})
