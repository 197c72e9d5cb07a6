"""NNEF conversions in two hosts the suite cannot run: a uWSGI server (whose
sys.executable is uWSGI's binary) and a frozen application made by
PyInstaller (onedir; whose sys.executable is the application itself). Both
come from a virtual environment of their own (VENV: uwsgi and pyinstaller
installed there, as their users install them, and the converter's
dependencies reachable from it); the package is the one this script runs
with.

    python bench/hosts_bench.py VENV [--requests N] [--json FILE]

uWSGI: N requests (2 workers of 2 threads), each converting an NNEF model;
counted by outcome, with the processes under uWSGI that are not uWSGI's own.
PyInstaller: the application converts an NNEF model whatever its arguments
(as one whose main code does); how many times its main ran in 25 s, and what
it said. Nothing here is a test."""
import argparse
import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__import__("kestrava_bxn").__file__)))

GRAPH = """version 1.0;
graph G( x ) -> ( y )
{
    x = external<scalar>(shape = [1, 2, 4, 4]);
    y = relu(x);
}
"""

APP = """import contextlib, io, os, sys
sys.path.insert(0, {package!r})
from kestrava_bxn.convert import ConversionError, convert_to_bytes


def convert():
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            convert_to_bytes({model!r})
        return "converted"
    except ConversionError as exc:
        return str(exc)
"""

WSGI = APP + """

def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [convert().encode()]
"""

# (A chain of the application running itself is cut at 200 runs.)
FROZEN = APP + """
with open({runs!r}, "a") as f:
    f.write(f"{{os.getpid()}} {{sys.argv[1:2]}}\\n")
with open({runs!r}) as f:
    if len(f.readlines()) > 200:
        sys.exit(0)
print(convert(), flush=True)
"""


def other_processes(root):
    """The processes under root (uWSGI's master) that are not uWSGI's own:
    none, where the package starts no process."""
    parents = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                parents[int(pid)] = int(f.read().rsplit(b")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            pass
    under, found = {root}, 0
    for _ in range(8):  # (a tree a few levels deep)
        under |= {pid for pid, parent in parents.items() if parent in under}
    for pid in under - {root}:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found += b"uwsgi" not in f.read().split(b"\0")[0]
        except OSError:
            pass
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def uwsgi(venv, work, model, requests):
    app = os.path.join(work, "app.py")
    with open(app, "w") as f:
        f.write(WSGI.format(package=PACKAGE, model=model))
    port = free_port()
    server = subprocess.Popen([os.path.join(venv, "bin", "uwsgi"), "--http-socket", f"127.0.0.1:{port}",
                               "--wsgi-file", app, "--master", "--processes", "2", "--threads", "2",
                               "--disable-logging", "--die-on-term"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    outcomes = collections.Counter()
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1).read()
                break
            except OSError:
                time.sleep(0.1)
        start = time.monotonic()
        for _ in range(requests):
            text = urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=120).read().decode()
            outcomes["converted" if text == "converted" else text[-200:]] += 1
        took = time.monotonic() - start
        during = other_processes(server.pid)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=60)
    return {"outcomes": dict(outcomes), "seconds": round(took, 1), "other processes while serving": during}


def frozen(venv, work, model):
    runs = os.path.join(work, "runs")
    script = os.path.join(work, "frozenapp.py")
    with open(script, "w") as f:
        f.write(FROZEN.format(package=PACKAGE, model=model, runs=runs))
    build = subprocess.run([os.path.join(venv, "bin", "pyinstaller"), "--onedir", "--noconfirm", "--log-level",
                            "ERROR", "--paths", PACKAGE, "--collect-all", "kestrava_bxn", "--collect-all", "nnef",
                            "--distpath", os.path.join(work, "dist"), "--workpath", os.path.join(work, "build"),
                            "--specpath", work, script], capture_output=True, text=True)
    if build.returncode != 0:
        return {"build": build.stderr[-2000:]}
    app = os.path.join(work, "dist", "frozenapp", "frozenapp")
    start = time.monotonic()
    child = subprocess.Popen([app], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=25)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
    with open(runs) as f:
        mains = len(f.readlines())
    return {"main ran": mains, "seconds": round(time.monotonic() - start, 1), "exit status": child.returncode,
            "said": out.strip()[-400:], "stderr": err.strip()[-400:]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("venv")
    parser.add_argument("--requests", type=int, default=166)
    parser.add_argument("--json")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="kestrava-hosts-")
    try:
        os.mkdir(os.path.join(work, "m"))
        with open(os.path.join(work, "m", "graph.nnef"), "w") as f:
            f.write(GRAPH)
        model = os.path.join(work, "m")
        results = {"uwsgi": uwsgi(args.venv, work, model, args.requests), "pyinstaller": frozen(args.venv, work, model)}
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(results, indent=1))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
