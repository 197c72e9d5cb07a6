"""The importers' log: per user, in the cache directory, private, never
through a link, rotated, and never in the way of a conversion; made only in
a program that has not configured logging itself, and never on the root
logger: the program's logging stays its own, also when it configures it
after a conversion."""
import contextlib
import logging
import os
import stat
import subprocess
import sys

import pytest

from kestrava_bxn import log as package_log


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """A cache directory of the test's own, and a log of the package's that
    is that directory's (the handlers made are closed after)."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setattr(package_log, "_log_files", {})
    monkeypatch.setattr(package_log, "_log_sink", None)
    yield tmp_path / "cache"
    for handler in package_log._log_files.values():
        handler.close()


@contextlib.contextmanager
def unconfigured():
    """Within the block, a process whose logging is not configured: the
    handlers pytest puts on the root logger for a test's run are taken off,
    and put back after."""
    root = logging.getLogger()
    theirs = list(root.handlers)
    for handler in theirs:
        root.removeHandler(handler)
    try:
        yield
    finally:
        for handler in theirs:
            root.addHandler(handler)


def test_the_log_is_the_users_own_and_private_and_not_the_root_loggers(cache):
    root = logging.getLogger()
    with unconfigured():
        level = root.level
        path = package_log.setup_logger()
        package_log.importer_log.info("a record")
        assert package_log.setup_logger() == path
        assert (root.handlers, root.level) == ([], level)
    assert path == str(cache / "kestrava_bxn" / "kestrava_bxn.log")
    assert stat.S_IMODE(os.stat(cache / "kestrava_bxn").st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert "INFO a record" in open(path).read()


@pytest.mark.parametrize("xdg", [None, "relative/cache"])
def test_without_an_absolute_xdg_cache_home_the_log_is_in_dot_cache(xdg, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    if xdg is None:
        monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    else:
        monkeypatch.setenv("XDG_CACHE_HOME", xdg)
    assert package_log.default_log_path() == str(tmp_path / ".cache" / "kestrava_bxn" / "kestrava_bxn.log")


def _link_file(cache):
    (cache / "kestrava_bxn").mkdir(parents=True, mode=0o700)
    (cache / "kestrava_bxn" / "kestrava_bxn.log").symlink_to(cache / "victim")


def _link_directory(cache):
    (cache / "elsewhere").mkdir(parents=True, mode=0o700)
    (cache / "kestrava_bxn").symlink_to(cache / "elsewhere")


def _open_directory(cache):
    (cache / "kestrava_bxn").mkdir(parents=True)
    (cache / "kestrava_bxn").chmod(0o777)


def _file_in_place_of_the_cache(cache):
    cache.parent.mkdir(exist_ok=True)
    cache.write_text("not a directory")


@pytest.mark.parametrize("make", [_link_file, _link_directory, _open_directory, _file_in_place_of_the_cache],
                         ids=["log is a link", "directory is a link", "directory others can write",
                              "cache is a file"])
def test_a_log_that_cannot_be_opened_safely_is_left_out(make, cache, capsys):
    make(cache)
    before = {p: p.read_bytes() for p in cache.parent.rglob("*") if p.is_file()}
    with unconfigured():
        assert package_log.setup_logger() is None
        package_log.importer_log.warning("Attempting to add unsupported node to graph")
    assert {p: p.read_bytes() for p in cache.parent.rglob("*") if p.is_file()} == before
    assert not (cache / "victim").exists() and not list(cache.parent.rglob("*.log.1"))
    assert capsys.readouterr() == ("", "")  # not to standard error either


def test_the_log_is_rotated(cache, monkeypatch):
    monkeypatch.setattr(package_log, "LOG_MAX_BYTES", 1000)
    with unconfigured():
        path = package_log.setup_logger()
        for i in range(100):
            package_log.importer_log.info(f"record {i} {'x' * 50}")
    assert os.path.getsize(path) <= 1000 and os.path.getsize(path + ".1") <= 1000
    assert sorted(os.listdir(cache / "kestrava_bxn")) == ["kestrava_bxn.log", "kestrava_bxn.log.1"]
    assert "record 99 " in open(path).read()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


def test_the_log_file_is_open_only_while_a_record_is_written(cache):
    # (each record appended by one call of the package's, which opens and
    # closes the file: no descriptor of the package's stays open)
    with unconfigured():
        path = package_log.setup_logger()
        before = sorted(os.listdir("/proc/self/fd"))
        package_log.importer_log.info("one record")
        package_log.importer_log.warning("another")
        assert sorted(os.listdir("/proc/self/fd")) == before
    assert open(path).read().splitlines()[-2:] == [line for line in open(path).read().splitlines()
                                                   if "one record" in line or "another" in line]


def test_a_conversion_goes_on_without_its_log(tmp_path):
    # An NNEF model (its importer opens the log) converted with the cache
    # directory taken by a file.
    (tmp_path / "cache").write_text("")
    graph = tmp_path / "m"
    graph.mkdir()
    (graph / "graph.nnef").write_text("version 1.0;\ngraph G( input ) -> ( output )\n{\n"
                     "    input = external<scalar>(shape = [1, 3, 4, 4]);\n    output = relu(input);\n}\n")
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"),
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-m", "kestrava_bxn.convert", str(graph), str(tmp_path / "o.bxn"), "-q"],
                           env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0 and child.stderr == "", child.stderr
    assert (tmp_path / "o.bxn").exists()


# A program that configured logging, and then converts NNEF and MMdnn
# models (whose importers log an operation they do not convert): its root
# logger keeps its level and handlers, and the importers' records go where
# it sends them. Where nothing was configured, the records go to the
# package's log, the root logger stays as it was, and the program's own
# logging.basicConfig() after the conversions takes effect.
PROGRAM = r"""
import contextlib, io, json, logging, sys
configured = sys.argv[1] == "configured"
if configured:
    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="program: %(message)s")
