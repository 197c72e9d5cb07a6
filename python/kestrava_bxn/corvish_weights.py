"""Reading the MMdnn weight file without running code from it.

The weight file is a NumPy ".npy" file whose one element is a dictionary
from IR node name to a dictionary of arrays, stored as a pickled object.
``numpy.load(allow_pickle=True)`` would unpickle whatever the file holds,
which can run any code. Here the file is read by this module alone: the
".npy" header by its own reading of the format, and the pickle by a reader
of the few instructions NumPy's pickles of arrays, element types and
scalars use (plus the codecs helper of files written by Python 2), which
builds nothing else: any other object is refused before it is made.

Every refusal is raised here, by the package's own checks, and marked as
the call's own: a file that does not fit the format is told by what this
reader finds, never by an exception of another's code. An exception that
comes while the file is read (a signal handler's, one injected into the
thread) is no answer about the file, and reaches the program as itself.
"""
import os
import re
import struct

import numpy as np

from kestrava_bxn import _core
from kestrava_bxn.boundary import is_own, own
from kestrava_bxn.utils import shown_path


class RefusedObject(ValueError):
    """The weight file holds a pickled object other than arrays."""


class Damaged(ValueError):
    """What the weight file holds does not fit its format (the reason)."""


def _refuse(what):
    raise own(RefusedObject(f"the weight file holds a pickled object other than arrays ({what}); "
                            "it is refused: loading a model never runs code from it"))


def _damaged(why):
    raise own(Damaged(why))


# ---------------------------------------------------------------------------
# The .npy header: b"\x93NUMPY", its version, the header's length, and a
# Python literal of a dict: {'descr': '<f4', 'fortran_order': False,
# 'shape': (2, 3), }

_MAGIC = b"\x93NUMPY"

# The element types a weight file holds, as NumPy writes them: a byte order
# and a plain numeric type, or an object array's '|O'.
_DESCR = re.compile(r"[<>|=](?:b1|i1|i2|i4|i8|u1|u2|u4|u8|f2|f4|f8|f16|c8|c16|c32|O)\Z")

# The same as NumPy's pickles name them (numpy.dtype('f4', False, True)).
_PICKLED_DTYPE = re.compile(r"[<>|=]?(?:b1|i1|i2|i4|i8|u1|u2|u4|u8|f2|f4|f8|f16|c8|c16|c32|O|O8)\Z")

_HEADER_ITEM = re.compile(r"\s*'(descr|fortran_order|shape)'\s*:\s*"
                          r"(?:'([^'\\]*)'|(True|False)|\(\s*((?:\d+\s*,\s*)*(?:\d+\s*,?\s*)?)\))\s*(,?)")


def _header(data, shown):
    """(shape, fortran_order, dtype, offset of the data) of the .npy file's
    bytes; a refusal where they are no .npy file this reader reads."""
    def not_numpy(why):
        raise own(ValueError(f"The MMdnn weight file {shown} is not a NumPy file: {why}"))

    if data[:6] != _MAGIC or len(data) < 10:
        not_numpy("it does not start as a .npy file does (\\x93NUMPY)")
    major = data[6]
    if major == 1:
        size, start = struct.unpack_from("<H", data, 8)[0], 10
    elif major in (2, 3) and len(data) >= 12:
        size, start = struct.unpack_from("<I", data, 8)[0], 12
    else:
        not_numpy(f"its format version {major}.{data[7]} is not one of NumPy's (1.0, 2.0, 3.0)")
    end = start + size
    if end > len(data):
        not_numpy(f"its header of {size} bytes runs past the end of the file")
    text = data[start:end].decode("utf-8" if major == 3 else "latin-1", "surrogateescape").strip()
    if not (text.startswith("{") and text.endswith("}")):
        not_numpy("its header is not a dictionary")
    found, at, body = {}, 0, text[1:-1]
    while at < len(body) and body[at:].strip():
        item = _HEADER_ITEM.match(body, at)
        if item is None or item.group(1) in found:
            not_numpy(f"its header is not one NumPy writes ({text[:200]!r})")
        key, descr, flag, dims, comma = item.groups()
        found[key] = descr if descr is not None else (flag == "True") if flag is not None else dims
        at = item.end()
        if not comma and body[at:].strip():
            not_numpy(f"its header is not one NumPy writes ({text[:200]!r})")
    if set(found) != {"descr", "fortran_order", "shape"} or not isinstance(found["descr"], str) \
            or not isinstance(found["fortran_order"], bool) or not isinstance(found["shape"], str):
        not_numpy(f"its header is not one NumPy writes ({text[:200]!r})")
    if _DESCR.match(found["descr"]) is None:
        not_numpy(f"its element type {found['descr']!r} is none a weight file holds")
    shape = tuple(int(n) for n in found["shape"].replace(",", " ").split())
    return shape, found["fortran_order"], np.dtype(found["descr"]), end


