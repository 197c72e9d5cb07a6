"""Every table handler reads all of its operation or refuses it: what the
parser hands over for each operation (every argument, defaults filled in)
is what the handler declares it reads (dulmark._declared_reads), and an
operation holding more (an argument it does not read, one of a kind it does
not take, another result) is refused in one line naming the operation, its
first result and the argument. The data of a variable's file are what its
item type says: values of the declared type, or quantised codes read
through graph.quant."""
import contextlib
import io
import os

import nnef
import numpy as np
import pytest

import nnef_graphs as ng
import nnef_written
from nnef_run import refusal_line
from kestrava_bxn import dulmark
from kestrava_bxn.convert import convert_to_bytes
from kestrava_bxn.dulmark import NNEFImporter

# One invocation of each table operation, as a graph writes it, with the
# fewest arguments it can have.
EVERY_OPERATION = """version 1.0;
graph G( x, i ) -> ( y )
{
    x = external<scalar>(shape = [1, 4, 6, 6]);
    i = external<integer>(shape = [1, 4, 3, 3]);
    w = variable<scalar>(shape = [2, 4, 3, 3], label = 'w');
    c = constant<scalar>(shape = [1, 4, 1, 1], value = [0.5]);
    pf = variable<scalar>(shape = [4, 1, 3, 3], label = 'pf');
    qf = variable<scalar>(shape = [2, 4, 1, 1], label = 'qf');
    qd = variable<scalar>(shape = [4, 2, 1, 1], label = 'qd');
    f = variable<scalar>(shape = [2, 8], label = 'f');
    v01 = conv(x, w);
    v02 = box(x, size = [1, 1, 2, 2]);
    v03 = avg_pool(x, size = [1, 1, 2, 2]);
    v04 = max_pool(x, size = [1, 1, 2, 2]);
    v05 = sample(x, i, size = [1, 1, 2, 2], stride = [1, 1, 2, 2]);
    v06 = separable_conv(x, pf, qf);
    v07 = separable_deconv(x, pf, qd);
    v08 = abs(x); v09 = exp(x); v10 = log(x); v11 = neg(x); v12 = relu(x); v13 = rsqrt(x);
    v14 = sigmoid(x); v16 = sqr(x); v17 = sqrt(x); v18 = tanh(x); v19 = copy(x);
    v20 = leaky_relu(x, alpha = 0.1); v21 = prelu(x, 0.2);
    v22 = add(x, c); v23 = sub(x, 1.0); v24 = mul(x, c); v25 = div(x, 2.0); v26 = pow(x, 2.0);
    v27 = add_n([x, x]); v28 = clamp(x, 0.0, 6.0);
    v29 = max_reduce(x, axes = [1]); v30 = mean_reduce(x, axes = [1]); v31 = min_reduce(x, axes = [1]);
    v32 = sum_reduce(x, axes = [1]); v33 = softmax(x);
    v34 = pad(x, padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);
    v35 = concat([x, x], axis = 1); v36 = stack([x, x], axis = 0); [v37] = unstack(x, axis = 0);
    [v38, v39] = split(x, axis = 1, ratios = [1, 1]);
    v40 = slice(x, axes = [2], begin = [1], end = [3]); v41 = transpose(x, axes = [0, 2, 3, 1]);
    v42 = squeeze(v30, axes = [1]); v43 = unsqueeze(x, axes = [0]); v44 = reshape(x, shape = [1, -1]);
    v45 = batch_normalization(x, 0.0, 1.0, 0.0, 1.0, epsilon = 0.001);
    v46 = linear(f, f); v47 = matmul(f, f, transposeB = true);
    v48 = deconv(x, qd);
    y = relu(x);
}
"""


def test_what_the_parser_hands_over_is_what_each_handler_declares():
    declared = dulmark._declared_reads()
    graph = nnef.parse_string(EVERY_OPERATION)
    seen = set()
    for op in graph.operations:
        arguments, results = declared[op.name]
        kinds = {name: kind for name, kind, _ in arguments}
        given = {**op.inputs, **op.attribs}
        # Every argument the standard library declares, defaults filled in.
        assert sorted(given) == sorted(kinds), op.name
        for name, value in given.items():
            assert kinds[name] == "Unread" or ng.kind_fits(value, kinds[name]), (op.name, name, value)
        assert list(op.outputs) == list(results), op.name
        seen.add(op.name)
    # softsign is no operation of NNEF's: only a fragment a graph defines can
    # be named so, and the parser gives no shape for it (refused before).
    assert seen == set(declared) - {"softsign"}, "an operation of the table without an invocation here"


