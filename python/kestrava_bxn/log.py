"""The importers' log: where the NNEF and MMdnn importers' records of
operations they do not convert go (setup_logger, importer_log)."""
import os
import stat

from kestrava_bxn.boundary import is_own, own
from kestrava_bxn.paths import _calls, isdir, stat_of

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
