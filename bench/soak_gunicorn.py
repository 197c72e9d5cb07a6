"""The gunicorn hosts of bench/soak.py: the server's settings, its hooks and
the application it serves, in one module, run as

    gunicorn -c python:soak_gunicorn 'soak_gunicorn:app()'

with KESTRAVA_SOAK_DIR naming the host's directory (its setup.json: the
models, the settings of this host; ref/: the reference bytes). soak.py's
host starts the server, drives it as a client and reads back what the hooks
wrote to events.jsonl and what gunicorn wrote to gunicorn.log.

A request converts one model: GET /?fmt=onnx&how=file answers 200 with the
bxn file's bytes, 422 with the refusal's text, 500 with the name and text of
any other exception. With warm-up (the preload host), the application, loaded
once in the master before it forks its workers, starts a thread there that
converts every model, and goes on converting them again and again as a
service that keeps its converted models fresh would, so that the master
forks its workers (at its start and each time max_requests recycles one)
while that thread is inside a conversion. With gevent, the worker's standard
output and its log handler let other greenlets run at each line, as a stream
over a cooperative socket does whenever a write would wait."""
import itertools
import json
import os
import random
import sys
import threading
import time
import urllib.parse

from soak import Tally, files_open_under

_DIR = os.environ["KESTRAVA_SOAK_DIR"]
with open(os.path.join(_DIR, "setup.json")) as _f:
    _SETUP = json.load(_f)

# gunicorn's settings.
bind = "unix:" + os.path.join(_DIR, "g.sock")
workers = _SETUP["workers"]
worker_class = _SETUP["worker_class"]
preload_app = _SETUP["preload"]
max_requests = _SETUP["max_requests"]
max_requests_jitter = max_requests // 2
timeout = 10  # no conversion here takes a second: a worker silent for 10 s hangs
graceful_timeout = 10
errorlog = os.path.join(_DIR, "gunicorn.log")
loglevel = "info"
accesslog = None
control_socket_disable = True  # (gunicorn's control socket: one per user, in the home directory)

_state = {"converting": False}  # whether the warm-up thread is inside a conversion (seen by a fork)
_warm = {}


def _event(**fields):
    """One line of events.jsonl (one write, appended)."""
    line = json.dumps(dict(fields, pid=os.getpid(), t=time.time())) + "\n"
    fd = os.open(os.path.join(_DIR, "events.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def _files_open():
    """The host's files this process holds open, less the server's own logs."""
    return [name for name in files_open_under(_DIR) if name not in ("gunicorn.log", "server.err")]


# gunicorn's hooks.
def post_fork(server, worker):
    _event(event="booted", during_warm_up_conversion=_state["converting"], work_files_open=_files_open())


def worker_exit(server, worker):
    _event(event="exiting", work_files_open=_files_open())


def child_exit(server, worker):
    _event(event="reaped", worker=worker.pid)


def on_exit(server):
    if "stop" in _warm:
        _warm["stop"].set()
        _warm["thread"].join(30)
    thread = _warm.get("thread")
    _event(event="master exit", warm_up=_warm["tally"].result() if thread else None,
           warm_up_ended=not thread or not thread.is_alive(), work_files_open=_files_open())


def _reference(fmt):
    if fmt == "refused":
        return None
    with open(os.path.join(_DIR, "ref", fmt + ".bxn"), "rb") as f:
        return f.read()


def _warm_up(stop, tally, reference):
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    models = _SETUP["models"]
    while not stop.is_set():
        for fmt in random.sample(list(models), len(models)):
            _state["converting"] = True
            try:
                outcome = convert_to_bytes(models[fmt], name="m")
            except Exception as exc:  # noqa: BLE001  (counted below)
                outcome = exc
            _state["converting"] = False
            if isinstance(outcome, ConversionError):
                if fmt == "refused":
                    tally.ok("warm-up: refused")
                else:
                    tally.bad("warm-up: a good model refused", f"{fmt}: {outcome}")
            elif isinstance(outcome, Exception):
                tally.bad("warm-up: an exception", f"{fmt}: {type(outcome).__name__}: {outcome}")
            elif outcome == reference[fmt]:
                tally.ok("warm-up: converted")
            else:
                tally.bad("warm-up: other bytes", fmt)
            stop.wait(random.uniform(0, 0.02))


class _Yielding:
    """Standard output, standard error and the log's stream of a gevent
    worker: each write lets the other greenlets run."""

    def write(self, text):
        import gevent

        gevent.sleep(0)
        return len(text)

    def flush(self):
        pass


def app():
    """The WSGI application; with --preload, made once in the master."""
    from kestrava_bxn.convert import ConversionError, convert, convert_to_bytes

    models = _SETUP["models"]
    out = os.path.join(_DIR, "out")
    names = itertools.count()
    if _SETUP["warm_up"]:
        # (the references read first: a worker forked meanwhile inherits only the package's descriptors)
        reference = {fmt: _reference(fmt) for fmt in models}
        _warm.update(stop=threading.Event(), tally=Tally())
        _warm["thread"] = threading.Thread(target=_warm_up, args=(_warm["stop"], _warm["tally"], reference),
                                           daemon=True, name="warm-up")
        _warm["thread"].start()
    if _SETUP["worker_class"] == "gevent":
        import logging

        sys.stdout = sys.stderr = _Yielding()
        logging.basicConfig(stream=_Yielding(), level=logging.INFO)

    def application(environ, start_response):
        query = dict(urllib.parse.parse_qsl(environ.get("QUERY_STRING", "")))
        fmt = query.get("fmt", "")
        if fmt not in models:
            start_response("404 Not Found", [("Content-Type", "text/plain")])
            return [b"no such model\n"]
        try:
            if query.get("how") == "file":
                target = os.path.join(out, f"{os.getpid()}-{next(names)}.bxn")
                convert(models[fmt], target, name="m")
                with open(target, "rb") as f:
                    data = f.read()
                os.remove(target)
            else:
                data = bytes(convert_to_bytes(models[fmt], name="m"))
            status = "200 OK"
        except ConversionError as exc:
            status, data = "422 Unprocessable Entity", str(exc).encode()
        except Exception as exc:  # noqa: BLE001
            status, data = "500 Internal Server Error", f"{type(exc).__name__}: {exc}".encode()
        start_response(status, [("Content-Type", "application/octet-stream"), ("Content-Length", str(len(data)))])
        return [data]

    return application