# ---------------------------------------------------------------------------
# The pickle

# What NumPy's pickles of arrays, element types and scalars call, by their
# names in the pickle.
_RECONSTRUCT, _SCALAR, _NDARRAY, _DTYPE, _ENCODE = "_reconstruct", "scalar", "ndarray", "dtype", "encode"
_GLOBALS = {
    ("numpy.core.multiarray", "_reconstruct"): _RECONSTRUCT,
    ("numpy._core.multiarray", "_reconstruct"): _RECONSTRUCT,
    ("numpy.core.multiarray", "scalar"): _SCALAR,
    ("numpy._core.multiarray", "scalar"): _SCALAR,
    ("numpy", "ndarray"): _NDARRAY,
    ("numpy", "dtype"): _DTYPE,
    ("_codecs", "encode"): _ENCODE,
}


class _Global:
    """A function the pickle names (one of _GLOBALS)."""

    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name


class _Made:
    """An array or element type made by a call of the pickle, given its
    value by the state the pickle builds it with (its BUILD)."""

    __slots__ = ("kind", "value")

    def __init__(self, kind, value=None):
        self.kind = kind
        self.value = value


# Instructions that make an object of a class (cls(...), cls.__new__(...)),
# or refer to one outside the pickle: NumPy's pickles of arrays use none.
_MAKING = {b"\x81": "NEWOBJ", b"\x92": "NEWOBJ_EX", b"o": "OBJ", b"i": "INST", b"P": "PERSID",
           b"Q": "BINPERSID", b"\x82": "EXT1", b"\x83": "EXT2", b"\x84": "EXT4"}


def _text(raw, what):
    """UTF-8 text of the pickle (a byte that is not UTF-8 makes it damaged)."""
    text = bytes(raw).decode("utf-8", "surrogateescape")
    if re.search("[\udc80-\udcff]", text) is not None:
        _damaged(f"a pickled {what} is not UTF-8 text")
    return text


class _Reader:
    """The pickle at data[at:]: its instructions read one by one, each
    checked before it is done; read() gives the object it builds."""

    def __init__(self, data, at):
        self.data = data
        self.at = at
        self.stack = []
        self.marks = []  # the stacks under each MARK
        self.memo = {}

    def take(self, n):
        at = self.at
        if n < 0 or at + n > len(self.data):
            _damaged(f"the pickle asks for {n} bytes, more than the file holds")
        self.at = at + n
        return self.data[at:at + n]

    def number(self, form):
        at = self.at
        if at + form.size > len(self.data):
            _damaged("the pickle ends inside a number")
        self.at = at + form.size
        return form.unpack_from(self.data, at)[0]

    def line(self):
        end = self.data.find(b"\n", self.at, self.at + 256)
        if end < 0:
            _damaged("a pickled name runs past its line")
        return _text(self.take(end + 1 - self.at)[:-1], "name")

    def pop(self, n=1):
        if len(self.stack) < n:
            _damaged("a pickled instruction finds too few values")
        values = self.stack[len(self.stack) - n:]
        del self.stack[len(self.stack) - n:]
        return values

    def pop_mark(self):
        if not self.marks:
            _damaged("a pickled instruction finds no mark")
        items, self.stack = self.stack, self.marks.pop()
        return items

    def read(self):
        data, end, ops = self.data, len(self.data), _BY_CODE
        while True:
            at = self.at
            if at >= end:
                _damaged("the pickle ends before its STOP")
            code = data[at]
            self.at = at + 1
            handle = ops[code]
            if handle is None:
                op = bytes((code,))
                if op in _MAKING:
                    _refuse(f"an object made by its class ({_MAKING[op]})")
                _damaged(f"the pickle holds the instruction {op!r}, which no pickle of arrays holds")
            handle(self)
            if handle is _stop:
                value, = self.pop()
                if self.stack or self.marks:
                    _damaged("the pickle ends with values left over")
                return _value(value)


def _value(value):
    """What a value of the pickle is once built: an array or element type
    made by a call, or any other value as it is."""
    if isinstance(value, _Made):
        if value.value is None:
            _damaged(f"a pickled {value.kind} is never given its state")
        return value.value
    if isinstance(value, _Global):
        _refuse(f"the function {value.name}")
    return value


