"""Reading the MMdnn weight file without running code from it.

The weight file is a NumPy ".npy" file whose one element is a dictionary
from IR node name to a dictionary of arrays, stored as a pickled object.
``numpy.load(allow_pickle=True)`` would unpickle whatever the file holds,
which can run any code; here the payload goes through an unpickler that
admits only what NumPy needs to rebuild arrays, their element types and
scalars (plus the codecs helper of files written by Python 2). Anything else
is refused before it is built.
"""
import pickle

import numpy as np
from numpy.lib import format as npy_format

try:  # NumPy 2 moved the array internals to numpy._core
    from numpy._core import multiarray as _multiarray
except ImportError:  # pragma: no cover - NumPy 1
    from numpy.core import multiarray as _multiarray
import codecs

_ALLOWED = {
    ("numpy.core.multiarray", "_reconstruct"): _multiarray._reconstruct,
    ("numpy._core.multiarray", "_reconstruct"): _multiarray._reconstruct,
    ("numpy.core.multiarray", "scalar"): _multiarray.scalar,
    ("numpy._core.multiarray", "scalar"): _multiarray.scalar,
    ("numpy", "ndarray"): np.ndarray,
    ("numpy", "dtype"): np.dtype,
    ("_codecs", "encode"): codecs.encode,
}


class RefusedObject(ValueError):
    """The weight file holds a pickled object other than arrays."""


class WeightUnpickler(pickle.Unpickler):
    """Unpickler that builds only arrays, element types and scalars."""

    def find_class(self, module, name):
        try:
            return _ALLOWED[(module, name)]
        except KeyError:
            raise RefusedObject(
                f"the weight file holds a pickled object other than arrays ({module}.{name}); "
                "it is refused: loading a model never runs code from it"
            ) from None

    def persistent_load(self, pid):
        raise RefusedObject("the weight file holds a persistent reference; it is refused")


def _read(path, encoding):
    with open(path, "rb") as fp:
        try:
            version = npy_format.read_magic(fp)
            read_header = npy_format.read_array_header_1_0 if version == (1, 0) else npy_format.read_array_header_2_0
            shape, fortran_order, dtype = read_header(fp)
        except ValueError as e:
            raise ValueError(f"The MMdnn weight file {path} is not a NumPy file: {e}") from None
        if not dtype.hasobject:
            # Plain array data: read the ordinary way (nothing is unpickled).
            fp.seek(0)
            array = np.load(fp, allow_pickle=False)
        else:
            try:
                array = WeightUnpickler(fp, encoding=encoding, fix_imports=True).load()
            except UnicodeError:
                raise
            except RefusedObject as e:
                raise ValueError(f"The MMdnn weight file {path}: {e}") from None
            except (pickle.UnpicklingError, EOFError, ValueError, TypeError, AttributeError, IndexError,
                    KeyError, OverflowError, MemoryError) as e:
                raise ValueError(f"The MMdnn weight file {path} is damaged: {type(e).__name__}: {e}") from None
    if not isinstance(array, np.ndarray):
        raise ValueError(f"The MMdnn weight file {path} does not hold an array")
    weights = array.item()
    if not isinstance(weights, dict):
        raise ValueError(f"The MMdnn weight file {path} does not hold a dictionary of weights")
    return weights


def load_weights(path):
    """The weight dictionary of the file at ``path``; an empty dictionary when
    the file does not exist. Strings that the default decoding cannot read
    are read a second time as Latin-1 (files written by Python 2)."""
    try:
        try:
            return _read(path, "ASCII")
        except UnicodeError:
            return _read(path, "latin1")
    except FileNotFoundError:
        return {}
