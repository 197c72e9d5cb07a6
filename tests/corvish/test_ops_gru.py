"""CudnnRNN in GRU mode: the unit count, the weight constants, the state and
the parameter blob's removal."""
import numpy as np
import pytest

import irbuild as b
from kestrava_bxn.trevanne import cudnn_gru_blob_size
from opsbuild import run


def gru_model(steps=20, batch=1, in_units=4, units=2, blob_size=None, state="const", mode="gru",
              blob_first=True, state_first=True, **attrs):
    g = b.graph()
    b.data_input(g, "x", [steps, batch, in_units])
    size = cudnn_gru_blob_size(in_units, units) if blob_size is None else blob_size
    blob = lambda: b.const(g, "blob", np.linspace(-1, 1, size).astype(np.float32))  # noqa: E731
    h0 = lambda: b.const(g, "h0", np.full((1, batch, units), 0.5, np.float32))  # noqa: E731
    if blob_first:
        blob()
    if state == "const" and state_first:
        h0()
    b.const(g, "spare", np.zeros(1, np.float32))
    b.node(g, "gru1", "CudnnRNN", ["x", "h0", "spare", "blob"], shapes=[[steps, batch, units]], rnn_mode=mode, **attrs)
    if not blob_first:
        blob()
    if state == "const" and not state_first:
        h0()
    return g


KEYS = ["w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"]


# The blob and the state before the layer in the IR, or after it (imported on demand).
@pytest.mark.parametrize("blob_first,state_first", [(True, True), (False, True), (True, False), (False, False)])
def test_gru_node_and_its_constants(tmp_path, blob_first, state_first):
    m = run(tmp_path, gru_model(blob_first=blob_first, state_first=state_first))
    node = m["gru1"]
    assert node["op"] == "cudnn_gru" and node["input"] == "x" and node["h"] == "h0"
    assert node["output_shape"] == [20, 1, 2]
    assert [node[k] for k in KEYS] == ["gru1_" + k for k in KEYS]
    assert m["h0"]["op"] == "variable"
    np.testing.assert_array_equal(m["h0"]["np_tensor"], np.full((1, 1, 2), 0.5, np.float32))
    assert "blob" not in m
    w_ir = m["gru1_w_ir"]
    assert w_ir["label"] == "gru1/W_ir" and w_ir["shape"] == w_ir["output_shape"] == [6, 4]
    assert w_ir["np_dtype"] == np.float32 and "dtype" not in w_ir
    assert m.preds("gru1") == ["x", "h0"] + ["gru1_" + k for k in KEYS]
    assert m.outputs == ["gru1"]
    assert len(m.convert()) > 0


@pytest.mark.parametrize("in_units,size,units", [(4, 48, 2), (4, 336, 8), (3, 3 * 5 * 3 + 3 * 25 + 30, 5)])
def test_unit_count_from_the_blob(tmp_path, in_units, size, units):
    m = run(tmp_path, gru_model(in_units=in_units, units=units, blob_size=size))
    assert m["gru1"]["output_shape"] == [20, 1, units]
    assert m["gru1_r_h"]["shape"] == [units, units]


def test_blob_of_no_gru_size_is_refused(tmp_path):
    with pytest.raises(ValueError, match="has 49 values; a GRU of 4 inputs and 2 units needs 48"):
        run(tmp_path, gru_model(blob_size=49))


def test_zero_state_when_the_state_cannot_be_resolved(tmp_path):
    m = run(tmp_path, gru_model(batch=3, state=None))
    h = m["gru1_h"]
    assert m["gru1"]["h"] == "gru1_h"
    assert h["op"] == "variable" and h["shape"] == h["output_shape"] == [1, 3, 2]
    np.testing.assert_array_equal(h["np_tensor"], np.zeros((1, 3, 2), np.float32))
    assert h["np_tensor"].dtype == np.float32


@pytest.mark.parametrize("mode,attrs,error,match", [
    ("lstm", {}, AssertionError, "CudnnRNN import only supports GRU"),
    ("GRU", {}, AssertionError, "CudnnRNN import only supports GRU"),
    ("gr\u00fc", {}, ValueError, "not ASCII"),
    ("gru", {"direction": "bidirectional"}, ValueError, "only unidirectional GRUs"),
])
def test_modes_that_are_not_a_gru(tmp_path, mode, attrs, error, match):
    with pytest.raises(error, match=match):
        run(tmp_path, gru_model(mode=mode, **attrs))