def _push(value):
    return lambda r: r.stack.append(value)


def _push_read(read):
    def handle(r):
        r.stack.append(read(r))
    return handle


def _py2_str(raw):
    # (a str of Python 2: its bytes, each one character, as Latin-1 reads them)
    return bytes(raw).decode("latin-1")


def _long(raw):
    return int.from_bytes(raw, "little", signed=True)


def _tuple_of(n):
    def handle(r):
        r.stack.append(tuple(r.pop(n)) if n else ())
    return handle


def _mark(r):
    r.marks.append(r.stack)
    r.stack = []


def _tuple(r):
    items = tuple(r.pop_mark())  # (the stack under the mark is the stack from here on)
    r.stack.append(items)


def _list_of_marked(r):
    items = list(r.pop_mark())
    r.stack.append(items)


def _dict_of_marked(r):
    items = _pairs_into({}, r.pop_mark())
    r.stack.append(items)


def _pairs_into(mapping, items):
    if len(items) % 2:
        _damaged("a pickled dictionary has a key without a value")
    for k in range(0, len(items), 2):
        key = items[k]
        if not isinstance(key, (str, bytes, int, float, bool, type(None), tuple)):
            _damaged("a pickled dictionary has a key that is no plain value")
        mapping[key] = _value(items[k + 1])
    return mapping


def _target(r, kind):
    if not r.stack or not isinstance(r.stack[-1], kind):
        _damaged(f"a pickled {kind.__name__} to add to is not there")
    return r.stack[-1]


def _append(r):
    value, = r.pop()
    _target(r, list).append(_value(value))


def _appends(r):
    items = r.pop_mark()
    _target(r, list).extend(_value(v) for v in items)


def _setitem(r):
    key, value = r.pop(2)
    _pairs_into(_target(r, dict), [key, value])


def _setitems(r):
    items = r.pop_mark()
    _pairs_into(_target(r, dict), items)


def _put(index):
    def handle(r):
        if not r.stack:
            _damaged("a pickled instruction finds too few values")
        r.memo[index(r)] = r.stack[-1]
    return handle


def _get(index):
    def handle(r):
        key = index(r)
        if key not in r.memo:
            _damaged(f"the pickle refers to a value {key} it never kept")
        r.stack.append(r.memo[key])
    return handle


def _global(module, name):
    found = _GLOBALS.get((module, name))
    if found is None:
        _refuse(f"{module}.{name}")
    return _Global(found)


def _stack_global(r):
    module, name = r.pop(2)
    if not (isinstance(module, str) and isinstance(name, str)):
        _damaged("a pickled global's name is no text")
    r.stack.append(_global(module, name))


def _reduce(r):
    function, args = r.pop(2)
    if not isinstance(function, _Global):
        _refuse(f"a call of {type(function).__name__}")
    if not isinstance(args, tuple):
        _damaged("a pickled call's arguments are not a tuple")
    r.stack.append(_CALLS[function.name](args))


def _reconstruct(args):
    # NumPy pickles an array as an empty one and its state (checked in its
    # BUILD before anything is made): any other shape would be allocated
    # here, sized by the file alone.
    if len(args) != 3 or not (isinstance(args[0], _Global) and args[0].name == _NDARRAY):
        _refuse("an array of another class")
    if args[1] != (0,) or args[2] not in (b"b", "b"):
        _damaged("a pickled array is damaged")
    return _Made("array")


def _dtype(args):
    spec = args[0] if args else None
    if not isinstance(spec, str):
        _refuse(f"element type {spec!r}")
    if len(args) > 3 or _PICKLED_DTYPE.match(spec) is None:
        _damaged(f"a pickled element type {spec!r} is none a weight file holds")
    return _Made("element type", np.dtype(spec))


def _scalar(args):
    if len(args) not in (1, 2):
        _damaged("a pickled scalar is damaged")
    dtype = _value(args[0])
    if not isinstance(dtype, np.dtype):
        _refuse(f"scalar of {type(dtype).__name__}")
    if dtype.hasobject:
        if dtype != np.dtype(object) or len(args) != 2:
            _damaged("a pickled scalar is damaged")
        return _value(args[1])
    data = args[1] if len(args) == 2 else None
    if isinstance(data, str):
        data = _latin1_bytes(data)
    if not isinstance(data, (bytes, bytearray)) or len(data) != dtype.itemsize:
        _damaged("a pickled scalar holds data of the wrong size")
    return np.frombuffer(bytes(data), dtype=dtype)[0]


