"""Operators that common producers' exports hold, converted where the file
can compute them and compared with ONNX Runtime through the suite's
evaluator: GlobalMaxPool, Floor and Ceil of constants, Sqrt, ReduceSum,
LayerNormalization (spelled out with mean, subtract, multiply and
reciprocal-square-root layers), DequantizeLinear of 16-bit constant codes.
The torch exports build the patterns of the models that hold them (Ceil of
constant sizes, split attention, vision transformers'
layer norm, torch's remainder of a constant buffer)."""
import os
import re
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import check_against_ort, convert, model  # noqa: E402

N = helper.make_node
RNG = np.random.default_rng(7)
F32 = np.float32


def i64(*v):
    return np.array(v, np.int64)


CASES = {
    # name: (nodes, x shape, initializers, opset)
    "global_max_pool_2d": ([N("Conv", ["x", "w"], ["c"]), N("GlobalMaxPool", ["c"], ["y"])], (1, 3, 5, 4),
                           {"w": RNG.standard_normal((4, 3, 1, 1)).astype(F32)}, 13),
    "global_max_pool_1d": ([N("GlobalMaxPool", ["x"], ["y"])], (2, 3, 7), {}, 13),
    "floor_ceil_of_constants": ([N("Floor", ["k"], ["f"]), N("Ceil", ["k"], ["c"]), N("Add", ["x", "f"], ["a"]),
                                 N("Mul", ["a", "c"], ["y"])], (2, 4),
                                {"k": np.array([-1.5, -0.0, 2.5, 3.0], F32)}, 13),
    # The size arithmetic of a TensorFlow-style "same" pad: ceil(size / stride).
    "ceil_of_sizes": ([N("Cast", ["s"], ["sf"], to=TensorProto.FLOAT), N("Div", ["sf", "two"], ["q"]),
                       N("Ceil", ["q"], ["c"]), N("Cast", ["c"], ["ci"], to=TensorProto.INT64),
                       N("Concat", ["m1", "ci"], ["shape"], axis=0), N("Reshape", ["x", "shape"], ["y"])],
                      (2, 6), {"s": i64(5), "two": np.array([2.0], F32), "m1": i64(-1)}, 13),
    "sqrt": ([N("Mul", ["x", "x"], ["sq"]), N("Sqrt", ["sq"], ["y"])], (2, 5), {}, 13),
    "reduce_sum_axes_input_keepdims": ([N("Conv", ["x", "w"], ["c"]), N("ReduceSum", ["c", "a"], ["y"])],
                                       (1, 3, 4, 5), {"w": RNG.standard_normal((6, 3, 1, 1)).astype(F32),
                                                      "a": i64(1)}, 13),
    "reduce_sum_dropping": ([N("ReduceSum", ["x", "a"], ["y"], keepdims=0)], (2, 3, 4), {"a": i64(-1, 0)}, 13),
    "reduce_sum_attribute_axes": ([N("ReduceSum", ["x"], ["y"], axes=[1])], (2, 3, 4), {}, 11),
    "reduce_sum_every_axis": ([N("ReduceSum", ["x"], ["y"])], (2, 3), {}, 13),
    "layer_norm_last_axis": ([N("LayerNormalization", ["x", "g", "b"], ["y"], epsilon=1e-3)], (2, 3, 8),
                             {"g": RNG.standard_normal(8).astype(F32), "b": RNG.standard_normal(8).astype(F32)}, 17),
    "layer_norm_two_axes_no_bias": ([N("LayerNormalization", ["x", "g"], ["y"], axis=-2)], (2, 3, 4),
                                    {"g": RNG.standard_normal((3, 4)).astype(F32)}, 17),
    "layer_norm_4d": ([N("Conv", ["x", "w"], ["c"]), N("LayerNormalization", ["c", "g", "b"], ["y"], axis=1)],
                      (1, 3, 4, 5), {"w": RNG.standard_normal((6, 3, 1, 1)).astype(F32),
                                     "g": RNG.standard_normal((6, 4, 5)).astype(F32),
                                     "b": RNG.standard_normal((6, 4, 5)).astype(F32)}, 17),
    # Float weights kept as 16-bit codes: DequantizeLinear(QuantizeLinear(w)).
    "dequantised_uint16_constant": ([N("QuantizeLinear", ["w", "s", "z"], ["q"]),
                                     N("DequantizeLinear", ["q", "s", "z"], ["d"]), N("MatMul", ["x", "d"], ["y"])],
                                    (2, 4), {"w": RNG.standard_normal((4, 3)).astype(F32),
                                             "s": np.array(0.001, F32), "z": np.array(30000, np.uint16)}, 21),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_converts_as_onnx_runtime_computes(case):
    nodes, x_shape, inits, opset = CASES[case]
    check_against_ort(model(nodes, [("x", x_shape)], [("y", None)], inits, opset=opset), atol=1e-4, rtol=1e-4)


REFUSED = {
    "floor_at_run_time": ([N("Floor", ["x"], ["y"])], {}, 13,
                          "Floor node 'y': its input 'x' is computed at run time; Floor converts only on constants "
                          "(no bxn layer rounds)"),
    "layer_norm_scale_not_broadcasting": ([N("LayerNormalization", ["x", "g"], ["y"])], {"g": np.ones(4, F32)}, 17,
                                          "LayerNormalization node 'y': its scale input 'g' of shape [4] does not "
                                          "broadcast to its input's shape [2, 3]"),
    "layer_norm_double_statistics": ([N("LayerNormalization", ["x", "g"], ["y"], stash_type=11)],
                                     {"g": np.ones(3, F32)}, 17,
                                     "LayerNormalization node 'y': attribute 'stash_type' is 11; the converter computes "
                                     "LayerNormalization only with 0 or 1"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_refused(case):
    nodes, inits, opset, text = REFUSED[case]
    with pytest.raises(ValueError, match=re.escape(text)):
        convert(model(nodes, [("x", (2, 3))], [("y", None)], inits, opset=opset))


def _torch_modules(torch):
    nn = torch.nn

    class CeilOfBuffer(nn.Module):
        """Ceil of constant sizes (the exports of TensorFlow-style "same"
        padding; tracing computes a Python size's ceiling itself)."""

        def __init__(self):
            super().__init__()
            self.register_buffer("k", torch.tensor([5.0, 6.0, 7.0, -3.0, 0.5, 2.0]))

        def forward(self, x):
            return x * torch.ceil(self.k / 2.0)

    class SplitAttention(nn.Module):
        """The split-attention sum of skresnet/resnest: the branches summed."""

        def __init__(self):
            super().__init__()
            self.conv = nn.Conv2d(3, 8, 1)

        def forward(self, x):
            b = self.conv(x).reshape(1, 2, 4, 5, 6)
            return b.sum(dim=1) + b.sum(dim=(3, 4), keepdim=True).mean(dim=1)

    class Transformer(nn.Module):
        """A vision transformer's block: layer norm, sqrt scaling."""

        def __init__(self):
            super().__init__()
            self.norm = nn.LayerNorm(3)
            self.proj = nn.Linear(3, 3)

        def forward(self, x):
            t = x.flatten(2).transpose(1, 2)
            return self.proj(self.norm(t)) / torch.sqrt(t * t + 1.0)

    class Remainder(nn.Module):
        """torch's remainder of a constant buffer (Floor in its export)."""

        def __init__(self):
            super().__init__()
            self.register_buffer("k", torch.tensor([-7.5, -1.0, 2.5, 9.0, 4.0, 5.5]))

        def forward(self, x):
            return x + torch.remainder(self.k, 3.0)

    return {"ceil": CeilOfBuffer, "split_attention": SplitAttention, "transformer": Transformer,
            "remainder": Remainder}


# (LayerNormalization is torch's export from operator set 17: the transformer's only there)
@pytest.mark.parametrize("opset, which", [(opset, which) for opset in (13, 17)
                                          for which in ("ceil", "split_attention", "transformer", "remainder")
                                          if which != "transformer" or opset >= 17])
def test_torch_exports(tmp_path, which, opset):
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    module = _torch_modules(torch)[which]().eval()
    shape = (2, 6) if which in ("remainder", "ceil") else (1, 3, 5, 6)
    path = tmp_path / "m.onnx"
    torch.onnx.export(module, (torch.randn(*shape),), str(path), opset_version=opset, dynamo=False,
                      input_names=["x"], output_names=["y"])
    ops = {n.op_type for n in onnx.load(str(path)).graph.node}
    assert ops & {"Ceil", "ReduceSum", "LayerNormalization", "Floor"}, ops
    check_against_ort(path, atol=1e-4, rtol=1e-4)
