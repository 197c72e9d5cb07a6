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
that is started with the interpreter (``sys.executable``) and has loaded
the parser, so that a parse costs a fork rather than an interpreter's
start. A server serves one conversion at a time; conversions at the same
time (threads, or a signal handler that converts while a conversion waits)
each take a server of their own, started when none is free, and a few are
kept for the next ones. No lock is held across a parse. A server is single-
threaded when it forks; it ends when this process closes its pipe, or dies
(the pipe then closes by itself), also in the middle of a parse. A server
that ended unasked (killed from outside) is started anew and asked again,
once. Nothing is written to disk: the texts and the graphs go through pipes.
An exception while this process waits for a parse (Ctrl-C's
KeyboardInterrupt, a time limit the program keeps) ends that server and its
parse at once (they ignore SIGINT, and run in a process group of their own,
so that an interrupt is always this process's own). Not in a session of
their own: Linux schedules each session as a group of its own, where a
parse was seen to wait many seconds for a processor while the program's
threads kept both of a machine's two busy. A child forked from this process
(a ``multiprocessing`` worker) starts servers of its own: it closes its
copies of the parent's pipes at once, so that the parent's servers end with
the parent. When this process ends, the servers and their parses are ended
before it waits for the conversions of other threads to finish, so that none
of those waits for a parse.

Embedded in a program with no interpreter to start (``sys.executable``
empty), the parser runs in this process.
"""
from __future__ import annotations

import atexit
import json
import os
import select
import signal
import struct
import sys
import time
import weakref
from typing import Any, Dict, List, Optional, Sequence, Set

# (Loaded before this module registers its exit hook: _core's, which waits
# for the conversions of other threads, then runs after it.)
from kestrava_bxn import _core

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

_SERVER = ("import signal; signal.signal(signal.SIGINT, signal.SIG_IGN); import sys; sys.path[:0] = sys.argv[3:]; "
           "from kestrava_bxn.nnef_parse import _serve; _serve(int(sys.argv[1]), int(sys.argv[2]))")


# ---- pipes and messages: an 8-byte length, then JSON ------------------------------

def _wait(fds: Sequence[int], seconds: Optional[float]) -> List[int]:
    """Those of fds that can be read (or are at their end) within seconds
    (None: however long it takes). poll takes a descriptor of any number."""
    poller = select.poll()
    for fd in fds:
        poller.register(fd, select.POLLIN | select.POLLHUP | select.POLLERR)
    timeout = None if seconds is None else max(0, int(seconds * 1000 + 0.999))
    return [fd for fd, _ in poller.poll(timeout)]


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _send_raw(fd: int, data: bytes) -> None:
    _write_all(fd, struct.pack("<Q", len(data)) + data)


def _send(fd: int, message: Dict[str, Any]) -> None:
    _send_raw(fd, json.dumps(message).encode())


def _read_exactly(fd: int, count: int, deadline: Optional[float]) -> Optional[bytes]:
    """count bytes from fd, or None at its end; TimeoutError past the deadline."""
    parts, left = [], count
    while left:
        if deadline is not None:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not _wait([fd], remaining):
                raise TimeoutError
        part = os.read(fd, min(left, 1 << 20))
        if not part:
            return None
        parts.append(part)
        left -= len(part)
    return b"".join(parts)


def _receive_raw(fd: int, deadline: Optional[float] = None) -> Optional[bytes]:
    head = _read_exactly(fd, 8, deadline)
    if head is None:
        return None
    return _read_exactly(fd, struct.unpack("<Q", head)[0], deadline)


def _receive(fd: int, deadline: Optional[float] = None) -> Optional[Dict[str, Any]]:
    body = _receive_raw(fd, deadline)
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
    raise ValueError(f"an NNEF graph came back from the parser's process with a value of kind '{kind}'")


# ---- this process's side ----------------------------------------------------------

class _Process:
    """A process this one started, by its pid. No finalizer: an object of
    Python's with one (subprocess.Popen) runs Python code whenever the
    garbage collector drops it, also in the middle of a later conversion,
    and an exception a signal handler raises there would be lost."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.returncode: Optional[int] = None

    def _wait(self, flags: int) -> Optional[int]:
        """os.waitpid(pid, flags): the exit code once the process is reaped
        (-1 where something else reaped it), None while it runs."""
        if self.returncode is None:
            try:
                pid, status = os.waitpid(self.pid, flags)
                if pid:
                    self.returncode = os.waitstatus_to_exitcode(status)
            except ChildProcessError:  # reaped already
                self.returncode = -1
            if self.returncode is not None:
                _spawned.discard(self.pid)
        return self.returncode

    def poll(self) -> Optional[int]:
        return self._wait(os.WNOHANG)

    def wait(self) -> int:
        return self._wait(0)  # type: ignore[return-value]


def _start(request_read: int, reply_write: int) -> _Process:
    """The server's process: the interpreter, in a process group of its own, its
    standard streams on /dev/null, the two pipe ends (above 4) as
    descriptors 3 and 4. Its pid is in _spawned from the moment it runs."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    return _Process(_core.spawn(sys.executable, [sys.executable, "-I", "-c", _SERVER, "3", "4", *filter(None, sys.path)],
                                env, [(request_read, 3), (reply_write, 4)], _spawned))


class _Server:
    """The server process and this process's ends of its two pipes (file
    objects, which own them: no exception can leave one open)."""

    def __init__(self) -> None:
        request_read, self.requests = _core.pipe(5)  # (out of the way of the server's 3 and 4)
        self.replies, reply_write = _core.pipe(5)
        try:
            self.proc = _start(request_read.fileno(), reply_write.fileno())
        except BaseException:
            self.requests.close()
            self.replies.close()
            raise
        finally:
            request_read.close()
            reply_write.close()
        self.pid = os.getpid()
        _live.add(self)
        try:
            hello = self.receive(time.monotonic() + _START_SECONDS)
        except BaseException as exc:
            self.end()
            if isinstance(exc, TimeoutError):
                raise OSError(f"it did not start within {_START_SECONDS} s") from None
            raise
        if hello is None or not hello.get("ready"):
            self.end()
            raise OSError((hello or {}).get("why") or f"it ended with exit status {self.proc.returncode}")

    def receive(self, deadline: float) -> Optional[Dict[str, Any]]:
        return _receive(self.replies.fileno(), deadline)

    def close(self) -> None:
        """Closes this process's ends of the pipes."""
        self.requests.close()
        self.replies.close()

    def kill(self) -> None:
        """Closes this process's ends of the pipes and kills the server and
        the parse it runs."""
        self.close()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass

    def end(self) -> None:
        """Ends the server and the parse it runs, at once."""
        self.kill()
        self.proc.wait()
        _live.discard(self)


