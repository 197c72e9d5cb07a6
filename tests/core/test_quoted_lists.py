"""A value a refusal quotes (a shape, axes, sizes from the model) is cut to
its first and last entries and the count, in every importer: a model's
million-entry list makes a refusal of one short line."""
import contextlib
import io
import os
import sys

import numpy as np
import pytest
from onnx import helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "dulmark"), os.path.join(HERE, "..", "pilvane")]
import nnef_graphs as ng  # noqa: E402
from onnx_e2e import convert, model  # noqa: E402

from kestrava_bxn.convert import ConversionError, convert_to_bytes  # noqa: E402

LONG = "[0, 0, 0, 0, 0, 0, 0, 0, ..., 0, 0, 0, 0] (1000 entries)"


def test_nnef_reshape_quotes_a_long_shape_cut_short(tmp_path):
    zeros = ", ".join(["0"] * 1000)
    body = [f"a = reshape(x, shape = [{zeros}]);", "y = relu(a);"]
    path = ng.write_model_dir(tmp_path / "m", ng.graph_text({"x": [1, 3, 4, 5]}, body, ["y"], []), {})
    with pytest.raises(ConversionError) as e, contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        convert_to_bytes(path)
    assert f"its shape {LONG} copies (0) the extent of axis 4" in str(e.value)
    # (short whatever the length of the model's path, which it names)
    assert len(str(e.value).replace(str(path), "")) < 400


def test_onnx_quotes_a_long_shape_cut_short():
    shape = np.array([1] * 1000 + [7], np.int64)
    m = model([helper.make_node("Reshape", ["x", "s"], ["y"])], [("x", (2, 6))], [("y", None)], {"s": shape})
    with pytest.raises(ValueError) as e:
        convert(m)
    assert "[1, 1, 1, 1, 1, 1, 1, 1, ..., 1, 1, 1, 7] (1001 entries)" in str(e.value)
    assert len(str(e.value)) < 400


@pytest.mark.parametrize("n, text", [
    (16, "[5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]"),
    (17, "[5, 6, 7, 8, 9, 10, 11, 12, ..., 18, 19, 20, 21] (17 entries)"),
])
def test_the_cut_begins_past_sixteen_entries(n, text):
    m = model([helper.make_node("Reshape", ["x", "s"], ["y"])], [("x", (2, 6))], [("y", None)],
              {"s": np.arange(5, 5 + n, dtype=np.int64)})
    with pytest.raises(ValueError) as e:
        convert(m)
    assert f"to {text}: " in str(e.value)
