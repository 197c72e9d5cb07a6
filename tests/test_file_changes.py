"""What tells that a file a model is read from changed while it was read: a
write (the system's notice of it, the file's size and modification time),
never a change of its mode or of its links (a chmod, a backup tool's hard
link); and where the system can make no watch of writes (inotify's per-user
limits reached), the file is read without one, every other check kept."""
import os

import pytest

import refused_calls
from kestrava_bxn import _core
from kestrava_bxn.convert import ConversionError, convert_to_bytes
from other_process import another_process
from test_model_files import REWRITER, models_with_their_files, quietly

CHANGED = "changed while it was being read: another process wrote to it; convert it once it is written"

# Another process changes the file's mode and links, as fast as it can.
ATTRIBUTER = """import os, sys
path = sys.argv[1]
print(flush=True)
while True:
    os.chmod(path, 0o600)
    os.chmod(path, 0o644)
    os.link(path, path + ".backup")
    os.unlink(path + ".backup")
"""


def read(path):
    """The file's bytes as a model file is read, or "refused" where it
    changed while it was read."""
    try:
        return refused_calls.call(_core.read_model_file, str(path))
    except ValueError as e:
        assert str(e).endswith(CHANGED), e
        return "refused"


@pytest.fixture
def large_file(tmp_path):
    # (read in some milliseconds: long enough for the other process to meet)
    path = tmp_path / "m.onnx"
    path.write_bytes(os.urandom(32 << 20))
    return path


def test_a_change_of_mode_or_links_while_a_file_is_read_is_no_write(large_file):
    data = large_file.read_bytes()
    with another_process(ATTRIBUTER, large_file):
        outcomes = [read(large_file) for _ in range(40)]
    assert outcomes.count("refused") == 0 and all(o == data for o in outcomes)


def test_a_file_written_while_it_is_read_is_refused(large_file):
    # Written over with its own bytes: only the write itself can tell.
    data = large_file.read_bytes()
    outcomes = []
    with another_process(REWRITER, large_file, large_file):
        while "refused" not in outcomes and len(outcomes) < 200:
            outcomes.append(read(large_file))
    assert "refused" in outcomes and all(o in ("refused", data) for o in outcomes)


@pytest.fixture(scope="module")
def every_file(tmp_path_factory):
    return models_with_their_files(tmp_path_factory.mktemp("every_file"))


def convert(model):
    try:
        return refused_calls.call(quietly, convert_to_bytes, str(model))
    except ConversionError as e:
        return str(e)


@pytest.mark.parametrize("case", ["tflite", "onnx", "onnx external data", "nnef graph", "nnef tensor", "mmdnn graph",
                                  "mmdnn weights", "bxn"])
def test_every_file_of_a_model_converts_while_its_mode_and_links_change(case, every_file):
    model, changed = every_file[case]
    known = quietly(convert_to_bytes, str(model))
    with another_process(ATTRIBUTER, changed):
        outcomes = [convert(model) for _ in range(10)]
    assert all(o == known for o in outcomes), next(o for o in outcomes if o != known)


@pytest.mark.parametrize("refused", [{"inotify_init1": "EMFILE"}, {"inotify_add_watch": "ENOSPC"}],
                         ids=["no watch instance", "no watch"])
def test_again_where_the_system_makes_no_watch(refused):
    proc = refused_calls.run_tests(refused, os.path.abspath(__file__), "-k", "not system_makes_no_watch")
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]
    assert " passed" in proc.stdout
