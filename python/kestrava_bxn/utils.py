"""Package helpers the importers call: the log, the opening of the files a
model is read from, the one way messages show a path."""
import errno
import os
import stat

from kestrava_bxn.boundary import is_own, own

# The log is rotated when it reaches this size; one earlier file is kept.
LOG_MAX_BYTES = 4 * 1024 * 1024


def default_log_path():
    """Where the log is kept: ``kestrava_bxn/kestrava_bxn.log`` in the user's
    cache directory, ``$XDG_CACHE_HOME`` (when it is an absolute path), else
    ``~/.cache``."""
    cache = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(cache):
        cache = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "kestrava_bxn", "kestrava_bxn.log")


# The log file's handler class, made at its first use. (logging is loaded
# by the formats whose importers log, NNEF and MMdnn IR, and by nothing else
# of a conversion.)
_LogHandler = None


def _log_handler_class():
    global _LogHandler
    if _LogHandler is not None:
        return _LogHandler
    import logging

    class LogHandler(logging.Handler):
        """The log file: each record appended on its own (the file open only
        while it is written, so that no descriptor of the package's stays
        open in the program between conversions), never through a symbolic
        link, to a regular file of the user's alone (0600), rotated at
        LOG_MAX_BYTES (one earlier file, ``.1``). A record the file cannot
        take (a full disk, a file removed) is left out silently: the log
        never stops or disturbs a conversion. It makes no system call that
        can fail but the package's own (kestrava_bxn._core.append_log), so
        that an exception that comes while a record is written (the
        program's) is raised as itself."""

        terminator = "\n"

        def __init__(self, path):
            super().__init__()
            self.baseFilename = path

        def emit(self, record):
            line = self.format(record) + self.terminator
            _calls().append_log(self.baseFilename, line.encode("utf-8", "backslashreplace"), LOG_MAX_BYTES)

    _LogHandler = LogHandler
    return LogHandler


def _calls():
    """kestrava_bxn._core, whose system calls are the package's own (see
    kestrava_bxn.boundary): their OSError is the call's."""
    from kestrava_bxn import _core as core

    return core


def _make_directories(directory):
    """os.makedirs(directory, 0o700, exist_ok=True), each look and step a
    system call of the package's (os.makedirs looks with os.path.exists,
    which takes any OSError, a handler's TimeoutError among them, for "not
    there"); the missing directories made from the top down, without
    recursion."""
    missing = [directory]
    parent = os.path.dirname(directory)
    while parent and parent != missing[-1] and stat_of(parent) is None:
        missing.append(parent)
        parent = os.path.dirname(parent)
    for path in reversed(missing):
        try:
            _calls().mkdir(path, 0o700)
        except FileExistsError as exc:
            if not is_own(exc):
                raise
            if not isdir(path):
                raise


def _own_directory(directory):
    """Make the log's directory (0700) and check that it is the user's own
    real directory, writable by no one else."""
    try:
        _calls().mkdir(directory, 0o700)
    except FileExistsError as exc:
        if not is_own(exc):
            raise
    st = _calls().stat(directory, follow_symlinks=False)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o022:
        raise own(OSError(f"{directory} is not a directory of this user's own"))


# The package's log files, by path: each handler is made once, and is the
# package's own, never put on the root logger.
_log_files = {}
# Where the importers' records go while the program has not configured
# logging: the handler setup_logger chose last (None: nowhere).
_log_sink = None


def setup_logger(log_path=None):
    """Choose the log file of the importers' records and return its path,
    unless the program has configured logging itself.

    A program that has configured logging (the root logger has handlers)
    keeps it exactly as it is: the importers' records go to the root logger,
    where the program sends them, and None is returned. Otherwise the file is
    ``log_path`` when given, else :func:`default_log_path` (its directory is
    made, 0700, when missing). The program's logging is not touched either
    way: the file's handler is the package's own, not put on the root
    logger, so that a program that configures logging later (with
    ``logging.basicConfig()``, say) gets what it asks for. The file is never
    opened through a symbolic link, is made 0600 and is rotated at a few MB
    (one earlier file, ``.1``, is kept). When it cannot be opened there is
    no log: the records are dropped, and None is returned.
    """
    global _log_sink
    import logging

    if logging.getLogger().handlers:
        return None  # the program's own logging
    path = os.path.abspath(log_path or default_log_path())
    handler = _log_files.get(path)
    if handler is None:
        # (Two threads that come here at once each make one; the first kept
        # is the one every conversion uses: no lock of the package's, which a
        # fork could give a child held by a thread it does not have.)
        handler = _log_files.setdefault(path, _new_log_handler(path, log_path is None))
    _log_sink = handler
    return path if _LogHandler is not None and isinstance(handler, _LogHandler) else None


