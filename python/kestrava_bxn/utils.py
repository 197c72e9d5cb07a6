"""Package helpers the importers call."""
import logging
import os
import tempfile


def setup_logger(log_path=None):
    """Send the root logger's records to a log file and return its path.

    The file is ``log_path`` when given, else ``kestrava_bxn.log`` in the
    system's temporary directory.
    """
    path = log_path or os.path.join(tempfile.gettempdir(), "kestrava_bxn.log")
    root = logging.getLogger()
    for handler in root.handlers:
        if isinstance(handler, logging.FileHandler) and handler.baseFilename == os.path.abspath(path):
            break
    else:
        handler = logging.FileHandler(path)
        handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
        root.addHandler(handler)
    if root.level > logging.INFO or root.level == logging.NOTSET:
        root.setLevel(logging.INFO)
    return path