def _importer(tmp_path, text):
    path = ng.write_graph(tmp_path, text)
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return NNEFImporter(path, "nchw")


SMALL = ng.graph_text({"x": [1, 3, 4, 4]}, ["a = softmax(x, axes = [1]);", "y = relu(a);"], ["y"])


@pytest.mark.parametrize("position, change, text", [
    (1, lambda op: op._replace(attribs={**op.attribs, "beta": 2.0}),
     "NNEF operation softmax (a): its argument 'beta' (2.0) is none of those its handler reads (x, axes)"),
    (2, lambda op: op._replace(inputs={**op.inputs, "alpha": "x"}),
     "NNEF operation relu (y): its argument 'alpha' (the tensor 'x') is none of those its handler reads (x)"),
    (1, lambda op: op._replace(attribs={"axes": 1.5}),
     "NNEF operation softmax (a): its argument 'axes' is 1.5 where its handler reads a list of integers"),
    (1, lambda op: op._replace(attribs={"axes": [True]}),
     r"NNEF operation softmax (a): its argument 'axes' is [True] where its handler reads a list of integers"),
    (2, lambda op: op._replace(inputs={"x": 1.0}),
     "NNEF operation relu (y): its argument 'x' is 1.0 where its handler reads a tensor"),
    (2, lambda op: op._replace(outputs={**op.outputs, "index": "z"}),
     "NNEF operation relu (y): it gives the results y, index where its handler gives y ('index' is none of them)"),
], ids=["unknown_attribute", "unknown_input", "attribute_type", "logical_for_integer", "literal_for_tensor",
        "extra_result"])
def test_an_operation_holding_more_than_its_handler_reads_is_refused(tmp_path, position, change, text):
    imp = _importer(tmp_path, SMALL)
    imp.graph.operations[position] = change(imp.graph.operations[position])
    with pytest.raises(ValueError) as info, contextlib.redirect_stdout(io.StringIO()):
        imp.run()
    assert str(info.value) == text


@pytest.mark.parametrize("body, text", [
    # sample's handler pools windows without the indices it is given.
    (["i = external<integer>(shape = [1, 3, 4, 4]);", "y = sample(x, i, size = [1, 1, 2, 2], stride = [1, 1, 2, 2]);"],
     "NNEF operation sample (y): its argument 'index' (the tensor 'i') is not read by its handler"),
    (["y = relu(1.0);"], "NNEF operation relu (y): its argument 'x' is 1.0 where its handler reads a tensor"),
])
def test_invocations_of_the_text_the_handler_does_not_read_are_refused(tmp_path, body, text):
    graph = ng.graph_text({"x": [1, 3, 4, 4]}, body, ["y"])
    if "i = external" in graph:
        graph = graph.replace("G( x )", "G( x, i )")
    path = ng.write_graph(tmp_path, graph)
    assert refusal_line(path).endswith(text)


@pytest.mark.parametrize("version, text", [
    ("4294967297.0", "holds the major version number 4294967297 at line 1, column 9"),
    ("1.4294967296", "holds the minor version number 4294967296 at line 1, column 11"),
])
def test_a_version_beyond_32_bits_is_refused_not_narrowed(tmp_path, version, text):
    path = ng.write_graph(tmp_path, ng.graph_text({"x": [1, 3]}, ["y = relu(x);"], ["y"]).replace("1.0", version, 1))
    line = refusal_line(path)
    assert text in line and "beyond the 32 bits the NNEF parser reads integers into" in line, line


# ---------------------------------------------------------------------------
# Tensor files

CONV = ng.graph_text({"x": [1, 3, 5, 5]}, ["y = conv(x, w, b, padding = [(1, 1), (1, 1)]);"], ["y"],
                     [("w", [4, 3, 3, 3]), ("b", [1, 4])])


def _model_with_codes(directory, codes, quantised, quant, declared="scalar"):
    os.makedirs(directory)
    text = CONV if declared == "scalar" else ng.graph_text(
        {"x": [1, 3]}, [f"w = variable<{declared}>(shape = [4, 3, 3, 3], label = 'w');", "y = relu(x);"], ["y", "w"])
    ng.write_graph(directory, text)
    with open(os.path.join(directory, "w.dat"), "wb") as f:
        nnef.write_tensor(f, codes, quantized=quantised)
    with open(os.path.join(directory, "b.dat"), "wb") as f:
        nnef.write_tensor(f, np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4))
    if quant:
        ng.write_graph(directory, f'"w": {quant};\n', "graph.quant")
    return str(directory)


