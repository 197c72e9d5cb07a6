"""Weights of recurrent layers.

`GRUWeightsConverter` splits the single parameter blob of a cuDNN GRU (one
layer, one direction) into the separate arrays of the GRU layer.

The blob is in cuDNN's canonical order: the six weight matrices first, then
the six bias vectors. Matrices and biases 0 to 2 act on the layer's input,
3 to 5 on the previous hidden state; within each triple the order is reset
gate, update gate, candidate ("new memory") gate. Every matrix is stored row
by row as [units, width]: the input matrices are [units, in_units], the
recurrent ones [units, units]. This is the order of torch.nn.GRU's
``weight_ih``/``weight_hh`` (r, z, n) as well.

The layer computes, for each time step with input row x and state h::

    r, u = split(sigmoid([x, h] @ W_ir + b_ir), 2)
    c    = tanh(x @ W_h + b_wh + r * (h @ R_h + b_rh))
    h    = u * h + (1 - u) * c

so the arrays returned are

    W_ir  [in_units + units, 2 * units]  reset and update gates, input rows first
    b_ir  [2 * units]                    their input and recurrent biases summed
    W_h   [in_units, units]              candidate, input part
    b_wh  [units]                        candidate input bias
    R_h   [units, units]                 candidate, recurrent part
    b_rh  [units]                        candidate recurrent bias (inside the reset product)
"""

import numpy as np

__all__ = ["GRUWeightsConverter", "cudnn_gru_blob_size"]

_KEYS = ("W_ir", "b_ir", "W_h", "b_wh", "R_h", "b_rh")


def _positive_int(value, what):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"GRU {what} must be an integer, not {type(value).__name__}")
    if value <= 0:
        raise ValueError(f"GRU {what} must be positive, got {int(value)}")
    return int(value)


def cudnn_gru_blob_size(in_units, num_units):
    """Number of values in the cuDNN parameter blob of one GRU layer."""
    u, n = int(num_units), int(in_units)
    return 3 * u * n + 3 * u * u + 6 * u


class GRUWeightsConverter:
    """Converter for one GRU layer of `in_units` inputs and `num_units` units."""

    def __init__(self, in_units, num_units):
        self.in_units = _positive_int(in_units, "input width")
        self.num_units = _positive_int(num_units, "unit count")

    def convert_cudnn_memblob_to_tf(self, blob, num_units, in_units):
        """The named arrays of the layer, in the order W_ir, b_ir, W_h, b_wh, R_h, b_rh.

        `blob` is the cuDNN parameter blob (any shape; its values are read in
        row-major order). A blob whose size is not exactly the size of a GRU
        of these dimensions is refused with a ValueError. The arrays keep the
        blob's element type.
        """
        u = _positive_int(num_units, "unit count")
        n = _positive_int(in_units, "input width")
        if (u, n) != (self.num_units, self.in_units):
            raise ValueError(f"GRU converter made for {self.in_units} inputs and {self.num_units} units "
                             f"was asked to convert {n} inputs and {u} units")
        flat = np.asarray(blob)
        if flat.dtype.kind != "f":
            raise TypeError(f"cuDNN GRU parameter blob must hold real numbers, not {flat.dtype}")
        flat = flat.reshape(-1)
        expected = cudnn_gru_blob_size(n, u)
        if flat.size != expected:
            raise ValueError(f"cuDNN GRU parameter blob has {flat.size} values; a GRU of {n} inputs and "
                             f"{u} units needs {expected}")

        pos = 0

        def take(*shape):
            nonlocal pos
            count = int(np.prod(shape))
            part = flat[pos:pos + count].reshape(shape)
            pos += count
            return part

        w_r, w_u, w_c = take(u, n), take(u, n), take(u, n)
        r_r, r_u, r_c = take(u, u), take(u, u), take(u, u)
        bw_r, bw_u, bw_c = take(u), take(u), take(u)
        br_r, br_u, br_c = take(u), take(u), take(u)

        # Gate kernel: columns are the reset gate's units, then the update
        # gate's; rows are the input values, then the previous state's.
        gate_input = np.concatenate([w_r, w_u], axis=0).T
        gate_state = np.concatenate([r_r, r_u], axis=0).T
        arrays = (
            np.ascontiguousarray(np.concatenate([gate_input, gate_state], axis=0)),
            np.concatenate([bw_r + br_r, bw_u + br_u]),
            np.ascontiguousarray(w_c.T),
            bw_c.copy(),
            np.ascontiguousarray(r_c.T),
            br_c.copy(),
        )
        return dict(zip(_KEYS, arrays))
