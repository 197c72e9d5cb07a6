"""The output file as it is written: its permission bits come from making
it (the system applies the program's umask; nothing sets it), and whatever
ends the write leaves the old file as it was or the new one whole, and
nothing else: no hidden file, no descriptor.

Each case runs both ways the file is made: unnamed (O_TMPFILE) while it is
written, and, where the system or file system makes no unnamed files, under
a hidden name."""
import os
import pathlib
import resource
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from signal_models import onnx_model

# Both ways the file is made (see the fixture way).
BOTH_WAYS = pytest.mark.parametrize("way", [True, False], ids=["unnamed file", "temporary file"], indirect=True)


@pytest.fixture
def way(request, monkeypatch):
    """Output as made the way asked for: without /proc/self/fd (through
    which an unnamed file is named) the file has a hidden name instead."""
    from kestrava_bxn import output

    if not request.param:
        monkeypatch.setattr(output, "unnamed_files_named", lambda: False)

    def made(path):
        out = output.Output(str(path))
        assert out.unnamed is request.param
        return out

    return made


def bxn(text):
    from kestrava_bxn.output import BXN_IDENTIFIER

    return b"\0\0\0\0" + BXN_IDENTIFIER + text


def descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def default_acl(directory, group_bits):
    """Gives directory a default ACL (user rw, group group_bits, other r):
    a file made in it takes its bits from the ACL, not from the umask."""
    entries = [(0x01, 6), (0x04, group_bits), (0x10, group_bits), (0x20, 4)]  # user, group, mask, other
    blob = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, 0xFFFFFFFF) for tag, perm in entries)
    try:
        os.setxattr(directory, "system.posix_acl_default", blob)
    except OSError as exc:
        pytest.skip(f"no ACLs here: {exc}")


def test_the_programs_umask_is_never_set(tmp_path, monkeypatch):
    # Reading the umask by setting it left it 0 for the rest of the program
    # when a signal's exception came in between, and made another thread's
    # files 0o666 meanwhile.
    from kestrava_bxn.convert import convert

    def umask(*args):
        raise AssertionError("os.umask called")

    monkeypatch.setattr(os, "umask", umask)
    model = onnx_model(tmp_path / "m.onnx")
    convert(str(model), str(tmp_path / "new.bxn"))  # made
    convert(str(model), str(tmp_path / "new.bxn"))  # replaced
    assert sorted(os.listdir(tmp_path)) == ["m.onnx", "new.bxn"]


@BOTH_WAYS
@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002, 0o027, 0o000], ids=oct)
@pytest.mark.parametrize("acl", [None, 4, 6], ids=["no ACL", "default ACL r", "default ACL rw"])
def test_a_new_file_gets_the_bits_an_ordinary_open_gives(way, umask, acl, tmp_path):
    # Under a default ACL the kernel takes the bits from the ACL, not from
    # the umask: 0o666 & ~umask would be wrong there.
    directory = tmp_path / "d"
    directory.mkdir()
    if acl is not None:
        default_acl(directory, acl)
    saved = os.umask(umask)  # the program's umask, as the test sets it
    try:
        with open(directory / "plain", "wb"):
            pass
        way(directory / "m.bxn").commit(bxn(b"new"))
    finally:
        os.umask(saved)
    assert (directory / "m.bxn").stat().st_mode == (directory / "plain").stat().st_mode


@BOTH_WAYS
@pytest.mark.parametrize("mode", [0o640, 0o604, 0o600, 0o755, 0o2750], ids=oct)
def test_a_replaced_file_keeps_its_bits(way, mode, tmp_path):
    target = tmp_path / "m.bxn"
    target.write_bytes(bxn(b"old"))
    target.chmod(mode)
    saved = os.umask(0o077)
    try:
        way(target).commit(bxn(b"new"))
    finally:
        os.umask(saved)
    assert (target.read_bytes(), target.stat().st_mode & 0o7777) == (bxn(b"new"), mode)


@BOTH_WAYS
@pytest.mark.parametrize("old", [None, b"old"], ids=["new file", "replaced file"])
def test_a_write_that_fails_leaves_the_old_file_and_nothing_else(way, old, tmp_path):
    # The file size limit (RLIMIT_FSIZE; Python ignores SIGXFSZ, so the
    # write fails with EFBIG) stops the write half way.
    from kestrava_bxn.errors import ConversionError

    target = tmp_path / "m.bxn"
    if old is not None:
        target.write_bytes(bxn(old))
    out = way(target)
    before = descriptors()
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, hard))
    try:
        with pytest.raises(ConversionError) as failed:
            out.commit(bxn(b"x" * 100_000))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert str(failed.value) == f"cannot write '{target}': File too large"
    assert os.listdir(tmp_path) == ([] if old is None else ["m.bxn"])
    assert old is None or target.read_bytes() == bxn(old)
    assert descriptors() == before and not out.in_place()


