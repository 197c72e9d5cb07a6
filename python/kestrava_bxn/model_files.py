"""Opening the files a model is read from: a regular file, or a refusal
that says what is there instead."""
import errno
import stat

from kestrava_bxn.boundary import is_own, own
from kestrava_bxn.paths import _calls, stat_of
from kestrava_bxn.shown import shown_path

class NotRegularFile(ValueError):
    """A file a model is read from is not a regular file (a FIFO, a device,
    a directory, a socket, a link that loops or leads nowhere): nothing is
    read from it."""

    def __init__(self, text, path, kind):
        super().__init__(text)
        self.path = path
        self.kind = kind
        own(self)  # (made by the package alone)


def _kind_of(mode):
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISBLK(mode):
        return "a block device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def _refuse(path, what, kind):
    shown = f"'{shown_path(path)}'"
    text = (f"{what}: the file {shown} is {kind}" if what else f"{shown} is {kind}")
    if kind != "not a regular file":
        text += ", not a regular file"
    raise NotRegularFile(text + "; nothing is read from it", path, kind)


def _refuse_by_kind(path, what, exc):
    """Refuse a path that does not open because it is one of the kinds told
    by name (a socket, a link loop, a dangling link); else return (the
    caller raises the OSError itself)."""
    kind = "a link loop" if exc.errno == errno.ELOOP else file_kind(path)
    if kind is not None:
        _refuse(path, what, kind)


def file_kind(path):
    """What a path that is not a regular file is ("a FIFO", "a dangling
    link" ...), None for a regular file or one that does not exist (or
    cannot be looked at)."""
    try:
        st = _calls().stat(path)
    except OSError as exc:
        if not is_own(exc):
            raise
        if exc.errno == errno.ELOOP:
            return "a link loop"
        if exc.errno != errno.ENOENT:
            return None
        st = stat_of(path, follow_symlinks=False)
        return "a dangling link" if st is not None and stat.S_ISLNK(st.st_mode) else None
    return None if stat.S_ISREG(st.st_mode) else _kind_of(st.st_mode)


def open_regular(path, what=None):
    """Open a file a model is read from (path: str, bytes or os.PathLike)
    for reading, as a file object of the package's (kestrava_bxn._core.File:
    read(), fileno(), close(), a context manager, whose reads' OSError is
    the call's own); refuse one that is not a regular file (NotRegularFile,
    a ValueError that names it and what it is) before anything is read. It
    is opened without blocking and without becoming a controlling terminal,
    and the opened descriptor is what is checked, so that a FIFO or a device
    met at the moment of opening is never read. ``what`` names the file's
    role in the message ("NNEF variable 'w'"). Other failures raise the
    OSError of the opening (FileNotFoundError ...)."""
    try:
        # The file object owns the descriptor from the moment it is opened
        # (an exception that comes later, a signal handler's, drops the
        # object, which closes it), and keeps the path as its name.
        opened, mode = _calls().open_regular(path)
    except OSError as exc:
        if is_own(exc):
            _refuse_by_kind(path, what, exc)
        raise
    if opened is None:
        _refuse(path, what, _kind_of(mode))
    return opened


class BytesReader:
    """Bytes read as a stream that cannot seek: NNEF's tensor reader then
    takes them with numpy.frombuffer, from memory, not with numpy.fromfile,
    which duplicates the file's descriptor and, interrupted by a signal
    handler's exception, can raise an error of its own in its place."""

    def __init__(self, data):
        self._data = memoryview(data)
        self._at = 0

    def seekable(self):
        return False

    def read(self, count=-1):
        """The next count bytes (all that are left where count is negative),
        as a view of the data: what is read is not copied."""
        end = len(self._data) if count is None or count < 0 else min(len(self._data), self._at + count)
        part = self._data[self._at:end]
        self._at = end
        return part


def read_regular(path, what=None):
    """The whole content of a regular file (see :func:`open_regular`), read
    as every model file is (kestrava_bxn._core.read_model_file: refused by
    its size beyond what a bxn file can hold, and when it changed while it
    was read)."""
    from kestrava_bxn import _core

    return _core.read_model_file(path, "" if what is None else what)
