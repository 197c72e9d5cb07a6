"""A refusal quotes what the model holds cut short: an attribute of a
megabyte gives a refusal of one short line in every importer, saying how
long the value is."""
import contextlib
import io
import os
import re
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "dulmark"))
sys.path.insert(0, os.path.join(HERE, "pilvane"))

LONG = "q" * 1_000_000


def nnef_refusal(tmp_path, line):
    from nnef_graphs import graph_text, run_importer, write_graph
    text = graph_text({"x": [1, 2, 5, 5]}, [line], ["y"], variables=[("w", [3, 2, 3, 3])] if "conv" in line else ())
    path = write_graph(tmp_path, text)
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as e:
        run_importer(path)
    return str(e.value)


def onnx_refusal(**attrs):
    import numpy as np
    from onnx import helper
    from onnx_e2e import convert, model
    w = np.ones((3, 2, 3, 3), np.float32)
    m = model([helper.make_node("Conv", ["x", "w"], ["y"], **attrs)], [("x", (1, 2, 5, 5))], [("y", None)], {"w": w})
    with pytest.raises(ValueError) as e:
        convert(m)
    return str(e.value)


@pytest.mark.parametrize("where", ["nnef_pad", "nnef_conv", "onnx_auto_pad", "onnx_attribute_name"])
def test_a_refusal_quotes_a_long_value_cut_short(tmp_path, where):
    if where == "nnef_pad":
        text = nnef_refusal(tmp_path, f"y = pad(x, padding = [(0, 0), (0, 0), (1, 1), (1, 1)], border = '{LONG}');")
    elif where == "nnef_conv":
        text = nnef_refusal(tmp_path, f"y = conv(x, w, 0.0, padding = [(1, 1), (1, 1)], border = '{LONG}');")
    elif where == "onnx_auto_pad":
        text = onnx_refusal(auto_pad=LONG)
    else:
        text = onnx_refusal(**{LONG: 1})
    assert "q" * 63 in text and "q" * 65 not in text, text[:300]
    assert re.search(r"\.\.\.'? \(100000[02] characters\)", text), text
    assert len(text) < 400 and "\n" not in text