@BOTH_WAYS
def test_a_signal_handler_that_raises_during_the_write_ends_it_and_leaves_the_old_file(way, tmp_path):
    # The program's handlers run between two pieces of the write, as between
    # two writes of Python's. A thread sends the signal once the new file is
    # open (its descriptor shows in /proc/self/fd); where the write was done
    # before the handler ran, the new file is in place, whole, and the
    # attempt is made again.
    target = tmp_path / "m.bxn"
    data = bxn(b"x" * (64 << 20))

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    def send_once_the_new_file_is_open(main, finished):
        while not finished.is_set():
            for fd in os.listdir("/proc/self/fd"):
                try:
                    name = os.readlink(f"/proc/self/fd/{fd}")
                except OSError:
                    continue
                if name.startswith(f"{tmp_path}/") and name != str(target):
                    signal.pthread_kill(main, signal.SIGUSR1)
                    return

    previous = signal.signal(signal.SIGUSR1, handler)
    outcomes = []
    try:
        while len(outcomes) < 5 and "stopped" not in outcomes:
            target.write_bytes(bxn(b"old"))
            out = way(target)
            before = descriptors()
            finished = threading.Event()
            sender = threading.Thread(target=send_once_the_new_file_is_open, args=(threading.get_ident(), finished))
            sender.start()
            try:
                out.commit(data)
                finished.set()
                time.sleep(0.2)  # (a signal that comes after the write is taken here)
                outcomes.append("not sent")
            except Stop:
                outcomes.append("in place" if out.in_place() else "stopped")
            finally:
                finished.set()
                sender.join()
            assert os.listdir(tmp_path) == ["m.bxn"] and descriptors() == before
            assert target.read_bytes() == (bxn(b"old") if outcomes[-1:] == ["stopped"] else data)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert "stopped" in outcomes, outcomes


@pytest.mark.parametrize("old", [None, b"old"], ids=["new file", "replaced file"])
def test_a_program_ended_by_a_signal_while_it_writes_the_file_leaves_nothing(old, tmp_path):
    # The process is ended inside the write itself, as SIGKILL or a signal
    # at its default action (SIGTERM in a program that installs no handler)
    # would end it: SIGXFSZ at its default action, sent by the kernel when
    # the write passes the file size limit set as the output's write begins.
    # The unnamed file goes with the process.
    program = textwrap.dedent("""
        import resource, signal, sys
        from kestrava_bxn.convert import convert

        def hook(frame, event, arg):
            if event == "call" and frame.f_code.co_name == "commit":
                sys.setprofile(None)
                resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        sys.setprofile(hook)
        convert(sys.argv[1], sys.argv[2])
    """)
    out = tmp_path / "out"
    out.mkdir()
    if old is not None:
        (out / "m.bxn").write_bytes(bxn(old))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", program, str(onnx_model(tmp_path / "m.onnx")), str(out / "m.bxn")],
                           env=env, capture_output=True, text=True, timeout=300)
    assert (child.returncode, os.listdir(out)) == (-signal.SIGXFSZ, [] if old is None else ["m.bxn"]), child.stderr
    assert old is None or (out / "m.bxn").read_bytes() == bxn(old)


# ---------------------------------------------------------------------------
# What is at the output path when the file is put in place

def _appears(kind, path):
    """Puts something of the kind at path (replacing what is there)."""
    if os.path.lexists(path):
        os.unlink(path)
    if kind == "other file":
        pathlib.Path(path).write_bytes(b"a model, say")
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "link":
        os.symlink("elsewhere.bxn", path)
    elif kind == "bxn file":
        pathlib.Path(path).write_bytes(bxn(b"another"))
    elif kind == "empty file":
        pathlib.Path(path).write_bytes(b"")


APPEARING = {"other file": "it exists and is not a bxn file, and is left as it is",
             "fifo": "it is a FIFO, and is left as it is", "directory": "it is a directory, and is left as it is",
             "link": "it is a symbolic link, and is left as it is", "bxn file": None, "empty file": None}


