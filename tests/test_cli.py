import os
import pathlib

import pytest

import bxnfile
from kestrava_bxn import convert

MODELS = pathlib.Path(__file__).parent / "fixtures" / "tflite" / "models"


def test_converts_a_tflite_model(tmp_path, capsys):
    out = tmp_path / "net.bxn"
    assert convert.main([str(MODELS / "small_resnet_f32.tflite"), str(out)]) == 0
    m = bxnfile.model(out.read_bytes())
    assert m.Name() == b"net"
    assert m.BlockSize() == 1024
    printed = capsys.readouterr().out
    assert f"{m.LayersLength()} layers" in printed
    umask = os.umask(0)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o666 & ~umask


def test_options_reach_the_writer(tmp_path):
    labels = tmp_path / "labels.txt"
    labels.write_text("cat\ndog\n")
    out = tmp_path / "o.bxn"
    assert convert.main([str(MODELS / "small_resnet_f32.tflite"), str(out), "--name", "resnet", "--no-mem-map",
                         "--labels", str(labels), "--normalization", "0-1"]) == 0
    data = out.read_bytes()
    m = bxnfile.model(data)
    assert m.Name() == b"resnet" and m.BlockCount() is None
    assert [m.Labels(i) for i in range(m.LabelsLength())] == [b"cat", b"dog"]
    assert ("image_normalization", "0-1") in bxnfile.meta(data)


def test_failed_conversion_leaves_no_file(tmp_path, capsys):
    bad = tmp_path / "model.xyz"
    bad.write_bytes(b"junk")
    out = tmp_path / "out.bxn"
    assert convert.main([str(bad), str(out)]) == 1
    assert "Unknown model format" in capsys.readouterr().err
    damaged = tmp_path / "model.tflite"
    damaged.write_bytes(b"\x00" * 64)
    assert convert.main([str(damaged), str(out)]) == 1
    assert sorted(os.listdir(tmp_path)) == ["model.tflite", "model.xyz"]


def test_writer_error_removes_the_temporary_file(tmp_path, monkeypatch):
    def boom(*a, **k):
        raise ValueError("boom")

    monkeypatch.setattr(convert, "_import", boom)
    with pytest.raises(ValueError):
        convert.convert(str(tmp_path / "m.tflite"), str(tmp_path / "o.bxn"))
    assert os.listdir(tmp_path) == []
