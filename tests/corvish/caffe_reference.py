"""NumPy written from Caffe's own layer arithmetic (NCHW, float64), for the
cases whose source framework cannot be installed here (test code only).

- convolution: output (size + 2 pad - kernel) / stride + 1, rounded down.
- inner_product: the input flattened per batch entry in NCHW order, times
  the weights [out, in], plus the bias.
- pooling: output ceil((size + 2 pad - kernel) / stride) + 1, one less when
  that last window would start in the padding (pad > 0 only). Window i runs
  from i * stride - pad to min(start + kernel, size + pad), then is cut to
  the data: MAX takes the largest value in it (a window with no data holds
  the lowest float, as Caffe leaves it); AVE divides the sum of its data by
  the cells it held before the cut (the padding within size + pad counted).
"""
import math

import numpy as np

LOWEST = -np.finfo(np.float32).max


def convolution(x, w, b, stride, pad):
    x = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    n, c, h, wd = x.shape
    o, _, kh, kw = w.shape
    oh, ow = (h - kh) // stride + 1, (wd - kw) // stride + 1
    y = np.zeros((n, o, oh, ow))
    for i in range(oh):
        for j in range(ow):
            patch = x[:, :, i * stride:i * stride + kh, j * stride:j * stride + kw]
            y[:, :, i, j] = np.einsum("nchw,ochw->no", patch, w.astype(np.float64))
    return y + b.astype(np.float64)[None, :, None, None]


def inner_product(x, w, b):
    return x.reshape(x.shape[0], -1).astype(np.float64) @ w.astype(np.float64).T + b.astype(np.float64)


def pooled_size(size, k, s, p):
    out = int(math.ceil((size + 2 * p - k) / s)) + 1
    if p > 0 and (out - 1) * s >= size + p:
        out -= 1
    return out


def windows(size, k, s, p):
    """(first, last + 1) of each window's data, and the cells it counts."""
    out = []
    for i in range(pooled_size(size, k, s, p)):
        start = i * s - p
        end = min(start + k, size + p)
        out.append((max(start, 0), min(end, size), end - start))
    return out


def pooling(x, kind, k, s, p):
    n, c, h, w = x.shape
    rows, cols = windows(h, k, s, p), windows(w, k, s, p)
    y = np.zeros((n, c, len(rows), len(cols)))
    for i, (r0, r1, rn) in enumerate(rows):
        for j, (c0, c1, cn) in enumerate(cols):
            cell = x[:, :, r0:r1, c0:c1].astype(np.float64)
            if kind == "MAX":
                y[:, :, i, j] = cell.max(axis=(2, 3)) if cell.size else LOWEST
            else:
                y[:, :, i, j] = cell.sum(axis=(2, 3)) / (rn * cn)
    return y
