"""Pad of mode edge, reflect and wrap, built from slices and concatenations:
large amounts compute ONNX Runtime's values, what the import makes grows at
most linearly with the amount (an edge and a wrap logarithmically), no
concatenation joins more than a few dozen parts, and amounts whose result a
bxn file cannot hold (or whose reflection would make more slices than the
model's budget) are refused before anything is made, as is an amount of
INT64_MIN."""
import contextlib
import io
import os
import sys
import time

import numpy as np
import pytest
from onnx import helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import check_against_ort, model  # noqa: E402

from kestrava_bxn.pilvane import ONNXImporter  # noqa: E402


def pad_model(mode, width, before, after, conv=False, channels=2):
    """x [1, channels, 3, width] padded on its last axis; then a 1x1
    convolution (the layout conversion puts the pad in NHWC) or nothing."""
    pads = np.array([0, 0, 0, before, 0, 0, 0, after], np.int64)
    nodes = [helper.make_node("Pad", ["x", "p"], ["y" if not conv else "padded"], mode=mode)]
    inits = {"p": pads}
    if conv:
        nodes.append(helper.make_node("Conv", ["padded", "w"], ["y"]))
        inits["w"] = np.linspace(-1, 1, 2 * channels).astype(np.float32).reshape(2, channels, 1, 1)
    out = width + before + after if abs(before) < 2**40 and abs(after) < 2**40 else None
    return model(nodes, [("x", [1, channels, 3, width])], [("y", None if out is None else [1, 2, 3, out])], inits,
                 opset=19 if mode == "wrap" else 13)


def imported(m):
    with contextlib.redirect_stdout(io.StringIO()):
        graph, _, _ = ONNXImporter(m.SerializeToString()).run()
    return graph


@pytest.mark.parametrize("mode", ["edge", "reflect", "wrap"])
@pytest.mark.parametrize("conv", [False, True], ids=["alone", "before_a_conv"])
def test_large_pads_compute_onnx_runtime_values(mode, conv):
    check_against_ort(pad_model(mode, 1200, 1100, 1003, conv))


@pytest.mark.parametrize("before, after", [(3, 0), (0, 5), (7, 7), (6, 2)])
def test_small_pads_and_crops_of_both_modes(before, after):
    for mode in ("edge", "reflect"):
        check_against_ort(pad_model(mode, 9, before, after))
        check_against_ort(pad_model(mode, 12, -2, after))


def widest(graph):
    """The most parts a concatenation joins, and the most readers a node has."""
    joins = max(len(r["values"]) for _, r in graph.nodes(data=True) if r["op"] == "concat")
    readers = max(len(list(graph.successors(name))) for name in graph.nodes)
    return joins, readers


def test_an_edge_takes_logarithmically_many_nodes():
    sizes = {p: imported(pad_model("edge", 4, p, p, conv=True)).number_of_nodes() for p in (1000, 65536, 10**6)}
    assert sizes[10**6] < 120 and sizes[10**6] - sizes[1000] < 50, sizes
    assert widest(imported(pad_model("edge", 4, 10**6, 10**6)))[0] <= 32


def test_a_wrap_takes_logarithmically_many_nodes():
    """Whole copies of the axis in blocks that double, and at most two slices."""
    sizes = {p: imported(pad_model("wrap", 3, p, p + 1, conv=True)).number_of_nodes() for p in (1000, 10**6)}
    assert sizes[10**6] < 120 and sizes[10**6] - sizes[1000] < 50, sizes
    assert widest(imported(pad_model("wrap", 3, 10**6, 10**6)))[0] <= 32
    check_against_ort(pad_model("wrap", 3, 1001, 998, conv=True))


def test_a_reflection_takes_linearly_many_nodes_none_of_them_wide():
    counts = {}
    for p in (4096, 16384):
        start = time.perf_counter()
        graph = imported(pad_model("reflect", p + 1, p, p, conv=True))
        counts[p] = graph.number_of_nodes(), time.perf_counter() - start
        joins, readers = widest(graph)
        assert joins <= 32 and readers <= 200, (p, joins, readers)
    # One slice per cell, and few more: linear in the amount.
    assert counts[16384][0] < 1.25 * 2 * 16384 and counts[16384][0] < 4.5 * counts[4096][0], counts


@pytest.mark.quiet_process
@pytest.mark.parametrize("amount, text", [
    (2**32, "its result of shape [1, 2, 3, 8589934596] holds the size 8589934596, larger than a bxn shape holds "
            "(2147483647)"),
    (2**63 - 1, "its sizes overflow 64-bit arithmetic"),
])
def test_an_edge_beyond_a_bxn_shape_is_refused_before_it_is_made(amount, text):
    start = time.perf_counter()
    with pytest.raises(ValueError) as e:
        imported(pad_model("edge", 4, amount, amount))
    assert str(e.value).startswith("Pad node 'y': " + text), str(e.value)
    assert time.perf_counter() - start < 5


def test_a_crop_of_int64_min_is_refused_without_negating_it():
    with pytest.raises(ValueError, match=r"^Pad node 'y': its sizes overflow 64-bit arithmetic \(0 - "
                                         "-9223372036854775808\\)"):
        imported(pad_model("reflect", 4, -2**63, 1))


def test_a_reflection_past_the_models_budget_is_refused_before_it_is_made():
    m = pad_model("reflect", 70000, 65536, 65536)
    size = len(m.SerializeToString())
    with pytest.raises(ValueError, match="^Pad node 'y': reflects 131072 cells, each a slice of its own: more than the "
                                         f"65536 a model of {size} bytes may take"):
        imported(m)
