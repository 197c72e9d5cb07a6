"""The output file: checked before the model is read, written atomically (a
new file in the directory of the file it replaces, made once the model has
been converted and renamed over it).

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import os
import stat
from typing import List, Optional, Tuple

from kestrava_bxn import _core
from kestrava_bxn import utils as paths
from kestrava_bxn.boundary import is_own, system
from kestrava_bxn.errors import ConversionError
from kestrava_bxn.formats import Source
from kestrava_bxn.utils import NotRegularFile, open_regular, shown_path


def check_output_path(path: str) -> None:
    """Refuse '-': the output is a file, never standard output."""
    if path == "-":
        raise ConversionError("cannot write '-': the output must be a file path (standard output is not written "
                              "to; give ./- for a file named '-')")


class Output:
    """The output file, checked before any conversion work. It is written
    only once there is something to write, as a new file in the directory
    of the file it replaces, then put in its place: the new file is made,
    written and put in place, or removed, inside one call of C++, so that an
    exception at any moment (one a signal handler of the program raises
    among them) leaves the old file as it was or the new one whole, and
    nothing else.

    Where the system allows it (Linux, a file system that makes unnamed
    files), the new file has no name while it is written, so that nothing
    is left behind even when the process is ended meanwhile (a signal at
    its default action, SIGKILL): it is named only to be renamed over the
    target at once, or, where there is no target, made the target itself.
    Elsewhere it is a hidden file ``.kestrava-*.tmp`` while it is written."""

    def __init__(self, path: str, src: Optional[Source] = None) -> None:
        self.path = os.fspath(path)
        shown = f"'{shown_path(self.path)}'"
        target = self.path
        if paths.islink(target):
            target = paths.realpath(target)
            shown = f"'{shown_path(self.path)}' (a link to '{shown_path(target)}')"
        try:
            st: Optional[os.stat_result] = system(os.stat, target)
        except OSError as exc:
            if not is_own(exc):  # (the program's: a handler's TimeoutError)
                raise
            if not isinstance(exc, FileNotFoundError):
                raise ConversionError(f"cannot write {shown}: {exc.strerror}") from None
            st = None
        # The result gets the permission bits of the file it replaces, or
        # (None) those an ordinary open() gives: the kernel applies the
        # program's umask as the file is made.
        self.mode: Optional[int] = None
        if st is not None:
            if not stat.S_ISREG(st.st_mode):
                kind = "a directory" if stat.S_ISDIR(st.st_mode) else "not a regular file"
                raise ConversionError(f"cannot write {shown}: it is {kind}, and is left as it is")
            if src is not None and reads_from(src, target):
                raise _read_from(shown)
            check_replaceable(target, shown)
            self.mode = stat.S_IMODE(st.st_mode)
        directory = os.path.dirname(os.path.abspath(target))
        if not paths.isdir(directory):
            raise ConversionError(f"cannot write {shown}: directory "
                                  f"'{shown_path(os.path.dirname(self.path) or directory)}' does not exist")
        self.target = target
        self.directory = directory
        self.shown = shown
        # (device, inode) of the file written, once it is whole.
        self._written: List[Tuple[int, int]] = []
        # Whether a file can be made there is told by making one, removed in
        # the same step: the model is read only for an output that can be
        # written. An unnamed file is named through /proc.
        try:
            self.unnamed = system(_core.try_new_file, directory, paths.isdir("/proc/self/fd"))
        except OSError as exc:
            if not is_own(exc):
                raise
            raise self._failure(exc) from None

    def _failure(self, exc: OSError) -> ConversionError:
        return ConversionError(f"cannot write {self.shown}: {exc.strerror} (directory "
                               f"'{shown_path(os.path.dirname(self.path) or '.')}')")

    def commit(self, data: bytes) -> None:
        """Write the data and put the file in place. Nothing is left but
        the old file as it was, or the new one, whole, on every way out (an
        exception raised by a signal handler of the program's among them)."""
        self._written = written = []
        try:
            system(_core.write_new_file, self.directory, self.target, data, -1 if self.mode is None else self.mode,
                   self.unnamed, written)
        except OSError as exc:
            if not is_own(exc):  # (the program's: a handler's TimeoutError)
                raise
            if exc.filename == self.directory:  # no new file could be made there
                raise self._failure(exc) from None
            raise ConversionError(f"cannot write '{shown_path(self.path)}': {exc.strerror or exc}") from None

    def check_not_read_from(self, files: Tuple[str, ...]) -> None:
        """Refuses an output that is one of files, the files a model turned
        out to be read from once it was read (an ONNX model's external
        data), before anything is written."""
        if self.mode is not None and is_one_of(self.target, files):
            raise _read_from(self.shown)

    def in_place(self) -> bool:
        """Whether the file this output wrote is in place at the target."""
        if not self._written:
            return False
        try:
            st = system(os.stat, self.target)
        except OSError as exc:
            if not is_own(exc):
                raise
            return False
        return (st.st_dev, st.st_ino) == self._written[0]


def reads_from(src: Source, target: str) -> bool:
    """Whether the existing file target is one the input model is read
    from: one of its files, or an NNEF model's graph, quantisation or tensor
    (.dat) file anywhere under its directory."""
    if is_one_of(target, src.files):
        return True
    if src.directory is not None:
        directory = paths.realpath(src.directory)
        # (a prefix of the resolved path: os.path.commonpath takes any
        # ValueError in its steps, a handler's among them, for mixed paths)
        real = paths.realpath(target)
        inside = real == directory or real.startswith(directory.rstrip(os.sep) + os.sep)
        name = os.path.basename(target)
        if inside and (name in ("graph.nnef", "graph.quant") or name.lower().endswith((".dat", ".nnef"))):
            return True
    return False


def is_one_of(target: str, files: Tuple[str, ...]) -> bool:
    """Whether the existing file target is one of files."""
    # (os.path.samefile's looks, where an exception of the program's that
    # comes meanwhile is raised as itself)
    st = paths.stat_of(target)
    for path in files:
        other = paths.stat_of(path) if st is not None else None
        if other is not None and os.path.samestat(st, other):
            return True
    return False


def _read_from(shown: str) -> ConversionError:
    return ConversionError(f"cannot write {shown}: it is a file the input model is read from")


# A bxn file carries its FlatBuffers file identifier at bytes 4 to 8.
BXN_IDENTIFIER = b"BXNx"


def check_replaceable(target: str, shown: str) -> None:
    """Only a bxn file (or an empty file) is replaced: any other file may be
    a model or data that a mistyped output path would destroy."""
    try:
        with open_regular(target) as f:
            head = f.read(8)
    except NotRegularFile as exc:
        raise ConversionError(f"cannot write {shown}: it is {exc.kind}, and is left as it is") from None
    except OSError as exc:
        if not is_own(exc):
            raise
        raise ConversionError(f"cannot write {shown}: it cannot be read to tell whether it is a bxn file "
                              f"({exc.strerror}), and is left as it is") from None
    if head and head[4:8] != BXN_IDENTIFIER:
        raise ConversionError(f"cannot write {shown}: it exists and is not a bxn file, and is left as it is")
