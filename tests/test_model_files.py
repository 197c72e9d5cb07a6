"""The files a model is read from are read whole into memory, once: another
process that truncates or rewrites the file while the conversion goes on
changes nothing of what it converts, and never ends it (no map of the file
is read, whose pages a truncation takes away: SIGBUS), however long the
conversion takes. A file that changes while it is read is refused, and one
larger than a bxn file can hold is refused by its size before anything is
read (a sparse file of hundreds of gigabytes)."""
import contextlib
import errno
import io
import os
import shutil
import subprocess
import sys
import time

import pytest

import signal_models
from kestrava_bxn.convert import ConversionError, convert_to_bytes

CHANGED = "changed while it was being read: another process wrote to it; convert it once it is written"

# What a writer of the file does: truncate it, or write over its bytes.
WRITERS = {
    "truncates": "os.truncate(path, 100)",
    "writes over": "f = open(path, 'r+b'); f.write(bytes(4096)); f.close()",
}


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    directory = tmp_path_factory.mktemp("models")
    return {"tflite": str(signal_models.RESNET), "onnx": str(signal_models.onnx_model(directory / "m.onnx"))}


def quietly(call, *args):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return call(*args)


def writable_now(path):
    """Whether a process can open the file for writing at once."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as exc:
        assert exc.errno == errno.EWOULDBLOCK, exc
        return False
    os.close(fd)
    return True


class ChangesTheFile(io.StringIO):
    """Standard output of a conversion: at the importer's first line of
    progress (the file read), the file is changed by another process, which
    is not kept waiting."""

    def __init__(self, path, action):
        super().__init__()
        self.path, self.action, self.took = path, action, None

    def write(self, text):
        if self.took is None:
            code = f"import os, sys; path = sys.argv[1]; {self.action}"
            start = time.monotonic()
            subprocess.run([sys.executable, "-c", code, self.path], check=True, timeout=60)
            self.took = time.monotonic() - start
        return super().write(text)


@pytest.mark.parametrize("action", WRITERS)
@pytest.mark.parametrize("fmt", ["tflite", "onnx"])
def test_a_writer_of_the_model_during_the_conversion_changes_nothing_of_it(fmt, action, sources, tmp_path):
    path = str(tmp_path / os.path.basename(sources[fmt]))
    shutil.copyfile(sources[fmt], path)
    expected = quietly(convert_to_bytes, path)
    hook = ChangesTheFile(path, WRITERS[action])
    with contextlib.redirect_stdout(hook), contextlib.redirect_stderr(io.StringIO()):
        data = convert_to_bytes(path)
    assert data == expected
    assert hook.took < 10  # (it was not kept waiting: no lease)
    with pytest.raises(ConversionError):
        quietly(convert_to_bytes, path)  # (and it did what it does)


# A conversion held up for as long as the program's output stream takes (a
# stream that blocks), while another process truncates the model file: the
# conversion ends with the bytes of the model as it was read, never SIGBUS.
HELD_UP = r"""
import contextlib, io, os, subprocess, sys, time
path, writer = sys.argv[1], sys.argv[2]
from kestrava_bxn.convert import convert_to_bytes

class Slow(io.StringIO):
    def write(self, text):
        if not hasattr(self, "done"):
            self.done = True
            subprocess.run([sys.executable, "-c", writer, path], check=True)
            time.sleep(0.5)  # (a blocked stream: the program's own time)
        return super().write(text)

with contextlib.redirect_stdout(Slow()), contextlib.redirect_stderr(io.StringIO()):
    data = convert_to_bytes(path)
