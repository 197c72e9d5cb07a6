"""The NNEF parser run apart from the conversion.

The published NNEF parser (the C++ extension inside the ``nnef`` package)
ends the process on some texts that follow NNEF's grammar (a fragment with
a tuple result called with two results, a quantisation array nested deep),
and a text can make it run long or allocate without end. The NNEF importer
checks the grammar first, for a clear text; then :func:`probe` has the same
parsing and shape inference done in a process of its own, with a time and a
memory limit and no core dump, before the importer's own process parses the
text. The parser is deterministic: a text parsed there to its end (or
refused with an error of the parser's own) is parsed the same way here. A
crash, a hang or a runaway allocation ends in one ValueError naming the
file.

Each text is parsed in a fresh process, forked from a small server process
that is started once (with the interpreter, ``sys.executable``) and has
loaded the parser, so that a parse costs a fork rather than an interpreter's
start. The server is single-threaded when it forks; it ends when this
process closes its pipe, or dies (the pipe then closes by itself), also in
the middle of a parse. A server that ended unasked (killed from outside)
is started anew and asked again, once. Nothing is written to disk: the texts and
the verdicts go through pipes. Ctrl-C (KeyboardInterrupt) here ends the
server and the parse at once (they ignore SIGINT, so that an interrupt is
always this process's own); the next parse starts a new server.

The second parse, in this process, runs with the signals that end a
conversion held (:func:`parse_here`): the parser's own code does not take
an interrupt in the middle of its work, which it turns into a crash.
"""
from __future__ import annotations

import atexit
import json
import os
import fcntl
import select
import signal
import struct
import subprocess
import sys
import threading
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

from kestrava_bxn import signals

# The limits of one parse: time and memory grow with the text's size. The
# parser reads about 1 MB of graph text a second and holds about 150 MB per
# MB of text; the limits leave far more than that.
SECONDS = 60
SECONDS_PER_MB = 20
MEMORY_BYTES = 1 << 30
MEMORY_BYTES_PER_MB = 1 << 30

# How long the server may take to start, beyond which it is not used.
_START_SECONDS = 120

_SERVER = ("import signal; signal.signal(signal.SIGINT, signal.SIG_IGN); import sys; sys.path[:0] = sys.argv[3:]; "
           "from kestrava_bxn.nnef_parse import _serve; _serve(int(sys.argv[1]), int(sys.argv[2]))")


# ---- pipes and messages: an 8-byte length, then JSON ------------------------------

def _pipe() -> Tuple[int, int]:
    """A pipe whose two ends are above the standard streams: in a process
    started with one of them closed, a pipe end on 0, 1 or 2 would be
    replaced by what the server's own stream is set to."""
    ends = []
    for fd in os.pipe():
        if fd <= 2:
            moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
            os.close(fd)
            fd = moved
        ends.append(fd)
    return ends[0], ends[1]


def _wait(fds: Sequence[int], seconds: Optional[float]) -> List[int]:
    """Those of fds that can be read (or are at their end) within seconds
    (None: however long it takes). poll takes a descriptor of any number."""
    poller = select.poll()
    for fd in fds:
        poller.register(fd, select.POLLIN | select.POLLHUP | select.POLLERR)
    timeout = None if seconds is None else max(0, int(seconds * 1000 + 0.999))
    return [fd for fd, _ in poller.poll(timeout)]


def _send(fd: int, message: Dict[str, Any]) -> None:
    data = json.dumps(message).encode()
    data = struct.pack("<Q", len(data)) + data
    while data:
        data = data[os.write(fd, data):]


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


def _receive(fd: int, deadline: Optional[float] = None) -> Optional[Dict[str, Any]]:
    head = _read_exactly(fd, 8, deadline)
    if head is None:
        return None
    body = _read_exactly(fd, struct.unpack("<Q", head)[0], deadline)
    return None if body is None else json.loads(body)


# ---- this process's side ----------------------------------------------------------

