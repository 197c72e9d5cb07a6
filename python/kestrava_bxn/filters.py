"""Filter helpers the importers call."""
from kestrava_bxn.boundary import own

def pad_kernel(filter, dilation_h, dilation_w, spatial_axes=(0, 1)):
    """Spread a convolution filter by its dilation.

    ``filter`` is a numpy array whose kernel height and width are the axes
    ``spatial_axes`` (by default the first two: [kh, kw, in, out], the layout
    the writer takes; an OIHW filter passes ``(2, 3)``). Returns a new array
    of the same layout and type with ``dilation - 1`` zeros between
    neighbouring taps along each of the two axes: a kernel extent k becomes
    (k - 1) * d + 1. Dilations must be integers of at least 1.
    """
    import numpy as np

    array = np.asarray(filter)
    axes = [int(a) for a in spatial_axes]
    dilations = []
    for d in (dilation_h, dilation_w):
        if isinstance(d, bool) or int(d) != d or int(d) < 1:
            raise own(ValueError(f"dilation must be a positive integer, not {d!r}"))
        dilations.append(int(d))
    shape = list(array.shape)
    index = [slice(None)] * array.ndim
    for axis, d in zip(axes, dilations):
        k = shape[axis]
        shape[axis] = (k - 1) * d + 1 if k > 0 else 0
        index[axis] = slice(None, None, d)
    out = np.zeros(shape, dtype=array.dtype)
    out[tuple(index)] = array
    return out
