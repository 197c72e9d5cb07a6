"""A compressed NNEF model: the ``.tgz`` of a model's folder that NNEF's
tools write, read as the folder it holds, in memory (nothing is unpacked
to disk).

Called by the NNEF importer with the archive's bytes (read as every model
file is: a regular file of at most what a bxn file can hold). The archive is
read by this module alone: its gzip stream inflated a piece at a time, its
tar headers by this module's own reading of the format (POSIX ustar, with
GNU's long names and pax's extended headers, as tar and Python's tarfile
write them). Every refusal is the package's own, made where a check of its
finds the fault (zlib's answer about the stream is taken as the call's own
by kestrava_bxn._core.inflate); an exception that comes while the archive
is read (a signal handler's, one injected into the thread) reaches the
program as itself.

What a member may hold is bounded before any of its bytes are inflated: each
member's size as its header claims it, added up, within the limit of every
model file; a tensor file (``.dat``) by what its own tensor header, inflated
first, declares; the members the loader never reads (any other file) are
inflated and let go, never kept. A member the loader reads is inflated once,
into memory of its own size. A name that leads out of the archive (absolute,
or through ``..``), a link, a device or a FIFO is refused, naming it.
"""
from __future__ import annotations

import contextvars
import posixpath
import re
import zlib
from typing import Dict, NoReturn, Optional

from kestrava_bxn import _core
from kestrava_bxn.boundary import is_own, own

# The limit of every model file (kestrava::kMaxModelFileBytes): the unpacked
# folder as a whole is held to it too.
MAX_BYTES = (1 << 31) - 1
# How many members an archive may list (kestrava::kMaxItems).
MAX_MEMBERS = 1 << 20
# How many entries the loader does not read (directories, files other than
# the graph's texts and tensor files, a ".dat" too short to hold a tensor
# file's header, a member that a later one of its name replaces) an archive
# may list: far more than a model's folder holds beside its files. An archive
# that lists more is a runaway, refused in the time of its first megabytes.
MAX_UNREAD = 1 << 14

BLOCK = 512
# Inflated at a time, and the compressed bytes given to zlib at a time.
_PIECE, _INPUT = 1 << 20, 1 << 16
# NNEF's tensor file: a 128-byte header whose bytes 4 to 8 give the length
# of the data after it.
_TENSOR_HEADER = 128
# The kinds of entry, by their type flag.
_REGULAR = (b"0", b"\0", b"7")
_OCTAL = re.compile(rb"[0-7]*")
_KINDS = {b"1": "a link", b"2": "a link", b"3": "a device", b"4": "a device", b"6": "a FIFO"}
# The archive being read, as refusals name it.
_shown: "contextvars.ContextVar[str]" = contextvars.ContextVar("kestrava_bxn_nnef_archive", default="")


def _refuse(why: str) -> NoReturn:
    raise own(ValueError(f"the compressed NNEF model '{_shown.get()}' {why}"))


