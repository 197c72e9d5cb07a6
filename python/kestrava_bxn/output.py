"""The output file: checked before the model is read, written atomically (a
temporary file in the directory of the file it replaces, made once the
model has been converted and renamed over it).

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from typing import Callable, Optional

from kestrava_bxn import signals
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
    only once there is something to write: to a temporary file in the
    directory of the file it replaces, renamed over it, and removed on every
    way out (a failure, an interrupt), so that nothing is left behind."""

    def __init__(self, path: str, src: Optional[Source] = None) -> None:
        self.path = os.fspath(path)
        shown = f"'{shown_path(self.path)}'"
        target = self.path
        if os.path.islink(target):
            target = os.path.realpath(target)
            shown = f"'{shown_path(self.path)}' (a link to '{shown_path(target)}')"
        try:
            st: Optional[os.stat_result] = os.stat(target)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise ConversionError(f"cannot write {shown}: {exc.strerror}") from None
        if st is not None:
            if not stat.S_ISREG(st.st_mode):
                kind = "a directory" if stat.S_ISDIR(st.st_mode) else "not a regular file"
                raise ConversionError(f"cannot write {shown}: it is {kind}, and is left as it is")
            if src is not None and reads_from(src, target):
                raise ConversionError(f"cannot write {shown}: it is a file the input model is read from")
            check_replaceable(target, shown)
            self.mode = stat.S_IMODE(st.st_mode)
        else:
            umask = os.umask(0)
            os.umask(umask)
            self.mode = 0o666 & ~umask
        directory = os.path.dirname(os.path.abspath(target))
        if not os.path.isdir(directory):
            raise ConversionError(f"cannot write {shown}: directory "
                                  f"'{shown_path(os.path.dirname(self.path) or directory)}' does not exist")
        self.target = target
        self.directory = directory
        self.shown = shown
        # Whether a file can be made there is told by making one, removed at
        # once: the model is read only for an output that can be written.
        self._write(None)

    def commit(self, data: bytes, written: Optional[Callable[[], None]] = None) -> None:
        """Write the data and put the file in place; ``written`` is called
        as soon as it is there, before Ctrl-C can take effect again."""
        self._write(data, written)

    def _write(self, data: Optional[bytes], written: Optional[Callable[[], None]] = None) -> None:
        """Make the temporary file; with data, write it and rename it over
        the target, else remove it again. It never outlives the call, also
        when a signal that ends a conversion (Ctrl-C, SIGTERM, SIGHUP, each
        when a Python handler acts on it) comes meanwhile: the signal then
        takes effect once the file is removed, and the target stays as it
        was."""
        with signals.held(), signals.hold() as held:
            fd, tmp = -1, None
            try:
                try:
                    fd, tmp = tempfile.mkstemp(prefix=".kestrava-", suffix=".tmp", dir=self.directory)
                except OSError as exc:
                    raise ConversionError(f"cannot write {self.shown}: {exc.strerror} (directory "
                                          f"'{shown_path(os.path.dirname(self.path) or '.')}')") from None
                if data is None:
                    return
                try:
                    # mkstemp makes the file private; the result gets the
                    # permissions of the file it replaces, or those an
                    # ordinary open() would give.
                    os.fchmod(fd, self.mode)
                    with open(fd, "wb", closefd=False) as f:
                        f.write(data)
                    if not held.pending:
                        os.replace(tmp, self.target)
                        tmp = None
                        if written is not None:
                            written()
                except OSError as exc:
                    raise ConversionError(f"cannot write '{shown_path(self.path)}': {exc.strerror or exc}") from None
            finally:
                if fd >= 0:
                    os.close(fd)
                if tmp is not None:
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(tmp)


def reads_from(src: Source, target: str) -> bool:
    """Whether the existing file target is one the input model is read
    from: one of its files, or an NNEF model's graph, quantisation or tensor
    (.dat) file anywhere under its directory."""
    for path in src.files:
        with contextlib.suppress(OSError):
            if os.path.samefile(target, path):
                return True
    if src.directory is not None:
        directory = os.path.realpath(src.directory)
        inside = os.path.commonpath([directory, os.path.realpath(target)]) == directory
        name = os.path.basename(target)
        if inside and (name in ("graph.nnef", "graph.quant") or name.lower().endswith((".dat", ".nnef"))):
            return True
    return False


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
        raise ConversionError(f"cannot write {shown}: it cannot be read to tell whether it is a bxn file "
                              f"({exc.strerror}), and is left as it is") from None
    if head and head[4:8] != BXN_IDENTIFIER:
        raise ConversionError(f"cannot write {shown}: it exists and is not a bxn file, and is left as it is")
