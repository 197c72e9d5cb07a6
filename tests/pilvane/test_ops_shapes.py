"""Tensor and shape handlers: tables of ONNX cases (attribute and input forms,
folding of constants) converted end to end and compared with ONNX Runtime;
refusals of what cannot be converted."""
import os
import re
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import _from_layer, _to_layer, check_against_ort, convert, model  # noqa: E402

import bxnfile  # noqa: E402
from kestrava.bxnx.Op import Op  # noqa: E402

RNG = np.random.default_rng(31)
I64 = np.int64


def i64(*v):
    return np.array(v, I64)


def run(nodes, x_shape, inits=None, opset=13, conv=False):
    """One model from x through `nodes` to y; with `conv`, x first goes through
    a 1x1 convolution, so that the nodes work on converted (NHWC) data."""
    inits = dict(inits or {})
    if conv:
        nodes = [helper.make_node("Conv", ["x0", "w"], ["x"])] + list(nodes)
        inits["w"] = RNG.standard_normal((x_shape[1], x_shape[1], 1, 1)).astype(np.float32)
        inputs = [("x0", x_shape)]
    else:
        inputs = [("x", x_shape)]
    return check_against_ort(model(nodes, inputs, [("y", None)], inits, opset=opset))


N = helper.make_node

CASES = {
    # name: (nodes, x shape, initializers, opset, behind a convolution)
    "reshape_flatten_conv": ([N("Reshape", ["x", "s"], ["y"])], (1, 3, 4, 5), {"s": i64(1, -1)}, 13, True),
    "reshape_copy_zero": ([N("Reshape", ["x", "s"], ["y"])], (2, 3, 4, 5), {"s": i64(0, 0, -1)}, 13, True),
    "reshape_split_channels": ([N("Reshape", ["x", "s"], ["y"])], (1, 6, 2, 2), {"s": i64(1, 2, 3, 4)}, 13, True),
    "flatten_axis1": ([N("Flatten", ["x"], ["y"])], (1, 3, 4, 5), {}, 13, True),
    "flatten_axis2": ([N("Flatten", ["x"], ["y"], axis=2)], (2, 3, 4, 5), {}, 13, True),
    "squeeze_attr": ([N("Squeeze", ["x"], ["y"], axes=[2, 3])], (1, 6, 1, 1), {}, 11, True),
    "squeeze_input": ([N("Squeeze", ["x", "a"], ["y"])], (1, 6, 1, 1), {"a": i64(-1, -2)}, 13, True),
    "squeeze_all_ones": ([N("Squeeze", ["x"], ["y"])], (1, 6, 1, 1), {}, 13, False),
    "unsqueeze_attr": ([N("Unsqueeze", ["x"], ["y"], axes=[0, 3])], (2, 3), {}, 11, False),
    "unsqueeze_input": ([N("Unsqueeze", ["x", "a"], ["y"])], (2, 3), {"a": i64(-1)}, 13, False),
    "unsqueeze_vector": ([N("Unsqueeze", ["x", "a"], ["y"])], (3,), {"a": i64(0)}, 13, False),
    "transpose_to_nhwc": ([N("Transpose", ["x"], ["y"], perm=[0, 2, 3, 1])], (1, 3, 4, 5), {}, 13, True),
    "transpose_no_perm": ([N("Transpose", ["x"], ["y"])], (2, 3, 4), {}, 13, False),
    "transpose_5d_shuffle": ([N("Reshape", ["x", "s"], ["r"]), N("Transpose", ["r"], ["t"], perm=[0, 2, 1, 3, 4]),
                              N("Reshape", ["t", "s2"], ["y"])], (1, 6, 2, 3),
                             {"s": i64(1, 2, 3, 2, 3), "s2": i64(1, 6, 2, 3)}, 13, True),
    "concat_channels": ([N("Relu", ["x"], ["r"]), N("Concat", ["x", "r"], ["y"], axis=1)], (1, 3, 4, 5), {}, 13,
                        True),
    "concat_constant": ([N("Concat", ["x", "k"], ["y"], axis=-1)], (2, 3), {"k": np.ones((2, 2), np.float32)}, 13,
                        False),
    "expand_broadcast": ([N("Expand", ["x", "s"], ["y"])], (3, 1), {"s": i64(2, 1, 4)}, 13, False),
    "expand_spatial": ([N("Expand", ["x", "s"], ["y"])], (1, 3, 1, 1), {"s": i64(1, 3, 4, 4)}, 13, True),
    "shape_gather_reshape": ([N("Shape", ["x"], ["sh"]), N("Gather", ["sh", "i"], ["g"], axis=0),
                              N("Div", ["g", "two"], ["h"]), N("Concat", ["one", "h", "m1"], ["s"], axis=0),
                              N("Reshape", ["x", "s"], ["y"])], (1, 6, 2, 2),
                             {"i": i64(1), "two": i64(2), "one": i64(1), "m1": i64(-1)}, 13, True),
    "cast_constant_shape": ([N("Cast", ["k"], ["kf"], to=TensorProto.INT64), N("Reshape", ["x", "kf"], ["y"])],
                            (2, 6), {"k": np.array([3, 4], np.float32)}, 13, False),
    "constant_node": ([N("Constant", [], ["k"], value=helper.make_tensor("v", TensorProto.FLOAT, [3], [1, 2, 3])),
                       N("Add", ["x", "k"], ["y"])], (2, 3), {}, 13, False),
    "constant_value_float": ([N("Constant", [], ["k"], value_float=2.5), N("Mul", ["x", "k"], ["y"])], (2, 3), {},
                             13, False),
    "identity": ([N("Identity", ["x"], ["i"]), N("Identity", ["k"], ["ki"]), N("Add", ["i", "ki"], ["y"])], (2, 3),
                 {"k": np.ones(3, np.float32)}, 13, False),
    "slice_attr": ([N("Slice", ["x"], ["y"], starts=[1, 0], ends=[3, 100], axes=[2, 3])], (1, 3, 5, 6), {}, 9, True),
    "slice_input_steps": ([N("Slice", ["x", "s", "e", "a", "st"], ["y"])], (1, 4, 9, 8),
                          {"s": i64(1, -6), "e": i64(9, -1), "a": i64(2, 3), "st": i64(2, 3)}, 13, True),
    "slice_channels": ([N("Slice", ["x", "s", "e", "a"], ["y"])], (1, 6, 3, 3), {"s": i64(2), "e": i64(2 ** 62),
                                                                                 "a": i64(1)}, 13, True),
    # A step beyond the axis takes its first cell (the layer's steps are 32-bit).
    "slice_step_beyond_the_axis": ([N("Slice", ["x", "s", "e", "a", "st"], ["y"])], (2, 6, 5),
                                   {"s": i64(1, 0), "e": i64(6, 5), "a": i64(1, 2), "st": i64(2 ** 63 - 1, 2 ** 31)},
                                   13, False),
    "slice_unsorted_axes": ([N("Slice", ["x", "s", "e", "a"], ["y"])], (4, 5, 6),
                            {"s": i64(1, 0), "e": i64(5, 2), "a": i64(2, 0)}, 13, False),
    # A constant sliced backwards (torch's exporter reverses its pads so).
    "slice_reversing_constant": ([N("Slice", ["k", "s", "e", "a", "st"], ["r"]), N("Add", ["x", "r"], ["y"])],
                                 (2, 3), {"k": np.arange(12, dtype=np.float32).reshape(2, 6), "s": i64(-1, 5),
                                          "e": i64(-2 ** 63, 0), "a": i64(0, 1), "st": i64(-1, -2)}, 13, False),
    "constant_of_shape_of_sizes": ([N("Shape", ["x"], ["sh"]), N("ConstantOfShape", ["sh"], ["k"]),
                                    N("Sub", ["x", "k"], ["y"])], (2, 3), {}, 13, False),
    "constant_of_shape_int64_ones": ([N("ConstantOfShape", ["s"], ["k"],
                                        value=helper.make_tensor("v", TensorProto.INT64, [1], [1])),
                                      N("Concat", ["k", "s"], ["c"], axis=0), N("Reshape", ["x", "c"], ["y"])],
                                     (2, 3), {"s": i64(6)}, 13, False),
    "constant_of_shape_scalar": ([N("ConstantOfShape", ["s"], ["k"],
                                    value=helper.make_tensor("v", TensorProto.FLOAT, [1], [2.5])),
                                  N("Mul", ["x", "k"], ["y"])], (2, 3), {"s": np.zeros(0, I64)}, 13, False),
    # Mod on constants: the divisor's sign, or the dividend's with fmod.
    "mod_sizes": ([N("Mod", ["a", "b"], ["m"]), N("Add", ["m", "one"], ["s"]), N("Reshape", ["x", "s"], ["y"])],
                  (2, 6), {"a": i64(-7, 14), "b": i64(3, 5), "one": i64(1, 0)}, 13, False),
    "mod_fmod_reals": ([N("Mod", ["a", "b"], ["m"], fmod=1), N("Add", ["x", "m"], ["y"])], (2, 3),
                       {"a": np.array([-7.5, 7.5, 1], np.float32), "b": np.array([2, -2, 3], np.float32)}, 13, False),
    "split_attr_even": ([N("Split", ["x"], ["y", "b"], axis=1)], (1, 6, 2, 2), {}, 11, True),
    "split_input_sizes": ([N("Split", ["x", "sz"], ["a", "y"], axis=1)], (1, 6, 2, 2), {"sz": i64(2, 4)}, 13, True),
    "split_uneven_num_outputs": ([N("Split", ["x"], ["a", "b", "y"], axis=-1, num_outputs=3)], (2, 7), {}, 18,
                                 False),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_shape_handler(case):
    nodes, x_shape, inits, opset, conv = CASES[case]
    run(nodes, x_shape, inits, opset, conv)


def test_constant_chains_fold_to_one_constant_layer():
    k = RNG.standard_normal((2, 3)).astype(np.float32)
    nodes = [N("Transpose", ["k"], ["t"], perm=[1, 0]), N("Reshape", ["t", "s"], ["r"]),
             N("Slice", ["r", "b", "e"], ["sl"]), N("Unsqueeze", ["sl", "a"], ["u"]), N("Add", ["x", "u"], ["y"])]
    buf, _ = run(nodes, (1, 5), {"k": k, "s": i64(6), "b": i64(1), "e": i64(7), "a": i64(0)})
    types = [layer["type"] for layer in bxnfile.layers(buf)]
    assert types.count(Op.constant) == 1 and Op.reshape not in types and Op.slice not in types


REFUSED = {
    "reshape_improper": ([N("Reshape", ["x", "s"], ["y"])], (2, 6), {"s": i64(5, -1)},
                         "Reshape node 'y': cannot reshape its input of shape [2, 6] to [5, -1]: the sizes it gives do "
                         "not divide the input's 12 elements"),
    "reshape_two_unknown": ([N("Reshape", ["x", "s"], ["y"])], (2, 6), {"s": i64(-1, -1)}, "cannot tell the size"),
    "reshape_shape_at_run_time": ([N("Reshape", ["x", "x2"], ["y"])], (2, 6), {}, "computed at run time"),
    "gather_at_run_time": ([N("Gather", ["x", "i"], ["y"])], (2, 6), {"i": i64(0)},
                           "Gather node 'y': its data input 'x' is computed at run time; Gather converts only on "
                           "constant data and indices"),
    "squeeze_not_one": ([N("Squeeze", ["x", "a"], ["y"])], (2, 6), {"a": i64(1)}, "squeezes axis 1 of size 6"),
    "transpose_bad_perm": ([N("Transpose", ["x"], ["y"], perm=[0, 0])], (2, 6), {}, "not a permutation"),
    "expand_not_broadcast": ([N("Expand", ["x", "s"], ["y"])], (2, 6), {"s": i64(3, 6)}, "does not broadcast"),
    "concat_mismatch": ([N("Concat", ["x", "k"], ["y"], axis=0)], (2, 6), {"k": np.ones((2, 5), np.float32)},
                        "differs from the first"),
    "split_too_large": ([N("Split", ["x", "sz"], ["a", "y"], axis=1)], (2, 6), {"sz": i64(4, 4)}, "add up to 8"),
    "slice_reversing": ([N("Slice", ["x", "s", "e", "a", "st"], ["y"])], (2, 6),
                        {"s": i64(5), "e": i64(0), "a": i64(1), "st": i64(-1)},
                        "Slice node 'y': steps must be positive where its input is computed at run time (a reversing "
                        "slice is computed only on constants)"),
    "constant_of_shape_at_run_time": ([N("Cast", ["x"], ["s"], to=TensorProto.INT64),
                                       N("ConstantOfShape", ["s"], ["y"])], (2,), {},
                                      "ConstantOfShape node 'y': shape input 's' is computed at run time"),
    "constant_of_shape_negative": ([N("ConstantOfShape", ["s"], ["y"])], (2,), {"s": i64(2, -1)},
                                   "ConstantOfShape node 'y': its shape input 's' holds the size -1"),
    "mod_at_run_time": ([N("Mod", ["x", "k"], ["y"], fmod=1)], (2,), {"k": np.ones(2, np.float32)},
                        "Mod node 'y': its input 'x' is computed at run time; Mod converts only on constants (the "
                        "shape arithmetic of exported models)"),
    "mod_by_zero": ([N("Mod", ["k", "z"], ["y"])], (2,), {"k": i64(3, 4), "z": i64(2, 0)},
                    "Mod node 'y': divides by zero (its input 'z' holds 0)"),
    "mod_reals_without_fmod": ([N("Mod", ["k", "k"], ["y"])], (2,), {"k": np.ones(2, np.float32)},
                               "Mod node 'y': computes the remainder of real numbers with fmod 0, which ONNX defines "
                               "only from operator set 28 (the model imports set 13)"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_refused(case):
    nodes, x_shape, inits, message = REFUSED[case]
    inputs = [("x", x_shape)] + ([("x2", (2,), TensorProto.INT64)] if case.endswith("run_time") and
                                 "reshape" in case else [])
    with pytest.raises(ValueError, match=re.escape(message)):
        convert(model(nodes, inputs, [("y", None)], inits))


def test_slice_with_bounds_at_run_time_is_reported():
    m = model([N("Slice", ["x", "s", "e"], ["y"]), N("Relu", ["y"], ["z"])], [("x", (2, 6)), ("s", (1,), 7)],
              [("z", None)], {"e": i64(3)})
    with pytest.raises(ValueError, match="^Slice node 'y': starts input 's' is computed at run time"):
        convert(m)


@pytest.mark.parametrize("pick", ["channel", "class_token"])
def test_gather_of_run_time_data_exported_by_torch_is_refused_naming_the_node(tmp_path, pick):
    # `y[:, 2]` after a convolution, and a ViT's class-token pick `t[:, 0]`
    # from the tokens a patch convolution makes: torch writes a Gather of
    # the convolution's result, which used to be refused as "Unable to
    # determine Gather op output."
    torch = pytest.importorskip("torch")
    import warnings
    import onnx

    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    class Pick(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 4, 2, stride=2)

        def forward(self, x):
            y = self.conv(x)
            if pick == "channel":
                return y[:, 2]
            return y.flatten(2).transpose(1, 2)[:, 0]

    path = tmp_path / "pick.onnx"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(Pick().eval(), torch.randn(1, 3, 8, 8), str(path), opset_version=13, dynamo=False)
    gather = next(n for n in onnx.load(str(path)).graph.node if n.op_type == "Gather")
    with pytest.raises(ConversionError) as e:
        convert_to_bytes(str(path))
    # Named as the exporter names it, with its output.
    assert str(e.value) == (f"cannot convert '{path}': Gather node '{gather.name}' (output '{gather.output[0]}'): "
                            f"its data input '{gather.input[0]}' is computed at run time; Gather converts only on "
                            "constant data and indices (the shape arithmetic of exported models)")


def _torch_modules(torch):
    """Modules whose TorchScript export computes a constant with
    ConstantOfShape (and Mod): Hugging Face MobileNet's TensorFlow padding,
    from the input's size; BERT's all-ones attention mask when none is
    given, from the batch and sequence sizes."""
    F = torch.nn.functional

    class TfPadding(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 4, 3, stride=2)

        def forward(self, x):
            h, w = x.shape[-2:]
            (sh, sw), (kh, kw) = self.conv.stride, self.conv.kernel_size
            ph = max(kh - sh, 0) if h % sh == 0 else max(kh - h % sh, 0)
            pw = max(kw - sw, 0) if w % sw == 0 else max(kw - w % sw, 0)
            return self.conv(F.pad(x, (pw // 2, pw - pw // 2, ph // 2, ph - ph // 2), "constant", 0.0))

    class OnesMask(torch.nn.Module):
        def forward(self, x):
            b, s = x.size()[:2]
            mask = torch.ones((b, s + 0))[:, None, None, :]
            return x[:, None] + ((1.0 - mask) * torch.finfo(torch.float32).min)[..., None]

    return {"tf_padding": (TfPadding(), (1, 3, 9, 8), None), "ones_mask": (OnesMask(), (2, 5, 4), {"x": {0: "b"}})}


@pytest.mark.parametrize("opset", [11, 17])
@pytest.mark.parametrize("which", ["tf_padding", "ones_mask"])
def test_torch_constant_of_shape_folds(tmp_path, which, opset):
    torch = pytest.importorskip("torch")
    import contextlib
    import io
    import warnings

    import onnx
    torch.manual_seed(5)
    module, shape, dynamic = _torch_modules(torch)[which]
    path = tmp_path / "m.onnx"
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        torch.onnx.export(module.eval(), torch.randn(*shape), str(path), opset_version=opset, dynamo=False,
                          input_names=["x"], dynamic_axes=dynamic)
    ops = {n.op_type for n in onnx.load(str(path)).graph.node}
    assert "ConstantOfShape" in ops and (which != "tf_padding" or "Mod" in ops)
    buf, importer = check_against_ort(str(path), atol=1e-5)
    types = {layer["type"] for layer in bxnfile.layers(buf)}
    # Nothing new is written: the padding folds into the convolution, the
    # mask into a constant.
    assert Op.pad not in types and Op.slice not in types


def test_torch_quantised_bias_zero_point_folds(tmp_path):
    """torch's TorchScript exporter writes the zero point of the bias of a
    model quantised in PyTorch (torch.ao.quantization) with ConstantOfShape."""
    torch = pytest.importorskip("torch")
    import contextlib
    import io
    import warnings

    import onnx
    import onnxruntime as ort

    import bxn_eval
    tq = torch.ao.quantization

    class Quantised(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.q, self.conv, self.dq = tq.QuantStub(), torch.nn.Conv2d(3, 4, 3), tq.DeQuantStub()

        def forward(self, x):
            return self.dq(torch.relu(self.conv(self.q(x))))

    torch.manual_seed(3)
    module = Quantised().eval()
    module.qconfig = tq.get_default_qconfig("fbgemm")
    path = tmp_path / "q.onnx"
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        prepared = tq.prepare(module)
        prepared(torch.randn(8, 3, 8, 8))
        torch.onnx.export(tq.convert(prepared), torch.randn(1, 3, 8, 8), str(path), opset_version=13, dynamo=False)
    m = onnx.load(str(path))
    assert "ConstantOfShape" in {n.op_type for n in m.graph.node}
    buf, importer, _, graph = convert(m)
    x_name, y_name = m.graph.input[0].name, m.graph.output[0].name
    x = np.random.default_rng(2).standard_normal((1, 3, 8, 8)).astype(np.float32)
    want = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(None, {x_name: x})[0]
    got = bxn_eval.evaluate(buf, {x_name: _to_layer(x, graph, x_name)})[y_name]
    got = _from_layer(got, graph, y_name, want.shape)
    constants = {n.output[0]: onnx.numpy_helper.to_array(n.attribute[0].t) for n in m.graph.node
                 if n.op_type == "Constant"}
    step = float(constants[[n for n in m.graph.node if n.op_type == "DequantizeLinear"][-1].input[1]])
    # Within one step of the result's grid, where a value lies on a rounding boundary.
    np.testing.assert_allclose(got, want, atol=step + 1e-6, rtol=0)
