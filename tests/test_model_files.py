"""The files a model is read from are read whole into memory, once: another
process that truncates or rewrites the file while the conversion goes on
changes nothing of what it converts, and never ends it (no map of the file
is read, whose pages a truncation takes away: SIGBUS), however long the
conversion takes. A file that another process writes to while it is read is
refused (the system's notice of the write), whichever file of the model it
is; one that reads otherwise than a regular file of its size (the system's
files under /proc) is refused as such; and one larger than a bxn file can
hold is refused by its size before anything is read (a sparse file of
hundreds of gigabytes)."""
import contextlib
import errno
import io
import os
import pathlib
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import signal_models
from kestrava_bxn.convert import ConversionError, convert_to_bytes
from other_process import another_process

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
    outcomes = []
    with another_process(code, path):
        while len(outcomes) < 3 or (len(outcomes) < 40 and "refused" not in outcomes):  # (the writer may idle)
            try:
                outcomes.append("same" if quietly(convert_to_bytes, path) == expected else "other bytes")
            except ConversionError as exc:
                outcomes.append("refused" if str(exc) == f"cannot convert '{path}': the model {CHANGED}" else str(exc))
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
    # (the NNEF importer names the file of the model's directory it reads)
    shown = f"'{path}'" if name == "graph.nnef" else "the model"
    assert str(refused.value) == (f"cannot convert '{model}': {shown} is {size} bytes, more than the 2 GiB a bxn file "
                                  "can hold; nothing is read from it")



# A writer of its own: a process that writes the given versions of a file
# over it in turn, each in one write from the start, without truncating, as
# fast as it can, until it is killed.
REWRITER = """import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
versions = [open(p, 'rb').read() for p in sys.argv[2:]]
print(flush=True)
while True:
    for v in versions:
        os.pwrite(fd, v, 0)
"""


@contextlib.contextmanager
def rewritten(path, *versions):
    """While the block runs, another process writes the versions (files)
    over path in turn."""
    with another_process(REWRITER, path, *versions):
        yield


def outcome(path, known):
    """What one conversion of path gives: the name of the known output it
    wrote, "refused" (a file of it changed while it was read), or else what."""
    try:
        data = quietly(convert_to_bytes, str(path))
    except ConversionError as exc:
        # (a file of the model other than the one named is named: its data)
        return "refused" if str(exc).startswith(f"cannot convert '{path}': ") and str(exc).endswith(CHANGED) \
            else str(exc)
    return next((name for name, expected in known.items() if data == expected), "other bytes")


def conv_onnx(value, channels=128):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    w = numpy_helper.from_array(np.full((channels, channels, 3, 3), value, np.float32), "w")
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, channels, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, channels, 4, 4])], [w])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def test_a_model_rewritten_in_place_while_it_is_read_is_converted_whole_or_refused(tmp_path):
    # Two versions of one model, of one size, differ in every weight;
    # another process writes them over the file in turn. Each of 300
    # conversions gives the file of one version or is refused: weights of
    # both versions are never mixed.
    versions = {}
    for name, value in (("a", 0.25), ("b", -0.5)):
        versions[name] = tmp_path / f"{name}.onnx"
        versions[name].write_bytes(conv_onnx(value).SerializeToString())
    assert versions["a"].stat().st_size == versions["b"].stat().st_size
    path = tmp_path / "m.onnx"
    known = {}
    for name, version in versions.items():
        shutil.copyfile(version, path)
        known[name] = quietly(convert_to_bytes, str(path))
    descriptors = sorted(os.listdir("/proc/self/fd"))
    with rewritten(path, versions["a"], versions["b"]):
        outcomes = [outcome(path, known) for _ in range(300)]
    assert set(outcomes) <= {"a", "b", "refused"}, {o: outcomes.count(o) for o in set(outcomes)}
    assert "refused" in outcomes
    assert sorted(os.listdir("/proc/self/fd")) == descriptors  # (every watch's released, whichever the outcome)


def models_with_their_files(directory):
    """{case: (the model as converted, the file of it that is rewritten)}:
    every kind of file a model of each format is read from."""
    import onnx
    from onnx import external_data_helper

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "corvish"))
    import irbuild as b

    models = signal_models.make_models(directory)
    tflite = directory / "m.tflite"
    shutil.copyfile(models["tflite"], tflite)
    external = directory / "external"
    external.mkdir()
    model = conv_onnx(0.25, channels=8)
    external_data_helper.convert_model_to_external_data(model, location="w.bin", size_threshold=0)
    onnx.save(model, str(external / "m.onnx"))
    g = b.graph()
    b.data_input(g, "x", [1, 8, 8, 3])
    b.node(g, "c", "Conv", ["x"], [[1, 6, 6, 4]], kernel_shape=[3, 3, 3, 4], strides=[1, 1, 1, 1], pads=[0] * 8,
           group=1, use_bias=False)
    ir = b.save(g, directory / "ir", {"c": {"weights": np.full((3, 3, 3, 4), 0.25, np.float32)}})
    nnef = pathlib.Path(models["nnef"])
    return {
        "tflite": (tflite, tflite),
        "onnx": (models["onnx"], models["onnx"]),
        "onnx external data": (external / "m.onnx", external / "w.bin"),
        "nnef graph": (nnef, nnef / "graph.nnef"),
        "nnef tensor": (nnef, nnef / "w.dat"),
        "mmdnn graph": (ir + ".pb", ir + ".pb"),
        "mmdnn weights": (ir + ".pb", ir + ".npy"),
        "bxn": (models["bxn"], models["bxn"]),
    }