class _Stream:
    """The tar stream: the archive's bytes inflated as they are asked for,
    a piece at a time, one gzip member after another (gzip allows several in
    a row; zero bytes after the last are padding)."""

    def __init__(self, data: bytes) -> None:
        self._data = memoryview(data)
        self._at = 0  # the next compressed byte not given to zlib yet
        self._inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
        self._tail = b""  # compressed bytes given to zlib and not yet taken by it
        self._piece = b""  # inflated bytes, of which those from _used on are not asked for yet
        self._used = 0
        self.offset = 0  # where the stream is (bytes asked for so far)

    def _fill(self) -> bool:
        """The next inflated piece; False at the end of the archive."""
        while True:
            if self._inflater.eof:
                # (another gzip member follows, or zero bytes of padding to the end)
                rest = self._inflater.unused_data
                following = rest[:1] or bytes(self._data[self._at:self._at + 1])
                if not following or following == b"\0":
                    return False
                self._inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
                self._tail = rest
            if not self._tail:
                if self._at >= len(self._data):
                    _refuse("is not a readable gzip-compressed tar archive (unexpected end of data)")
                self._tail = self._data[self._at:self._at + _INPUT]
                self._at += len(self._tail)
            out = _core.inflate(self._inflater, self._tail, _PIECE)
            self._tail = self._inflater.unconsumed_tail
            if out:
                self._piece, self._used = out, 0
                return True

    def read(self, size: int, into: Optional[memoryview] = None) -> bytes:
        """The next size bytes (into `into` where it is given; then b"" is
        returned); refused where the stream ends before them."""
        parts, done = [], 0
        while done < size:
            if self._used == len(self._piece) and not self._fill():
                _refuse("is not a readable gzip-compressed tar archive (unexpected end of data)")
            take = min(size - done, len(self._piece) - self._used)
            part = self._piece[self._used:self._used + take]
            self._used += take
            if into is not None:
                into[done:done + take] = part
            else:
                parts.append(part)
            done += take
        self.offset += size
        return b"".join(parts) if into is None else b""

    def skip(self, size: int) -> None:
        while size > 0:
            if self._used == len(self._piece) and not self._fill():
                _refuse("is not a readable gzip-compressed tar archive (unexpected end of data)")
            take = min(size, len(self._piece) - self._used)
            self._used += take
            self.offset += take
            size -= take

    def at_end(self) -> bool:
        """Whether no inflated byte is left."""
        return self._used == len(self._piece) and not self._fill()


def _number(field: bytes, what: str) -> int:
    """A header's number: octal digits (ended by a NUL or a space), or
    base-256 where the first byte's high bit is set (GNU's large sizes)."""
    if field and field[0] & 0x80:
        value = int.from_bytes(field[1:], "big")
        return -value if field[0] & 0x40 else value
    text = field.split(b"\0", 1)[0].strip(b" ")
    if _OCTAL.fullmatch(text) is None:
        _refuse(f"is not a readable gzip-compressed tar archive (a header's {what} is not a number)")
    return int(text, 8) if text else 0


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")


def _pax(raw: bytes) -> Dict[str, str]:
    """The records of a pax extended header ("length key=value\\n" each)."""
    records, at = {}, 0
    while at < len(raw):
        space = raw.find(b" ", at)
        length = raw[at:space]
        if space < 0 or not length.isdigit() or int(length) <= space - at or at + int(length) > len(raw):
            _refuse("is not a readable gzip-compressed tar archive (a pax header is damaged)")
        record = raw[space + 1:at + int(length) - 1]
        key, _, value = record.partition(b"=")
        records[key.decode("utf-8", "surrogateescape")] = value.decode("utf-8", "surrogateescape")
        at += int(length)
    return records


def _kept(name: str) -> bool:
    """Whether the loader reads a member of this (normalised) name."""
    return name in ("graph.nnef", "graph.quant") or name.endswith(".dat")