def _new_log_handler(path, default):
    """The handler of the log file at path (its directories made first where
    it is the default one), or a NullHandler where it cannot be opened."""
    import logging

    if "\0" in path:  # (a name no system call takes)
        return logging.NullHandler()
    try:
        if default:
            _make_directories(os.path.dirname(os.path.dirname(path)))
            _own_directory(os.path.dirname(path))
    except OSError as exc:
        # The log cannot be opened: the records go nowhere. Any other
        # exception (the program's) is raised, and nothing is kept.
        if not is_own(exc):
            raise
        return logging.NullHandler()
    # (one that cannot be opened safely is told now)
    if not _calls().append_log(path, b"", LOG_MAX_BYTES):
        return logging.NullHandler()
    handler = _log_handler_class()(path)
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
    return handler


class _ImporterLog:
    """How the importers log their lines (``info``, ``warning``): on the
    root logger where the program has configured logging, else to the log
    file setup_logger chose. An exception the program's log handler raises
    is the program's own (see kestrava_bxn.boundary)."""

    def info(self, text):
        import logging

        self._log(logging.INFO, text)

    def warning(self, text):
        import logging

        self._log(logging.WARNING, text)

    @staticmethod
    def _log(level, text):
        import logging

        root = logging.getLogger()
        if root.handlers:
            from kestrava_bxn import _core

            _core.call_program(root.log, level, text)  # (the program's handlers)
            return
        sink = _log_sink
        if sink is not None and level >= logging.INFO:
            sink.handle(root.makeRecord(root.name, level, "kestrava_bxn", 0, text, None, None))


importer_log = _ImporterLog()


# ---------------------------------------------------------------------------
# What is at a path, as os.path's tests tell it

def stat_of(path, follow_symlinks=True):
    """os.stat(path), or None where there is nothing to look at there (no
    such file, no access, a name the system refuses), as os.path's tests
    take it; except that an exception of the program's that came meanwhile
    (a signal handler's TimeoutError is an OSError) is raised as itself,
    never taken for an answer."""
    name = path if isinstance(path, (str, bytes, int)) else os.fspath(path)
    if not isinstance(name, int) and ("\0" if isinstance(name, str) else b"\0") in name:
        return None  # (a name no system call takes)
    try:
        return _calls().stat(path, follow_symlinks=follow_symlinks)
    except OSError as exc:
        if not is_own(exc):
            raise
        return None


def exists(path):
    return stat_of(path) is not None


def realpath(path):
    """os.path.realpath(path) (str or bytes): every symbolic link resolved,
    the parts that do not exist kept as they are, a link loop left where it
    is; except that an exception of the program's that comes meanwhile is
    raised as itself (os.path.realpath takes any OSError of a lookup,
    a handler's TimeoutError among them, for "no link here"). Links are
    followed one after another, never by recursion: a chain of any length
    is resolved, or left where the system's own limit on links (40) stops it."""
    path = os.fspath(path)
    return os.path.abspath(_resolved(path))


# How many links a path may pass through, as the system counts them.
_MAX_LINKS = 40


def _resolved(path):
    """path with its links resolved (os.path.realpath's steps, without
    recursion): the names still to follow are kept on a list, a link's
    target put in front of them; a loop, or more links than the system
    follows, leaves the rest of the path as it is."""
    sep, curdir, pardir = ("/", ".", "..") if isinstance(path, str) else (b"/", b".", b"..")
    done = sep if path.startswith(sep) else path[:0]
    rest = [name for name in path.split(sep) if name and name != curdir]
    rest.reverse()  # (the next name last: taken from the end)
    links = 0
    while rest:
        name = rest.pop()
        if name == pardir:
            if done and done != sep:
                head, tail = os.path.split(done)
                done = os.path.join(done, pardir) if tail == pardir else head
            elif not done:
                done = pardir
            continue
        newpath = os.path.join(done, name)
        st = stat_of(newpath, follow_symlinks=False)
        if st is None or not stat.S_ISLNK(st.st_mode):
            done = newpath
            continue
        links += 1
        if links > _MAX_LINKS:
            rest.reverse()
            return os.path.join(newpath, *rest) if rest else newpath
        target = _calls().readlink(newpath)
        if target.startswith(sep):
            done = sep
        parts = [part for part in target.split(sep) if part and part != curdir]
        parts.reverse()
        rest.extend(parts)
    return done


def lexists(path):
    return stat_of(path, follow_symlinks=False) is not None


def isdir(path):
    st = stat_of(path)
    return st is not None and stat.S_ISDIR(st.st_mode)


def isfile(path):
    st = stat_of(path)
    return st is not None and stat.S_ISREG(st.st_mode)


def islink(path):
    st = stat_of(path, follow_symlinks=False)
    return st is not None and stat.S_ISLNK(st.st_mode)


# ---------------------------------------------------------------------------
# Paths in messages

