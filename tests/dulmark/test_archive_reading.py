"""How a compressed NNEF model (.tgz) is read: its members bounded by what
their headers declare before they are inflated, a runaway list of entries
refused early, and an exception of the program's that comes while the
archive is read reaching the program as itself, whatever its class."""
import contextlib
import gzip
import io
import sys
import tarfile
import zlib

import numpy as np
import pytest

import nnef_graphs as ng
from kestrava_bxn import nnef_archive
from kestrava_bxn.convert import ConversionError, convert_to_bytes
from kestrava_bxn.dulmark import NNEFImporter

TEXT = ng.graph_text({"x": [1, 4]}, ["y = add(x, w);"], ["y"], [("w", [1, 4])])
W = np.array([[0.5, -2.0, 3.0, 4.0]], np.float32)


def _tensor_file(tmp_path, array=W):
    folder = ng.write_model_dir(tmp_path / "folder", TEXT, {"w": array})
    return (tmp_path / "folder" / "w.dat").read_bytes(), folder


def _archive(path, members, fmt=tarfile.PAX_FORMAT):
    """A .tgz of (name, data, or a TarInfo type) members, written by tarfile."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if isinstance(data, bytes):
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                info.type = data
                tar.addfile(info)
    path.write_bytes(gzip.compress(raw.getvalue()))
    return path


def _refusal(path):
    with pytest.raises(ConversionError) as info, contextlib.redirect_stdout(io.StringIO()):
        convert_to_bytes(str(path))
    assert "\n" not in str(info.value)
    return str(info.value)


@pytest.mark.parametrize("fmt", [tarfile.PAX_FORMAT, tarfile.GNU_FORMAT, tarfile.USTAR_FORMAT])
def test_an_archive_converts_as_its_folder_in_each_tar_format(tmp_path, fmt):
    dat, _ = _tensor_file(tmp_path)
    # (a name beyond ustar's 100 bytes: its prefix field, a GNU long name, a pax path)
    directory = "d" * 60 + "/" + "e" * 60
    text = TEXT.replace("label = 'w'", f"label = '{directory}/w'")
    folder = ng.write_model_dir(tmp_path / "model", text, {f"{directory}/w": W})
    path = _archive(tmp_path / "model.tgz", [("graph.nnef", text.encode()), (directory, tarfile.DIRTYPE),
                                             (f"{directory}/w.dat", dat), ("README", b"not read")], fmt)
    with contextlib.redirect_stdout(io.StringIO()):
        assert convert_to_bytes(str(path)) == convert_to_bytes(folder)
    # The gzip stream in two members, zero bytes after them.
    whole = gzip.decompress(path.read_bytes())
    path.write_bytes(gzip.compress(whole[:1000]) + gzip.compress(whole[1000:]) + b"\0" * 600)
    with contextlib.redirect_stdout(io.StringIO()):
        assert convert_to_bytes(str(path)) == convert_to_bytes(folder)


def test_a_tensor_file_larger_than_its_header_declares_is_refused_before_it_is_inflated(tmp_path):
    dat, _ = _tensor_file(tmp_path)
    path = _archive(tmp_path / "m.tgz", [("graph.nnef", TEXT.encode()), ("w.dat", dat + bytes(64 << 20))])
    assert _refusal(path).endswith(f"'{path}' holds the tensor file 'w.dat' of {len(dat) + (64 << 20)} bytes, "
                                   "where its header declares 16 bytes of data after its 128-byte header")


@pytest.mark.parametrize("entry", [
    lambda i: (f"e{i}", b""),  # files the loader does not read
    lambda i: (f"e{i}.dat", b""),  # tensor files too short to hold a tensor header
    lambda i: ("w.dat", b""),  # one name again and again: each replaces the one before
], ids=["other", "empty-dat", "same-name"])
def test_a_runaway_list_of_entries_is_refused(tmp_path, entry):
    members = [("graph.nnef", TEXT.encode())] + [entry(i) for i in range(nnef_archive.MAX_UNREAD + 1)]
    path = _archive(tmp_path / "m.tgz", members, tarfile.USTAR_FORMAT)
    assert _refusal(path).endswith(f"lists more than {nnef_archive.MAX_UNREAD} entries besides the graph's texts "
                                   "and tensor files, far more than a model's folder holds")


def test_a_damaged_header_is_refused(tmp_path):
    raw = bytearray(gzip.decompress(_archive(tmp_path / "m.tgz", [("graph.nnef", TEXT.encode())]).read_bytes()))
    raw[0] ^= 1  # (the first header's name: its checksum no longer matches)
    (tmp_path / "m.tgz").write_bytes(gzip.compress(bytes(raw)))
    assert "is not a readable gzip-compressed tar archive (the header at byte 0 of its tar stream is damaged: " \
           "its checksum does not match)" in _refusal(tmp_path / "m.tgz")


class Programs(Exception):
    pass


@pytest.mark.parametrize("made", [lambda: EOFError("the program's"), lambda: zlib.error("the program's"),
                                  lambda: tarfile.ReadError("the program's"), lambda: ValueError("the program's"),
                                  lambda: Programs("the program's")], ids=["EOFError", "zlib", "ReadError",
                                                                           "ValueError", "Exception"])
@pytest.mark.parametrize("at", [5, 40, 120])
def test_an_exception_of_the_programs_while_the_archive_is_read_is_its_own(tmp_path, made, at):
    # Raised in the archive reader's code, at its at-th line, as a signal
    # handler's or one injected into the thread would be.
    dat, _ = _tensor_file(tmp_path)
    path = _archive(tmp_path / "m.tgz", [("graph.nnef", TEXT.encode()), ("w.dat", dat)])
    exc, lines = made(), [0]

    def tracer(frame, event, arg):
        if frame.f_code.co_filename != nnef_archive.__file__:
            return None

        def line(frame, event, arg):
            if event == "line":
                lines[0] += 1
                if lines[0] == at:
                    raise exc
            return line
        return line

    sys.settrace(tracer)
    try:
        with pytest.raises(type(exc)) as raised:
            NNEFImporter(str(path), "nchw")
    finally:
        sys.settrace(None)
    assert raised.value is exc and lines[0] >= at


def test_a_folder_without_graph_nnef_is_refused_with_the_reason(tmp_path):
    (tmp_path / "model").mkdir()
    with pytest.raises(ValueError) as refused:
        NNEFImporter(str(tmp_path / "model"), "nchw")
    assert str(refused.value) == f"cannot read the NNEF file '{tmp_path}/model/graph.nnef': No such file or directory"


def test_a_load_error_names_the_model_once(tmp_path):
    model = tmp_path / "model"
    ng.write_model_dir(model, ng.graph_text({"x": [1, 4]}, ["y = relu(z);"], ["y"]), {})
    with pytest.raises(ValueError) as refused:
        NNEFImporter(str(model), "nchw")
    text = str(refused.value)
    assert text.startswith(f"Parse error in '{model}/graph.nnef'") and text.count(str(model)) == 1, text
