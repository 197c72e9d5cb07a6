"""What the NNEF importer cannot convert ends in one line naming the node and
what is wrong: parameters that no layer takes per channel, inputs without
sizes."""
import contextlib
import io

import numpy as np
import pytest

import nnef_graphs as ng
from kestrava_bxn.convert import ConversionError, convert_to_bytes

X = {"x": [1, 3, 4, 5]}


def _model(tmp_path, externals, weights, body, outputs=("y",)):
    variables = [(name, list(np.shape(a))) for name, a in weights.items()]
    text = ng.graph_text(externals, body, list(outputs), variables)
    if not weights:
        return ng.write_graph(tmp_path, text)
    return ng.write_model_dir(tmp_path / "model", text, {k: np.asarray(v, np.float32) for k, v in weights.items()})


def _refusal(path):
    """The front end's line for the model, from the importer's own text on."""
    with pytest.raises(ConversionError) as info, contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        convert_to_bytes(path)
    return str(info.value).split(": ", 1)[1]


# (id, externals, weights, body, the line after "cannot convert '…': ")
REFUSALS = [
    ("norm_rank3", {"x": [1, 3, 4]}, {k: np.ones((1, 3)) for k in "mvos"},
     ["y = batch_normalization(x, m, v, o, s, epsilon = 0.001);"],
     "NNEF operation batch_normalization (y): its mean 'm' of shape [1, 3] varies along axis 1; the layer takes "
     "one value per entry of the last axis (2) of an input of rank 3, which keeps NNEF's axis order"),
    ("norm_along_rows", X, {"m": np.ones((1, 1, 4, 1)), **{k: np.ones((1, 3)) for k in "vos"}},
     ["y = batch_normalization(x, m, v, o, s, epsilon = 0.001);"],
     "NNEF operation batch_normalization (y): its mean 'm' of shape [1, 1, 4, 1] varies along axis 2; the layer "
     "takes one value per channel (axis 1)"),
    ("norm_computed_single_value", X, {"n": np.ones((1, 1)), **{k: np.ones((1, 3)) for k in "vos"}},
     ["m = mul(n, 2.0);", "y = batch_normalization(x, m, v, o, s, epsilon = 0.001);"],
     "NNEF operation batch_normalization (y): its mean 'm' of shape [1, 1] is one value computed by the graph; "
     "the layer takes one value per channel"),
    ("prelu_slopes_with_more_axes", {"x": [2, 3]}, {"a": np.ones((1, 3, 1, 2))}, ["y = prelu(x, a);"],
     "NNEF operation prelu (y): its slopes 'a' of shape [1, 3, 1, 2] have more axes than x [2, 3]"),
    # NNEF gives every size; the parser lets these through.
    ("input_without_sizes", {"x": [1, 3, -1, -1]}, {}, ["y = relu(x);"],
     "NNEF input 'x' declares the shape [1, 3, -1, -1]: NNEF inputs have positive extents, which the model "
     "gives; no size is chosen in their place"),
    ("input_of_size_zero", {"x": [1, 0, 4, 5]}, {}, ["y = relu(x);"],
     "NNEF input 'x' declares the shape [1, 0, 4, 5]: NNEF inputs have positive extents, which the model "
     "gives; no size is chosen in their place"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_in_one_line_naming_the_node(tmp_path, case):
    _, externals, weights, body, line = case
    assert _refusal(_model(tmp_path, externals, weights, body)) == line
