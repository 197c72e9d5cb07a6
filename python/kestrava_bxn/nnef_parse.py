"""The NNEF parser, run in a process of its own: the graph comes back as
plain data.

The published NNEF parser (the C++ extension inside the ``nnef`` package)
ends the process on some texts that follow NNEF's grammar (a fragment with
a tuple result called with two results, a quantisation array nested deep),
a text can make it run long or allocate without end, and it turns a signal
taken in the middle of its work into a crash. The NNEF importer checks the
grammar first, for a clear text; then :func:`parse` has the parsing and the
shape inference done in a process of its own, with a time and a memory
limit and no core dump, and the parsed graph comes back as JSON (tagged, so
that names, texts, tuples, dictionaries and NumPy arrays come back as the
parser made them; nothing is unpickled), rebuilt here of the ``nnef``
package's own types. The parser itself never runs in the converter's
process, so no signal meant for the program can reach it there. A crash, a
hang or a runaway allocation ends in one ValueError naming the file; the
parser's own refusal is raised as the parser raises it (``nnef.Error``).

Each text is parsed in a fresh process, forked from a small server process
that is started with a Python interpreter and has loaded the parser, so
that a parse costs a fork rather than an interpreter's start. The
interpreter is one this module finds for itself (_interpreter): the running
one's own command line, never a program it cannot tell for one (a uWSGI
server's binary, a frozen application, which would run itself again), and
the server checks that it is the running interpreter's version and ABI
before it loads anything. Where none is found, or the server does not start,
the refusal says why: what the server printed, or the errno of its start. A
server serves one conversion at a time; conversions at the same
time (threads, or a signal handler that converts while a conversion waits)
each take a server of their own, started when none is free, and a few are
kept for the next ones. No lock is held across a parse. A server is single-
threaded when it forks; it ends when this process closes its pipe, or dies
(the pipe then closes by itself), also in the middle of a parse, and its
parse ends with it. A server that ended unasked (killed from outside) is
started anew and asked again, once. Nothing is written to disk: the texts
and the graphs go through pipes, and nothing depends on /proc being
mounted. The server starts with every signal at its default action,
whatever the program set (a program that ignores SIGCHLD would have the
kernel reap the server's parses before it can wait for them), and with no
descriptor of the program's. It is not this process's child: a keeper
process of the package's (_core.spawn), which no wait of the program's
ever meets, starts it and reaps it and what it leaves, so that a program
that waits for all its children is never kept waiting by a server, and its
SIGCHLD handler never sees one end. This process reaps the keeper; where it
ends without its exit hooks, the servers end with their pipes and the
keepers are left to the system's reaper of orphans, as any process is. A
process is signalled through a descriptor of its own (a pidfd), never by a
pid alone. The waits here are poll() calls of the package's own, made with
the interpreter's lock let go: a monkey patch of the select module (gevent's,
eventlet's) changes nothing, and no greenlet switch comes in the middle of
one. A conversion holds the servers it
takes or starts from the step that starts them (see _Server) and, on every
way out, gives its server back to the pool or ends it: an exception while
it waits for a parse (Ctrl-C's KeyboardInterrupt, a time limit the program
keeps, in whatever step it comes) ends that server and its parse at once,
and its process is reaped and its pipes closed before the exception reaches
the caller; the collector is never waited for. (The servers ignore SIGINT
and run in a process group of their own, so that an interrupt is always
this process's own.) Not in a session of their own: Linux schedules each
session as a group of its own, where a parse was seen to wait many seconds
for a processor while the program's threads kept both of a machine's two
busy. An exception of the program's is raised as itself, never taken for
the server's failure. A child forked from this process (a
``multiprocessing`` worker) starts servers of its own: it closes its copies
of the parent's pipes at once, so that the parent's servers end with the
parent. When this process ends (also a ``multiprocessing`` worker, which
ends without the exit hooks), the servers and their parses are killed
before it waits for the conversions of other threads to finish, so that
none of those waits for a parse: each says that this process is ending.
"""
from __future__ import annotations

import atexit
import io
import json
import os
import signal
import stat
import struct
import sys
import time
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

# (Loaded before this module registers its exit hook: _core's, which waits
# for the conversions of other threads, then runs after it.)
from kestrava_bxn import _core
from kestrava_bxn.boundary import is_own, own
from kestrava_bxn.utils import stat_of

