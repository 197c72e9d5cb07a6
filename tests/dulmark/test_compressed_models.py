"""A compressed NNEF model (the .tgz of its folder, as nnef-tools'
--compress writes it) converts as the folder does, read in memory; an
archive whose members lead out of it, are links, devices or FIFOs, or claim
more than a model file may hold is refused in one line before anything is
unpacked."""
import contextlib
import gzip
import io
import pathlib
import tarfile

import numpy as np
import pytest

import nnef_graphs as ng
from kestrava_bxn.convert import ConversionError, convert_to_bytes

TEXT = ng.graph_text({"x": [1, 3, 4, 4]}, ["c = conv(x, w, b);", "y = relu(c);"], ["y"],
                     [("w", [2, 3, 3, 3]), ("b", [1, 2])])
WEIGHTS = {"w": np.arange(54, dtype=np.float32).reshape(2, 3, 3, 3) / 50, "b": np.array([[0.5, -0.5]], np.float32)}
QUANT = '"y": linear_quantize(min = 0.0, max = 6.0, bits = 8);\n'


def _convert(path):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return convert_to_bytes(str(path))


def _refusal(path):
    with pytest.raises(ConversionError) as info, contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        convert_to_bytes(str(path))
    assert "\n" not in str(info.value)
    return str(info.value)


def _folder(tmp_path):
    folder = pathlib.Path(ng.write_model_dir(tmp_path / "model", TEXT, WEIGHTS))
    (folder / "graph.quant").write_text(QUANT)
    return folder


def test_compressed_folder_converts_as_the_folder(tmp_path):
    from nnef_tools.io.nnef.helpers import tgz_compress

    folder = _folder(tmp_path)
    archive = tmp_path / "model.tgz"
    tgz_compress(str(folder), str(archive), compression_level=6)
    assert _convert(archive) == _convert(folder)
    # Upper-case suffixes name the same format.
    upper = tmp_path / "model.TGZ"
    upper.write_bytes(archive.read_bytes())
    assert _convert(upper) == _convert(folder)


def _archive(path, members):
    """A .tgz of (TarInfo, data or None) members."""
    with tarfile.open(path, "w:gz") as tar:
        for info, data in members:
            if data is not None:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return path


def _member(name, kind=tarfile.REGTYPE, **fields):
    info = tarfile.TarInfo(name)
    info.type = kind
    for key, value in fields.items():
        setattr(info, key, value)
    return info


GRAPH = TEXT.encode()


@pytest.mark.parametrize("members, says", [
    ([(_member("/etc/graph.nnef"), GRAPH)], "holds the member '/etc/graph.nnef', whose path leads out of the archive"),
    ([(_member("graph.nnef"), GRAPH), (_member("../w.dat"), b"")], "'../w.dat', whose path leads out"),
    ([(_member("a/../../graph.nnef"), GRAPH)], "'a/../../graph.nnef', whose path leads out"),
    ([(_member("graph.nnef", tarfile.SYMTYPE, linkname="/etc/passwd"), None)], "'graph.nnef', which is a link"),
    ([(_member("graph.nnef"), GRAPH), (_member("w.dat", tarfile.LNKTYPE, linkname="graph.nnef"), None)],
     "'w.dat', which is a link"),
    ([(_member("graph.nnef", tarfile.CHRTYPE, devmajor=1, devminor=3), None)], "'graph.nnef', which is a device"),
    ([(_member("graph.nnef", tarfile.FIFOTYPE), None)], "'graph.nnef', which is a FIFO"),
    ([(_member("model/graph.nnef"), GRAPH)], "holds no graph.nnef at its top"),
])
def test_archives_that_are_no_model_folder_are_refused(tmp_path, members, says):
    path = _archive(tmp_path / "m.tgz", members)
    assert says in _refusal(path)


def test_sizes_are_checked_before_anything_is_unpacked(tmp_path):
    # A header claiming 3 GiB, with no data behind it: refused by the claim.
    info = _member("w.dat", size=3 << 30)
    raw = io.BytesIO()
    raw.write(info.tobuf(format=tarfile.GNU_FORMAT))
    path = tmp_path / "m.tgz"
    path.write_bytes(gzip.compress(raw.getvalue()))
    assert "unpacks to more than 2147483647 bytes (its members' headers claim so)" in _refusal(path)


def test_damaged_archives_are_refused(tmp_path):
    path = tmp_path / "m.tgz"
    path.write_bytes(b"not an archive")
    assert "is not a readable gzip-compressed tar archive" in _refusal(path)
    # A whole archive, its end cut off.
    whole = _archive(tmp_path / "whole.tgz", [(_member("graph.nnef"), GRAPH),
                                              (_member("w.dat"), bytes(range(256)) * 400)]).read_bytes()
    path.write_bytes(gzip.compress(gzip.decompress(whole)[:60000]))
    assert "is not a readable gzip-compressed tar archive (unexpected end of data)" in _refusal(path)


def test_a_missing_weight_file_is_named_inside_the_archive(tmp_path):
    path = _archive(tmp_path / "m.tgz", [(_member("graph.nnef"), GRAPH)])
    assert f"'{path}/w.dat'): there is no such file" in _refusal(path)
