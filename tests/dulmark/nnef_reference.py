"""nnef-tools' interpreter (PyTorch) as the reference of what an NNEF model
computes, with the operations it computes otherwise than NNEF defines them
replaced (see _operators), in this process or in a child process of its
own.

    reference(model_dir, feeds)   {output name: value} in NNEF order
    Server()                      the same, run in a child process:
                                  server(model_dir, feeds)

The child process serves a fuzzer: PyTorch alone maps 3.5 GB of address
space, more than the fuzz loop lets its own process have, and it is no code
of this project, so the child runs without the sanitizer runtime the fuzzer
may be run under. It imports nothing of the project.

    python nnef_reference.py      the child's side: pickled (model_dir,
                                  feeds) requests on standard input, pickled
                                  (ok, outputs or error text) answers on
                                  standard output
"""
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import warnings

import numpy as np


def _operators():
    """The operations nnef-tools computes otherwise than NNEF defines them,
    or does not compute: prelu and batch_normalization (PyTorch's functions
    of one value per channel), softmax over several axes (divided by the sum
    of x, not of its exponentials) or none, a constant pad of the batch or
    channel axis or of an input of fewer than three axes, a convolution with
    border 'ignore', a transposed convolution's bias where its output reaches
    past the full result."""
    import torch
    from nnef_tools.interpreter.pytorch import nnef_operators as ops

    def binary(f):
        return ops._binary(f)

    lt, mul, sub, div, add = (binary(lambda a, b: a < b), binary(lambda a, b: a * b), binary(lambda a, b: a - b),
                              binary(lambda a, b: a / b), binary(lambda a, b: a + b))

    def prelu(x, alpha):
        return ops.nnef_select(lt(x, torch.zeros((), dtype=x.dtype)), mul(alpha, x), x)

    def batch_normalization(input, mean, variance, offset, scale, epsilon, **_):
        eps = torch.tensor(float(epsilon), dtype=input.dtype)
        return add(offset, div(mul(scale, sub(input, mean)), torch.sqrt(add(variance, eps))))

    def softmax(x, axes=None):
        # nnef-tools divides by the sum of x, not of exp(x - max), over
        # more than one axis.
        axes = [1] if axes is None else list(axes)
        if not axes:  # nnef-tools gives x: NNEF's definition is exp(0) / exp(0)
            return torch.ones_like(x)
        e = torch.exp(x - ops.nnef_max_reduce(x, axes=axes))
        return e / ops.nnef_sum_reduce(e, axes=axes)

    def pad(input, padding, border="constant", value=0.0):
        # nnef-tools pads no batch or channel axis and no input of fewer than
        # three axes; a constant border is a pad of any axis.
        if border != "constant" or any(p < 0 or q < 0 for p, q in padding):
            return ops.nnef_pad(input, padding=padding, border=border, value=value)
        flat = [n for p, q in reversed(padding) for n in (p, q)]
        return torch.nn.functional.pad(input, flat, mode="constant", value=float(value))

    def conv(input, filter, bias, border="constant", **attribs):
        # nnef-tools pads a convolution with border 'ignore' as a pad does,
        # which knows no such border: a padded cell a sum leaves out is one
        # that adds 0.
        return ops.nnef_conv(input, filter, bias, border="constant" if border == "ignore" else border, **attribs)

    def deconv(input, filter, bias, **attribs):
        # nnef-tools adds the bias before it pads an output that reaches past
        # the full transposed result (a negative padding after, as it writes
        # ONNX's output_padding): NNEF adds it to every output cell, as ONNX
        # Runtime does.
        out = ops.nnef_deconv(input, filter, torch.zeros_like(bias), **attribs)
        shape = [1, out.shape[1]] + [1] * (out.dim() - 2) if bias.numel() != 1 else [1] * out.dim()
        return out + bias.reshape(shape)

    return {"prelu": prelu, "batch_normalization": batch_normalization, "softmax": softmax, "pad": pad,
            "conv": conv, "deconv": deconv}


def channel_axis(shape, quant):
    """The axis the arrays of a quantisation lie along: the first (NNEF's
    broadcast), or, for a one-dimensional array of n > 1 values that does
    not broadcast there, the tensor's one axis of extent n (the per-channel
    scales of a [1, C] bias, as nnef-tools writes a TensorFlow Lite model's);
    None when there is no such axis or more than one."""
    for value in quant.values():
        array = np.asarray(value) if isinstance(value, (list, np.ndarray)) else None
        if array is None or array.ndim == 0:
            continue
        if array.ndim <= len(shape) and all(a in (1, s) for a, s in zip(array.shape, shape)):
            continue
        if array.ndim != 1 or array.shape[0] <= 1:
            return None
        along = [i for i, s in enumerate(shape) if s == array.shape[0]]
        return along[0] if len(along) == 1 else None
    return 0


