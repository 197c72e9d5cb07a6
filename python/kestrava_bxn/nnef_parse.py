"""The NNEF parser run apart from the conversion.

The published NNEF parser (the C++ extension inside the ``nnef`` package)
ends the process on some texts that follow NNEF's grammar (a fragment with
a tuple result called with two results, a quantisation array nested deep),
and a text can make it run long or allocate without end. The NNEF importer
checks the grammar first, for a clear text; then :func:`probe` has the same
parsing and shape inference done in a child process, with a time and a
memory limit and no core dump, before the importer's own process parses the
text. The parser is deterministic: a text the child parsed to its end (or
refused with an error of its own) is parsed the same way in this process.
A crash, a hang or a runaway allocation of the child ends in one ValueError
naming the file.

Nothing is written to disk: the texts go to the child through a pipe, and
its verdict comes back through another. Ctrl-C (KeyboardInterrupt) in this
process ends the child; the child itself ignores SIGINT, so that an
interrupt is always this process's own.
"""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
from typing import Optional

# The limits of one parse: time and memory grow with the text's size. The
# parser reads about 1 MB of graph text a second and holds about 150 MB per
# MB of text; the limits leave far more than that.
SECONDS = 60
SECONDS_PER_MB = 20
MEMORY_BYTES = 1 << 30
MEMORY_BYTES_PER_MB = 1 << 30

# The child's verdicts, written on a pipe of its own (its standard output is
# its standard error, so that whatever the parser prints cannot pass for one).
_READY, _DONE, _NO_MEMORY = "ready", "done", "memory"

_CHILD = ("import signal; signal.signal(signal.SIGINT, signal.SIG_IGN); import sys; sys.path[:0] = sys.argv[2:]; "
          "from kestrava_bxn.nnef_parse import _child; _child(int(sys.argv[1]))")


def _files(graph_file: str, quant_file: Optional[str]) -> str:
    return f"'{graph_file}'" + (f" and '{quant_file}'" if quant_file is not None else "")


def _signal_name(number: int) -> str:
    try:
        return f"signal {number}, {signal.Signals(number).name}"
    except ValueError:
        return f"signal {number}"


def probe(graph_text: str, quant_text: Optional[str], graph_file: str, quant_file: Optional[str]) -> None:
    """Parses the (grammar-checked) texts and infers their shapes in a child
    process. Returns when the child came to an end of its own, whether the
    parser accepted the texts or refused them (this process then parses
    them again and meets the same refusal); raises ValueError naming the
    files when the parser crashed, ran out of time or of memory."""
    if not sys.executable:  # an embedding interpreter with no program to start
        return
    size_mb = (len(graph_text) + len(quant_text or "")) / 1e6
    seconds = SECONDS + int(SECONDS_PER_MB * size_mb)
    memory = MEMORY_BYTES + int(MEMORY_BYTES_PER_MB * size_mb)
    message = json.dumps({"graph": graph_text, "quant": quant_text, "seconds": seconds, "memory": memory,
                          "parent": os.getpid()}).encode()
    files = _files(graph_file, quant_file)
    read_end, write_end = os.pipe()
    try:
        proc = subprocess.Popen([sys.executable, "-I", "-c", _CHILD, str(write_end), *filter(None, sys.path)],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                pass_fds=(write_end,))
    except OSError as exc:
        os.close(read_end)
        os.close(write_end)
        raise ValueError(f"the NNEF parser cannot be started apart to read {files}: {exc.strerror or exc}") from None
    os.close(write_end)
    try:
        try:
            _, err = proc.communicate(message, timeout=seconds)
        except subprocess.TimeoutExpired:
            raise ValueError(f"the NNEF parser ran past its time limit of {seconds} s reading {files}") from None
        with os.fdopen(read_end, "r", encoding="utf-8", errors="replace") as verdicts:
            read_end = -1
            said = verdicts.read().split()
    finally:
        if read_end >= 0:
            os.close(read_end)
        if proc.poll() is None:  # an interrupt, a time limit: the child goes too
            proc.kill()
            proc.wait()
    if _DONE in said and proc.returncode == 0:
        return
    if _NO_MEMORY in said:
        raise ValueError(f"the NNEF parser ran out of memory (its limit is {memory >> 20} MiB) reading {files}")
    if _READY not in said:
        lines = err.decode("utf-8", "replace").strip().splitlines()
        why = lines[-1] if lines else f"exit status {proc.returncode}"
        raise ValueError(f"the NNEF parser cannot be started apart to read {files}: {why}")
    if proc.returncode < 0:
        raise ValueError(f"the NNEF parser crashed ({_signal_name(-proc.returncode)}) reading {files}")
    raise ValueError(f"the NNEF parser crashed (exit status {proc.returncode}) reading {files}")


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


def _child(verdict_fd: int) -> None:
    """The child: reads the texts from standard input, parses them and
    infers their shapes, and says how that ended on `verdict_fd`."""
    import resource

    verdicts = os.fdopen(verdict_fd, "w", buffering=1)
    os.dup2(2, 1)  # what the parser or Python prints goes to standard error
    message = json.loads(sys.stdin.buffer.read())
    # No core file, and no life after the parent's.
    _limit(resource.RLIMIT_CORE, 0)
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE: no core, whatever the system's core handler
        libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() != message["parent"]:
        os._exit(1)
    from kestrava_bxn.dulmark import _parse_text

    _limit(resource.RLIMIT_CPU, message["seconds"] + 1)
    # Once the modules are loaded: the limit is on what the parse allocates.
    _limit(resource.RLIMIT_AS, _address_space() + message["memory"])
    verdicts.write(_READY + "\n")
    try:
        _parse_text(message["graph"], message["quant"])
    except Exception as exc:  # noqa: BLE001  (the parser's own refusal: the parent meets it again)
        # The parser gives a failed allocation as a bare Exception whose
        # text is "std::bad_alloc": the limit, which the parent has not.
        if isinstance(exc, MemoryError) or "bad_alloc" in str(exc):
            verdicts.write(_NO_MEMORY + "\n")
            os._exit(1)
    verdicts.write(_DONE + "\n")
    verdicts.flush()
    os._exit(0)