# The limits of one parse: time and memory grow with the text's size. The
# parser reads about 1 MB of graph text a second and holds about 150 MB per
# MB of text; the limits leave far more than that.
SECONDS = 60
SECONDS_PER_MB = 20
MEMORY_BYTES = 1 << 30
MEMORY_BYTES_PER_MB = 1 << 30

# How long the server may take to start, beyond which it is not used.
_START_SECONDS = 120

# Idle servers kept for the next conversions; one more that comes back is ended.
_KEEP_IDLE = 2

# The server's start, in whichever interpreter runs it: first of all, that
# it is the running one's version and ABI (argv[3], _abi()), in words any
# Python 3 reads, on its standard error, which this process reads.
_SERVER = ("import signal; signal.signal(signal.SIGINT, signal.SIG_IGN); import sys; "
           "abi = '%s%s-%d' % (sys.implementation.cache_tag, sys.abiflags, sys.maxsize.bit_length() + 1); "
           "abi == sys.argv[3] or sys.exit('it is %s, not this process\\'s %s' % (abi, sys.argv[3])); "
           "sys.path[:0] = sys.argv[4:]; "
           "from kestrava_bxn.nnef_parse import _serve; _serve(int(sys.argv[1]), int(sys.argv[2]))")


def _abi() -> str:
    """The running interpreter's version and ABI, as _SERVER checks them."""
    return f"{sys.implementation.cache_tag}{sys.abiflags}-{sys.maxsize.bit_length() + 1}"


# ---- pipes and messages: an 8-byte length, then JSON ------------------------------
# (Through the file objects' own calls and _core's poll(), which no monkey
# patch of os or select replaces: eventlet's os.write, say, gives 0 for a
# pipe whose reader has gone, where a loop of writes would never end.)

def _wait(fds: Sequence[int], seconds: Optional[float]) -> List[int]:
    """Those of fds that can be read (or are at their end) within seconds
    (None: however long it takes)."""
    return _core.wait_readable(list(fds), seconds)


