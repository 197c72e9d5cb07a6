import os

import pytest

import bxnfile
from kestrava_bxn import convert


def test_sample_conversion_writes_a_valid_file(tmp_path, capsys):
    out = tmp_path / "s.bxn"
    assert convert.main(["--sample", "--no-mem-map", str(out)]) == 0
    data = out.read_bytes()
    m = bxnfile.model(data)
    assert m.Name() == b"s"
    assert "4 layers" in capsys.readouterr().out


def test_failed_conversion_leaves_no_file(tmp_path, capsys):
    bad = tmp_path / "model.xyz"
    bad.write_bytes(b"junk")
    out = tmp_path / "out.bxn"
    assert convert.main([str(bad), str(out)]) == 1
    assert "Unknown model format" in capsys.readouterr().err
    assert os.listdir(tmp_path) == ["model.xyz"]


def test_writer_error_removes_the_temporary_file(tmp_path, monkeypatch):
    def boom(*a, **k):
        raise ValueError("boom")

    monkeypatch.setattr(convert, "_import", boom)
    with pytest.raises(ValueError):
        convert.convert(str(tmp_path / "m.tflite"), str(tmp_path / "o.bxn"))
    assert os.listdir(tmp_path) == []
