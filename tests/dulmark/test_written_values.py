"""Cases the NNEF fuzzer found, kept small: each model, converted with both
--nnef-format layouts, gives a file that the NumPy evaluator of bxn files
computes, whose inputs and outputs have the model's shapes and whose values
are those of nnef-tools' interpreter (nnef_written.check); or it is refused
in one line naming the operation."""
import contextlib
import io

import numpy as np
import pytest

import nnef_graphs as ng
import nnef_written
from kestrava_bxn.convert import ConversionError, convert_to_bytes

pytest.importorskip("nnef_tools.interpreter.pytorch")


def _rand(*shape, seed=3):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def _model(directory, externals, weights, body, outputs):
    variables = [(name, list(np.shape(a))) for name, a in weights.items()]
    return ng.write_model_dir(directory, ng.graph_text(externals, body, outputs, variables), weights)


def _convert(path, layout):
    with contextlib.redirect_stdout(io.StringIO()):
        return convert_to_bytes(path, nnef_format=layout)


# (id, externals, weights, body, outputs)
FOUND = [
    # A scalar variable was given the shape [1]: what read it had one axis
    # more than NNEF's (an output of [3, 1] for [3]).
    ("scalar_variable_unsqueezed", {"x": [3]}, {"v": np.float32(0.6)},
     ["u = unsqueeze(v, axes = [0]);", "y = div(x, u);"], ["y"]),
    ("scalar_variable_concatenated", {"x": [2]}, {"v": np.float32(0.6)},
     ["u = unsqueeze(v, axes = [0]);", "y = concat([x, u], axis = 0);"], ["y"]),
    # A literal operand made a scalar result one of shape [1].
    ("scalar_input_plus_literal", {"x": []}, {}, ["p = add(x, 0.5);", "y = neg(p);"], ["y"]),
    ("scalar_input_relu6", {"x": []}, {}, ["y = clamp(x, 0.0, 6.0);"], ["y"]),
    # The transpose to NCHW of an input an NHWC model keeps in its declared
    # order went, and a reshape then read the input as NCHW data (max error
    # 13.6 at a scale of 12.6).
    ("nhwc_input_transposed_then_reshaped", {"x": [1, 4, 5, 6]}, {},
     ["t = transpose(x, axes = [0, 3, 1, 2]);", "r = reshape(t, shape = [1, 24, 5, 1]);", "y = mul(r, 2.0);"],
     ["y"]),
    ("nhwc_input_transposed_then_transposed", {"x": [1, 4, 5, 6]}, {},
     ["t = transpose(x, axes = [0, 3, 1, 2]);", "u = transpose(t, axes = [0, 1, 3, 2]);", "y = relu(u);"], ["y"]),
    ("constant_transposed_then_reshaped", {"x": [1, 24]}, {"c": _rand(1, 4, 2, 3)},
     ["t = transpose(c, axes = [0, 3, 1, 2]);", "r = reshape(t, shape = [1, 24]);", "y = add(x, r);"], ["y"]),
    # An operation reading a 4-D constant, whose result a transpose to NHWC
    # gives as an output under its own name, read the constant's NNEF data
    # (a file that could not be evaluated, or wrong values where the shapes
    # let it broadcast).
    ("constant_read_before_output_transpose", {"x": [1, 2, 5, 4]}, {"c": _rand(1, 1, 2, 5)},
     ["t = transpose(x, axes = [0, 3, 1, 2]);", "q = prelu(t, c);", "y = transpose(q, axes = [0, 2, 3, 1]);"],
     ["y"]),
    ("constant_added_before_output_transpose", {"x": [1, 3, 4, 5]}, {"c": _rand(1, 3, 4, 5)},
     ["a = add(x, c);", "y = transpose(a, axes = [0, 2, 3, 1]);"], ["y"]),
    # A 4-D result stored NHWC, broadcast with an operand of five axes, was
    # lined up with it in its stored order (a file that could not be
    # evaluated, or wrong values).
    ("nhwc_result_broadcast_to_five_axes", {"x": [1, 5, 4, 6]}, {"c": _rand(5, 1, 6)},
     ["a = relu(x);", "u = unsqueeze(c, axes = [1, 4]);", "y = div(a, u);"], ["y"]),
    ("nhwc_input_broadcast_to_five_axes", {"x": [1, 2, 3, 4], "e": [2, 1, 1, 1, 3]}, {},
     ["y = add(e, x);"], ["y"]),
    # The same, where the 4-D operand is an NHWC model's input transposed to
    # NCHW: the transpose went and the input was read in its declared order.
    ("nhwc_input_transposed_then_broadcast_to_five_axes", {"x": [1, 4, 6, 3]}, {"c": _rand(1, 3, 4, 1, 1)},
     ["t = transpose(x, axes = [0, 3, 1, 2]);", "y = sub(c, t);"], ["y"]),
    ("transposes_undone_then_broadcast_to_five_axes", {"x": [1, 3, 6, 5]}, {"v": _rand(1, 1, 1, 1, 1)},
     ["t = transpose(x, axes = [0, 3, 1, 2]);", "u = transpose(t, axes = [0, 2, 3, 1]);", "y = sub(u, v);"], ["y"]),
    # A transpose to NHWC that is an output and is read by other operations
    # gave them its input's name, whose data are in the other order (wrong
    # values: max error 3.1 at a scale of 2.3).
    ("output_transpose_read_by_others", {"x": [1, 4, 3, 5]}, {},
     ["t = transpose(x, axes = [0, 3, 1, 2]);", "u = transpose(t, axes = [0, 2, 3, 1]);", "s = squeeze(u, axes = [0]);",
      "y = copy(u);"], ["s", "y"]),
    # A quotient beyond float32's range: the interpreter's is infinite, the
    # evaluator's float64 one is not until rounded to float32 (NNEF fuzzer,
    # seed 9337, a divisor of 1e-40).
    ("quotient_beyond_float32", {"x": [1, 3, 2, 2]}, {"c": np.float32([1.5, 1e-40, 0.5]).reshape(1, 3, 1, 1)},
     ["y = div(x, c);"], ["y"]),
    ("output_transpose_read_by_relu", {"x": [1, 3, 4, 5]}, {},
     ["u = transpose(x, axes = [0, 2, 3, 1]);", "y = relu(u);", "r = reshape(u, shape = [1, 60]);"], ["u", "y", "r"]),
    # A convolution's filter that is also an output, or that another
    # operation reads: the convolution laid it out anew in place, and the
    # output gave [kh, kw, in, out] for NNEF's [out, in, kh, kw].
    ("conv_filter_also_an_output", {"x": [1, 4, 6, 6]}, {"w": _rand(3, 4, 3, 3)},
     ["y = conv(x, w, 0.0, padding = [(1, 1), (1, 1)]);"], ["w", "y"]),
    ("conv_filter_also_added", {"x": [1, 2, 3, 3]}, {"w": _rand(2, 2, 3, 3)},
     ["y = conv(x, w, 0.0, padding = [(1, 1), (1, 1)]);", "z = add(w, x);"], ["y", "z"]),
]


