"""The output file: checked before the model is read, written atomically (a
new file in the directory of the file it replaces, made once the model has
been converted and renamed over it).

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import contextlib
import errno
import io
import os
import secrets
import stat
from typing import Iterator, List, Optional, Tuple

from kestrava_bxn import _core
from kestrava_bxn import utils as paths
from kestrava_bxn.errors import ConversionError, program_exception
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
    of the file it replaces, then put in its place at once: a failure or an
    exception at any moment leaves the old file as it was.

    Where the system allows it (Linux, a file system that makes unnamed
    files), the new file has no name while it is written, so that nothing
    is left behind even when the process is ended meanwhile (a signal at
    its default action, SIGKILL): it is named only to be renamed over the
    target at once, or, where there is no target, made the target itself.
    Elsewhere it is a temporary file ``.kestrava-*.tmp``, removed on every
    way out that Python sees."""

    def __init__(self, path: str, src: Optional[Source] = None) -> None:
        self.path = os.fspath(path)
        shown = f"'{shown_path(self.path)}'"
        target = self.path
        if paths.islink(target):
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
        if not paths.isdir(directory):
            raise ConversionError(f"cannot write {shown}: directory "
                                  f"'{shown_path(os.path.dirname(self.path) or directory)}' does not exist")
        self.target = target
        self.directory = directory
        self.shown = shown
        self.written: Optional[Tuple[int, int]] = None  # (device, inode) of the file written
        # Whether a file can be made there is told by making one, removed at
        # once: the model is read only for an output that can be written.
        self.unnamed = paths.isdir("/proc/self/fd")  # (through which an unnamed file is named)
        # The names of the files made here (a temporary file, a name given
        # to the unnamed file), each recorded in the step that makes it.
        self._names: List[str] = []
        f = None
        try:
            f, _ = self._new_file()
        finally:
            self._clean_up(f)

    def _new_file(self) -> Tuple[io.FileIO, Optional[str]]:
        """A new file in the directory: unnamed where it can be, else a
        temporary file, its name recorded in ``_names`` as it is made; (its
        file object, which owns the descriptor, and its name or None)."""
        if self.unnamed:
            try:
                return _core.open_file(self.directory, os.O_TMPFILE | os.O_WRONLY, 0o600), None
            except OSError as exc:
                if exc.errno not in _NO_UNNAMED_FILES:
                    raise self._failure(exc) from None
                self.unnamed = False  # not on this system or file system
        try:
            for name in self._temporary_names():
                with contextlib.suppress(FileExistsError):
                    return _core.open_file(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600, self._names), name
        except OSError as exc:
            raise self._failure(exc) from None
        raise self._failure(_no_free_name())

    def _temporary_names(self) -> Iterator[str]:
        """Hidden names in the directory, each unlikely to be taken (100 of them)."""
        for _ in range(100):
            yield os.path.join(self.directory, f".kestrava-{secrets.token_hex(8)}.tmp")

    def _failure(self, exc: OSError) -> ConversionError:
        return ConversionError(f"cannot write {self.shown}: {exc.strerror} (directory "
                               f"'{shown_path(os.path.dirname(self.path) or '.')}')")

    def _clean_up(self, f: Optional[io.FileIO]) -> None:
        """Removes what a write leaves but the target (the temporary file, a
        name given to the unnamed file whose renaming did not come) and
        closes the file. Every step but the last can be done again: an
        exception of the program's that comes meanwhile (a second signal)
        is raised once all is done."""
        pending = None
        while True:
            try:
                for name in self._names:
                    with contextlib.suppress(OSError):
                        # Once written, a name is removed only while it is
                        # still the file written: the rename done, it may
                        # be somebody else's.
                        st = os.lstat(name)
                        if self.written is None or (st.st_dev, st.st_ino) == self.written:
                            os.unlink(name)
                break
            except BaseException as exc:  # noqa: BLE001
                if program_exception(exc) is None:
                    raise
                pending = exc
        if f is not None:
            f.close()
        if pending is not None:
            raise pending

    def commit(self, data: bytes) -> None:
        """Write the data and put the file in place. Nothing is left but
        the old file as it was, or the new one, whole, on every way out (an
        exception raised by a signal handler of the program's among them)."""
        self._names = []
        self.written = None
        f = None
        try:
            try:
                f, tmp = self._new_file()
                # The result gets the permissions of the file it replaces, or
                # those an ordinary open() would give.
                os.fchmod(f.fileno(), self.mode)
                view = memoryview(data)
                while view:
                    view = view[f.write(view):]
                st = os.fstat(f.fileno())
                self.written = (st.st_dev, st.st_ino)
                if tmp is None:
                    if self._link_as_target(f):
                        return
                    tmp = self._link_temporary(f)
                os.replace(tmp, self.target)
            except OSError as exc:
                raise ConversionError(f"cannot write '{shown_path(self.path)}': {exc.strerror or exc}") from None
        finally:
            self._clean_up(f)

    def _link_as_target(self, f: io.FileIO) -> bool:
        """Where there is no file to replace, the unnamed file becomes the
        target itself; False where one is there (made meanwhile, or the
        file replaced)."""
        if paths.lexists(self.target):
            return False
        try:
            _core.link_file(f.fileno(), self.target)
        except FileExistsError:
            return False
        return True

    def _link_temporary(self, f: io.FileIO) -> str:
        """A name for the unnamed file, in the directory, to rename."""
        for name in self._temporary_names():
            self._names.append(name)
            with contextlib.suppress(FileExistsError):
                _core.link_file(f.fileno(), name)
                return name
        raise _no_free_name()

    def in_place(self) -> bool:
        """Whether the file this output wrote is in place at the target."""
        if self.written is None:
            return False
        try:
            st = os.stat(self.target)
        except OSError:
            return False
        return (st.st_dev, st.st_ino) == self.written


# An unnamed file cannot be made: the system or the file system does not
# make them (then a temporary file is written), or /proc, through which it
# is named, is not there.
def _no_free_name() -> FileExistsError:
    return FileExistsError(errno.EEXIST, "no free temporary name")


_NO_UNNAMED_FILES = (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL, errno.ENOENT, errno.ENOSYS)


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