ZP_U8 = "zero_point_linear_quantize(zero_point = 128, scale = 0.01, bits = 8, signed = false, symmetric = false)"
# (id, item type, quantised, graph.quant entry of w)
DEQUANTISED = [
    ("quint8_zero_point", np.uint8, ZP_U8),
    ("qint8_zero_point_per_channel", np.int8,
     "zero_point_linear_quantize(zero_point = [0, 1, -2, 3], scale = [0.01, 0.02, 0.03, 0.04], bits = 8, "
     "signed = true, symmetric = true)"),
    ("qint32_zero_point", np.int32,
     "zero_point_linear_quantize(zero_point = 0, scale = 0.0000001, bits = 32, signed = true, symmetric = false)"),
    ("quint8_min_max", np.uint8, "min_max_linear_quantize(min = -1.0, max = 2.0, bits = 8, signed = false, "
                                 "symmetric = false)"),
    ("qint8_min_max_signed_symmetric", np.int8, "min_max_linear_quantize(min = [-1.0, -2.0, 0.0, 1.0], max = 2.0, "
                                                "bits = 8, signed = true, symmetric = true)"),
    ("quint8_linear", np.uint8, "linear_quantize(min = -1.0, max = 2.0, bits = 8)"),
]


def _codes(dtype, seed=3):
    info = np.iinfo(dtype)
    lo, hi = max(info.min, -1000), min(info.max, 1000)
    return np.random.default_rng(seed).integers(lo, hi + 1, size=(4, 3, 3, 3)).astype(dtype)


@pytest.mark.parametrize("dtype, quant", [c[1:] for c in DEQUANTISED], ids=[c[0] for c in DEQUANTISED])
def test_quantised_codes_are_dequantised_as_their_quantisation_says(tmp_path, dtype, quant):
    """Compared with nnef-tools' interpreter on the model whose variables it
    dequantises itself (nnef_reference)."""
    path = _model_with_codes(tmp_path / "m", _codes(dtype), True, quant)
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        buf = convert_to_bytes(path)
    assert nnef_written.check(buf, path, "nchw") == "compared"


def test_the_quantisation_of_tensors_other_than_variables_is_not_read_and_one_notice_says_so(tmp_path):
    """As nnef-tools writes a quantised TensorFlow Lite model: its variables
    as codes, and a quantisation for the input and every result. The file
    computes the model unquantised (nnef-tools' interpreter with only the
    variables dequantised), and one line on standard error says so."""
    directory = str(tmp_path / "m")
    os.makedirs(directory)
    ng.write_graph(directory, ng.graph_text(
        {"x": [1, 3, 6, 6]}, ["c = conv(x, w, 0.0, padding = [(1, 1), (1, 1)]);", "r = relu(c);",
                              "p = max_pool(r, size = [1, 1, 2, 2], stride = [1, 1, 2, 2]);", "y = mul(p, 0.5);"],
        ["y"], [("w", [4, 3, 3, 3])]))
    with open(os.path.join(directory, "w.dat"), "wb") as f:
        nnef.write_tensor(f, _codes(np.int8), quantized=True)
    step = "zero_point_linear_quantize(zero_point = -3, scale = 0.0625, bits = 8, signed = true, symmetric = false)"
    ng.write_graph(directory, "".join(f'"{t}": {step};\n' for t in ("x", "w", "c", "r", "p", "y")), "graph.quant")
    err = io.StringIO()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
        buf = convert_to_bytes(directory)
    assert err.getvalue().splitlines() == [
        f"notice: '{directory}': graph.quant quantises 5 tensors other than variables (x, c, r and 2 more): the "
        "conversion does not read their quantisation, and the converted model computes them in float, unquantised"]
    assert nnef_written.check(buf, directory, "nchw") == "compared"
    # without them, nothing is said
    ng.write_graph(directory, f'"w": {step};\n', "graph.quant")
    err = io.StringIO()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
        assert convert_to_bytes(directory) == buf
    assert err.getvalue() == ""


