"""A host program of the NNEF parse servers, as test_parse_hosts.py runs it:
`python parse_host_child.py CASE MODEL [ARG]`. It prints one JSON line:
what it saw."""
import json
import os
import signal
import sys
import threading
import time

case, model = sys.argv[1], sys.argv[2]
arg = sys.argv[3] if len(sys.argv) > 3 else None

if case == "gevent":  # (before anything else is imported, as gevent asks)
    from gevent import monkey

    monkey.patch_all()
elif case == "eventlet":
    import eventlet

    eventlet.monkey_patch()

from kestrava_bxn import nnef_parse  # noqa: E402
from kestrava_bxn.convert import ConversionError, convert_to_bytes  # noqa: E402


class Sink:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


sys.stdout = Sink()  # (the conversions' progress, from every thread)


def report(**said):
    sys.__stdout__.write(json.dumps(said) + "\n")
    sys.__stdout__.flush()


def convert(path=model):
    """'converted', or the refusal's text."""
    try:
        convert_to_bytes(path)
        return "converted"
    except ConversionError as exc:
        return str(exc)


def at_once(count, path=model):
    """count conversions in threads at once (more than the pool keeps: the
    servers beyond it are ended when they are done)."""
    said = []
    threads = [threading.Thread(target=lambda: said.append(convert(path))) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sorted(set(said))


if case == "waits for its children":
    # A program that waits for all its children, with a SIGCHLD handler of
    # its own and a pipe it left inheritable: the servers are none of its
    # children, never make its handler run and hold no end of its pipe.
    signals = []
    signal.signal(signal.SIGCHLD, lambda signum, frame: signals.append(signum))
    read_end, write_end = os.pipe()
    os.set_inheritable(write_end, True)
    said = at_once(4)
    nnef_parse._release([s for s in list(nnef_parse._idle)])  # (ends the pool's servers too: more churn)
    del nnef_parse._idle[:]
    said = sorted(set(said + at_once(3)))
    os.close(write_end)
    pipe_closed = os.read(read_end, 1) == b""
    start = time.monotonic()
    waited = []
    while True:
        try:
            waited.append(os.wait()[0])
        except ChildProcessError:
            break
    report(said=said, waited=waited, seconds=time.monotonic() - start, sigchld=len(signals), pipe_closed=pipe_closed,
           pooled=len(nnef_parse._idle))

elif case == "host":
    # A host that converts, tells its servers' and keepers' pids, then ends
    # as ARG says.
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(3) as pool:
        said = sorted(set(pool.map(lambda _: convert(), range(6))))
    report(said=said, servers=[s.pid for s in nnef_parse._live], keepers=[s.keeper_pid for s in nnef_parse._live])
    if arg == "killed":
        signal.pause()
    elif arg == "terminated":  # as a uvicorn worker re-raises SIGTERM: its default action, no exit hooks
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)
    elif arg == "exits":
        sys.exit(0)

elif case == "pool worker":
    # A multiprocessing worker converts, then ends (one task per worker):
    # it ends its servers itself, without the exit hooks.
    import multiprocessing

    with multiprocessing.get_context("fork").Pool(1, maxtasksperchild=1) as pool:
        said = [pool.apply(convert) for _ in range(3)]
        time.sleep(1)
    report(said=sorted(set(said)))

elif case in ("gevent", "eventlet"):
    # Greenlets convert at once in one thread, another greenlet ticking.
    if case == "gevent":
        import gevent

        spawn, wait = gevent.spawn, gevent.joinall
    else:
        import eventlet

        spawn, wait = eventlet.spawn, (lambda greenlets: [g.wait() for g in greenlets])
    said = []
    wait([spawn(lambda: said.extend(convert() for _ in range(3))) for _ in range(4)])
    report(said=sorted(set(said)), count=len(said))

elif case == "executable":
    # sys.executable is ARG (a program that is no Python, an empty one).
    sys.executable = arg
    report(said=convert())

elif case == "frozen":
    # A frozen application: sys.executable is the application, which would
    # run its main (and so convert again) whatever its arguments; with ARG
    # "nowhere", no interpreter is to be found either.
    sys.frozen = True
    sys.executable = os.path.join(os.path.dirname(model), "app")
    with open(sys.executable, "w") as f:
        f.write(f"#!/bin/sh\necho run >> '{sys.executable}.runs'\n")
    os.chmod(sys.executable, 0o755)
    if arg == "nowhere":
        sys._base_executable = sys.executable
        sys.prefix = sys.exec_prefix = sys.base_prefix = sys.base_exec_prefix = os.path.dirname(model)
    report(said=convert(), runs=os.path.exists(sys.executable + ".runs"))

elif case == "not started":
    # The server does not start: an interpreter of another version (what it
    # printed is told), a file that cannot be run (the errno of its start).
    if arg == "abi":
        nnef_parse._abi = lambda: "cpython-27-64"
    else:
        nnef_parse._interpreter = lambda: os.path.dirname(model)
    report(said=convert(), live=len(nnef_parse._live))

elif case == "no /proc":
    # /proc not mounted: a parse converts, and one past the memory limit
    # is refused as such.
    proc = os.path.exists("/proc/self")
    said = convert()
    nnef_parse.MEMORY_BYTES, nnef_parse.MEMORY_BYTES_PER_MB = 16 << 20, 0
    report(said=said, memory=convert(arg), proc=proc)