def _latin1_bytes(text):
    if re.search("[^\x00-\xff]", text) is not None:
        _damaged("pickled data holds a character beyond Latin-1")
    return text.encode("latin-1")


def _encode(args):
    if len(args) != 2 or not isinstance(args[0], str) or args[1] not in ("latin1", "latin-1"):
        _refuse("codecs.encode of anything but text as latin1")
    return _latin1_bytes(args[0])


def _ndarray_called(args):
    # (numpy.ndarray, admitted as _reconstruct's first argument, would
    # allocate an array of any shape the file names)
    _refuse("numpy.ndarray called")


_CALLS = {_RECONSTRUCT: _reconstruct, _DTYPE: _dtype, _SCALAR: _scalar, _ENCODE: _encode, _NDARRAY: _ndarray_called}


def _build(r):
    state, = r.pop()
    target, = r.pop()
    r.stack.append(target)
    if not isinstance(target, _Made) or target.value is not None and target.kind == "array":
        _refuse(f"state of {type(target).__name__}")
    if target.kind == "element type":
        target.value = _built_dtype(target.value, state)
    else:
        target.value = _built_array(state)


def _built_dtype(dt, state):
    """A dtype's pickled state must be exactly the state of a genuine dtype
    of its kind (NumPy trusts the flags and sizes it is given)."""
    if not isinstance(state, tuple) or len(state) < 2 or state[1] not in ("<", ">", "|", "="):
        _damaged("a pickled element type is damaged")
    genuine = dt if state[1] in ("|", "=") else dt.newbyteorder(state[1])
    if genuine.__reduce__()[2] != state:
        _damaged("a pickled element type is damaged")
    return genuine


def _built_array(state):
    if not isinstance(state, tuple) or len(state) != 5:
        _damaged("a pickled array is damaged")
    _, shape, dt, fortran, data = state
    dt = _value(dt)
    if not isinstance(dt, np.dtype) or not isinstance(shape, tuple) or not isinstance(fortran, bool) or \
            False in [type(n) is int and 0 <= n < 1 << 40 for n in shape]:
        _damaged("a pickled array is damaged")
    count = 1
    for n in shape:
        count *= n
    order = "F" if fortran else "C"
    if dt.hasobject:
        # (an object array's elements are sized by its element type: only
        # plain objects, each in the list that the file holds)
        if dt != np.dtype(object) or not isinstance(data, list) or len(data) != count:
            _damaged("a pickled array is damaged")
        flat = np.empty(count, dtype=object)
        for k, item in enumerate(data):
            flat[k] = _value(item)
        return flat.reshape(shape, order=order)
    if isinstance(data, str):
        data = _latin1_bytes(data)
    if not isinstance(data, (bytes, bytearray, memoryview)) or len(data) != count * dt.itemsize:
        _damaged("a pickled array holds data of the wrong size")
    # (a copy of its own: writable, aligned)
    return np.frombuffer(data, dtype=dt, count=count).reshape(shape, order=order).copy(order="K")


_U8, _U16, _U32, _U64, _I32, _F64 = (struct.Struct(form) for form in ("<B", "<H", "<I", "<Q", "<i", ">d"))


def _frame(r):
    r.take(8)  # (a frame's length is no promise: what follows is read as it comes)


def _bytearray8(r):
    r.stack.append(bytearray(r.take(r.number(_U64))))


def _stop(r):
    """STOP: the object built is the one on the stack (see _Reader.read)."""


