"""The dilated convolution TensorFlow leaves as SPACE_TO_BATCH_ND, a
convolution over the batched sub-images and BATCH_TO_SPACE_ND: each model is
run in TensorFlow Lite's own interpreter (LiteRT, in one child process for
the whole table) and the converted file, computed by the NumPy evaluator,
must give its outputs, shapes and values. Inner convolutions of SAME and
VALID padding, depthwise ones, blocks that differ per axis, paddings and
crops (more crop than padding too), inner dilations, batches, fused
activations, a bias and ReLU between the convolution and BATCH_TO_SPACE_ND,
float32 and int8; and the patterns no bxn layer computes are refused by
name."""
import contextlib
import io
import os
import random
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import bxn_eval
import tflbuild as tb
from tflbuild import T
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.wenlor import TFLiteImporter

pytest.importorskip("ai_edge_litert.interpreter")

I32 = np.int32
X_Q = {"scale": [0.05], "zero_point": [-3]}
Y_Q = {"scale": [0.1], "zero_point": [2]}


def dilated(h=8, w=8, c=3, k=(3, 3), block=(2, 2), pads=((0, 0), (0, 0)), crops=((0, 0), (0, 0)), padding=0,
            depthwise=False, inner_dilation=(1, 1), stride=(1, 1), act=0, batch=1, int8=False, out_block=None,
            tail="output", seed=0, y_quant=None, between=(), bias_shape=None):
    """x -> SPACE_TO_BATCH_ND -> convolution -> BATCH_TO_SPACE_ND, then (tail)
    "output": the last is the model's output; "relu": a RELU reads it;
    "conv_read": the convolution's batched result is a second output;
    "s2b_read": SPACE_TO_BATCH_ND's result is a second output. `between`
    lists the operators between the convolution and BATCH_TO_SPACE_ND, as
    TensorFlow's converter can leave them: "bias" (an ADD of a constant of
    `bias_shape`, by default [channels]), "bias_relu" (the same with a fused
    ReLU), "bias_first" (the constant as the ADD's first input), "relu",
    "relu6"."""
    r = np.random.default_rng(seed)
    cout = c * 2 if depthwise else 4
    wshape = [1, k[0], k[1], cout] if depthwise else [cout, k[0], k[1], c]
    wq = bq = xq = yq = None
    wt, bt, xt = tb.FLOAT32, tb.FLOAT32, tb.FLOAT32
    weights = r.standard_normal(wshape).astype(np.float32)
    bias = r.standard_normal(cout).astype(np.float32)
    if int8:
        wscale = (np.abs(weights).reshape(-1, cout).max(0) if depthwise else
                  np.abs(weights).reshape(cout, -1).max(1)) / 127
        wq = {"scale": wscale, "zero_point": [0] * cout, "axis": 3 if depthwise else 0}
        weights = np.round(weights / (wscale if depthwise else wscale[:, None, None, None])).astype(np.int8)
        bq = {"scale": wscale * X_Q["scale"][0], "zero_point": [0] * cout}
        bias = np.round(bias / bq["scale"]).astype(I32)
        wt, bt, xt, xq, yq = tb.INT8, tb.INT32, tb.INT8, X_Q, Y_Q
    fields = {"padding": padding, "stride_h": stride[0], "stride_w": stride[1], "fused_activation_function": act,
              "dilation_h_factor": inner_dilation[0], "dilation_w_factor": inner_dilation[1]}
    if depthwise:
        fields["depth_multiplier"] = 2
    options = {"type": "DepthwiseConv2DOptions" if depthwise else "Conv2DOptions", "fields": fields}
    tensors = [T("x", [batch, h, w, c], xt, quant=xq),
               T("block", [2], tb.INT32, data=I32(block)),
               T("pads", [2, 2], tb.INT32, data=I32(pads)),
               T("s2b", [1], xt, quant=xq),
               T("w", wshape, wt, data=weights, quant=wq),
               T("b", [cout], bt, data=bias, quant=bq),
               T("conv", [1], xt, quant=yq),
               T("crops", [2, 2], tb.INT32, data=I32(crops)),
               T("y", [1], xt, quant=y_quant or yq)]
    ops = [(0, [0, 1, 2], [3]), (1, [3, 4, 5], [6], options), (2, [6, 1, 7], [8])]
    names = ["SPACE_TO_BATCH_ND", "DEPTHWISE_CONV_2D" if depthwise else "CONV_2D", "BATCH_TO_SPACE_ND"]
    outputs = [8]
    last = 6
    for i, step in enumerate(between):
        tensors.append(T("t%d" % i, [1], xt, quant=yq))
        if step.startswith("bias"):
            shape = bias_shape or [cout]
            value = r.standard_normal(shape)
            tensors.append(T("c%d" % i, shape, xt, data=np.int8(value * 10) if int8 else np.float32(value), quant=yq))
            code = len(names)
            names.append("ADD")
            pair = [len(tensors) - 1, last] if step == "bias_first" else [last, len(tensors) - 1]
            ops.append((code, pair, [len(tensors) - 2],
                        {"type": "AddOptions", "fields": {"fused_activation_function": 1 if step == "bias_relu" else 0}}))
            last = len(tensors) - 2
        else:
            names.append(step.upper())
            ops.append((len(names) - 1, [last], [len(tensors) - 1]))
            last = len(tensors) - 1
    if between:
        # the operators run in order: BATCH_TO_SPACE_ND last
        ops = ops[:2] + ops[3:] + [(2, [last, 1, 7], [8])]
    if out_block is not None:
        tensors.append(T("block2", [2], tb.INT32, data=I32(out_block)))
        ops[2] = (2, [6, 9, 7], [8])
    if tail == "relu":
        tensors.append(T("r", [1], xt, quant=yq))
        ops.append((3, [8], [len(tensors) - 1]))
        names.append("RELU")
        outputs = [len(tensors) - 1]
    elif tail == "conv_read":
        outputs = [6, 8]
    elif tail == "s2b_read":
        outputs = [3, 8]
    return tb.build(tensors, ops, [0], outputs, names)