def _read(data: bytes) -> Dict[str, bytes]:
    stream = _Stream(data)
    files: Dict[str, bytes] = {}
    total = count = unread = 0
    long_name: Optional[str] = None
    pax: Dict[str, str] = {}
    while not stream.at_end():
        start = stream.offset
        header = stream.read(BLOCK)
        if not header.strip(b"\0"):
            break  # (the archive's end)
        stored = _number(header[148:156], "checksum")
        unsigned = sum(header) - sum(header[148:156]) + 8 * 32  # (the checksum's field counted as spaces)
        if stored != unsigned and stored != unsigned - 256 * sum(b >> 7 for b in header[:148] + header[156:]):
            _refuse(f"is not a readable gzip-compressed tar archive (the header at byte {start} of its tar "
                    "stream is damaged: its checksum does not match)")
        kind = header[156:157]
        size = _number(header[124:136], "size")
        if size < 0:
            _refuse("is not a readable gzip-compressed tar archive (a header claims a negative size)")
        if kind in (b"L", b"K", b"x", b"g"):
            # A long name or an extended header for the next member: read
            # (bounded: no name or record list is megabytes long).
            if size > _PIECE:
                _refuse(f"holds an extended header of {size} bytes, more than any name or record list needs")
            raw = stream.read(size)
            stream.skip(-size % BLOCK)
            if kind == b"L":
                long_name = _text(raw)
            elif kind == b"x":
                pax = _pax(raw)
            continue
        count += 1
        if count > MAX_MEMBERS:
            _refuse(f"lists more than {MAX_MEMBERS} members, far more than a model's folder holds")
        name = pax.get("path") or long_name or _text(header[:100])
        # (POSIX's ustar keeps a name's head in a prefix field; GNU's format,
        # "ustar " with a space, keeps times there)
        if header[257:263] == b"ustar\0" and header[345:500].strip(b"\0") and not (long_name or "path" in pax):
            name = _text(header[345:500]) + "/" + name
        if "size" in pax:
            if not pax["size"].isdigit():
                _refuse("is not a readable gzip-compressed tar archive (a pax header's size is not a number)")
            size = int(pax["size"])
        long_name, pax = None, {}
        normal = posixpath.normpath(name)
        if name.startswith("/") or normal == ".." or normal.startswith("../"):
            _refuse(f"holds the member '{name}', whose path leads out of the archive")
        if kind == b"5" or (kind in _REGULAR and (not _kept(normal) or normal in files or
                                                  (normal.endswith(".dat") and size < _TENSOR_HEADER))):
            unread += 1
            if unread > MAX_UNREAD:
                _refuse(f"lists more than {MAX_UNREAD} entries besides the graph's texts and tensor files, far "
                        "more than a model's folder holds")
        if kind == b"5":
            stream.skip(size + -size % BLOCK)
            continue
        if kind not in _REGULAR:
            what = _KINDS.get(kind, "an entry of a kind a folder does not hold")
            _refuse(f"holds the member '{name}', which is {what}; a model's folder is read from its regular files "
                    "only")
        total += size
        if total > MAX_BYTES:
            _refuse(f"unpacks to more than {MAX_BYTES} bytes (its members' headers claim so), more than a bxn "
                    "file can hold")
        if not _kept(normal):
            stream.skip(size + -size % BLOCK)
            continue
        content = bytearray(size)
        view = memoryview(content)
        if normal.endswith(".dat") and size > _TENSOR_HEADER:
            # The tensor header first: a member larger than it declares is
            # refused before the rest is inflated.
            stream.read(_TENSOR_HEADER, view[:_TENSOR_HEADER])
            declared = _TENSOR_HEADER + int.from_bytes(content[4:8], "little")
            if size > declared:
                _refuse(f"holds the tensor file '{name}' of {size} bytes, where its header declares "
                        f"{declared - _TENSOR_HEADER} bytes of data after its {_TENSOR_HEADER}-byte header")
            stream.read(size - _TENSOR_HEADER, view[_TENSOR_HEADER:])
        else:
            stream.read(size, view)
        stream.skip(-size % BLOCK)
        files[normal] = content  # (a later member of one name replaces it, as unpacking would)
    return files


def members(data: bytes, shown: str) -> Dict[str, bytearray]:
    """The files of the archive whose bytes are ``data`` (``shown`` names it
    in messages) that the loader reads (graph.nnef, graph.quant, the tensor
    files), by their normalised path inside it ("graph.nnef",
    "conv1/filter.dat"). Raises ValueError naming what is wrong."""
    token = _shown.set(shown)
    try:
        try:
            files = _read(data)
        except zlib.error as exc:
            if not is_own(exc):
                raise
            _refuse(f"is not a readable gzip-compressed tar archive ({exc})")
    finally:
        _shown.reset(token)
    if "graph.nnef" not in files:
        raise own(ValueError(f"the compressed NNEF model '{shown}' holds no graph.nnef at its top: NNEF's tools "
                             "compress a model's folder so that its files lie at the archive's top"))
    return files
