"""The converter at the edges of the system around it: files a model is read
from that are not regular files, file names that are not UTF-8, a closed or
full standard output."""
import contextlib
import io
import os
import shutil
import socket
import subprocess
import sys
import threading

import pytest

import signal_models
from kestrava_bxn import convert as conversion
from kestrava_bxn.convert import ConversionError, convert, convert_to_bytes

FORMATS = ("tflite", "onnx", "nnef", "mmdnn", "bxn")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """{format: path} of one small model per format."""
    return {fmt: str(path) for fmt, path in signal_models.make_models(tmp_path_factory.mktemp("models")).items()}


def quietly(call, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return call(*args, **kwargs)


# ---------------------------------------------------------------------------
# Files that are not regular files

KINDS = {
    "fifo": "a FIFO",
    "device": "a character device",
    "directory": "a directory",
    "socket": "a socket",
    "loop": "a link loop",
    "dangling": "a dangling link",
}


def make_kind(path, kind, sockets):
    """Put something of the kind at path (str or bytes)."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        os.symlink("/dev/zero", path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "socket":
        # (a socket's address holds at most 107 bytes, fewer than a path in
        # a deep temporary directory: it is bound through its directory's
        # descriptor)
        s = socket.socket(socket.AF_UNIX)
        directory = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY)
        try:
            s.bind(f"/proc/self/fd/{directory}/{os.fsdecode(os.path.basename(path))}")
        finally:
            os.close(directory)
        sockets.append(s)
    elif kind == "loop":
        os.symlink(os.path.basename(path), path)
    elif kind == "dangling":
        os.symlink("no-such-target", path)


@pytest.fixture
def unblocking():
    """FIFOs made by a test: should a reader block on one, a writer opens and
    closes it after a while, so that a regression fails the test (at EOF)
    instead of hanging the suite."""
    fifos, done = [], threading.Event()

    def open_them():
        if done.wait(20):
            return
        for fifo in fifos:
            with contextlib.suppress(OSError):
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))

    thread = threading.Thread(target=open_them, daemon=True)
    thread.start()
    yield fifos
    done.set()


def _model_file(models, fmt, d):
    """Where the model itself is (a path with the format's extension)."""
    ext = {"tflite": ".tflite", "onnx": ".onnx", "nnef": ".nnef", "mmdnn": ".pb", "bxn": ".bxn"}[fmt]
    return d / ("m" + ext), "m" + ext


def _model_part(models, part, d):
    """A copy of a model whose one file (``part``) is to be replaced: the
    path to convert and the file to replace."""
    if part == "mmdnn weights":
        shutil.copy(models["mmdnn"], d / "ir.pb")
        return d / "ir.pb", d / "ir.npy"
    shutil.copytree(models["nnef"], d / "m")
    name = {"nnef tensor": "w.dat", "nnef graph": "graph.nnef", "nnef quantisation": "graph.quant"}[part]
    with contextlib.suppress(FileNotFoundError):
        os.unlink(d / "m" / name)
    return d / "m", d / "m" / name


PARTS = list(FORMATS) + ["nnef tensor", "nnef graph", "nnef quantisation", "mmdnn weights"]


# (a directory is an NNEF model)
@pytest.mark.parametrize("part, kind", [(part, kind) for part in PARTS for kind in KINDS
                                        if (part, kind) != ("nnef", "directory")])
def test_a_file_that_is_not_a_regular_file_is_refused_by_what_it_is(part, kind, models, tmp_path, unblocking):
    if part in FORMATS:
        model, name = _model_file(models, part, tmp_path)
        bad = model
    else:
        model, bad = _model_part(models, part, tmp_path)
    sockets = []
    make_kind(str(bad), kind, sockets)
    if kind == "fifo":
        unblocking.append(str(bad))
    with pytest.raises(ConversionError) as raised:
        quietly(convert, str(model), str(tmp_path / "out.bxn"))
    text = str(raised.value)
    if part not in FORMATS and kind == "device":
        # (a link to /dev/zero) A file the model names that leads out of its
        # directory is never opened.
        assert "leads out of the model's directory through a symbolic link" in text and "\n" not in text
        return
    assert f"is {KINDS[kind]}, not a regular file; nothing is read from it" in text
    assert "\n" not in text
    if part in FORMATS:
        assert text == f"cannot convert '{model}': the model is {KINDS[kind]}, not a regular file; nothing is read " \
                       "from it"
    else:
        assert f"'{bad}'" in text
        if part == "nnef tensor":
            assert "NNEF variable 'w'" in text
    assert not (tmp_path / "out.bxn").exists()
    for s in sockets:
        s.close()


def test_a_tensor_file_that_is_missing_is_named_so(models, tmp_path):
    model, bad = _model_part(models, "nnef tensor", tmp_path)
    with pytest.raises(ConversionError, match=r"NNEF variable 'w' \(file '.*/w.dat'\): there is no such file"):
        quietly(convert_to_bytes, str(model))


# ---------------------------------------------------------------------------
# File names that are not UTF-8

# A directory and a file name in Latin-1, the file name with a newline.
LATIN1_DIR = b"caf\xe9 dir"
LATIN1_NAME = b"m\xff\nx"
SHOWN_DIR, SHOWN_NAME = "caf\\xe9 dir", "m\\xff\\nx"


def _latin1_copy(models, fmt, tmp_path):
    source = os.fsencode(models[fmt])
    directory = os.path.join(os.fsencode(tmp_path), LATIN1_DIR)
    os.makedirs(directory, exist_ok=True)
    target = os.path.join(directory, LATIN1_NAME + os.path.splitext(source)[1])
    (shutil.copytree if os.path.isdir(source) else shutil.copy)(source, target)
    return target


@pytest.mark.parametrize("fmt", FORMATS)
def test_paths_that_are_not_utf8_convert_and_are_shown_escaped(fmt, models, tmp_path, capsys):
    model = _latin1_copy(models, fmt, tmp_path)
    out = os.path.join(os.path.dirname(model), b"o\xfe.bxn")
    shown_out = f"{tmp_path}/{SHOWN_DIR}/o\\xfe.bxn"
    # The command line, as sys.argv gives such names (str with surrogates).
    # (A bxn file keeps the name it holds.)
    for extra, name in (([], "m" if fmt == "bxn" else "o\\xfe"), (["--name", "n"], "n")):
        rc = conversion.main([os.fsdecode(model), os.fsdecode(out), "-q"] + extra)
        captured = capsys.readouterr()
        assert rc == 0 and signal_models.notices_dropped(captured.err) == ""
        assert captured.out.startswith(f"model '{name}': ") and f" bytes in {shown_out}\n" in captured.out
        assert os.path.getsize(out) > 0
        os.unlink(out)
    # From Python, with bytes paths: the same file.
    size = quietly(convert, model, out, name="n")
    assert size == os.path.getsize(out)
    # A failure names the path on one line.
    rc = conversion.main([os.fsdecode(model) + "\udcfe", os.fsdecode(out)])
    err = signal_models.notices_dropped(capsys.readouterr().err)
    assert rc == 1 and err.count("\n") == 1
    assert err.startswith(f"kestrava-convert: error: cannot convert '{tmp_path}/{SHOWN_DIR}/{SHOWN_NAME}")
    assert "\\xfe': no such file" in err


@pytest.mark.parametrize("option", ["--name", "--normalization"])
def test_a_text_option_that_is_not_utf8_is_refused_in_one_line(option, models, tmp_path, capsys):
    rc = conversion.main([models["onnx"], str(tmp_path / "o.bxn"), option, "a\udcffb"])
    assert rc == 1 and capsys.readouterr().err == (
        f"kestrava-convert: error: cannot convert '{models['onnx']}': {option} 'a\\xffb' is not UTF-8 text, which "
        "the file holds\n")
    assert os.listdir(tmp_path) == []


def test_a_path_that_is_not_utf8_is_shown_escaped_by_the_program(models, tmp_path):
    """Run as the program: the arguments come from the system as bytes."""
    model = _latin1_copy(models, "onnx", tmp_path)
    out = os.path.join(os.path.dirname(model), b"o\xfe.bxn")
    ran = subprocess.run([sys.executable, "-m", "kestrava_bxn.convert", model, out, "-q"], capture_output=True,
                         env=signal_models.child_env())
    assert ran.returncode == 0 and ran.stderr == b"" and os.path.getsize(out) > 0
    assert f"bytes in {tmp_path}/{SHOWN_DIR}/o\\xfe.bxn".encode() in ran.stdout
    ran = subprocess.run([sys.executable, "-m", "kestrava_bxn.convert", model + b"\xfe", out], capture_output=True,
                         env=signal_models.child_env())
    assert ran.returncode == 1
    assert ran.stderr == f"kestrava-convert: error: cannot convert '{tmp_path}/{SHOWN_DIR}/{SHOWN_NAME}.onnx\\xfe': " \
                         "no such file or directory\n".encode()


# ---------------------------------------------------------------------------
# A closed or full standard output

def _child(model, out, stdout, **kwargs):
    env = dict(signal_models.child_env(), PYTHONUNBUFFERED="1")
    return subprocess.Popen([sys.executable, "-m", "kestrava_bxn.convert", str(model), str(out)], stdout=stdout,
                            stderr=subprocess.PIPE, env=env, **kwargs)


def _run_with_stdout_closed_after(model, out, lines):
    """Run the command with its standard output a pipe that is closed after
    the given number of lines (at once for 0); (exit status, stderr)."""
    read, write = os.pipe()
    if lines == 0:
        os.close(read)
    child = _child(model, out, write)
    os.close(write)
    if lines:
        with open(read, "rb") as pipe:
            for _ in range(lines):
                if not pipe.readline():
                    break
    err = child.stderr.read()
    child.stderr.close()
    return child.wait(), err


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_closed_or_full_standard_output_fails_no_conversion(fmt, models, tmp_path):
    (tmp_path / "ref").mkdir()
    quietly(convert, models[fmt], tmp_path / "ref" / "out.bxn")
    reference = (tmp_path / "ref" / "out.bxn").read_bytes()
    for closed_after in (0, 1, 3, 6, "/dev/full", ">&-"):
        out = tmp_path / "out.bxn"
        if closed_after == ">&-":  # started with no standard output at all
            child = _child(models[fmt], out, None, preexec_fn=lambda: os.close(1))
            err = child.stderr.read()
            child.stderr.close()
            rc = child.wait()
        elif closed_after == "/dev/full":
            with open("/dev/full", "wb") as full:
                child = _child(models[fmt], out, full)
                err = child.stderr.read()
                child.stderr.close()
                rc = child.wait()
        else:
            rc, err = _run_with_stdout_closed_after(models[fmt], out, closed_after)
        assert (rc, signal_models.notices_dropped(err)) == (0, b""), closed_after
        assert out.read_bytes() == reference
        out.unlink()


def test_a_failure_with_standard_output_closed_is_one_line_and_exit_1(tmp_path):
    model = tmp_path / "bad.tflite"
    model.write_bytes(b"\0" * 64)
    rc, err = _run_with_stdout_closed_after(model, tmp_path / "out.bxn", 0)
    assert rc == 1 and err.count(b"\n") == 1 and err.startswith(b"kestrava-convert: error: cannot convert")
    assert not (tmp_path / "out.bxn").exists()


# ---------------------------------------------------------------------------
# Relative paths mean the working directory at the call

def _external_data_onnx(directory, value):
    """An ONNX model whose weights are in a file of their own (w.bin)."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    w = numpy_helper.from_array(np.full((4, 3, 3, 3), value, np.float32), "w")
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, str(directory / "m.onnx"), save_as_external_data=True, location="w.bin", size_threshold=0)
    return "m.onnx"


def _nnef_dir(models, directory, value):
    import numpy as np
    import nnef

    shutil.copytree(models["nnef"], directory / "m.nnef")
    with open(directory / "m.nnef" / "w.dat", "wb") as f:
        nnef.write_tensor(f, np.full((4, 3, 3, 3), value, np.float32))
    return "m.nnef"


@pytest.mark.parametrize("moment", ["as the call begins", "at its first line of progress"])
@pytest.mark.parametrize("fmt", ["nnef", "onnx external data"])
def test_another_threads_chdir_during_the_call_changes_no_path(fmt, moment, models, tmp_path, monkeypatch):
    # The working directory changes once the call has begun (as another
    # thread's os.chdir() would): the model, its weights and the output
    # are those of the directory at the call; b/ holds the same names, other
    # weights and an out.bxn that is not a bxn file.
    a, b = tmp_path / "a", tmp_path / "b"
    make = (lambda d, v: _nnef_dir(models, d, v)) if fmt == "nnef" else _external_data_onnx
    for directory, value in ((a, 0.25), (b, -1.0)):
        directory.mkdir()
        model = make(directory, value)
    (b / "out.bxn").write_bytes(b"not a bxn file")
    expected = bytes(quietly(convert_to_bytes, str(a / model), name="out"))
    from kestrava_bxn import conversion as steps

    if moment == "as the call begins":
        resolve = steps.resolve

        def resolve_then_chdir(path):
            os.chdir(b)
            return resolve(path)

        monkeypatch.setattr(steps, "resolve", resolve_then_chdir)
        stream = io.StringIO()
    else:
        class Stream(io.StringIO):
            def write(self, text):
                os.chdir(b)
                return len(text)

        stream = Stream()
    monkeypatch.chdir(a)
    with contextlib.redirect_stdout(stream):
        convert(model, "out.bxn")
    assert (a / "out.bxn").read_bytes() == expected
    assert (b / "out.bxn").read_bytes() == b"not a bxn file"


def test_messages_show_relative_paths_as_given(models, tmp_path, monkeypatch):
    model, _ = _model_part(models, "nnef tensor", tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ConversionError) as raised:
        quietly(convert, "m", "nodir/o.bxn")
    assert str(raised.value) == "cannot write 'nodir/o.bxn': directory 'nodir' does not exist"
    with pytest.raises(ConversionError) as raised:
        quietly(convert_to_bytes, "m")
    assert str(raised.value) == "cannot convert 'm': NNEF variable 'w' (file 'm/w.dat'): there is " \
                                "no such file"
    gone = tmp_path / "gone"
    gone.mkdir()
    os.chdir(gone)
    gone.rmdir()
    with pytest.raises(ConversionError) as raised:
        quietly(convert, "m", str(tmp_path / "o.bxn"))
    assert str(raised.value) == "cannot convert 'm': the working directory has been removed, so that a relative " \
                                "path names nothing"


# ---------------------------------------------------------------------------
# Every error the package causes is its own one line

@pytest.mark.parametrize("fmt", FORMATS)
def test_a_path_with_a_nul_is_refused_at_every_entry(fmt, models, tmp_path):
    # The name up to the NUL is a model that reads: nothing is read from it.
    import importlib

    given = models[fmt][:-len(os.path.splitext(models[fmt])[1]) or None] if fmt == "mmdnn" else models[fmt]
    with_nul = given + "\0" + ("x.pb" if fmt == "mmdnn" else os.path.splitext(given)[1] or "x")
    from kestrava_bxn import formats

    fmt_of = {"tflite": formats.TFLITE, "onnx": formats.ONNX, "nnef": formats.NNEF, "mmdnn": formats.MMDNN,
              "bxn": formats.BXN}[fmt]
    cls = getattr(importlib.import_module(fmt_of.module), fmt_of.cls)
    # (the NNEF importer says of a path that names nothing that it finds no
    # model there)
    with pytest.raises(FileNotFoundError if fmt == "nnef" else ValueError,
                       match="Could not find input model" if fmt == "nnef" else "NUL"):
        quietly(lambda: fmt_of.make(cls, with_nul, {}).run())
    with pytest.raises(ValueError, match="NUL"):
        quietly(convert_to_bytes, with_nul)


def test_an_output_whose_check_read_fails_is_refused_in_one_line(models):
    # (/proc/self/mem is a regular file whose first bytes cannot be read: EIO)
    with pytest.raises(ConversionError) as refused:
        quietly(convert, models["onnx"], "/proc/self/mem")
    assert str(refused.value) == ("cannot write '/proc/self/mem': it cannot be read to tell whether it is a bxn file "
                                  "(Input/output error), and is left as it is")


def _external_data_model(tmp_path):
    """m.onnx, a MatMul whose weights are in data.bin beside it."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    w = numpy_helper.from_array(np.arange(16, dtype=np.float32).reshape(4, 4), "w")
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, str(tmp_path / "m.onnx"), save_as_external_data=True, all_tensors_to_one_file=True,
              location="data.bin", size_threshold=0)
    return str(tmp_path / "m.onnx")


def test_external_data_is_read_only_where_the_model_names_it(tmp_path):
    # A data file of 200 GB that takes no room, the weights at its start:
    # only the bytes the tensor names are read.
    model = _external_data_model(tmp_path)
    expected = quietly(convert_to_bytes, model)
    with open(tmp_path / "data.bin", "r+b") as f:
        f.truncate(200 << 30)
    assert quietly(convert_to_bytes, model) == expected


def test_external_data_behind_a_long_chain_of_links_is_refused_in_one_line(tmp_path):
    # (one link after another, far beyond what the system follows: no
    # recursion per link)
    _external_data_model(tmp_path)
    os.rename(tmp_path / "data.bin", tmp_path / "real.bin")
    previous = "real.bin"
    for k in range(1200):
        os.symlink(previous, tmp_path / f"l{k}")
        previous = f"l{k}"
    os.symlink(previous, tmp_path / "data.bin")
    with pytest.raises(ConversionError) as refused:
        quietly(convert_to_bytes, str(tmp_path / "m.onnx"))
    assert "\n" not in str(refused.value) and "link" in str(refused.value), refused.value
    # (a chain the system follows is followed)
    os.unlink(tmp_path / "data.bin")
    os.symlink("l2", tmp_path / "data.bin")
    assert len(quietly(convert_to_bytes, str(tmp_path / "m.onnx"))) > 0


class _Reduce:
    """An object pickled as the call given."""

    def __init__(self, *call):
        self.call = call

    def __reduce__(self):
        return self.call


def _huge_arrays():
    """Pickles of a few hundred bytes that ask for a 1 TiB array: through
    NumPy's own reconstruction, numpy.ndarray called, and its __new__."""
    import numpy as np

    try:
        from numpy._core.multiarray import _reconstruct
    except ImportError:  # (NumPy 1)
        from numpy.core.multiarray import _reconstruct
    import pickle

    dumped = {name: pickle.dumps(call, protocol=2) for name, call in {
        "reconstruct": _Reduce(_reconstruct, (np.ndarray, (1 << 40,), b"b")),
        "ndarray": _Reduce(np.ndarray, ((1 << 40,), "b")),
        "object array": _Reduce(_reconstruct, (np.ndarray, (0,), b"b")),
    }.items()}
    # numpy.ndarray.__new__(numpy.ndarray, (1 << 40,)): NEWOBJ, as a pickler
    # writes no array
    dumped["new"] = (b"\x80\x02cnumpy\nndarray\n" + b"\x8a\x06" + (1 << 40).to_bytes(6, "little") + pickle.TUPLE1
                     + pickle.TUPLE1 + pickle.NEWOBJ + pickle.STOP)
    return dumped


@pytest.mark.parametrize("case", ["reconstruct", "ndarray", "new", "header"])
def test_an_mmdnn_weight_file_that_asks_for_more_than_it_holds_is_refused_before_it_is_made(case, models, tmp_path):
    from numpy.lib import format as npy_format

    shutil.copy(models["mmdnn"], tmp_path / "ir.pb")
    with open(tmp_path / "ir.npy", "wb") as f:
        # (a header whose object array has more elements than the file bytes)
        shape = (1 << 40,) if case == "header" else ()
        npy_format.write_array_header_1_0(f, {"descr": "|O", "fortran_order": False, "shape": shape})
        f.write(_huge_arrays()["object array" if case == "header" else case])
    assert os.path.getsize(tmp_path / "ir.npy") < 400
    with pytest.raises(ConversionError) as refused:
        quietly(convert_to_bytes, str(tmp_path / "ir.pb"))
    assert str(refused.value).startswith(f"cannot convert '{tmp_path / 'ir.pb'}': The MMdnn weight file "), \
        refused.value