CHILD = r"""
import sys
from pathlib import Path
import numpy as np
from ai_edge_litert.interpreter import Interpreter
for path in sys.argv[1:]:
    feeds = np.load(path + ".in.npz")
    try:
        it = Interpreter(model_path=path)
        it.allocate_tensors()
        for d in it.get_input_details():
            v = feeds[d["name"]]
            scale, zero = d["quantization"]
            if scale:
                v = np.clip(np.round(v / scale) + zero, -128, 127)
            it.set_tensor(d["index"], v.astype(d["dtype"]))
        it.invoke()
        out = {}
        for d in it.get_output_details():
            v = it.get_tensor(d["index"]).astype(np.float64)
            scale, zero = d["quantization"]
            out[d["name"]] = (v - zero) * scale if scale else v
        np.savez(path + ".out.npz", **out)
    except Exception as e:  # noqa: BLE001
        open(path + ".err", "w").write(str(e))
"""


def interpreter(tmp_path, runs):
    """For each (model, feeds): its outputs (real values) by name, or the
    interpreter's refusal text."""
    paths = []
    for i, (model, feeds) in enumerate(runs):
        paths.append(str(tmp_path / f"m{i}.tflite"))
        with open(paths[-1], "wb") as f:
            f.write(model)
        np.savez(paths[-1] + ".in.npz", **feeds)
    subprocess.run([sys.executable, "-c", CHILD, *paths], check=True, timeout=600, capture_output=True,
                   env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2"))
    results = []
    for p in paths:
        if os.path.exists(p + ".err"):
            with open(p + ".err") as f:
                results.append(f.read())
        else:
            with np.load(p + ".out.npz") as out:
                results.append({k: out[k] for k in out.files})
    return results


def convert(model):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        graph, inputs, outputs = TFLiteImporter(model).run()
        return KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()


CASES = {
    # the case: SAME inner convolution, block 2, no paddings
    "same_block2": dict(),
    "valid_block2": dict(padding=1),
    # what TensorFlow writes for a SAME 3x3 of rate 2 on an odd size:
    # paddings [2, 3], crops [0, 1]
    "tf_same_odd": dict(h=7, w=7, pads=((2, 3), (2, 3)), crops=((0, 1), (0, 1)), padding=1),
    "tf_valid_odd": dict(h=7, w=9, pads=((0, 1), (0, 1)), crops=((0, 1), (0, 1)), padding=1),
    "blocks_per_axis": dict(h=9, w=8, block=(3, 2), pads=((0, 0), (1, 1)), crops=((1, 0), (0, 2))),
    "block_1_by_3": dict(h=5, w=9, block=(1, 3), k=(2, 3), padding=1),
    "crops_beyond_paddings": dict(h=8, w=8, pads=((0, 2), (2, 0)), crops=((3, 1), (1, 4))),
    "crops_beyond_everything_valid": dict(h=10, w=10, padding=1, crops=((2, 2), (3, 1))),
    # negative paddings crop the image before it is dealt out
    "negative_paddings": dict(h=9, w=8, pads=((-1, 0), (1, -1)), crops=((1, 0), (0, 0))),
    "inner_dilation": dict(h=12, w=11, inner_dilation=(2, 1), pads=((1, 1), (0, 1))),
    "depthwise_same": dict(depthwise=True, h=9, w=6, block=(3, 2), pads=((0, 0), (1, 1))),
    "depthwise_valid_crops": dict(depthwise=True, padding=1, pads=((2, 2), (0, 0)), crops=((1, 1), (0, 1)), k=(2, 2)),
    "relu6_batch2": dict(act=3, batch=2, h=6, w=10, block=(2, 5)),
    "relu_after": dict(act=1, tail="relu"),
    "int8_same": dict(int8=True),
    "int8_depthwise_crops": dict(int8=True, depthwise=True, pads=((1, 3), (0, 0)), crops=((2, 0), (0, 0)), act=1),
    "int8_valid_blocks": dict(int8=True, h=9, w=10, block=(3, 2), padding=1, pads=((0, 0), (1, 1)),
                              crops=((0, 0), (0, 1))),
    # the convolution's bias and ReLU left between it and BATCH_TO_SPACE_ND
    # (refused before: they fold into the convolution)
    "bias_between": dict(between=["bias"]),
    "bias_and_own_bias": dict(between=["bias"], h=7, w=7, pads=((2, 3), (2, 3)), crops=((0, 1), (0, 1)), padding=1),
    "bias_4d_relu": dict(between=["bias", "relu"], bias_shape=[1, 1, 1, 4]),
    "bias_fused_relu": dict(between=["bias_relu"], block=(3, 2), h=9, w=8, pads=((0, 0), (1, 1))),
    "bias_first_relu6": dict(between=["bias_first", "relu6"], batch=2),
    "relu_between": dict(between=["relu"], depthwise=True, crops=((1, 0), (0, 1))),
    "relu6_between": dict(between=["relu6"], inner_dilation=(2, 1), h=12, w=11, pads=((1, 1), (0, 1))),
    "two_biases": dict(between=["bias", "bias_relu"], depthwise=True, bias_shape=[1, 6]),
}


def sweep(n, seed):
    """Further cases drawn from every combination the table's columns allow."""
    rng = random.Random(seed)
    cases = {}
    while len(cases) < n:
        block = (rng.randint(1, 3), rng.randint(1, 3))
        k = (rng.randint(1, 3), rng.randint(1, 3))
        h, w = rng.randint(3, 10), rng.randint(3, 10)
        pads = [[rng.randint(-1, 3), 0], [rng.randint(0, 3), 0]]
        for i, size in enumerate((h, w)):
            pads[i][1] = rng.randint(0, 2) * block[i] + (-(size + pads[i][0])) % block[i]
        case = dict(h=h, w=w, k=k, block=block, pads=pads, padding=rng.randint(0, 1), depthwise=rng.random() < 0.4,
                    inner_dilation=(rng.randint(1, 2), rng.randint(1, 2)), act=rng.choice([0, 1, 3]),
                    batch=rng.randint(1, 2), int8=rng.random() < 0.3, seed=rng.randrange(1000))
        # the inner output, from which crops are drawn that leave rows
        inner = []
        for i, size in enumerate((h, w)):
            sub = (size + sum(pads[i])) // block[i]
            ext = (k[i] - 1) * case["inner_dilation"][i] + 1
            inner.append(sub if case["padding"] == 0 else sub - ext + 1)
        if min(inner) < 1:
            continue
        crops = []
        for i in range(2):
            full = inner[i] * block[i]
            before = rng.randint(0, min(3, full - 1))
            crops.append([before, rng.randint(0, min(3, full - 1 - before))])
        case["crops"] = crops
        cases["sweep_%d" % len(cases)] = case
    return cases


ALL = {**CASES, **sweep(60, 38)}


def real_int8(x):
    """The real value of the int8 input the interpreter is given for x."""
    scale, zero = X_Q["scale"][0], X_Q["zero_point"][0]
    return (np.clip(np.round(x / scale) + zero, -128, 127) - zero) * scale


def test_converted_dilated_convolutions_compute_what_the_interpreter_computes(tmp_path):
    rng = np.random.default_rng(5)
    names = sorted(ALL)
    runs = []
    for n in names:
        case = ALL[n]
        x = rng.uniform(-3, 3, [case.get("batch", 1), case.get("h", 8), case.get("w", 8), 3]).astype(np.float32)
        runs.append((dilated(**case), {"x": x}))
    failures = []
    for n, (model, feeds), want in zip(names, runs, interpreter(tmp_path, runs)):
        assert isinstance(want, dict), f"{n}: the interpreter refuses it: {want}"
        int8 = ALL[n].get("int8")
        x = feeds["x"].astype(np.float64)
        got = bxn_eval.evaluate(convert(model), {"x": real_int8(x) if int8 else x}, exact_shapes=True)
        assert sorted(got) == sorted(want), n
        for out, value in want.items():
            if got[out].shape != value.shape:
                failures.append(f"{n}: {out} has the shape {got[out].shape}, TensorFlow Lite {value.shape}")
                continue
            # int8: one step of the output's grid either way
            err = np.abs(got[out] - value).max()
            if err > (1.01 * Y_Q["scale"][0] if int8 else 1e-4):
                failures.append(f"{n}: {out} differs by {err:.3g}")
    assert not failures, failures


# (case, what the refusal says, whether TensorFlow Lite refuses it too)
REFUSED = [
    # a strided inner convolution reads rows no single convolution reads
    (dict(stride=(2, 1)), "node y: convolution conv between it and SPACE_TO_BATCH_ND node s2b has the height stride 2",
     False),
    (dict(out_block=(1, 4)), "node y: its block shape \\[1, 4\\] is not the block shape \\[2, 2\\] of "
                             "SPACE_TO_BATCH_ND node s2b", False),
    # the batched tensors have no bxn layer to give them
    (dict(tail="conv_read"), "\\('s2b', 'conv'\\) are read by other operators too or are outputs of the model", False),
    (dict(tail="s2b_read"), "\\('s2b', 'conv'\\) are read by other operators too or are outputs of the model", False),
    (dict(crops=((4, 4), (0, 0))), "node y: its crops \\[4, 4\\] take all 8 rows of the height and leave no output",
     False),
    (dict(crops=((-1, 0), (0, 0))), "node y: its crops \\[-1, 0\\] for the height are negative", True),
    (dict(pads=((1, 0), (0, 0))), "node s2b: its padded height 9 is not a multiple of its block size 2", True),
    (dict(block=(0, 2)), "node s2b: its block size 0 for the height is not 1 or more", True),
    (dict(int8=True, y_quant={"scale": [0.2], "zero_point": [0]}),
     "writes 'y': its input 'conv' is quantised with scale 0.1 and zero point 2, its output 'y' quantised with "
     "scale 0.2 and zero point 0; TensorFlow Lite's BATCH_TO_SPACE_ND moves the integer codes", True),
    # what does not commute with moving the sub-images: a bias of one value
    # per position, a ReLU before the bias, an activation of the
    # convolution's own before a bias, a quantised bias
    (dict(between=["bias"], bias_shape=[1, 4, 4, 4]), "the constant of shape \\[1, 4, 4, 4\\] added between "
                                                      "convolution conv and it is not one value per output channel",
     False),
    (dict(between=["relu", "bias"]), "BATCH_TO_SPACE_ND is converted only after a convolution that reads a "
                                     "SPACE_TO_BATCH_ND", False),
    (dict(between=["bias"], act=1), "convolution conv applies its own activation before the bias or ReLU 't0'", False),
    (dict(between=["bias"], int8=True), "BATCH_TO_SPACE_ND is converted only after a convolution", False),
    (dict(between=["bias"], tail="conv_read"), "\\('s2b', 'conv', 't0'\\) are read by other operators too", False),
]


def test_patterns_no_convolution_computes_are_refused_by_name(tmp_path):
    models = [dilated(**case) for case, _, _ in REFUSED]
    for model, (case, match, _) in zip(models, REFUSED):
        with pytest.raises(ValueError, match=match):
            convert(model)
    x = np.ones([1, 8, 8, 3], np.float32)
    for (case, match, refused), got in zip(REFUSED, interpreter(tmp_path, [(m, {"x": x}) for m in models])):
        assert isinstance(got, str) == refused, (case, got)


FIXTURES = sorted((Path(__file__).resolve().parents[1] / "fixtures" / "tflite" / "dilated").glob("*.tflite"))


def test_tensorflow_dilated_convolutions_of_a_free_batch(tmp_path):
    """Float dilated convolutions made by TensorFlow's converter with a free
    batch (tests/fixtures/tflite/dilated): they convert with the notice that
    the batch became 1, and compute what the interpreter computes."""
    assert FIXTURES
    rng = np.random.default_rng(9)
    runs = []
    for path in FIXTURES:
        model = path.read_bytes()
        m = tb.Model.Model.GetRootAs(model, 0)
        t = m.Subgraphs(0).Tensors(m.Subgraphs(0).Inputs(0))
        runs.append((model, {t.Name().decode(): rng.uniform(-2, 2, t.ShapeAsNumpy().tolist()).astype(np.float32)}))
    for path, (model, feeds), want in zip(FIXTURES, runs, interpreter(tmp_path, runs)):
        assert isinstance(want, dict), (path.name, want)
        err = io.StringIO()
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
            graph, inputs, outputs = TFLiteImporter(model).run()
            data = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
        (name, x), = feeds.items()
        assert err.getvalue() == ""  # its free batch is 1, without a notice
        got = bxn_eval.evaluate(data, {name: x.astype(np.float64)}, exact_shapes=True)
        for out, value in want.items():
            assert got[out].shape == value.shape, (path.name, out)
            np.testing.assert_allclose(got[out], value, rtol=1e-4, atol=1e-4, err_msg=path.name)
