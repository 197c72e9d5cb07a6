"""Reading the MMdnn weight file without running code from it.

The weight file is a NumPy ".npy" file whose one element is a dictionary
from IR node name to a dictionary of arrays, stored as a pickled object.
``numpy.load(allow_pickle=True)`` would unpickle whatever the file holds,
which can run any code; here the payload goes through an unpickler that
admits only what NumPy needs to rebuild arrays, their element types and
scalars (plus the codecs helper of files written by Python 2). Anything else
is refused before it is built.
"""
import os
import pickle
import struct
import tokenize

import numpy as np
from numpy.lib import format as npy_format

try:  # NumPy 2 moved the array internals to numpy._core
    from numpy._core import multiarray as _multiarray
except ImportError:  # pragma: no cover - NumPy 1
    from numpy.core import multiarray as _multiarray
import codecs

from kestrava_bxn.boundary import is_own, own, parser_answer
from kestrava_bxn.utils import open_regular, shown_path

# The code that reads the file: NumPy's header parser and its literal
# evaluation, the unpickler and its helpers, this module's checks. An error
# raised there (of a class such code raises) is its answer about the file.
_READERS = ("kestrava_bxn.corvish_weights", "numpy", "ast", "tokenize", "pickle", "struct", "codecs", "encodings")
_READER_ERRORS = (pickle.UnpicklingError, struct.error, tokenize.TokenError)


class RefusedObject(ValueError):
    """The weight file holds a pickled object other than arrays."""


def _refuse(what):
    raise own(RefusedObject(f"the weight file holds a pickled object other than arrays ({what}); "
                            "it is refused: loading a model never runs code from it"))


def _reconstruct(cls, shape, typecode):
    if cls is not np.ndarray:
        _refuse(f"array of class {cls!r}")
    # NumPy pickles an array as an empty one and its state (checked in
    # load_build before it is set): any other shape would be allocated here,
    # sized by the file alone.
    if shape != (0,) or typecode not in (b"b", "b"):
        raise ValueError("a pickled array is damaged")
    return _multiarray._reconstruct(cls, shape, typecode)


def _dtype(spec, align=False, copy=False):
    if not isinstance(spec, str):
        _refuse(f"element type {spec!r}")
    return np.dtype(spec, bool(align), True)


def _scalar(dtype, data=None):
    if not isinstance(dtype, np.dtype):
        _refuse(f"scalar of {dtype!r}")
    if dtype.hasobject and dtype != np.dtype(object):
        # (sized by its element type, not by data the file holds)
        raise ValueError("a pickled scalar is damaged")
    if not dtype.hasobject and not (isinstance(data, (bytes, str)) and len(data) == dtype.itemsize):
        raise ValueError("a pickled scalar holds data of the wrong size")
    return _multiarray.scalar(dtype, data) if data is not None else _multiarray.scalar(dtype)


def _encode(text, encoding="utf-8"):
    if not isinstance(text, str) or encoding not in ("latin1", "latin-1"):
        _refuse("codecs.encode of anything but text as latin1")
    return codecs.encode(text, encoding)


_ALLOWED = {
    ("numpy.core.multiarray", "_reconstruct"): _reconstruct,
    ("numpy._core.multiarray", "_reconstruct"): _reconstruct,
    ("numpy.core.multiarray", "scalar"): _scalar,
    ("numpy._core.multiarray", "scalar"): _scalar,
    ("numpy", "ndarray"): np.ndarray,
    ("numpy", "dtype"): _dtype,
    ("_codecs", "encode"): _encode,
}


def _check_dtype_state(dt, state):
    """A dtype's pickled state must be exactly the state of a genuine dtype of
    its kind (NumPy trusts the flags and sizes it is given)."""
    if not isinstance(state, tuple) or len(state) < 2 or state[1] not in ("<", ">", "|", "="):
        raise ValueError("a pickled element type is damaged")
    genuine = dt if state[1] in ("|", "=") else dt.newbyteorder(state[1])
    if genuine.__reduce__()[2] != state:
        raise ValueError("a pickled element type is damaged")


def _check_array_state(state):
    if not isinstance(state, tuple) or len(state) != 5:
        raise ValueError("a pickled array is damaged")
    _, shape, dt, _, data = state
    if not isinstance(dt, np.dtype) or not isinstance(shape, tuple) or \
            False in [isinstance(n, int) and 0 <= n < 1 << 40 for n in shape]:
        raise ValueError("a pickled array is damaged")
    count = 1
    for n in shape:
        count *= n
    if dt.hasobject:
        # (an object array's elements are sized by its element type: only
        # plain objects, each in the list that the file holds)
        if dt != np.dtype(object) or not isinstance(data, list) or len(data) != count:
            raise ValueError("a pickled array is damaged")
    elif not isinstance(data, (bytes, str)) or len(data) != count * dt.itemsize:
        raise ValueError("a pickled array holds data of the wrong size")


class _Bounded:
    """The rest of an open file, whose reads never ask for more than the file
    still holds: a length written in damaged data (a frame, a byte string)
    sizes no allocation beyond the file itself."""

    def __init__(self, fp):
        self.fp = fp
        self.end = os.fstat(fp.fileno()).st_size

    def left(self):
        return max(0, self.end - self.fp.tell())

    def read(self, n=-1):
        left = self.left()
        return self.fp.read(left if n is None or n < 0 or n > left else n)

    def readinto(self, buf):
        return self.fp.readinto(buf)

    def readline(self):
        return self.fp.readline()