sys.stdout.write(data.hex())
"""


@pytest.mark.parametrize("fmt", ["tflite", "onnx"])
def test_a_file_truncated_while_the_conversion_is_held_up_ends_no_process(fmt, sources, tmp_path):
    path = str(tmp_path / os.path.basename(sources[fmt]))
    shutil.copyfile(sources[fmt], path)
    expected = quietly(convert_to_bytes, path)
    child = subprocess.run([sys.executable, "-c", HELD_UP, path, "import os, sys; os.truncate(sys.argv[1], 0)"],
                           env=signal_models.child_env(), capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    assert bytes.fromhex(child.stdout) == expected
    assert os.path.getsize(path) == 0


def test_an_importer_run_alone_reads_its_file_whole_and_holds_nothing(sources, tmp_path):
    from kestrava_bxn.wenlor import TFLiteImporter

    path = str(tmp_path / "m.tflite")
    shutil.copyfile(sources["tflite"], path)
    importer = TFLiteImporter(path)
    assert writable_now(path)
    graph, _, _ = quietly(importer.run)
    # Its constant arrays are views over the bytes read, a bytes object.
    weights = next(n["np_tensor"] for _, n in graph.nodes(data=True) if n.get("op") == "constant"
                   and n["np_tensor"].size > 100)
    owner = weights
    while hasattr(owner, "base") and owner.base is not None:
        owner = owner.base
    while isinstance(owner, memoryview):
        owner = owner.obj
    assert isinstance(owner, bytes) and len(owner) == os.path.getsize(path)
    os.truncate(path, 0)
    assert float(abs(weights).sum()) > 0  # (read from memory, not from the file)


@pytest.mark.parametrize("change", ["writes", "truncates"])
def test_a_file_that_changes_while_it_is_read_is_refused(change, tmp_path):
    # The model with 64 MB of padding at its end, which a TFLite model may
    # carry; another process keeps the file open for writing and writes
    # zeros over the padding, or cuts it off and puts it back, again and
    # again: the model's own bytes never change, only the file does.
    path = str(tmp_path / "m.tflite")
    model = signal_models.RESNET.read_bytes()
    padding = 64 << 20
    with open(path, "wb") as f:
        f.write(model)
        f.write(bytes(padding))
    expected = quietly(convert_to_bytes, path)
    loop = {
        "writes": "os.pwrite(fd, bytes(1 << 16), size + (i * 4096) % (padding - (1 << 16)))",
        "truncates": "os.ftruncate(fd, size if i % 2 else size + padding)",
    }[change]
    code = (f"import os, sys\nfd = os.open(sys.argv[1], os.O_RDWR)\nsize, padding = {len(model)}, {padding}\n"
            f"print(flush=True)\ni = 0\nwhile True:\n    {loop}\n    i += 1\n")
    hammer = subprocess.Popen([sys.executable, "-c", code, path], stdout=subprocess.PIPE)
    try:
        hammer.stdout.readline()
        outcomes = []
        while len(outcomes) < 3 or (len(outcomes) < 40 and "refused" not in outcomes):  # (the writer may idle)
            try:
                outcomes.append("same" if quietly(convert_to_bytes, path) == expected else "other bytes")
            except ConversionError as exc:
                outcomes.append("refused" if str(exc) == f"cannot convert '{path}': the model {CHANGED}" else str(exc))
    finally:
        hammer.kill()
        hammer.wait()
    assert set(outcomes) <= {"same", "refused"} and "refused" in outcomes, outcomes


@pytest.mark.parametrize("name", ["m.tflite", "m.onnx", "m.bxn", "graph.nnef", "m.nnef", "ir.pb"])
def test_a_sparse_file_larger_than_a_bxn_file_holds_is_refused_by_its_size(name, tmp_path):
    # 200 GB that take no room on the disk; another process holds it open
    # for writing, as a copy under way does.
    directory = tmp_path / "model"
    directory.mkdir()
    path = directory / name
    size = 200 << 30
    with open(path, "wb") as f:
        f.truncate(size)
    model = str(directory if name == "graph.nnef" else path)
    writer = os.open(path, os.O_WRONLY)
    try:
        with pytest.raises(ConversionError) as refused:
            quietly(convert_to_bytes, model)
    finally:
        os.close(writer)
    # (the NNEF importer names the model's directory first, as it does for
    # every file it fails to open)
    shown = f"failed to open {model}: '{path}'" if name.endswith(".nnef") else "the model"
    assert str(refused.value) == (f"cannot convert '{model}': {shown} is {size} bytes, more than the 2 GiB a bxn file "
                                  "can hold; nothing is read from it")

