"""What is at a path, as os.path's tests tell it, each look a system call of
the package's own (kestrava_bxn._core), so that an exception of the
program's that comes meanwhile is raised as itself."""
import os
import stat

from kestrava_bxn.boundary import is_own

def _calls():
    """kestrava_bxn._core, whose system calls are the package's own (see
    kestrava_bxn.boundary): their OSError is the call's."""
    from kestrava_bxn import _core as core

    return core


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
