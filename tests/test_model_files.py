"""The file a TFLite or ONNX model is read from is read in place (mapped),
and held unchanged while a conversion reads it: a process that truncates it
or writes to it meanwhile waits until the conversion is done. A file that
cannot be held (another process has it open for writing) is read whole,
and refused when it changes while it is read. Never is a file read half
changed, nor a truncated map read (which would end the process by SIGBUS)."""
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
from kestrava_bxn import _core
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
    """Whether a process can open the file for writing at once (not while a
    lease holds it)."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as exc:
        assert exc.errno == errno.EWOULDBLOCK, exc
        return False
    os.close(fd)
    return True


class StartsAWriter(io.StringIO):
    """Standard output of a conversion: at the importer's first line of
    progress (the file opened and read from), another process starts to
    change the file, and is given time to do it."""

    def __init__(self, path, action):
        super().__init__()
        self.path, self.action, self.writer = path, action, None

    def write(self, text):
        if self.writer is None:
            code = f"import os, sys, time; path = sys.argv[1]; {self.action}; print(time.monotonic())"
            self.writer = subprocess.Popen([sys.executable, "-c", code, self.path], stdout=subprocess.PIPE, text=True)
            time.sleep(0.5)
            self.still_converting = time.monotonic()
        return super().write(text)


@pytest.mark.parametrize("action", WRITERS)
@pytest.mark.parametrize("fmt", ["tflite", "onnx"])
def test_a_writer_of_the_model_waits_until_the_conversion_is_done(fmt, action, sources, tmp_path):
    path = str(tmp_path / os.path.basename(sources[fmt]))
    shutil.copyfile(sources[fmt], path)
    expected = quietly(convert_to_bytes, path)
    assert writable_now(path)  # (the conversion let it go)

    hook = StartsAWriter(path, WRITERS[action])
    with contextlib.redirect_stdout(hook), contextlib.redirect_stderr(io.StringIO()):
        data = convert_to_bytes(path)
    changed_at = float(hook.writer.communicate(timeout=60)[0])
    assert data == expected
    assert changed_at > hook.still_converting  # it waited
    with pytest.raises(ConversionError):
        quietly(convert_to_bytes, path)  # (and then did what it does)


def test_an_importer_run_alone_holds_its_file_until_its_run_ends(sources, tmp_path):
    from kestrava_bxn.wenlor import TFLiteImporter

    path = str(tmp_path / "m.tflite")
    shutil.copyfile(sources["tflite"], path)
    importer = TFLiteImporter(path)
    assert not writable_now(path)
    graph, _, _ = quietly(importer.run)
    assert writable_now(path)
    # Its constant arrays are views over the map of the file.
    weights = next(n["np_tensor"] for _, n in graph.nodes(data=True) if n.get("op") == "constant"
                   and n["np_tensor"].size > 100)
    owner = weights
    while hasattr(owner, "base") and owner.base is not None:
        owner = owner.base
    owner = owner.obj if isinstance(owner, memoryview) else owner
    while isinstance(owner, memoryview):
        owner = owner.obj
    assert isinstance(owner, _core.ModelFile) and len(owner) == os.path.getsize(path)


@pytest.mark.parametrize("change", ["writes", "truncates"])
def test_a_file_open_for_writing_elsewhere_is_read_whole_and_refused_when_it_changes(change, tmp_path):
    # The model with 64 MB of padding at its end, which a TFLite model may
    # carry; another process keeps the file open for writing (no lease is
    # granted then) and writes zeros over the padding, or cuts it off and
    # puts it back, again and again: the model's own bytes never change,
    # only the file does.
    path = str(tmp_path / "m.tflite")
    model = signal_models.RESNET.read_bytes()
    padding = 64 << 20
    with open(path, "wb") as f:
        f.write(model)
        f.write(bytes(padding))
    expected = quietly(convert_to_bytes, path)
    assert isinstance(_core.map_model_file(path), _core.ModelFile)
    loop = {
        "writes": "os.pwrite(fd, bytes(1 << 16), size + (i * 4096) % (padding - (1 << 16)))",
        "truncates": "os.ftruncate(fd, size if i % 2 else size + padding)",
    }[change]
    code = (f"import os, sys\nfd = os.open(sys.argv[1], os.O_RDWR)\nsize, padding = {len(model)}, {padding}\n"
            f"print(flush=True)\ni = 0\nwhile True:\n    {loop}\n    i += 1\n")
    hammer = subprocess.Popen([sys.executable, "-c", code, path], stdout=subprocess.PIPE)
    try:
        hammer.stdout.readline()  # (it has the file open: no lease is granted now)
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