@pytest.fixture(scope="module")
def every_file(tmp_path_factory):
    return models_with_their_files(tmp_path_factory.mktemp("every_file"))


@pytest.mark.parametrize("case", ["tflite", "onnx", "onnx external data", "nnef graph", "nnef tensor", "mmdnn graph",
                                  "mmdnn weights", "bxn"])
def test_every_file_of_a_model_is_refused_when_written_while_it_is_read(case, every_file):
    # The file is written over with its own bytes again and again: what is
    # read is always the model, and only the system's notice of the writes
    # tells that the file changed.
    model, written = every_file[case]
    known = {"the model": quietly(convert_to_bytes, str(model))}
    outcomes = []
    with rewritten(written, written):
        while "refused" not in outcomes and len(outcomes) < 200:
            outcomes.append(outcome(model, known))
    assert set(outcomes) <= {"the model", "refused"} and "refused" in outcomes, outcomes[-3:]
    assert quietly(convert_to_bytes, str(model)) == known["the model"]  # (the writer gone)


@pytest.mark.parametrize("target,stated", [("/proc/self/status", 0), ("/proc/self/mem", 0),
                                           ("/sys/kernel/mm/transparent_hugepage/enabled", 4096)])
@pytest.mark.parametrize("name", ["m.onnx", "m.tflite", "m.bxn"])
def test_a_system_file_given_as_a_model_is_refused_as_what_it_is(target, stated, name, tmp_path):
    if not os.path.exists(target):
        pytest.skip(f"{target} is not there")
    link = tmp_path / name
    link.symlink_to(target)
    assert os.stat(link).st_size == stated
    descriptors = sorted(os.listdir("/proc/self/fd"))
    with pytest.raises(ConversionError) as refused:
        quietly(convert_to_bytes, str(link))
    assert str(refused.value) == (f"cannot convert '{link}': the model is not a regular file of the size it states "
                                  f"({stated} bytes): it reads otherwise, as the system's files under /proc and /sys "
                                  "do; nothing is converted from it")
    assert sorted(os.listdir("/proc/self/fd")) == descriptors  # (the watch's descriptor too)


# A program whose daemon threads read a model file of 38 MB over and over
# while its main thread exits: the reads let the interpreter's lock go, and
# the exit waits for them (a thread that took the lock back once the
# interpreter finalises would be ended inside the read, freeing what it
# held after the interpreter's memory is gone: SIGSEGV on Python 3.13).
EXIT_WHILE_READING = """import random, sys, threading, time
from kestrava_bxn import _core

def reader():
    while True:
        try:
            _core.read_model_file(sys.argv[1])
        except RuntimeError as exc:  # (refused once the interpreter exits)
            assert "the Python interpreter is exiting" in str(exc), exc

for _ in range(4):
    threading.Thread(target=reader, daemon=True).start()
time.sleep(random.uniform(0.05, 0.3))
sys.exit(3)
"""


def test_an_exit_while_daemon_threads_read_model_files_ends_with_the_programs_status(tmp_path):
    import concurrent.futures

    path = tmp_path / "m.bin"
    with open(path, "wb") as f:
        f.truncate(38 << 20)

    def once(_):
        child = subprocess.run([sys.executable, "-c", EXIT_WHILE_READING, str(path)], env=signal_models.child_env(),
                               capture_output=True, text=True, timeout=120)
        return child.returncode, child.stderr[-2000:]

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        assert list(pool.map(once, range(12))) == [(3, "")] * 12


def test_a_bxn_file_replaced_while_it_is_converted_is_converted_as_the_reader_read_it(sources, tmp_path, monkeypatch):
    # Another version is renamed over the file after the reader read it:
    # its names, labels and text come from the bytes the reader read, not
    # from the file read again.
    from kestrava_bxn import conversion
    from kestrava_bxn.convert import convert

    path, other = tmp_path / "m.bxn", tmp_path / "other.bxn"
    quietly(lambda: convert(sources["onnx"], str(path), name="first", labels=["cat", "dog"]))
    quietly(lambda: convert(sources["onnx"], str(other), name="second", labels=["ant", "bee"]))
    expected = quietly(convert_to_bytes, str(path))
    read_back = conversion._bxn_input

    def replaced_first(*args):
        os.replace(other, path)
        return read_back(*args)

    monkeypatch.setattr(conversion, "_bxn_input", replaced_first)
    assert quietly(convert_to_bytes, str(path)) == expected