def _write_all(f: io.FileIO, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[f.write(view):]


def _send_raw(f: io.FileIO, data: bytes) -> None:
    _write_all(f, struct.pack("<Q", len(data)) + data)


def _send(f: io.FileIO, message: Dict[str, Any]) -> None:
    _send_raw(f, json.dumps(message).encode())


def _read_exactly(f: io.FileIO, count: int, deadline: Optional[float]) -> Optional[bytes]:
    """count bytes from f, or None at its end; _NoAnswer past the deadline."""
    parts, left = [], count
    while left:
        if deadline is not None:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not _wait([f.fileno()], remaining):
                raise _NoAnswer
        part = f.read(min(left, 1 << 20))
        if not part:
            return None
        parts.append(part)
        left -= len(part)
    return b"".join(parts)


def _receive_raw(f: io.FileIO, deadline: Optional[float] = None) -> Optional[bytes]:
    head = _read_exactly(f, 8, deadline)
    if head is None:
        return None
    return _read_exactly(f, struct.unpack("<Q", head)[0], deadline)


def _receive(f: io.FileIO, deadline: Optional[float] = None) -> Optional[Dict[str, Any]]:
    body = _receive_raw(f, deadline)
    return None if body is None else json.loads(body)


# ---- the parsed graph as plain data ------------------------------------------------

# Each value the parser gives is a JSON value, or an object of one key that
# tells what it is: a name (nnef.Identifier), a tuple, a dict or OrderedDict
# (its items in order), a NumPy array or scalar, one of the parser's records.
_RECORDS = ("Graph", "Tensor", "Operation")


def _encode(value: Any) -> Any:
    kind = type(value)
    if value is None or kind in (bool, int, float, str):
        return value
    if kind is list:
        return [_encode(v) for v in value]
    if kind is tuple:
        return {"tuple": [_encode(v) for v in value]}
    import nnef

    if kind is nnef.Identifier:
        return {"name": str(value)}
    for record in _RECORDS:
        if kind is getattr(nnef, record):
            return {record: [_encode(v) for v in value]}
    if isinstance(value, dict) and all(type(k) is str for k in value):
        import collections

        key = "odict" if kind is collections.OrderedDict else "dict" if kind is dict else None
        if key is not None:
            return {key: [[k, _encode(v)] for k, v in value.items()]}
    import numpy as np

    if kind is np.ndarray and value.dtype.kind in "biuf":
        return {"array": [value.dtype.str, list(value.shape), value.ravel().tolist()]}
    if isinstance(value, np.generic) and value.dtype.kind in "biuf":
        return {"scalar": [value.dtype.str, value.item()]}
    raise TypeError(f"the NNEF parser gave a value of type {kind.__name__}, which is not read")


def _decode(value: Any) -> Any:
    if type(value) is list:
        return [_decode(v) for v in value]
    if type(value) is not dict:
        return value
    (kind, body), = value.items()
    if kind == "tuple":
        return tuple(_decode(v) for v in body)
    import nnef

    if kind == "name":
        return nnef.Identifier(body)
    if kind in _RECORDS:
        return getattr(nnef, kind)(*(_decode(v) for v in body))
    if kind == "dict":
        return {k: _decode(v) for k, v in body}
    if kind == "odict":
        import collections

        return collections.OrderedDict((k, _decode(v)) for k, v in body)
    import numpy as np

    if kind == "array":
        dtype, shape, data = body
        return np.array(data, dtype=np.dtype(dtype)).reshape(shape)
    if kind == "scalar":
        dtype, item = body
        return np.dtype(dtype).type(item)
    raise own(ValueError(f"an NNEF graph came back from the parser's process with a value of kind '{kind}'"))


# ---- this process's side ----------------------------------------------------------

_HERE = (lambda: None).__code__.co_filename  # this module's code, as its frames name it


class _NoAnswer(Exception):
    """The server did not answer within the time given (never a TimeoutError,
    which a program's own handler may raise while a parse is awaited)."""


class _Ending(Exception):
    """This process is ending: no server is started."""


# A server's process is known by its entry [pid, pidfd, keeper], which
# _core.spawn makes: pidfd is a file object owning a descriptor of the
# process (None on a kernel without them), keeper the _core.Keeper that
# started it and reaps it, and is reaped here. The process is signalled
# through its pidfd, never by a pid alone once it may have been reaped.

def _reaped(entry: list) -> bool:
    return entry[2].closed


def _passed_over(exc: BaseException) -> bool:
    """Whether an error caught here is the conversion's own, which this
    module answers (a server that ended, a process reaped already), rather
    than the program's (a signal handler's, one injected into the thread),
    which goes on as it was raised: one the call marked as its own, this
    module's _NoAnswer, or the answer of a system call of this module's
    (an OSError with an error number, a closed pidfd's ValueError, raised
    where this module's frames alone lead: a handler's has a frame of its
    own, an injected one no error number nor text)."""
    if is_own(exc) or isinstance(exc, _NoAnswer):
        return True
    if not ((isinstance(exc, OSError) and exc.errno is not None) or (type(exc) is ValueError and exc.args)):
        return False
    tb = exc.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename == _HERE:
        tb = tb.tb_next
    return tb is None


def _kill(entry: list) -> None:
    """Kills the server's process unless it has been reaped (its parse ends
    with it: it has the server's end as its death signal)."""
    pid, pidfd, keeper = entry
    try:
        if keeper.closed:
            return
        if pidfd is not None:
            signal.pidfd_send_signal(pidfd.fileno(), signal.SIGKILL)
        elif not keeper.ended():  # (a kernel without pidfds: the pid is the server's while its keeper runs)
            os.kill(pid, signal.SIGKILL)
    except (OSError, ValueError) as exc:  # ended and reaped already; a pidfd another thread closed at exit
        if not _passed_over(exc):
            raise


def _ended(entry: list) -> bool:
    """Whether the process has ended (its keeper, which ends once it has
    reaped it, is left to be reaped)."""
    return entry[2].ended()


def _reap(entry: list) -> Optional[int]:
    """Waits for the process to end and its keeper to reap it, and reaps
    the keeper: the process's exit code (minus the signal that ended it),
    None where it was reaped already. Its pidfd is closed."""
    code = entry[2].reap()
    if entry[1] is not None:
        entry[1].close()
    return code


class _Server:
    """A parse server: its process and this process's ends of its pipes.
    Each goes into `parts` in the step of C++ that makes it (the two ends of
    the request pipe, those of the reply pipe and of the pipe of its
    standard error, then the process's entry), so that whoever holds the
    server ends all of it (_end) whatever step an exception came in."""

    def __init__(self) -> None:
        self.parts: List[Any] = []

    @property
    def requests(self) -> Any:  # the request pipe's end this process writes
        return self.parts[1]

    @property
    def replies(self) -> Any:  # the reply pipe's end this process reads
        return self.parts[2]

    @property
    def errors(self) -> Any:  # the end this process reads of the server's standard error (at its start)
        return self.parts[4]

    @property
    def process(self) -> list:
        return self.parts[6]

    @property
    def pid(self) -> int:
        return self.parts[6][0]

    @property
    def keeper_pid(self) -> int:  # the keeper's, this process's child
        return self.parts[6][2].pid


# Every server is held by exactly one owner, a list: the pool of free ones
# (_idle) or the list of the conversion that took or started it, which ends
# what it still holds on every way out (parse). A server moves from one
# to the other in one step (_move), so that no exception of the program's
# and no other thread comes between; no lock is held while a parse runs (a
# conversion in a signal handler, or in a forked child, never waits for
# one). _live knows every server not ended, for this process's end and
# for a forked child.
_idle: List[_Server] = []  # free for the next conversion
_live: List[_Server] = []  # every server of this process's not ended
_ending: List[bool] = []      # not empty once this process ends: no server is started then


def _descriptors(servers: Sequence[_Server]) -> Set[int]:
    """The descriptors that the servers hold open in this process (their
    pipes' ends and the descriptors of their processes and keepers)."""
    found = set()
    for server in list(servers):
        for part in list(server.parts):
            for f in part[1:] if type(part) is list else [part]:
                if f and not f.closed and f.fileno() >= 0:
                    found.add(f.fileno())
    return found


def _move(source: List[_Server], index: int, target: List[_Server]) -> None:
    """source[index] moved to the end of target in one step: list.extend
    over map, both of C, in which Python runs no code of its own, so that
    neither a signal handler nor another thread runs between taking it and
    putting it. IndexError when there is none."""
    target.extend(map(source.pop, (index,)))


def _end(server: _Server) -> Optional[int]:
    """Ends the server and its parse at once and releases all of it: the
    process killed and reaped, every descriptor closed. Done again after an
    exception in the middle, it does what was left. The process's exit code,
    where this reaped it."""
    entries = [part for part in server.parts if type(part) is list]
    for entry in entries:
        _kill(entry)
    for part in server.parts:
        if type(part) is not list:
            part.close()
    code = None
    for entry in entries:
        code = _reap(entry)
    try:
        _live.remove(server)
    except ValueError:
        pass
    return code


def _release(held: List[_Server]) -> None:
    """Ends every server a conversion still holds."""
    while held:
        _end(held[-1])
        held.pop()


# ---- the interpreter the servers run on -------------------------------------------

# Whether a file is CPython's command line: an ELF executable that names
# Py_BytesMain among its dynamic symbols (the entry of Python's own main,
# which a program that embeds Python, such as uWSGI, or a frozen
# application's boot loader, does not call), by path.
_PYTHONS: Dict[str, bool] = {}


def _names_python_main(path: str) -> bool:
    with open(path, "rb") as f:
        ident = f.read(16)
        if len(ident) < 16 or ident[:4] != b"\x7fELF" or ident[4] not in (1, 2) or ident[5] not in (1, 2):
            return False
        wide, order = ident[4] == 2, "<" if ident[5] == 1 else ">"
        header = struct.Struct(order + ("HHIQQQIHHHHHH" if wide else "HHIIIIIHHHHHH"))
        entry = struct.Struct(order + ("IIQQQQIIQQ" if wide else "IIIIIIIIII"))
        fields = header.unpack(f.read(header.size))
        offset, size, count = fields[5], fields[10], fields[11]
        if size < entry.size or not 0 < count < 65536:
            return False
        f.seek(offset)
        table = f.read(size * count)
        sections = [entry.unpack_from(table, k * size) for k in range(len(table) // size)]
        for kind, link in ((s[1], s[6]) for s in sections):
            if kind == 11 and link < len(sections):  # SHT_DYNSYM, and its string table
                f.seek(sections[link][4])
                if b"\0Py_BytesMain\0" in f.read(min(sections[link][5], 1 << 24)):
                    return True
    return False


def _is_python(path: str) -> bool:
    if path not in _PYTHONS:
        try:
            st = stat_of(path)  # (os.path.isfile would take a handler's OSError for "no file")
            _PYTHONS[path] = st is not None and stat.S_ISREG(st.st_mode) and os.access(path, os.X_OK) \
                and _names_python_main(path)
        except (OSError, struct.error) as exc:
            if not _passed_over(exc):
                raise
            _PYTHONS[path] = False
    return _PYTHONS[path]


def _interpreter() -> str:
    """The Python interpreter to start a server with: the running one's
    command line, where it is one (not a frozen application), else the
    first of its version's in its environment's and its installation's
    directories that is CPython's command line (uWSGI's sys.executable is
    uWSGI). OSError saying why where there is none."""
    version = f"python{sys.version_info[0]}.{sys.version_info[1]}"
    frozen = getattr(sys, "frozen", False)
    candidates = [] if frozen else [sys.executable]
    candidates += [os.path.join(prefix, "bin", version) for prefix in (sys.prefix, sys.exec_prefix)]
    candidates.append(getattr(sys, "_base_executable", None))
    candidates += [os.path.join(prefix, "bin", version) for prefix in (sys.base_prefix, sys.base_exec_prefix)]
    for path in candidates:
        if path and os.path.isabs(path) and _is_python(path):
            return path
    if frozen:
        why = f"this process's executable '{sys.executable}' is a frozen application"
    else:
        why = f"this process's executable '{sys.executable}' is not one" if sys.executable else \
            "this process has no executable"
    raise own(OSError(f"no {version} interpreter found to run it in ({why})"))


def _said_at_start(errors: Any) -> bytes:
    """What a server that did not start printed (it has ended, or is
    ending): its last 4 KiB."""
    said = b""
    deadline = time.monotonic() + 5
    while _wait([errors.fileno()], max(0.0, deadline - time.monotonic())):
        part = errors.read(1 << 16)
        if not part:
            break
        said = (said + part)[-4096:]
    return said


def _why_not_started(path: str, said: bytes, code: Optional[int]) -> str:
    if said.startswith(b"\0spawn "):  # (_core.spawn's child: the program could not be run)
        number = int(said.split()[1])
        return f"'{path}' cannot be run: {os.strerror(number)}"
    lines = [line.strip() for line in said.decode(errors="replace").splitlines() if line.strip()]
    status = f"exit status {code}" if code is None or code >= 0 else _signal_name(-code)
    return f"'{path}' ended ({status})" + (f": {lines[-1][:300]}" if lines else " without a word")


def _start(held: List[_Server]) -> _Server:
    """A new server, held from the start: the interpreter, in a process group
    of its own, its standard input and output on /dev/null, the two pipe ends
    (above 4) as descriptors 3 and 4, and its standard error a pipe this
    process reads until it has started. OSError saying why where it does
    not start."""
    server = _Server()
    held.append(server)
    _live.append(server)
    request_read, _ = _core.pipe(5, server.parts)  # (out of the way of the server's 2, 3 and 4)
    replies, reply_write = _core.pipe(5, server.parts)
    errors, errors_write = _core.pipe(5, server.parts)
    path = _interpreter()
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    _core.spawn(path, [path, "-I", "-c", _SERVER, "3", "4", _abi(), *filter(None, sys.path)], env,
                [(request_read.fileno(), 3), (reply_write.fileno(), 4), (errors_write.fileno(), 2)], server.parts)
    request_read.close()
    reply_write.close()
    errors_write.close()
    _end_with_worker()
    try:
        hello = _receive(replies, time.monotonic() + _START_SECONDS)
    except _NoAnswer:
        raise own(OSError(f"'{path}' did not start within {_START_SECONDS} s")) from None
    if hello is None or not hello.get("ready"):
        why = (hello or {}).get("why")
        said = b"" if why else _said_at_start(errors)
        code = _end(server)
        raise own(OSError(why or _why_not_started(path, said, code)))
    errors.close()
    return server


def _take(held: List[_Server]) -> _Server:
    """A server for one parse, moved to held: a free one, or a new one."""
    while True:
        try:
            _move(_idle, -1, held)
        except IndexError:
            break
        server = held[-1]
        if not _ended(server.process):
            return server
        _end(server)  # ended unasked (killed from outside, say by the out-of-memory killer)
        held.pop()
    if _ending:
        raise _Ending
    return _start(held)


def _give_back(server: _Server, held: List[_Server]) -> None:
    """The server, done with, moved from held to the pool; one more than
    the pool keeps goes back to held, which ends it."""
    if _ending:
        return
    _move(held, held.index(server), _idle)
    while len(_idle) > _KEEP_IDLE:
        try:
            _move(_idle, 0, held)
        except IndexError:
            break


@atexit.register
def _end_servers() -> None:
    """At this process's end: every server and its parse killed at once (a
    conversion still waiting for one in another thread meets the end of its
    pipe, says that this process is ending, and reaps it), the free ones
    reaped."""
    _ending.append(True)
    for server in list(_live):
        for part in list(server.parts):
            if type(part) is list:
                _kill(part)
    free: List[_Server] = []
    while True:
        try:
            _move(_idle, -1, free)
        except IndexError:
            break
    for server in free:
        _end(server)


def _forget_servers() -> None:
    """In a child forked from this process: the parent's servers are the
    parent's. Their pipes are closed at once (so that they end with the
    parent, whose end closes their requests pipe), and the child starts
    servers of its own when it needs one."""
    for server in list(_live):
        for part in server.parts:
            if type(part) is not list:
                part.close()
                continue
            if part[1] is not None:
                part[1].close()
            part[2].forget()  # (the parent's to reap)
    del _live[:]
    del _idle[:]
    del _worker_ends[:]


# A multiprocessing worker ends with os._exit, without the exit hooks: its
# end of the servers runs among multiprocessing's own at the worker's end,
# so that their keepers are reaped by the worker rather than left to the
# system's reaper of orphans (under a PID 1 that reaps nothing, a zombie
# for each). Registered once in each such process, by its first server.
_worker_ends: List[bool] = []


def _end_with_worker() -> None:
    if _worker_ends:
        return
    process = sys.modules.get("multiprocessing.process")
    util = sys.modules.get("multiprocessing.util")
    if process is None or util is None or process.parent_process() is None:
        return
    _worker_ends.append(True)
    util.Finalize(None, _end_servers, exitpriority=-100)


os.register_at_fork(after_in_child=_forget_servers)


def _files(graph_file: str, quant_file: Optional[str]) -> str:
    return f"'{graph_file}'" + (f" and '{quant_file}'" if quant_file is not None else "")


def _signal_name(number: int) -> str:
    try:
        return f"signal {number}, {signal.Signals(number).name}"
    except ValueError:
        return f"signal {number}"


def _ask(request: bytes, seconds: int, files: str, held: List[_Server]) -> Tuple[Dict[str, Any], Optional[bytes]]:
    """The server's reply to the request and, where it is "said", what the
    parse said. A server that ended unasked (killed from outside, say by the
    kernel's out-of-memory killer) is started anew and asked again, once; a
    server that ends again while it reads the same text has met something in
    it."""
    ending = own(ValueError(f"the NNEF parser cannot be started apart to read {files}: this process is ending"))
    for attempt in (1, 2):
        try:
            server = _take(held)
        except _Ending:
            raise ending from None
        except OSError as exc:
            if not _passed_over(exc):
                raise
            if _ending:
                raise ending from None
            raise own(ValueError(f"the NNEF parser cannot be started apart to read {files}: "
                                 f"{exc.strerror or exc}")) from None
        timed_out = False
        try:
            _send_raw(server.requests, request)
            # The server keeps the time limit; this one is for the server itself.
            deadline = time.monotonic() + seconds + _START_SECONDS
            reply = _receive(server.replies, deadline)
            said = _receive_raw(server.replies, deadline) \
                if reply is not None and reply["verdict"] == "said" else None
        except (OSError, _NoAnswer) as exc:  # a server that ended or stopped answering
            if not _passed_over(exc):
                raise
            reply, said, timed_out = None, None, isinstance(exc, _NoAnswer)
        if reply is not None and (reply["verdict"] != "said" or said is not None):
            _give_back(server, held)
            return reply, said
        _end(server)
        if _ending:
            raise ending
        if timed_out or attempt == 2:
            raise own(ValueError(f"the NNEF parser's process ended or stopped answering while it read {files}"))
    raise AssertionError("not reached")


def parse(graph_text: str, quant_text: Optional[str], graph_file: str, quant_file: Optional[str]) -> Any:
    """The parsed graph (an ``nnef.Graph``, its shapes not yet inferred) of
    the grammar-checked texts, parsed (and their shapes inferred) in a
    process of its own. The parser's own refusal is raised as
    ``nnef.Error`` with its text; a crash, a parse past its time or memory
    limit, raise ValueError naming the files. The server it used is given
    back to the pool, or ended, before it returns or raises."""
    import nnef

    size_mb = (len(graph_text) + len(quant_text or "")) / 1e6
    seconds = SECONDS + int(SECONDS_PER_MB * size_mb)
    memory = MEMORY_BYTES + int(MEMORY_BYTES_PER_MB * size_mb)
    files = _files(graph_file, quant_file)
    request = json.dumps({"graph": graph_text, "quant": quant_text, "seconds": seconds, "memory": memory}).encode()
    held: List[_Server] = []  # the servers this call took or started and has not given back
    try:
        reply, said = _ask(request, seconds, files, held)
    finally:
        # What the call still holds is ended, again when an exception (a
        # signal handler's) comes in the middle; then the first of those is
        # raised. The retrying is done by C++: Python raises a pending
        # signal's exception at a function's entry and at a loop's turn, also
        # in an except clause, where a loop of Python's own would end
        # unfinished. (The one call here is the first thing the clause does.)
        _core.until_done(_release, held)
    verdict, status = reply["verdict"], reply["status"]
    if verdict == "said":
        message = json.loads(said)
        verdict = message["verdict"]
        if verdict == "done":
            return _decode(message["graph"])
        if verdict == "refused":
            raise own(nnef.Error(message["text"]))
        if verdict == "unread":
            raise own(ValueError(f"{message['text']} (reading {files})"))
        if verdict == "failed":
            raise own(ValueError(f"the NNEF parser failed reading {files}: {message['text']}"))
    if verdict == "time":
        raise own(ValueError(f"the NNEF parser ran past its time limit of {seconds} s reading {files}"))
    if verdict == "memory":
        raise own(ValueError(f"the NNEF parser ran out of memory (its limit is {memory >> 20} MiB) reading {files}"))
    if status < 0:
        raise own(ValueError(f"the NNEF parser crashed ({_signal_name(-status)}) reading {files}"))
    raise own(ValueError(f"the NNEF parser crashed (exit status {status}) reading {files}"))


# ---- the server's side ------------------------------------------------------------

def _limit(kind: int, value: int) -> None:
    import resource

    soft, hard = resource.getrlimit(kind)
    if hard != resource.RLIM_INFINITY:
        value = min(value, hard)
    if soft == resource.RLIM_INFINITY or value < soft:
        resource.setrlimit(kind, (value, hard))


def _address_space() -> int:
    """This process's address space in bytes: /proc's figure or, where /proc
    is not mounted, found by trying: the lowest limit of the address space
    under which one more page can still be mapped, less that page."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        pass
    import mmap
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    low, high = 0, (1 << 47) if hard == resource.RLIM_INFINITY else hard
    try:
        while high - low > mmap.PAGESIZE:
            middle = (low + high) // 2
            resource.setrlimit(resource.RLIMIT_AS, (middle, hard))
            try:
                mmap.mmap(-1, mmap.PAGESIZE).close()
                high = middle
            except (OSError, MemoryError):
                low = middle
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    return high - mmap.PAGESIZE


def _threads() -> int:
    """How many threads this process runs: /proc's count or, where /proc is
    not mounted, those Python knows of (the native libraries' own are kept
    to none by the environment the server starts with)."""
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        import threading

        return threading.active_count()


def _prctl(option: int, value: int) -> None:
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(option, value, 0, 0, 0)
    except (OSError, AttributeError):
        pass


_PR_SET_PDEATHSIG, _PR_SET_DUMPABLE = 1, 4


def _parse_apart(request: Dict[str, Any]) -> bytes:
    """In the forked parse: what the converter is told, as JSON."""
    import nnef

    from kestrava_bxn.dulmark import _infer_shapes

    try:
        graph = nnef.parse_string(request["graph"], request["quant"])
    except nnef.Error as exc:  # the parser's own refusal
        return json.dumps({"verdict": "refused", "text": str(exc)}).encode()
    except Exception as exc:  # noqa: BLE001  (said to the converter, which names it)
        # The parser gives a failed allocation as a bare Exception whose
        # text is "std::bad_alloc": the limit, which the converter's
        # process has not.
        if isinstance(exc, MemoryError) or "bad_alloc" in str(exc):
            return json.dumps({"verdict": "memory"}).encode()
        return json.dumps({"verdict": "failed", "text": f"{type(exc).__name__}: {exc}"}).encode()
    try:
        data = _encode(graph)
    except TypeError as exc:
        return json.dumps({"verdict": "unread", "text": str(exc)}).encode()
    try:
        # Within the limits here; the converter infers them again, and meets
        # the same refusal of a graph that does not fit.
        _infer_shapes(graph)
    except Exception as exc:  # noqa: BLE001  (the importer's own refusal: the converter meets it again)
        if isinstance(exc, MemoryError) or "bad_alloc" in str(exc):
            return json.dumps({"verdict": "memory"}).encode()
    return json.dumps({"verdict": "done", "graph": data}).encode()


def _serve(requests: int, replies: int) -> None:
    """The server: loads the parser, then forks one process per request."""
    import resource

    requests_f, replies_f = io.FileIO(requests, "rb", closefd=False), io.FileIO(replies, "wb", closefd=False)
    # No life after the converter's: its end closes the request pipe, which
    # is watched also while a parse runs. (A death signal would follow the
    # thread that started the server, not the converter's process.)
    _prctl(_PR_SET_DUMPABLE, 0)  # no core, whatever the system's core handler; kept by forks
    _limit(resource.RLIMIT_CORE, 0)
    try:
        import nnef  # noqa: F401

        from kestrava_bxn.dulmark import _infer_shapes  # noqa: F401
    except Exception as exc:  # noqa: BLE001  (said to the converter, which names it)
        _send(replies_f, {"ready": False, "why": f"{type(exc).__name__}: {exc}"})
        os._exit(1)
    threads = _threads()
    if threads != 1:
        _send(replies_f, {"ready": False, "why": f"its process runs {threads} threads, and is not forked"})
        os._exit(1)
    # Started: what the parser or Python prints from now on goes nowhere
    # (standard error was the converter's to read until now).
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.close(null)
    _send(replies_f, {"ready": True})
    while True:
        request = _receive(requests_f)
        if request is None:
            os._exit(0)
        said_read, said_write = os.pipe()  # (the server's own: its standard streams are open)
        server = os.getpid()
        pid = os.fork()
        if pid == 0:  # the parse
            for fd in (said_read, requests, replies):
                os.close(fd)
            _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
            if os.getppid() != server:  # the server ended before the death signal was set
                os._exit(1)
            _limit(resource.RLIMIT_CPU, request["seconds"] + 1)
            _limit(resource.RLIMIT_AS, _address_space() + request["memory"])
            try:
                said = _parse_apart(request)
                _write_all(io.FileIO(said_write, "wb", closefd=False), said)
            except MemoryError:
                _write_all(io.FileIO(said_write, "wb", closefd=False), b'{"verdict": "memory"}')
            os._exit(0)
        os.close(said_write)
        parts, timed_out = [], False
        deadline = time.monotonic() + request["seconds"]
        while True:  # until the parse closes its end of the pipe: by its end, or a crash
            remaining = deadline - time.monotonic()
            ready = _wait([said_read, requests], remaining) if remaining > 0 else []
            if requests in ready:  # the converter has ended (it sends one request at a time)
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                os._exit(0)
            if not ready:
                timed_out = True
                os.kill(pid, signal.SIGKILL)
                break
            part = os.read(said_read, 1 << 20)
            if not part:
                break
            parts.append(part)
        os.close(said_read)
        _, status = os.waitpid(pid, 0)
        code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        said = b"".join(parts)
        if timed_out or code == -signal.SIGXCPU:
            _send(replies_f, {"verdict": "time", "status": code})
        elif said and code == 0:
            _send(replies_f, {"verdict": "said", "status": code})
            _send_raw(replies_f, said)
        else:
            _send(replies_f, {"verdict": "crash", "status": code})
