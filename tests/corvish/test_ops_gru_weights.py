"""GRUWeightsConverter against torch.nn.GRU: a blob in cuDNN's canonical order,
converted and run through the layer's equations, gives torch's outputs."""
import numpy as np
import pytest
import torch

import bxn_eval
from kestrava_bxn.trevanne import GRUWeightsConverter, cudnn_gru_blob_size


def torch_gru(in_units, units, seed):
    torch.manual_seed(seed)
    gru = torch.nn.GRU(in_units, units)
    blob = torch.cat([gru.weight_ih_l0.reshape(-1), gru.weight_hh_l0.reshape(-1),
                      gru.bias_ih_l0, gru.bias_hh_l0]).detach().numpy()
    return gru, blob


@pytest.mark.parametrize("in_units,units,steps,batch", [(4, 2, 20, 1), (4, 8, 5, 3), (1, 1, 3, 1), (7, 5, 6, 2)])
def test_converted_blob_computes_what_torch_computes(in_units, units, steps, batch):
    gru, blob = torch_gru(in_units, units, seed=in_units * 31 + units)
    assert blob.size == cudnn_gru_blob_size(in_units, units)
    w = GRUWeightsConverter(in_units, units).convert_cudnn_memblob_to_tf(blob, units, in_units)
    assert list(w) == ["W_ir", "b_ir", "W_h", "b_wh", "R_h", "b_rh"]
    assert {k: v.shape for k, v in w.items()} == {
        "W_ir": (in_units + units, 2 * units), "b_ir": (2 * units,), "W_h": (in_units, units),
        "b_wh": (units,), "R_h": (units, units), "b_rh": (units,)}
    assert all(v.dtype == np.float32 for v in w.values())
    rng = np.random.default_rng(0)
    x = rng.standard_normal((steps, batch, in_units)).astype(np.float32)
    h0 = rng.standard_normal((1, batch, units)).astype(np.float32)
    expected, h_last = gru(torch.from_numpy(x), torch.from_numpy(h0))
    got = bxn_eval.gru(x.astype(np.float64), h0, *(w[k].astype(np.float64) for k in w))
    np.testing.assert_allclose(got, expected.detach().numpy(), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(got[-1], h_last.detach().numpy()[0], rtol=1e-5, atol=1e-6)


def test_blob_of_any_shape_is_read_in_row_major_order():
    _, blob = torch_gru(3, 2, seed=1)
    conv = GRUWeightsConverter(3, 2)
    flat = conv.convert_cudnn_memblob_to_tf(blob, 2, 3)
    shaped = conv.convert_cudnn_memblob_to_tf(blob.reshape(1, -1), 2, 3)
    for key in flat:
        np.testing.assert_array_equal(flat[key], shaped[key])


@pytest.mark.parametrize("in_units,units,size", [(4, 2, 48), (4, 8, 336), (4, 1, 21)])
def test_blob_sizes_of_the_unit_count_rule(in_units, units, size):
    assert cudnn_gru_blob_size(in_units, units) == size


@pytest.mark.parametrize("args,blob,error,message", [
    ((4, 2), np.zeros(47, np.float32), ValueError, "has 47 values; a GRU of 4 inputs and 2 units needs 48"),
    ((4, 2), np.zeros(49, np.float32), ValueError, "needs 48"),
    ((4, 2), np.zeros(48, np.int32), TypeError, "must hold real numbers"),
    ((0, 2), None, ValueError, "input width must be positive"),
    ((4, -1), None, ValueError, "unit count must be positive"),
    ((4.0, 2), None, TypeError, "input width must be an integer"),
])
def test_refuses_what_is_not_a_gru_blob(args, blob, error, message):
    with pytest.raises(error, match=message):
        GRUWeightsConverter(*args).convert_cudnn_memblob_to_tf(blob, args[1], args[0])


def test_call_must_match_the_converter():
    with pytest.raises(ValueError, match="made for 4 inputs and 2 units"):
        GRUWeightsConverter(4, 2).convert_cudnn_memblob_to_tf(np.zeros(48, np.float32), 2, 5)