def _dequantise_variables(model_dir):
    """Replaces each variable's file of quantised codes (QINT, QUINT) in
    `model_dir` by one of the values its quantisation (graph.quant) gives,
    through nnef-tools' interpreter's own dequantisation (NNEFModule, which
    reads the variables of a quantised model so), its arrays laid along
    channel_axis: the interpreter's quantisation of everything else
    (activations rounded to its steps) is no part of what the converter
    writes."""
    import nnef
    from nnef_tools.interpreter.pytorch.nnef_module import NNEFModule

    def ensure_rank(value, rank, offset=0):  # nnef-tools' own, without NumPy 2's removed `newshape`
        array = np.array(value)
        return np.reshape(array, (1,) * offset + array.shape + (1,) * (rank - offset - len(array.shape)))

    graph = nnef.parse_file(os.path.join(model_dir, "graph.nnef"), os.path.join(model_dir, "graph.quant"))
    for op in graph.operations:
        if op.name != "variable":
            continue
        path = os.path.join(model_dir, op.attribs["label"].lstrip("/") + ".dat")
        with open(path, "rb") as f:
            codes, quantised = nnef.read_tensor(f, return_quantization=True)
        quant = dict(graph.tensors[op.outputs["output"]].quantization or {})
        if not quantised or "op-name" not in quant:
            continue
        if quant["op-name"] == "linear_quantize":  # min_max_linear_quantize, unsigned and not symmetric
            quant.update(signed=False, symmetric=False)
        original = NNEFModule._ensure_rank
        NNEFModule._ensure_rank = staticmethod(ensure_rank)
        axis = channel_axis(codes.shape, quant)
        if axis is None:
            continue  # what the converter refuses
        try:
            values = NNEFModule._dequantize(codes.astype(np.int64), quant, channel_axis=axis)
        finally:
            NNEFModule._ensure_rank = original
        with open(path, "wb") as f:
            nnef.write_tensor(f, np.asarray(values, np.float32))


def defined_fragments(model_dir):
    """The fragments the model's text defines with a body: the parser
    lowers them into the operations of their bodies, as NNEF defines them."""
    import re

    path = os.path.join(model_dir, "graph.nnef") if os.path.isdir(model_dir) else model_dir
    with open(path, encoding="utf-8", errors="replace") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    return [m.group(1) for m in re.finditer(r"\bfragment\s+(\w+)[^;{]*\{", text)]


def reference(model_dir, feeds):
    """nnef-tools' interpreter's values of the model's outputs (NNEF order),
    with the operations of _operators as NNEF defines them and the
    fragments the model defines lowered (defined_fragments); the variables
    stored as quantised codes dequantised (_dequantise_variables), and the
    rest of the model's quantisation file left out (the converter writes
    the model unquantised)."""
    from nnef_tools.interpreter.pytorch import Interpreter

    import nnef

    work = None
    if os.path.exists(os.path.join(model_dir, "graph.quant")):
        work = tempfile.mkdtemp(prefix="nnef_ref.")
        shutil.copytree(model_dir, os.path.join(work, "m"))
        model_dir = os.path.join(work, "m")
        try:
            _dequantise_variables(model_dir)
        except (nnef.Error, OSError, ValueError, KeyError, TypeError):
            pass  # what the parser or the reader refuses, the converter refuses too
        os.remove(os.path.join(model_dir, "graph.quant"))
    try:
        lowered = defined_fragments(model_dir)
        graph = nnef.load_graph(model_dir, lowered=lowered)
        nnef.infer_shapes(graph)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            run = Interpreter(model_dir, device="cpu", decomposed=lowered, custom_operators=_operators())
            return run([np.asarray(feeds[name], np.float32) for name in graph.inputs])
    finally:
        if work:
            shutil.rmtree(work, ignore_errors=True)


class Server:
    """reference() in a child process, started at construction (before a
    limit on the address space is set); the child is given no preloaded
    sanitizer runtime. A request it does not answer within `timeout` seconds
    ends it; every request after that raises RuntimeError."""

    def __init__(self, timeout=300):
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        self.timeout = timeout
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)

    def __call__(self, model_dir, feeds):
        import select

        if self.proc.poll() is not None:
            raise RuntimeError("the reference process has ended")
        pickle.dump((model_dir, {k: np.asarray(v) for k, v in feeds.items()}), self.proc.stdin)
        self.proc.stdin.flush()
        if not select.select([self.proc.stdout], [], [], self.timeout)[0]:
            self.close()
            raise RuntimeError(f"the reference process gave no answer in {self.timeout} s")
        ok, value = pickle.load(self.proc.stdout)
        if not ok:
            raise RuntimeError(value)
        return value

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def _serve():
    out = sys.stdout.buffer
    sys.stdout = sys.stderr  # what the interpreter prints stays out of the answers
    while True:
        try:
            model_dir, feeds = pickle.load(sys.stdin.buffer)
        except EOFError:
            return
        try:
            answer = (True, {k: np.asarray(v) for k, v in reference(model_dir, feeds).items()})
        except Exception as e:  # noqa: BLE001  (the interpreter does not run every model)
            answer = (False, f"{type(e).__name__}: {e}")
        pickle.dump(answer, out)
        out.flush()


if __name__ == "__main__":
    _serve()