class _Server:
    """The server process and this process's ends of its two pipes."""

    def __init__(self) -> None:
        request_read, self.requests = _pipe()
        self.replies, reply_write = _pipe()
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
        try:
            self.proc = subprocess.Popen(
                [sys.executable, "-I", "-c", _SERVER, str(request_read), str(reply_write), *filter(None, sys.path)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                pass_fds=(request_read, reply_write), start_new_session=True, env=env)
        except BaseException:
            os.close(self.requests)
            os.close(self.replies)
            raise
        finally:
            os.close(request_read)
            os.close(reply_write)
        self.pid = os.getpid()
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
        return _receive(self.replies, deadline)

    def end(self) -> None:
        """Ends the server and the parse it runs, at once."""
        for fd in (self.requests, self.replies):
            try:
                os.close(fd)
            except OSError:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        self.proc.wait()


_lock = threading.Lock()
_server: Optional[_Server] = None


@atexit.register
def _end_server() -> None:
    global _server
    if _server is not None and _server.pid == os.getpid():
        _server.end()
    _server = None


def _files(graph_file: str, quant_file: Optional[str]) -> str:
    return f"'{graph_file}'" + (f" and '{quant_file}'" if quant_file is not None else "")


def _signal_name(number: int) -> str:
    try:
        return f"signal {number}, {signal.Signals(number).name}"
    except ValueError:
        return f"signal {number}"


def probe(graph_text: str, quant_text: Optional[str], graph_file: str, quant_file: Optional[str]) -> None:
    """Parses the (grammar-checked) texts and infers their shapes in a
    process of their own. Returns when the parse came to an end of its own,
    whether the parser accepted the texts or refused them (this process then
    parses them again and meets the same refusal); raises ValueError naming
    the files when the parser crashed, ran out of time or of memory."""
    global _server
    if not sys.executable:  # an embedding interpreter with no program to start
        return
    size_mb = (len(graph_text) + len(quant_text or "")) / 1e6
    seconds = SECONDS + int(SECONDS_PER_MB * size_mb)
    memory = MEMORY_BYTES + int(MEMORY_BYTES_PER_MB * size_mb)
    files = _files(graph_file, quant_file)
    request = {"graph": graph_text, "quant": quant_text, "seconds": seconds, "memory": memory}
    with _lock:
        if _server is not None and _server.pid != os.getpid():  # inherited by a fork: the parent's
            _server = None
        # A server that ended unasked (killed from outside, say by the
        # kernel's out-of-memory killer) is started anew and asked again,
        # once; a server that ends again while it reads the same text has
        # met something in it.
        for attempt in (1, 2):
            if _server is not None and _server.proc.poll() is not None:
                _server.end()
                _server = None
            try:
                if _server is None:
                    _server = _Server()
                server = _server
            except OSError as exc:
                raise ValueError(f"the NNEF parser cannot be started apart to read {files}: "
                                 f"{exc.strerror or exc}") from None
            try:
                _send(server.requests, request)
                # The server keeps the time limit; this one is for the server itself.
                reply = server.receive(time.monotonic() + seconds + _START_SECONDS)
                timed_out = False
            except BaseException as exc:  # an interrupt, a server that ended or stopped answering
                _server = None
                server.end()
                if not isinstance(exc, OSError):
                    raise
                reply, timed_out = None, isinstance(exc, TimeoutError)
            if reply is not None:
                break
            _server = None
            server.end()
            if timed_out or attempt == 2:
                raise ValueError(f"the NNEF parser's process ended or stopped answering while it read {files}")
    verdict, status = reply["verdict"], reply["status"]
    if verdict == "done":
        return
    if verdict == "time":
        raise ValueError(f"the NNEF parser ran past its time limit of {seconds} s reading {files}")
    if verdict == "memory":
        raise ValueError(f"the NNEF parser ran out of memory (its limit is {memory >> 20} MiB) reading {files}")
    if status < 0:
        raise ValueError(f"the NNEF parser crashed ({_signal_name(-status)}) reading {files}")
    raise ValueError(f"the NNEF parser crashed (exit status {status}) reading {files}")


def parse_here(graph_text: str, quant_text: Optional[str]) -> Any:
    """nnef.parse_string in this process, with the signals that end a
    conversion held until it returns: the parser's code turns an interrupt
    taken in the middle of its work into a crash. The texts have been parsed
    apart already (:func:`probe`), so the wait is bounded."""
    with signals.held(), signals.hold():
        import nnef

        return nnef.parse_string(graph_text, quant_text)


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
        from kestrava_bxn.dulmark import _parse_text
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
        verdict_read, verdict_write = _pipe()
        pid = os.fork()
        if pid == 0:  # the parse
            for fd in (verdict_read, requests, replies):
                os.close(fd)
            _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
            _limit(resource.RLIMIT_CPU, request["seconds"] + 1)
            _limit(resource.RLIMIT_AS, _address_space() + request["memory"])
            verdict = b"done"
            try:
                _parse_text(request["graph"], request["quant"])
            except Exception as exc:  # noqa: BLE001  (the parser's own refusal: the converter meets it again)
                # The parser gives a failed allocation as a bare Exception
                # whose text is "std::bad_alloc": the limit, which the
                # converter's process has not.
                if isinstance(exc, MemoryError) or "bad_alloc" in str(exc):
                    verdict = b"memory"
            os.write(verdict_write, verdict)
            os._exit(0)
        os.close(verdict_write)
        said, timed_out = b"", False
        deadline = time.monotonic() + request["seconds"]
        while True:  # until the parse closes its end of the pipe: by its end, or a crash
            remaining = deadline - time.monotonic()
            ready = _wait([verdict_read, requests], remaining) if remaining > 0 else []
            if requests in ready:  # the converter has ended (it sends one request at a time)
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                os._exit(0)
            if not ready:
                timed_out = True
                os.kill(pid, signal.SIGKILL)
                break
            part = os.read(verdict_read, 64)
            if not part:
                break
            said += part
        os.close(verdict_read)
        _, status = os.waitpid(pid, 0)
        code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        if timed_out or code == -signal.SIGXCPU:
            verdict = "time"
        elif said in (b"done", b"memory") and code == 0:
            verdict = said.decode()
        else:
            verdict = "crash"
        _send(replies, {"verdict": verdict, "status": code})