class WeightUnpickler(pickle._Unpickler):
    """Unpickler that builds only arrays, element types and scalars, and
    checks the state it gives each before NumPy sees it."""

    dispatch = dict(pickle._Unpickler.dispatch)

    def __init__(self, source, **kwargs):
        super().__init__(source, **kwargs)
        self.source = source

    def load_bytearray8(self):
        # The array is made before its bytes are read: a damaged length must
        # not size it beyond the file.
        size, = pickle.unpack("<Q", self.read(8))
        if size > self.source.end:
            raise ValueError("a pickled byte array is longer than the file")
        buf = bytearray(size)
        self.readinto(buf)
        self.append(buf)

    dispatch[pickle.BYTEARRAY8[0]] = load_bytearray8

    def find_class(self, module, name):
        found = _ALLOWED.get((module, name))
        if found is None:
            _refuse(f"{module}.{name}")
        return found

    def persistent_load(self, pid):
        _refuse("a persistent reference")

    def load_reduce(self):
        # Only the functions above are called: numpy.ndarray, admitted as
        # _reconstruct's first argument, would allocate an array of any
        # shape the file names.
        if self.stack[-2] is np.ndarray:
            _refuse("numpy.ndarray called")
        pickle._Unpickler.load_reduce(self)

    dispatch[pickle.REDUCE[0]] = load_reduce

    def _no_new_object(self):
        _refuse("an object made by its class")

    # (cls.__new__(cls, ...) and cls(...): NumPy's pickles use neither)
    for _opcode in (pickle.NEWOBJ, pickle.NEWOBJ_EX, pickle.OBJ, pickle.INST):
        dispatch[_opcode[0]] = _no_new_object
    del _opcode

    def load_build(self):
        state, inst = self.stack[-1], self.stack[-2]
        if type(inst) is np.ndarray:
            _check_array_state(state)
        elif isinstance(inst, np.dtype):
            _check_dtype_state(inst, state)
        else:
            _refuse(f"state of {type(inst).__name__}")
        pickle._Unpickler.load_build(self)

    dispatch[pickle.BUILD[0]] = load_build


def _read(path, encoding):
    shown = shown_path(path)
    with open_regular(path) as fp:
        try:
            version = npy_format.read_magic(fp)
            read_header = npy_format.read_array_header_1_0 if version == (1, 0) else npy_format.read_array_header_2_0
            shape, fortran_order, dtype = read_header(fp)
        except Exception as e:  # NumPy's header parser raises several kinds
            if not parser_answer(e, _READERS, _READER_ERRORS):
                raise
            raise own(ValueError(f"The MMdnn weight file {shown} is not a NumPy file: {e}")) from None
        if not dtype.hasobject:
            # Plain array data: read the ordinary way (nothing is unpickled),
            # once the file holds what the header claims (NumPy sizes the
            # array from the header before reading).
            size = dtype.itemsize
            for n in shape:
                size *= n
            if size > os.fstat(fp.fileno()).st_size - fp.tell():
                raise own(ValueError(f"The MMdnn weight file {shown} is damaged: its header claims shape {shape} "
                                     f"of {dtype}, more data than the file holds"))
            fp.seek(0)
            try:
                array = np.load(fp, allow_pickle=False)
            except Exception as e:
                if not parser_answer(e, _READERS, _READER_ERRORS):
                    raise
                raise own(ValueError(f"The MMdnn weight file {shown} is damaged: {e}")) from None
        else:
            # Each element of an object array takes a byte of the pickle at
            # least: a header that claims more is refused before anything
            # is unpickled.
            count = 1
            for n in shape:
                count *= n
            if count > os.fstat(fp.fileno()).st_size - fp.tell():
                raise own(ValueError(f"The MMdnn weight file {shown} is damaged: its header claims shape {shape} "
                                     f"of {dtype}, more elements than the file holds"))
            try:
                array = WeightUnpickler(_Bounded(fp), encoding=encoding, fix_imports=True).load()
            except Exception as e:  # truncated or garbled pickle data, of whatever kind
                if isinstance(e, RefusedObject) and is_own(e):
                    raise own(ValueError(f"The MMdnn weight file {shown}: {e}")) from None
                if not parser_answer(e, _READERS, _READER_ERRORS):
                    raise
                if isinstance(e, UnicodeError):
                    if encoding == "latin1":
                        raise own(ValueError(f"The MMdnn weight file {shown} is damaged: {e}")) from None
                    own(e)  # (read again as Latin-1)
                    raise
                raise own(ValueError(f"The MMdnn weight file {shown} is damaged: {type(e).__name__}: {e}")) \
                    from None
    if not isinstance(array, np.ndarray):
        raise own(ValueError(f"The MMdnn weight file {shown} does not hold an array"))
    if array.shape != ():
        raise own(ValueError(f"The MMdnn weight file {shown} holds an array of shape {list(array.shape)} and type "
                             f"{array.dtype}, not a dictionary of weights"))
    weights = array.item()
    if not isinstance(weights, dict):
        raise own(ValueError(f"The MMdnn weight file {shown} does not hold a dictionary of weights"))
    return weights


def load_weights(path):
    """The weight dictionary of the file at ``path`` (str or bytes); an empty
    dictionary when the file does not exist; a file that is there but is not
    a regular file (a FIFO, a device, a dangling link ...) is refused
    (ValueError) before anything is read from it. Strings that the default decoding cannot read
    are read a second time as Latin-1 (files written by Python 2)."""
    try:
        try:
            return _read(path, "ASCII")
        except UnicodeError as exc:
            if not is_own(exc):
                raise
            return _read(path, "latin1")
    except FileNotFoundError as exc:
        if not is_own(exc):
            raise
        return {}