# The servers. Each is taken by one conversion and given back when it is
# done with it; list.append and list.pop are single steps under the
# interpreter's lock, so no lock is needed, and none is held while a parse
# runs (a conversion in a signal handler, or in a forked child, never waits
# for one). A server that an exception (a signal handler's) dropped between
# two steps is held by nothing: its pipes close with it, and its process,
# which reads their end, ends and is reaped by a later conversion.
_idle: List[_Server] = []              # servers free for the next conversion
_live: "weakref.WeakSet[_Server]" = weakref.WeakSet()  # this process's servers that have not ended
_spawned: Set[int] = set()            # the pids of the servers' processes not reaped yet
_ending = []                          # not empty once this process ends: no server is started then


def _reap() -> None:
    """Reaps the processes of servers that nothing holds any more (the
    servers in use or free are reaped by their own end)."""
    held = {server.proc.pid for server in list(_live)}
    for pid in list(_spawned - held):
        try:
            if os.waitpid(pid, os.WNOHANG)[0]:
                _spawned.discard(pid)
        except ChildProcessError:
            _spawned.discard(pid)


def _take() -> _Server:
    _reap()
    while True:
        try:
            server = _idle.pop()
        except IndexError:
            break
        if server.pid == os.getpid() and server.proc.poll() is None:
            return server
        server.end()  # ended unasked (killed from outside, say by the out-of-memory killer)
    if _ending:
        raise OSError("this process is ending")
    return _Server()


def _give_back(server: _Server) -> None:
    if len(_idle) < _KEEP_IDLE and not _ending:
        _idle.append(server)
    else:
        server.end()


@atexit.register
def _end_servers() -> None:
    """At this process's end: every server and its parse ended at once (a
    conversion still waiting for one in another thread is then told so),
    then reaped."""
    _ending.append(True)
    mine = [server for server in list(_live) if server.pid == os.getpid()]
    for server in mine:
        server.kill()
    for server in mine:
        server.end()
    del _idle[:]


def _forget_servers() -> None:
    """In a child forked from this process: the parent's servers are the
    parent's. Their pipes are closed at once (so that they end with the
    parent, whose end closes their requests pipe), and the child starts
    servers of its own when it needs one."""
    for server in list(_live):
        server.close()
    _live.clear()
    _spawned.clear()
    del _idle[:]


os.register_at_fork(after_in_child=_forget_servers)


def _files(graph_file: str, quant_file: Optional[str]) -> str:
    return f"'{graph_file}'" + (f" and '{quant_file}'" if quant_file is not None else "")


def _signal_name(number: int) -> str:
    try:
        return f"signal {number}, {signal.Signals(number).name}"
    except ValueError:
        return f"signal {number}"


