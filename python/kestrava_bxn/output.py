"""The output file: checked before the model is read, written atomically (a
new file in the directory of the file it replaces, made once the model has
been converted and renamed over it).

Part of the front end; callers use :mod:`kestrava_bxn.convert`.
"""
from __future__ import annotations

import errno
import os
import stat
from typing import Any, List, Optional, Tuple

from kestrava_bxn import utils as paths
from kestrava_bxn.boundary import is_own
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
    Elsewhere it is a hidden file ``.kestrava-*.tmp`` while it is written.

    ``path`` is the output as given (messages show it so); ``absolute`` the
    same path made absolute at the call (by default from the working
    directory now), which every step uses: another thread's os.chdir()
    changes nothing. A symbolic link is followed as the system follows it
    (its target's '..' after the link's own directory), and the file it
    leads to is the one replaced."""

    def __init__(self, path: str, src: Optional[Source] = None, absolute: Optional[str] = None) -> None:
        self.path = os.fspath(path)
        shown = f"'{shown_path(self.path)}'"
        target = absolute if absolute is not None else os.path.join(os.getcwd(), self.path)
        shown_directory = os.path.dirname(self.path) or "."
        there = paths.stat_of(target, follow_symlinks=False)
        if there is not None and stat.S_ISLNK(there.st_mode):
            target = _link_target(target, shown)
            shown = f"'{shown_path(self.path)}' (a link to '{shown_path(target)}')"
            shown_directory = os.path.dirname(target)
        try:
            st: Optional[os.stat_result] = paths._calls().stat(target)
        except OSError as exc:
            if not is_own(exc):
                raise  # (the program's: a handler's TimeoutError)
            if exc.errno != errno.ENOENT:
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
        directory, name = os.path.split(target)
        if not name:
            raise ConversionError(f"cannot write {shown}: a path that ends in '/' names a directory, not a file")
        # (The directory as the system finds it: 'nodir/..' is no directory
        # where nodir is none.)
        try:
            found = paths._calls().stat(directory)
        except OSError as exc:
            if not is_own(exc):
                raise
            found = None
            if exc.errno not in (errno.ENOENT, errno.ENOTDIR):
                raise ConversionError(f"cannot write {shown}: {exc.strerror} (directory "
                                      f"'{shown_path(shown_directory)}')") from None
        if found is None or not stat.S_ISDIR(found.st_mode):
            raise ConversionError(f"cannot write {shown}: directory '{shown_path(shown_directory)}' does not exist")
        self.target = target
        self.directory = directory
        self.shown = shown
        self.shown_directory = shown_directory
        # (device, inode) of the file written, once it is whole.
        self._written: List[Tuple[int, int]] = []
        # Whether a file can be made there is told by making one, removed in
        # the same step: the model is read only for an output that can be
        # written. An unnamed file is named through /proc.
        try:
            self.unnamed = paths._calls().try_new_file(directory, unnamed_files_named())
        except OSError as exc:
            if not is_own(exc):
                raise
            raise self._failure(exc) from None

    def _failure(self, exc: OSError) -> ConversionError:
        return ConversionError(f"cannot write {self.shown}: {exc.strerror} (directory "
                               f"'{shown_path(self.shown_directory)}')")

    def commit(self, data: Any) -> None:
        """Write the data (bytes, or the pieces of the writer's file image)
        and put the file in place. Nothing is left but
        the old file as it was, or the new one, whole, on every way out (an
        exception raised by a signal handler of the program's among them).
        What is at the target when it is replaced is checked again there: a
        file that is not a bxn file, or no regular file, that came there
        while the model was converted is left as it is (see
        _core.write_new_file)."""
        self._written = written = []
        try:
            paths._calls().write_new_file(self.directory, self.target, data, -1 if self.mode is None else self.mode,
                                 self.unnamed, written)
        except OSError as exc:
            if not is_own(exc):
                raise  # (the program's: a handler's TimeoutError)
            if exc.filename == self.directory:  # no new file could be made there
                raise self._failure(exc) from None
            raise ConversionError(f"cannot write {self.shown}: {exc.strerror or exc}") from None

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
        st = paths.stat_of(self.target)
        return st is not None and (st.st_dev, st.st_ino) == self._written[0]


def unnamed_files_named() -> bool:
    """Whether an unnamed file can be given a name here: through
    /proc/self/fd, where /proc is mounted."""
    proc = paths.stat_of("/proc/self/fd")
    return proc is not None and stat.S_ISDIR(proc.st_mode)


def _link_target(link: str, shown: str) -> str:
    """The path a symbolic link leads to, link by link as the system follows
    them: each target joined to its link's directory, its '..' left for the
    system to resolve."""
    path = link
    for _ in range(40):  # (the system's own limit)
        try:
            target = paths._calls().readlink(path)
        except OSError as exc:
            if not is_own(exc):
                raise
            if exc.errno in (errno.EINVAL, errno.ENOENT):
                return path  # not a link (or nothing there): the file the chain leads to
            raise ConversionError(f"cannot write {shown}: {exc.strerror}") from None
        path = os.path.join(os.path.dirname(path), os.fsdecode(target))
    raise ConversionError(f"cannot write {shown}: it is a link loop, and is left as it is")


def reads_from(src: Source, target: str) -> bool:
    """Whether the existing file target is one the input model is read
    from: one of its files, or an NNEF model's graph, quantisation or tensor
    (.dat) file anywhere under its directory."""
    if is_one_of(target, src.files):
        return True
    if src.directory is not None:
        name = os.path.basename(target)
        if (name in ("graph.nnef", "graph.quant") or name.lower().endswith((".dat", ".nnef"))) \
                and _inside(target, src.directory):
            return True
    return False


def _inside(path: str, directory: str) -> bool:
    """Whether path lies in directory or under it: the directories up from
    path's own, as the system finds them ('..' after '..'), compared with
    directory by identity."""
    top = paths.stat_of(directory)
    if top is None:
        return False
    parent = os.path.dirname(path)
    here = paths.stat_of(parent)
    for _ in range(256):  # (deeper directories are not looked at)
        if here is None:
            return False
        if (here.st_dev, here.st_ino) == (top.st_dev, top.st_ino):
            return True
        parent = os.path.join(parent, os.pardir)
        up = paths.stat_of(parent)
        if up is not None and (up.st_dev, up.st_ino) == (here.st_dev, here.st_ino):
            return False  # the root
        here = up
    return False


def is_one_of(target: str, files: Tuple[str, ...]) -> bool:
    """Whether the existing file target is one of files."""
    st = paths.stat_of(target)
    if st is None:
        return False
    for path in files:
        other = paths.stat_of(path)
        if other is not None and (other.st_dev, other.st_ino) == (st.st_dev, st.st_ino):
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
        if not is_own(exc):
            raise
        raise ConversionError(f"cannot write {shown}: it is {exc.kind}, and is left as it is") from None
    except OSError as exc:
        if not is_own(exc):
            raise  # (the program's: a handler's TimeoutError)
        raise ConversionError(f"cannot write {shown}: it cannot be read to tell whether it is a bxn file "
                              f"({exc.strerror}), and is left as it is") from None
    if head and head[4:8] != BXN_IDENTIFIER:
        raise ConversionError(f"cannot write {shown}: it exists and is not a bxn file, and is left as it is")