@pytest.mark.parametrize("layout", ["nchw", "nhwc"])
@pytest.mark.parametrize("case", FOUND, ids=[c[0] for c in FOUND])
def test_found_models_compute_what_nnef_computes(tmp_path, case, layout):
    _, externals, weights, body, outputs = case
    path = _model(tmp_path / "model", externals, weights, body, outputs)
    assert nnef_written.check(_convert(path, layout), path, layout) == "compared"


# (id, externals, weights, body, the refusal's end)
REFUSED = [
    # An end of 0 is the end of the axis only where every stride is 1 (NNEF's
    # parser): with a stride of 2 elsewhere the slice is empty, where the
    # converter took the whole axis (NNEF fuzzer, seed 9336).
    ("strided_slice_ending_at_zero", {"x": [1, 4, 6, 6]}, {},
     ["y = slice(x, axes = [1, 2], begin = [1, 0], end = [3, 0], stride = [2, 1]);"],
     "NNEF operation slice (y): its result holds no element along axis 2 (begin 0, end 0, where an end of 0 is "
     "position 0, as strides other than 1 are given), which no layer holds"),
    # Windows wholly in the padding under border 'ignore': NNEF's maximum of
    # no cell is -inf (NNEF fuzzer, seed 9332), its mean 0 / 0.
    ("max_pool_window_wholly_in_padding", {"x": [1, 4, 6, 6]}, {},
     ["y = max_pool(x, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (7, 1), (1, 1)], "
      "border = 'ignore');"],
     "NNEF operation max_pool (y): with border 'ignore' its first window of the rows (3 cells, stride 2, padding 7 "
     "before and 1 after 6 cells of data) lies wholly in the padding: it pools no cell"),
    ("avg_pool_last_window_wholly_in_padding", {"x": [1, 1, 4, 4]}, {},
     ["y = avg_pool(x, size = [1, 1, 2, 2], stride = [1, 1, 3, 3], padding = [(0, 0), (0, 0), (0, 0), (0, 5)], "
      "border = 'ignore');"],
     "with border 'ignore' its last window of the columns (2 cells, stride 3, padding 0 before and 5 after 4 cells "
     "of data) lies wholly in the padding: it pools no cell"),
    # Negative padding was written as negative head or tail amounts, which
    # no window layer computes.
    ("conv_negative_padding", {"x": [1, 2, 4, 3]}, {"w": _rand(1, 2, 3, 3)},
     ["y = conv(x, w, 0.0, padding = [(6, -1), (1, 0)]);"],
     "NNEF operation conv (y): its padding 6 before and -1 after is negative; a window's padding adds cells, it "
     "never removes them"),
    ("pool_negative_padding", {"x": [1, 2, 5, 5]}, {},
     ["y = max_pool(x, size = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (0, -1), (0, 0)], border = 'ignore');"],
     "NNEF operation max_pool (y): its padding 0 before and -1 after is negative; a window's padding adds cells, "
     "it never removes them"),
    # A window extent below 1 was written as it stood.
    ("pool_window_of_negative_extent", {"x": [1, 4, 6, 6]}, {},
     ["y = max_pool(x, size = [1, 1, 3, -1], stride = [1, 1, 2, 2], border = 'ignore');"],
     "NNEF operation max_pool (y): the window size [1, 1, 3, -1] has an extent below 1"),
    # Padding added by NNEF's automatic rule (no padding given) slipped past
    # the refusal of a normalised box with border 'ignore' over padding
    # (max error 0.87 at a scale of 1.7 at the border).
    ("box_normalised_ignore_automatic_padding", {"x": [1, 4, 6, 6]}, {},
     ["y = box(x, size = [1, 1, 2, 2], normalize = true, border = 'ignore');"],
     "NNEF operation box (y): a normalised box with border 'ignore' over padding cannot be written"),
    # NNEF's softmax over no axis is 1 everywhere; the layer was written
    # with no axis, which it takes for the last.
    ("softmax_over_no_axis", {"x": [1, 3, 4, 6]}, {}, ["y = softmax(x, axes = []);"],
     "NNEF operation softmax (y): its axes are empty; the softmax layer normalises over at least one axis"),
    # The parser's report of a failed shape function fails itself for an
    # operation with a list of results: its text named nothing.
    ("unstack_into_too_few_results", {"x": [3, 2]}, {}, ["[z] = unstack(x, axis = 0);", "y = relu(z);"],
     "the shapes of NNEF operation unstack (z) cannot be inferred: it gives 3 results where the graph lists 1"),
]


@pytest.mark.parametrize("case", REFUSED, ids=[c[0] for c in REFUSED])
def test_found_models_that_cannot_be_written_are_refused(tmp_path, case):
    _, externals, weights, body, text = case
    path = _model(tmp_path / "model", externals, weights, body, ["y"])
    with pytest.raises(ConversionError) as info:
        _convert(path, "nchw")
    assert str(info.value).endswith(text)