def parse(graph_text: str, quant_text: Optional[str], graph_file: str, quant_file: Optional[str]) -> Any:
    """The parsed graph (an ``nnef.Graph``, its shapes not yet inferred) of
    the grammar-checked texts, parsed (and their shapes inferred) in a
    process of its own. The parser's own refusal is raised as
    ``nnef.Error`` with its text; a crash, a parse past its time or memory
    limit, raise ValueError naming the files."""
    import nnef

    if not sys.executable:  # an embedding interpreter with no program to start
        return nnef.parse_string(graph_text, quant_text)
    size_mb = (len(graph_text) + len(quant_text or "")) / 1e6
    seconds = SECONDS + int(SECONDS_PER_MB * size_mb)
    memory = MEMORY_BYTES + int(MEMORY_BYTES_PER_MB * size_mb)
    files = _files(graph_file, quant_file)
    request = json.dumps({"graph": graph_text, "quant": quant_text, "seconds": seconds, "memory": memory}).encode()
    # A server that ended unasked (killed from outside, say by the kernel's
    # out-of-memory killer) is started anew and asked again, once; a server
    # that ends again while it reads the same text has met something in it.
    for attempt in (1, 2):
        try:
            server = _take()
        except OSError as exc:
            raise ValueError(f"the NNEF parser cannot be started apart to read {files}: "
                             f"{exc.strerror or exc}") from None
        try:
            _send_raw(server.requests.fileno(), request)
            # The server keeps the time limit; this one is for the server itself.
            deadline = time.monotonic() + seconds + _START_SECONDS
            reply = server.receive(deadline)
            said = _receive_raw(server.replies.fileno(), deadline) \
                if reply is not None and reply["verdict"] == "said" else None
            timed_out = False
        except BaseException as exc:  # an interrupt, a server that ended or stopped answering
            server.end()
            if not isinstance(exc, OSError):
                raise
            reply, timed_out = None, isinstance(exc, TimeoutError)
        if reply is not None and (reply["verdict"] != "said" or said is not None):
            _give_back(server)
            break
        server.end()
        if timed_out or attempt == 2:
            raise ValueError(f"the NNEF parser's process ended or stopped answering while it read {files}")
    verdict, status = reply["verdict"], reply["status"]
    if verdict == "said":
        message = json.loads(said)
        verdict = message["verdict"]
        if verdict == "done":
            return _decode(message["graph"])
        if verdict == "refused":
            raise nnef.Error(message["text"])
        if verdict == "unread":
            raise ValueError(f"{message['text']} (reading {files})")
        if verdict == "failed":
            raise ValueError(f"the NNEF parser failed reading {files}: {message['text']}")
    if verdict == "time":
        raise ValueError(f"the NNEF parser ran past its time limit of {seconds} s reading {files}")
    if verdict == "memory":
        raise ValueError(f"the NNEF parser ran out of memory (its limit is {memory >> 20} MiB) reading {files}")
    if status < 0:
        raise ValueError(f"the NNEF parser crashed ({_signal_name(-status)}) reading {files}")
    raise ValueError(f"the NNEF parser crashed (exit status {status}) reading {files}")


# ---- the server's side ------------------------------------------------------------

def _limit(kind: int, value: int) -> None:
    import resource

    soft, hard = resource.getrlimit(kind)
    if hard != resource.RLIM_INFINITY:
        value = min(value, hard)
    if soft == resource.RLIM_INFINITY or value < soft:
        resource.setrlimit(kind, (value, hard))


def _address_space() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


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

    os.dup2(2, 1)  # what the parser or Python prints goes to standard error
    # No life after the converter's: its end closes the request pipe, which
    # is watched also while a parse runs. (A death signal would follow the
    # thread that started the server, not the converter's process.)
    _prctl(_PR_SET_DUMPABLE, 0)  # no core, whatever the system's core handler; kept by forks
    _limit(resource.RLIMIT_CORE, 0)
    try:
        import nnef  # noqa: F401

        from kestrava_bxn.dulmark import _infer_shapes  # noqa: F401
    except Exception as exc:  # noqa: BLE001  (said to the converter, which names it)
        _send(replies, {"ready": False, "why": f"{type(exc).__name__}: {exc}"})
        os._exit(1)
    threads = len(os.listdir("/proc/self/task"))
    if threads != 1:
        _send(replies, {"ready": False, "why": f"its process runs {threads} threads, and is not forked"})
        os._exit(1)
    _send(replies, {"ready": True})
    while True:
        request = _receive(requests)
        if request is None:
            os._exit(0)
        said_read, said_write = os.pipe()  # (the server's own: its standard streams are open)
        pid = os.fork()
        if pid == 0:  # the parse
            for fd in (said_read, requests, replies):
                os.close(fd)
            _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
            _limit(resource.RLIMIT_CPU, request["seconds"] + 1)
            _limit(resource.RLIMIT_AS, _address_space() + request["memory"])
            try:
                said = _parse_apart(request)
                _write_all(said_write, said)
            except MemoryError:
                _write_all(said_write, b'{"verdict": "memory"}')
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
            _send(replies, {"verdict": "time", "status": code})
        elif said and code == 0:
            _send(replies, {"verdict": "said", "status": code})
            _send_raw(replies, said)
        else:
            _send(replies, {"verdict": "crash", "status": code})
