"""System calls answered with an error, for one thread: a seccomp filter
(x86-64) stands for an older kernel without a call, a sandbox that refuses
it, or a limit of the system's reached, where the package reads a model,
while the test around it (its models made by the formats' own tools, which
may use those calls themselves) runs as usual.

A test module runs itself again in a child process with the calls named
(run_tests); there, call() runs what reads a model in a thread of its own
whose calls are filtered."""
import concurrent.futures
import ctypes
import errno
import os
import platform
import struct
import subprocess
import sys
import threading

import pytest

# The calls by their x86-64 numbers.
CALLS = {"openat2": 437, "inotify_init1": 294, "inotify_add_watch": 254}
ENV = "KESTRAVA_TESTS_REFUSED_CALLS"  # name=ERRNO,...


def install(refused):
    """Filters the calling thread's system calls (and those of the threads
    and processes it starts): each call of `refused` ({name: errno name})
    returns that error. False where no filter can be installed here."""
    if platform.machine() != "x86_64":
        return False
    # BPF (code, jt, jf, k): the architecture must be x86-64; each call named
    # returns its errno; every other call is allowed.
    program = [(0x20, 0, 0, 4), (0x15, 1, 0, 0xC000003E), (0x06, 0, 0, 0x7FFF0000), (0x20, 0, 0, 0)]
    for name, answer in refused.items():
        program += [(0x15, 0, 1, CALLS[name]), (0x06, 0, 0, 0x00050000 | getattr(errno, answer))]
    program.append((0x06, 0, 0, 0x7FFF0000))
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in program))

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    fprog = Program(len(program), ctypes.addressof(code))
    # (no new privileges for this thread, then its filter: seccomp(SET_MODE_FILTER, 0, ...))
    return libc.prctl(38, 1, 0, 0, 0) == 0 and libc.syscall(317, 1, 0, ctypes.byref(fprog)) == 0


def _refused_here():
    given = os.environ.get(ENV)
    return dict(item.split("=") for item in given.split(",")) if given else None


_worker = None


def call(function, *args):
    """function(*args), in a filtered thread where this process runs a test
    module again with calls refused; else as it is."""
    global _worker
    refused = _refused_here()
    if refused is None:
        return function(*args)
    if _worker is None:
        _worker = concurrent.futures.ThreadPoolExecutor(1, initializer=lambda: install(refused) or os._exit(3))
    return _worker.submit(function, *args).result()


def run_tests(refused, path, *args):
    """Runs the test module at path again in a child process, with the calls
    of `refused` refused where it reads models; skips where no filter can be
    installed here."""
    result = []
    probe = threading.Thread(target=lambda: result.append(install(refused)))
    probe.start()
    probe.join()
    if not result[0]:
        pytest.skip("no seccomp filter can be installed here")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env[ENV] = ",".join(f"{name}={answer}" for name, answer in refused.items())
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x", path, *args],
                          capture_output=True, text=True, env=env, timeout=900)