@BOTH_WAYS
@pytest.mark.parametrize("before", [None, b"old"], ids=["no file before", "a bxn file before"])
@pytest.mark.parametrize("kind", APPEARING)
def test_what_comes_to_the_output_path_while_the_model_converts_is_checked_where_it_is_replaced(
        way, before, kind, tmp_path):
    # The output was checked before the model was read; what is there when
    # the new file is put in place is checked again at that step: only a
    # bxn file or an empty file is replaced, anything else is left as it is.
    from kestrava_bxn.errors import ConversionError

    target = tmp_path / "m.bxn"
    if before is not None:
        target.write_bytes(bxn(before))
    out = way(target)
    _appears(kind, target)  # (while the model converts)
    snapshot = os.lstat(target)
    expected = APPEARING[kind]
    if expected is None:
        out.commit(bxn(b"new"))
        assert target.read_bytes() == bxn(b"new") and out.in_place()
    else:
        with pytest.raises(ConversionError) as refused:
            out.commit(bxn(b"new"))
        assert str(refused.value) == f"cannot write '{target}': {expected}"
        now = os.lstat(target)
        assert (now.st_ino, now.st_mode) == (snapshot.st_ino, snapshot.st_mode)
        assert kind != "other file" or target.read_bytes() == b"a model, say"
    assert sorted(os.listdir(tmp_path)) == ["m.bxn"]


@pytest.mark.parametrize("output, expected", [
    ("o.bxn/", "cannot write '{output}': a path that ends in '/' names a directory, not a file"),
    ("nodir/../o.bxn", "cannot write '{output}': directory '{tmp}/nodir/..' does not exist"),
    ("link to a missing directory", "cannot write '{output}' (a link to '{tmp}/missing/o.bxn'): directory "
                                    "'{tmp}/missing' does not exist"),
    ("link to a directory that cannot be written", "cannot write '{output}' (a link to '{locked}/o.bxn'): "),
])
def test_an_output_that_cannot_be_written_is_refused_before_the_model_is_read(output, expected, tmp_path,
                                                                              monkeypatch):
    from kestrava_bxn import conversion
    from kestrava_bxn.convert import ConversionError, convert

    def read(*args, **kwargs):
        raise AssertionError("the model was read")

    monkeypatch.setattr(conversion, "_import", read)
    model = onnx_model(tmp_path / "m.onnx")
    locked = None
    if output.startswith("link"):
        link = tmp_path / "out.bxn"
        if "missing" in output:
            link.symlink_to("missing/o.bxn")
        else:
            locked = unwritable_directory(tmp_path)
            link.symlink_to(locked / "o.bxn")
        output = str(link)
    else:
        output = f"{tmp_path}/{output}"
    with pytest.raises(ConversionError) as refused:
        convert(str(model), output)
    assert str(refused.value).startswith(expected.format(output=output, tmp=tmp_path, locked=locked)), refused.value
    if locked is not None:
        assert str(refused.value).endswith(f"(directory '{locked}')")


def unwritable_directory(tmp_path):
    """A directory no file can be made in (for root, who ignores permission
    bits: /sys)."""
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    if os.access(locked, os.W_OK):
        locked.chmod(0o755)
        return pathlib.Path("/sys")
    return locked


def test_the_programs_exception_during_the_outputs_checks_reaches_it_as_itself(tmp_path):
    # A TimeoutError (an OSError) raised by the program's code at each call
    # and return in turn while the output is checked against the model's
    # files and written: where it comes, it reaches the caller, the same
    # object; where it comes nowhere, the checks answer as without it.
    from kestrava_bxn import output
    from kestrava_bxn.errors import ConversionError
    from kestrava_bxn.formats import resolve

    model = tmp_path / "m.nnef"
    model.mkdir()
    (model / "graph.nnef").write_text("version 1.0;\n")
    (model / "w.dat").write_bytes(b"")
    target = tmp_path / "m.bxn"
    source = resolve(str(model))
    here = sys._getframe().f_code
    outcomes = set()
    for step, path, files in (("read from", model / "w.dat", ()), ("replaced", target, ()),
                              ("external data", target, (str(target),))):
        moments = 0
        while True:
            moments += 1
            target.write_bytes(bxn(b"old"))
            state = {"events": 0, "raised": None}

            def hook(frame, event, arg):
                if frame.f_code is here:
                    return
                state["events"] += 1
                if state["events"] == moments:
                    sys.setprofile(None)
                    state["raised"] = TimeoutError("time is up")
                    raise state["raised"]

            try:
                sys.setprofile(hook)
                try:
                    out = output.Output(str(path), source)
                    out.check_not_read_from(files)
                    out.commit(bxn(b"new"))
                finally:
                    sys.setprofile(None)
                outcome = "written"
            except TimeoutError as exc:
                assert exc is state["raised"], (step, moments)
                outcome = "raised"
            except ConversionError as exc:
                outcome = str(exc).split(": ", 1)[1]
            if state["raised"] is not None:
                assert outcome == "raised", (step, moments, outcome)
            else:
                outcomes.add((step, outcome))
                break
            assert sorted(os.listdir(tmp_path)) == ["m.bxn", "m.nnef"], (step, moments)
        assert moments > 10, step
    assert outcomes == {("read from", "it is a file the input model is read from"), ("replaced", "written"),
                        ("external data", "it is a file the input model is read from")}