# (id, item type, quantised, graph.quant entry, declared type, the refusal's end)
REFUSED = [
    ("codes_without_quantisation", np.uint8, True, None, "scalar",
     "its file holds quantised codes (QUINT8) and graph.quant gives no quantisation for it: the codes do not say "
     "which values they stand for"),
    ("signed_codes_of_linear_quantize", np.int8, True, "linear_quantize(min = -1.0, max = 2.0, bits = 8)", "scalar",
     "its file holds signed codes (QINT8) where linear_quantize gives unsigned ones"),
    ("logarithmic_codes", np.int8, True, "logarithmic_quantize(max = 2.0, bits = 8)", "scalar",
     "its file holds quantised codes (QINT8) quantised by logarithmic_quantize, whose codes this converter does "
     "not read; it dequantises zero_point_linear_quantize, min_max_linear_quantize and linear_quantize"),
    ("plain_integers_for_a_scalar_tensor", np.uint8, False, None, "scalar",
     "its file holds items of type uint8 for a scalar tensor; NNEF stores a scalar tensor as reals, or as "
     "quantised codes (QINT or QUINT items) with their quantisation in graph.quant"),
    ("plain_integers_with_a_quantisation", np.int16, False, ZP_U8, "scalar",
     "its file holds items of type int16 for a scalar tensor"),
    ("logicals_for_a_scalar_tensor", np.bool_, False, None, "scalar", "its file holds items of type bool"),
    ("reals_for_an_integer_tensor", np.float32, False, None, "integer",
     "its file holds items of type float32 for an integer tensor; NNEF stores an integer tensor as signed or "
     "unsigned integers"),
]


@pytest.mark.parametrize("dtype, quantised, quant, declared, text", [c[1:] for c in REFUSED],
                         ids=[c[0] for c in REFUSED])
def test_data_whose_item_type_does_not_say_their_values_are_refused(tmp_path, dtype, quantised, quant, declared,
                                                                    text):
    codes = _codes(dtype) if dtype not in (np.bool_, np.float32) else np.ones((4, 3, 3, 3), dtype)
    path = _model_with_codes(tmp_path / "m", codes, quantised, quant, declared)
    line = refusal_line(path)
    assert "NNEF variable 'w' (file '" in line and text in line, line


# Per-channel arrays of a quantisation that do not broadcast at NNEF's first
# axis lie along the tensor's one axis of their extent, as nnef-tools writes
# a full-integer TensorFlow Lite model: each bias [1, C] with C scales, each
# depthwise filter [1, kh, kw, C] with C. (tensor shape, read as codes along)
def _per_channel_model(directory, filter_shape):
    os.makedirs(directory)
    channels = filter_shape[3]
    ng.write_graph(directory, ng.graph_text(
        {"x": [1, channels, 5, 5]}, ["f = transpose(w, axes = [3, 0, 1, 2]);",
                                     "y = conv(x, f, b, groups = 0, padding = [(1, 1), (1, 1)]);"], ["y"],
        [("w", filter_shape), ("b", [1, channels])]))
    rng = np.random.default_rng(5)
    w = rng.integers(-127, 128, size=filter_shape).astype(np.int8)
    b = rng.integers(-1000, 1000, size=(1, channels)).astype(np.int32)
    for name, codes in (("w", w), ("b", b)):
        with open(os.path.join(directory, name + ".dat"), "wb") as f:
            nnef.write_tensor(f, codes, quantized=True)
    scales = [0.01 * (k + 1) for k in range(channels)]
    ng.write_graph(directory, "".join(
        f'"{t}": zero_point_linear_quantize(zero_point = {[0] * channels}, scale = {scales}, bits = {bits}, '
        f'signed = true, symmetric = true);\n' for t, bits in (("w", 8), ("b", 32))), "graph.quant")
    return str(directory), w, b, np.array(scales)


def test_per_channel_arrays_lie_along_the_tensors_one_axis_of_their_extent(tmp_path):
    path, w, b, scales = _per_channel_model(tmp_path / "m", [1, 3, 3, 4])
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        buf = convert_to_bytes(path)
        imp = NNEFImporter(path, "nchw")
        graph, _, _ = imp.run()
    assert nnef_written.check(buf, path, "nchw") == "compared"
    # The values of channel k are its codes times scale k.
    np.testing.assert_allclose(graph.nodes["b"]["np_tensor"].reshape(-1), b.reshape(-1) * scales, rtol=1e-6)
    f = graph.nodes[graph.nodes["y"]["filter"]]["np_tensor"]  # [kh, kw, C, 1]
    np.testing.assert_allclose(f[..., 0], w[0] * scales, rtol=1e-6)


def test_per_channel_arrays_of_an_extent_several_axes_have_are_refused(tmp_path):
    path, _, _, _ = _per_channel_model(tmp_path / "m", [1, 3, 3, 3])
    assert refusal_line(path).endswith(
        "NNEF variable 'w' (file '" + os.path.join(path, "w.dat") + "'): its quantisation's zero_point of shape [3] "
        "does not broadcast to the tensor's shape [1, 3, 3, 3], and 3 of its axes have 3 entries: which one the "
        "values lie along is not said")
