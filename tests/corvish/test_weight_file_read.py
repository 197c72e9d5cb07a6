"""The MMdnn weight file is judged by the file the importer opened and read,
never by its path looked at again: a file put in its place after the read
changes nothing the conversion decides (the bound on values computed from
the model is a multiple of the model's size as read)."""
import contextlib
import io
import os

import numpy as np
import pytest

import irbuild as b
from kestrava_bxn import corvish_weights
from kestrava_bxn.corvish import MMdnnImporter


def fill_of_half_a_gigabyte():
    """A Fill of [16384, 8192] float32 (512 MiB), beside a graph that converts."""
    g = b.graph()
    b.const(g, "d", np.array([1 << 14, 1 << 13], np.int32))
    b.const(g, "v", np.array([1.5], np.float32), dims=[])
    b.node(g, "f", "Fill", ["d", "v"], [[-1, -1]])
    b.data_input(g, "x", [1, 4])
    b.node(g, "y", "Relu", ["x"], [[1, 4]])
    return g


def test_a_weight_file_replaced_after_its_read_does_not_set_the_bound(tmp_path, monkeypatch):
    prefix = b.save(fill_of_half_a_gigabyte(), tmp_path / "m", weights={})
    npy = prefix + ".npy"
    read_size = os.path.getsize(npy)
    original = corvish_weights._read

    def read_then_replace(path):
        read = original(path)
        # (another process puts a far larger file where the one read was)
        os.replace(npy, npy + ".old")
        with open(npy, "wb") as f:
            f.truncate(64 << 20)
        return read

    monkeypatch.setattr(corvish_weights, "_read", read_then_replace)
    model = os.path.getsize(prefix + ".pb") + read_size
    with pytest.raises(ValueError, match=r"^Fill node f would make a value of shape \[16384, 8192\] \(536870912 "
                                         r"bytes\) when converting, over the 268435456 bytes a value computed from "
                                         rf"the model may take \(64 times the model's {model} bytes"), \
            contextlib.redirect_stdout(io.StringIO()):
        MMdnnImporter(prefix).run()


def test_the_size_read_is_the_files_own(tmp_path):
    prefix = b.save(fill_of_half_a_gigabyte(), tmp_path / "m", weights={"w": np.ones(3, np.float32)})
    weights, size = corvish_weights.read_weights(prefix + ".npy")
    assert list(weights) == ["w"] and size == os.path.getsize(prefix + ".npy")
