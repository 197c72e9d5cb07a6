"""What the suite's processes build once and share: the models exported at
test time and their caches under build/.

The suite runs in several worker processes at once (scripts/test.sh), and
two of them may ask for the same model at the same time. Whoever builds an
entry holds its lock while it checks and builds; the others wait on the lock
and then find the entry made. An entry appears only whole (written beside
its place, then renamed), so a reader that sees it without the lock sees it
finished.
"""
import contextlib
import fcntl
import os
import pathlib


@contextlib.contextmanager
def building(path):
    """Holds the lock of the cache entry `path` (a file or a directory) for
    the block: one process at a time checks it and builds it. The lock is the
    kernel's (flock), so a process that dies holding it lets it go."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path.parent / f".{path.name}.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def beside(path):
    """A name for a file being made in `path`'s directory, unique to this
    process, with `path`'s extension for the tools that read it (its rename
    to `path` makes it the entry)."""
    path = pathlib.Path(path)
    return path.with_name(f".{path.stem}.{os.getpid()}.tmp{path.suffix}")