from kestrava_bxn.convert import convert_to_bytes
root = logging.getLogger()
before = (root.level, list(root.handlers))
with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
    for model in sys.argv[2:]:
        convert_to_bytes(model)
after = (root.level, list(root.handlers))
if not configured:
    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="later: %(message)s")
logging.info("an info record of the program's")
print(json.dumps({"same": before == after, "level": root.level, "handlers": len(root.handlers)}))
"""


@pytest.mark.parametrize("configured", [True, False], ids=["configured", "not configured"])
def test_the_programs_logging_is_left_as_it_is(configured, tmp_path):
    import json

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "corvish"))
    import irbuild as b
    from signal_models import nnef_model

    g = b.graph()
    b.data_input(g, "x", [1, 8, 8, 3])
    b.node(g, "r", "Relu", ["x"], [[1, 8, 8, 3]])
    b.node(g, "w", "Wobble", ["r"], [[1, 8, 8, 3]])  # no such operation: the importer logs it, and refuses
    models = [str(nnef_model(tmp_path / "m.nnef")), b.save(g, str(tmp_path / "ir")) + ".pb"]
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"),
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    program = PROGRAM.replace("convert_to_bytes(model)", "with contextlib.suppress(ValueError): convert_to_bytes(model)")
    child = subprocess.run([sys.executable, "-c", program, "configured" if configured else "no", *models],
                           env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    said = json.loads(lines[-1])
    log = tmp_path / "cache" / "kestrava_bxn" / "kestrava_bxn.log"
    assert said["same"] and said["handlers"] == 1, said
    if configured:
        assert "program: Unsupported operation: Wobble" in lines
        assert lines[-2] == "program: an info record of the program's" and not log.exists()
    else:
        assert lines[:-1] == ["later: an info record of the program's"]
        assert "INFO Unsupported operation: Wobble" in log.read_text()
