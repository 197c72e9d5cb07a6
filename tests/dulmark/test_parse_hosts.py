"""The NNEF parse servers in the programs Python runs in: a program that
waits for all its children is not kept waiting by them (nor does its
SIGCHLD handler see them end, nor do they hold its descriptors); no server
outlives its host, whichever way the host ends, and a host that ends with
its exit hooks (a multiprocessing worker too) leaves nothing to reap; gevent
and eventlet greenlets convert; the server's interpreter is one the package
finds (not uWSGI's binary, not a frozen application, which would run
itself again), and a server that does not start is refused saying why;
nothing needs /proc. Each case runs parse_host_child.py in a process of its
own."""
import importlib.util
import json
import os
import subprocess
import sys

import pytest

from signal_models import child_env

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "parse_host_child.py")
REFUSED = "cannot convert '{0}': failed to open {0}: the NNEF parser cannot be started apart to read '{0}/graph.nnef': "


def graph(lines=1):
    """A graph text of `lines` chained operations."""
    body = ["t0 = relu(x);"] + [f"t{i} = add(relu(t{i - 1}), mul(t{i - 1}, 0.5));" for i in range(1, lines)]
    return ("version 1.0;\ngraph G( x ) -> ( y )\n{\n    x = external<scalar>(shape = [1, 2, 4, 4]);\n" +
            "".join(f"    {line}\n" for line in body) + f"    y = copy(t{lines - 1});\n}}\n")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    found = {}
    for name, lines in (("small", 1), ("long", 20000)):
        directory = tmp_path_factory.mktemp(name)
        (directory / "graph.nnef").write_text(graph(lines))
        found[name] = str(directory)
    return found


def run(case, model, arg=None, prefix=(), timeout=300):
    argv = [*prefix, sys.executable, CHILD, case, model] + ([arg] if arg is not None else [])
    child = subprocess.run(argv, env=child_env(), capture_output=True, text=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
    assert child.returncode == 0 and child.stdout, child.stderr[-3000:]
    return json.loads(child.stdout.splitlines()[-1])


def test_a_program_that_waits_for_all_its_children_is_not_kept_waiting(models):
    said = run("waits for its children", models["small"])
    assert said["said"] == ["converted"] and said["pooled"] == 2, said
    assert said["waited"] == [] and said["seconds"] < 1, said  # (no child of its: os.wait() says so at once)
    assert said["sigchld"] == 0 and said["pipe_closed"], said


# A subreaper that reaps nothing but the host it starts, as a PID 1 that
# does not reap: what the host's end leaves under it.
REAPER = r'''
import ctypes, json, os, subprocess, sys, time
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
child, case, model, how = sys.argv[1:5]
host = subprocess.Popen([sys.executable, child, case, model, how], stdout=subprocess.PIPE, text=True)
said = json.loads(host.stdout.readline())
if how == "killed":
    host.kill()
host.wait()


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except OSError:
        return None, None


deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    servers = [pid for pid in said.get("servers", []) if state(pid)[0] is not None]
    left = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        kind, parent = state(pid)
        if parent == os.getpid():
            left[int(pid)] = kind
    if not servers and all(kind == "Z" for kind in left.values()):
        break
    time.sleep(0.05)
print(json.dumps({"said": said["said"], "servers": servers, "left": left, "keepers": said.get("keepers", [])}))
'''


@pytest.mark.parametrize("case, how", [("host", "exits"), ("pool worker", "-"), ("host", "terminated"),
                                       ("host", "killed")])
def test_no_server_outlives_its_host(models, case, how):
    """Whichever way the host ends, its servers end and are reaped (by
    their keepers). A host that ends with its exit hooks, and a
    multiprocessing worker, reap the keepers too: nothing is left. One that
    ends without (SIGTERM's default action, SIGKILL) leaves each keeper,
    ended, to the reaper of orphans, as any process leaves its children."""
    child = subprocess.run([sys.executable, "-c", REAPER, CHILD, case, models["small"], how], env=child_env(),
                           capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert child.returncode == 0, child.stderr[-3000:]
    said = json.loads(child.stdout.splitlines()[-1])
    assert said["said"] == ["converted"] and said["servers"] == [], said
    if how in ("exits", "-"):
        assert said["left"] == {}, said
    else:
        assert 1 <= len(said["keepers"]) and {int(pid): "Z" for pid in said["keepers"]} == \
            {int(pid): kind for pid, kind in said["left"].items()}, said


@pytest.mark.parametrize("library", ["gevent", "eventlet"])
def test_greenlets_convert(models, library):
    if importlib.util.find_spec(library) is None:
        pytest.skip(f"{library} is not installed")
    said = run(library, models["small"])
    assert said == {"said": ["converted"], "count": 12}


@pytest.mark.parametrize("case, arg", [("executable", "/bin/false"), ("executable", ""), ("frozen", None)],
                         ids=["not_python", "empty", "frozen_app"])
def test_the_servers_interpreter_is_one_the_package_finds(models, case, arg):
    """Never the host's executable blindly: a frozen application is never
    run again (it would convert again, and so on)."""
    said = run(case, models["small"], arg)
    assert said["said"] == "converted" and not said.get("runs"), said


@pytest.mark.parametrize("case, arg, why", [
    ("frozen", "nowhere", "no python{0}.{1} interpreter found to run it in (this process's executable "
                          "'{2}/app' is a frozen application)"),
    ("not started", "abi", "'{3}' ended (exit status 1): it is cpython-{0}{1}-64, not this process's cpython-27-64"),
    ("not started", "exec", "'{2}' cannot be run: Permission denied"),
], ids=["no_interpreter", "another_version", "cannot_run"])
def test_a_server_that_does_not_start_is_refused_saying_why(models, case, arg, why):
    said = run(case, models["small"], arg)
    model = models["small"]
    assert said["said"] == REFUSED.format(model) + why.format(*sys.version_info[:2], os.path.dirname(model),
                                                              sys.executable), said
    assert said.get("live", 0) == 0, said


def test_nothing_needs_proc(models):
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace can be made here")
    said = run("no /proc", models["small"], models["long"],
               prefix=["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc && exec "$0" "$@"'])
    assert said["proc"] is False and said["said"] == "converted", said
    assert said["memory"].endswith("the NNEF parser ran out of memory (its limit is 16 MiB) reading "
                                   f"'{models['long']}/graph.nnef'"), said