def escaped(text):
    """Text as a message shows it: on one line, printable. A byte that is
    not UTF-8 (a file name in another encoding, which Python holds as a lone
    surrogate) is shown as \\xNN, a newline as \\n, any other character that
    cannot be printed by its escape. Text that needs none is given as it is,
    so escaping twice changes nothing."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "surrogateescape")
    text = str(text)
    if text.isprintable():
        return text
    out = []
    for ch in text:
        if ch.isprintable():
            out.append(ch)
        elif "\udc80" <= ch <= "\udcff":  # a byte that is not UTF-8
            out.append(f"\\x{ord(ch) - 0xdc00:02x}")
        else:
            out.append(repr(ch)[1:-1])
    return "".join(out)


def shown_path(path):
    """A path (str, bytes or os.PathLike) as every message shows it: see
    :func:`escaped`."""
    return escaped(os.fspath(path))


# ---------------------------------------------------------------------------
# Opening the files a model is read from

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


def gen_ssd_output(importer, boxes_name, boxes_shape, name, anchors, scales):
    """Adds to the importer's graph the decoding of SSD box encodings into
    corner boxes, as TensorFlow Lite's detection post-processing does it:

        y = ty / y_scale * anchor_h + anchor_y      h = exp(th / h_scale) * anchor_h
        x = tx / x_scale * anchor_w + anchor_x      w = exp(tw / w_scale) * anchor_w
        boxes = [y - h/2, x - w/2, y + h/2, x + w/2]

    ``boxes_name`` names the encodings node (last axis of 4: ty, tx, th, tw),
    ``anchors`` is an array of shape [N, 4] (y, x, h, w) and ``scales`` the
    list [y_scale, x_scale, w_scale, h_scale]. Returns the name of the node
    that holds the boxes along the last axis, ``name + "_corner_concat"``;
    the other nodes it adds are named ``name + "_"`` followed by their role.
    Each name is the graph's fresh name for that spelling: kept where neither
    the graph nor the model holds it, else given a counter (``_1``, ``_2``
    ...), so that a second decoder, or a model node of such a name, never
    meets this one's nodes. Every node is added as a new node. Called while
    an IR node is handled (the importer's detection head, or a plug-in's),
    the boxes are noted as that node's: output discovery gives them beside
    the head's scores.
    """
    import numpy as np

    from kestrava_bxn import corvish

    g = importer.nxgraph
    shape = [int(s) for s in boxes_shape]
    if not shape or shape[-1] != 4:
        raise own(ValueError(f"SSD box encodings {boxes_name!r} must have 4 values on their last axis, not shape "
                             f"{shape}"))
    anchors = np.asarray(anchors, dtype=np.float32).reshape(-1, 4)
    n = anchors.shape[0]
    if len(shape) < 2 or shape[-2] != n:
        raise own(ValueError(f"SSD box encodings {boxes_name!r} of shape {shape} do not match {n} anchors"))
    y_scale, x_scale, w_scale, h_scale = (float(s) for s in scales)
    if 0.0 in (y_scale, x_scale, w_scale, h_scale):
        raise own(ValueError("SSD box scales must not be 0"))
    part = shape[:-1] + [1]
    rank = len(shape)
    column_shape = [1] * (rank - 2) + [n, 1]

    def new_node(role, **attrs):
        return corvish._add_new_node(g, f"{name}_{role}", **attrs)

    def constant(role, values):
        data = np.asarray(values, dtype=np.float32).reshape(column_shape)
        return new_node(role, op="constant", np_tensor=data, shape=list(data.shape), dtype=np.dtype("float32"),
                        output_shape=list(data.shape))

    def binary(role, op, x, y):
        node = new_node(role, op=op, x=x, y=y, output_shape=list(part))
        g.add_edge(x, node)
        g.add_edge(y, node)
        return node

    def column(k, role):
        node = new_node(role, op="slice", input=boxes_name, axes=[rank - 1], begin=[k], end=[k + 1],
                        output_shape=list(part))
        g.add_edge(boxes_name, node)
        return node

    ay, ax, ah, aw = (anchors[:, k] for k in range(4))
    ty, tx, th, tw = (column(k, role) for k, role in enumerate(("ty", "tx", "th", "tw")))
    yc = binary("y", "add", binary("y_scaled", "mul", ty, constant("y_factor", ah / y_scale)), constant("anchor_y", ay))
    xc = binary("x", "add", binary("x_scaled", "mul", tx, constant("x_factor", aw / x_scale)), constant("anchor_x", ax))

    def half_size(role, t, scale, anchor):
        scaled = binary(f"{role}_scaled", "mul", t, constant(f"{role}_factor", np.full(n, 1.0 / scale)))
        node = new_node(f"{role}_exp", op="exp", x=scaled, output_shape=list(part))
        g.add_edge(scaled, node)
        return binary(f"half_{role}", "mul", node, constant(f"half_anchor_{role}", anchor / 2.0))

    half_h = half_size("h", th, h_scale, ah)
    half_w = half_size("w", tw, w_scale, aw)
    corners = [binary("ymin", "sub", yc, half_h), binary("xmin", "sub", xc, half_w),
               binary("ymax", "add", yc, half_h), binary("xmax", "add", xc, half_w)]
    out = new_node("corner_concat", op="concat", axis=rank - 1, values=corners, output_shape=shape[:-1] + [4])
    for c in corners:
        g.add_edge(c, out)
    if isinstance(importer, corvish.MMdnnImporter):
        corvish._note_decoded_boxes(importer, out)
    return out