_OPS = {
    b"\x80": lambda r: r.take(1),  # PROTO
    b"\x95": _frame,
    b".": _stop,
    b"(": _mark,
    b"0": lambda r: r.pop(),
    b"1": lambda r: r.pop_mark(),
    b"2": lambda r: r.stack.extend(r.pop() * 2),
    b"N": _push(None),
    b"\x88": _push(True),
    b"\x89": _push(False),
    b"J": _push_read(lambda r: r.number(_I32)),
    b"K": _push_read(lambda r: r.number(_U8)),
    b"M": _push_read(lambda r: r.number(_U16)),
    b"\x8a": _push_read(lambda r: _long(r.take(r.number(_U8)))),
    b"\x8b": _push_read(lambda r: _long(r.take(r.number(_I32)))),
    b"G": _push_read(lambda r: r.number(_F64)),
    b"U": _push_read(lambda r: _py2_str(r.take(r.number(_U8)))),
    b"T": _push_read(lambda r: _py2_str(r.take(r.number(_I32)))),
    b"\x8c": _push_read(lambda r: _text(r.take(r.number(_U8)), "text")),
    b"X": _push_read(lambda r: _text(r.take(r.number(_U32)), "text")),
    b"\x8d": _push_read(lambda r: _text(r.take(r.number(_U64)), "text")),
    b"C": _push_read(lambda r: bytes(r.take(r.number(_U8)))),
    b"B": _push_read(lambda r: bytes(r.take(r.number(_U32)))),
    b"\x8e": _push_read(lambda r: bytes(r.take(r.number(_U64)))),
    b"\x96": _bytearray8,
    b")": _tuple_of(0),
    b"\x85": _tuple_of(1),
    b"\x86": _tuple_of(2),
    b"\x87": _tuple_of(3),
    b"t": _tuple,
    b"]": _push_read(lambda r: []),
    b"l": _list_of_marked,
    b"a": _append,
    b"e": _appends,
    b"}": _push_read(lambda r: {}),
    b"d": _dict_of_marked,
    b"s": _setitem,
    b"u": _setitems,
    b"q": _put(lambda r: r.number(_U8)),
    b"r": _put(lambda r: r.number(_U32)),
    b"\x94": _put(lambda r: len(r.memo)),
    b"h": _get(lambda r: r.number(_U8)),
    b"j": _get(lambda r: r.number(_U32)),
    b"c": _push_read(lambda r: _global(r.line(), r.line())),
    b"\x93": _stack_global,
    b"R": _reduce,
    b"b": _build,
}
# (the same by the instruction's code)
_BY_CODE = [_OPS.get(bytes((code,))) for code in range(256)]


# ---------------------------------------------------------------------------

def _read(path):
    shown = shown_path(path)
    # Beside the graph file: opened beneath the directory the prefix names,
    # by the kernel's rule (a link may lead elsewhere in it, never out).
    directory, name = os.path.split(os.fsencode(path))
    data = _core.read_model_file_beneath(directory or b".", name, "the MMdnn weight file")
    shape, fortran_order, dtype, start = _header(data, shown)
    count = 1
    for n in shape:
        count *= n
    if not dtype.hasobject:
        # Plain array data, nothing pickled: the file must hold what the
        # header claims (the array is sized by it).
        if count * dtype.itemsize > len(data) - start:
            raise own(ValueError(f"The MMdnn weight file {shown} is damaged: its header claims shape {shape} "
                                 f"of {dtype}, more data than the file holds"))
        array = np.frombuffer(data, dtype=dtype, count=count, offset=start)
        array = array.reshape(shape, order="F" if fortran_order else "C")
    else:
        # Each element of an object array takes a byte of the pickle at
        # least: a header that claims more is refused before anything is
        # read.
        if count > len(data) - start:
            raise own(ValueError(f"The MMdnn weight file {shown} is damaged: its header claims shape {shape} "
                                 f"of {dtype}, more elements than the file holds"))
        try:
            array = _Reader(data, start).read()
        except RefusedObject as e:
            if not is_own(e):
                raise
            raise own(ValueError(f"The MMdnn weight file {shown}: {e}")) from None
        except Damaged as e:
            if not is_own(e):
                raise
            raise own(ValueError(f"The MMdnn weight file {shown} is damaged: {e}")) from None
    if not isinstance(array, np.ndarray):
        raise own(ValueError(f"The MMdnn weight file {shown} does not hold an array"))
    if array.shape != ():
        raise own(ValueError(f"The MMdnn weight file {shown} holds an array of shape {list(array.shape)} and type "
                             f"{array.dtype}, not a dictionary of weights"))
    weights = array.item()
    if not isinstance(weights, dict):
        raise own(ValueError(f"The MMdnn weight file {shown} does not hold a dictionary of weights"))
    return weights, len(data)


def read_weights(path):
    """The weight dictionary of the file at ``path`` (str or bytes) and the
    size of the file as it was read (the file opened, not the path looked at
    again): ``({}, 0)`` when the file does not exist, as a conversion's own
    open tells it (called outside a conversion, the FileNotFoundError of
    that open is raised: no call's record marks it as the package's); a file
    that is there but is not a regular file (a FIFO, a device, a dangling
    link ...), or that a link leads out of its directory, is refused
    (ValueError) before anything is read from it. Strings that Python 2
    wrote (its 8-bit str) are read as Latin-1."""
    try:
        return _read(path)
    except FileNotFoundError as exc:
        if not is_own(exc):
            raise
        return {}, 0


def load_weights(path):
    """The weight dictionary of the file at ``path``, as read_weights reads
    it."""
    return read_weights(path)[0]
