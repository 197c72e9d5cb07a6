"""ONNX external data: tensors kept in files beside the model are read where
they really lie inside the model's directory, and every other location,
file or byte range is refused naming the tensor.

The real case is the committed model of torch's default exporter (a
MODEL.onnx.data beside the model, made by
tests/fixtures/onnx/make_external_data.py); the others are written by ONNX's
own external-data writer (onnx.save_model) or by hand where the location or
the byte range is the fault. Results are compared with ONNX Runtime running
the same files."""
import os
import pathlib
import shutil
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

from kestrava_bxn.convert import ConversionError, convert_to_bytes
from kestrava_bxn.pilvane import external_data_files

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import _from_layer, _to_layer, convert, model  # noqa: E402

import bxn_eval  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "onnx"
DYNAMO = "external_data_dynamo.onnx"


def compare_with_runtime(path, shape, atol=1e-5):
    """Converts the model file at `path` (read with its data files) and
    compares the written file's outputs with ONNX Runtime's on that file."""
    buf, _, _, graph = convert(str(path))
    x = np.random.default_rng(5).standard_normal(shape).astype(np.float32)
    sess = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    name = sess.get_inputs()[0].name
    want = dict(zip([o.name for o in sess.get_outputs()], sess.run(None, {name: x})))
    got = bxn_eval.evaluate(buf, {name: _to_layer(x, graph, name)})
    for out, value in want.items():
        np.testing.assert_allclose(_from_layer(got[out], graph, out, value.shape), value, atol=atol, rtol=0)
    return buf


def test_torch_default_export_converts_with_its_data_file(tmp_path):
    for name in (DYNAMO, DYNAMO + ".data"):
        shutil.copy(FIXTURES / name, tmp_path / name)
    stored = onnx.load(str(tmp_path / DYNAMO), load_external_data=False)
    assert any(t.data_location == TensorProto.EXTERNAL for t in stored.graph.initializer)
    compare_with_runtime(tmp_path / DYNAMO, (1, 3, 16, 16))


def conv_model(w):
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["y"])]
    return model(nodes, [("x", [1, 3, 8, 8])], [("y", [1, 4, 8, 8])],
                 {"w": w, "b": np.linspace(-1, 1, 4).astype(np.float32)})


WEIGHTS = np.random.default_rng(1).standard_normal((4, 3, 3, 3)).astype(np.float32)


@pytest.mark.parametrize("one_file, location", [(True, "m.onnx.data"), (False, None), (True, "sub/dir/weights.bin")])
def test_data_written_by_onnx_converts_exactly(tmp_path, one_file, location):
    (tmp_path / "sub" / "dir").mkdir(parents=True)
    path = tmp_path / "m.onnx"
    onnx.save_model(conv_model(WEIGHTS), str(path), save_as_external_data=True, all_tensors_to_one_file=one_file,
                    location=location, size_threshold=0)
    written = sorted(str(p) for p in tmp_path.rglob("*") if p.is_file() and p != path)
    assert len(written) == (1 if one_file else 2)
    # The files the front end must not take for an output.
    assert sorted(os.path.normpath(p) for p in external_data_files(str(path))) == written
    compare_with_runtime(path, (1, 3, 8, 8))


def external_model(tmp_path, location, data=WEIGHTS.tobytes(), entries=None, write=True, where=None):
    """m.onnx in tmp_path whose weight 'w' is kept at `location` (the data
    written to `where`, default the location inside tmp_path), with the
    external_data entries given (default location, offset 0 and the length)."""
    m = conv_model(WEIGHTS)
    w = next(t for t in m.graph.initializer if t.name == "w")
    w.ClearField("raw_data")
    w.data_location = TensorProto.EXTERNAL
    for key, value in (entries or [("location", location), ("offset", "0"), ("length", str(len(data)))]):
        e = w.external_data.add()
        e.key, e.value = key, value
    if write:
        target = pathlib.Path(where) if where else tmp_path / location
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    path = tmp_path / "m.onnx"
    path.write_bytes(m.SerializeToString())
    return path


def test_a_link_inside_the_directory_is_followed(tmp_path):
    external_model(tmp_path, "real.bin")
    os.symlink("real.bin", tmp_path / "link.bin")
    path = external_model(tmp_path, "link.bin", write=False)
    compare_with_runtime(path, (1, 3, 8, 8))


def test_offsets_and_a_shared_file_are_read_in_place(tmp_path):
    bias = np.linspace(-1, 1, 4).astype(np.float32)
    blob = b"\0" * 24 + WEIGHTS.tobytes() + bias.tobytes()
    m = conv_model(WEIGHTS)
    # The bias without a length: its dims give it.
    entries = {"w": [("offset", "24"), ("length", str(WEIGHTS.nbytes))], "b": [("offset", str(24 + WEIGHTS.nbytes))]}
    for t in m.graph.initializer:
        t.ClearField("raw_data")
        t.data_location = TensorProto.EXTERNAL
        for key, value in [("location", "./blob")] + entries[t.name]:
            t.external_data.add(key=key, value=value)
    (tmp_path / "blob").write_bytes(blob)
    (tmp_path / "m.onnx").write_bytes(m.SerializeToString())
    compare_with_runtime(tmp_path / "m.onnx", (1, 3, 8, 8))


OUTSIDE = "outside.bin"


def _absolute(tmp_path):
    return external_model(tmp_path, str(tmp_path.parent / OUTSIDE), write=False)


def _climbs(tmp_path):
    return external_model(tmp_path, "sub/../../" + OUTSIDE, write=False)


def _link_out(tmp_path):
    os.symlink(tmp_path.parent / OUTSIDE, tmp_path / "link.bin")
    return external_model(tmp_path, "link.bin", write=False)


def _directory_link_out(tmp_path):
    os.symlink(tmp_path.parent, tmp_path / "up")
    return external_model(tmp_path, "up/" + OUTSIDE, write=False)


def _past_the_end(tmp_path):
    return external_model(tmp_path, "w.bin", entries=[("location", "w.bin"), ("offset", "8"),
                                                      ("length", str(WEIGHTS.nbytes))])


def _offset_past_the_end(tmp_path):
    return external_model(tmp_path, "w.bin", entries=[("location", "w.bin"), ("offset", str(2**62))])


def _bad_offset(tmp_path):
    return external_model(tmp_path, "w.bin", entries=[("location", "w.bin"), ("offset", "-8")])


def _unknown_key(tmp_path):
    return external_model(tmp_path, "w.bin", entries=[("location", "w.bin"), ("basepath", "/etc")])


def _no_location(tmp_path):
    return external_model(tmp_path, "w.bin", entries=[("offset", "0")])


def _missing(tmp_path):
    return external_model(tmp_path, "gone.bin", write=False)


def _fifo(tmp_path):
    os.mkfifo(tmp_path / "w.bin")
    return external_model(tmp_path, "w.bin", write=False)


def _short(tmp_path):
    return external_model(tmp_path, "w.bin", data=WEIGHTS.tobytes()[:-4])


def _not_marked(tmp_path):
    path = external_model(tmp_path, "w.bin")
    m = onnx.load(str(path), load_external_data=False)
    m.graph.initializer[0].data_location = TensorProto.DEFAULT
    path.write_bytes(m.SerializeToString())
    return path


def _directory_itself(tmp_path):
    return external_model(tmp_path, ".", write=False)


REFUSED = {
    _directory_itself: "keeps its data in '.', which names the model's directory '{dir}' itself, not a file in it",
    _absolute: "keeps its data in '{parent}/outside.bin', an absolute path: ONNX external data lies in the model's "
               "directory, named relative to it",
    _climbs: "keeps its data in 'sub/../../outside.bin', which leads out of the model's directory (\"..\")",
    _link_out: "keeps its data in 'link.bin', which leads out of the model's directory '{dir}' through a symbolic "
               "link: ONNX external data lies in the model's directory",
    _directory_link_out: "keeps its data in 'up/outside.bin', which leads out of the model's directory '{dir}' "
                         "through a symbolic link",
    _past_the_end: "keeps its data in 'w.bin' at bytes 8 to 8 + 432, past the end of that file (432 bytes)",
    _offset_past_the_end: "keeps its data in 'w.bin' at bytes 4611686018427387904 to 4611686018427387904 + 432, past "
                          "the end of that file (432 bytes)",
    _bad_offset: "gives its external data the offset '-8', which is no byte count (a decimal integer)",
    _unknown_key: "gives its external data the key 'basepath', which ONNX does not define",
    _no_location: "keeps its data in an external file but names no location",
    _missing: "keeps its data in 'gone.bin', which cannot be read: No such file or directory",
    _fifo: "the data file of ONNX tensor 'w': the file '{dir}/w.bin' is a FIFO, not a regular file; nothing is read "
           "from it",
    _short: "holds 107 values where its dims give 108",
    _not_marked: "lists external data, but its data_location is not EXTERNAL",
}


# Byte counts written as decimals: leading zeros are read (as ONNX Runtime
# reads them); 2^63 or more overflowed a signed integer while parsed, and a
# length of 2^63 or 10^19 - 1 came out negative and was taken as no length.
DECIMALS = {
    ("offset", "0" * 21): None,
    ("length", "0" * 19 + str(WEIGHTS.nbytes)): None,
    ("length", str(2**63)): "2^63 or more",
    ("length", "9" * 19): "2^63 or more",
    ("length", str(2**64)): "2^63 or more",
    ("offset", str(2**63)): "2^63 or more",
    ("offset", "9" * 19): "2^63 or more",
    ("offset", "9" * 400): "2^63 or more",
    ("length", str(2**63 - 1)): "past the end of that file",
    ("length", "+432"): "no byte count",
}


@pytest.mark.parametrize("key, value", list(DECIMALS), ids=lambda v: v if len(v) < 30 else f"{len(v)} digits")
def test_byte_counts_are_read_whole_or_refused_naming_them(tmp_path, key, value):
    entries = {"location": "w.bin", "offset": "0", "length": str(WEIGHTS.nbytes), key: value}
    path = external_model(tmp_path, "w.bin", entries=list(entries.items()))
    refusal = DECIMALS[key, value]
    if refusal is None:
        compare_with_runtime(path, (1, 3, 8, 8))
        return
    with pytest.raises(ValueError) as e:
        convert(str(path))
    shown = value if len(value) <= 40 else value[:24] + f"... ({len(value)} characters)"
    assert refusal in str(e.value) and str(e.value).startswith("The ONNX tensor 'w' ")
    assert refusal != "2^63 or more" or str(e.value) == (f"The ONNX tensor 'w' gives its external data the {key} "
                                                         f"'{shown}', 2^63 or more: no file holds that many bytes")
    with pytest.raises(Exception):  # ONNX Runtime refuses each of them too
        ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])


def test_the_files_a_model_names_outside_its_directory_are_not_listed(tmp_path):
    for location in ("../outside.bin", "/etc/passwd", "a/../../b"):
        assert external_data_files(str(external_model(tmp_path, location, write=False))) == []
    assert external_data_files(str(external_model(tmp_path, "./w.bin", write=False))) == [f"{tmp_path}/./w.bin"]


@pytest.mark.parametrize("make", list(REFUSED), ids=lambda f: f.__name__.strip("_"))
def test_locations_files_and_ranges_outside_the_rules_are_refused_naming_the_tensor(tmp_path, make):
    directory = tmp_path / "model"
    directory.mkdir()
    (tmp_path / OUTSIDE).write_bytes(WEIGHTS.tobytes())  # what a location outside would read
    path = make(directory)
    with pytest.raises(ConversionError) as e:
        convert_to_bytes(str(path))
    text = str(e.value)
    assert "ONNX tensor 'w'" in text, text
    assert REFUSED[make].format(parent=tmp_path, dir=directory) in text, text
    assert "\n" not in text


def test_a_model_given_as_bytes_has_no_directory_for_its_data(tmp_path):
    path = external_model(tmp_path, "w.bin")
    with pytest.raises(ValueError, match="^The ONNX tensor 'w' keeps its data in the file 'w.bin' beside the model, "
                                         "but the model was given as bytes, which have no directory to find it in: "
                                         "give the model's path$"):
        convert(path.read_bytes())


def test_data_beyond_what_a_model_holds_is_refused_before_it_is_read(tmp_path):
    # A sparse file: 2 GiB of data that takes no room.
    with open(tmp_path / "big.bin", "wb") as f:
        f.truncate(2**31)
    m = model([helper.make_node("Relu", ["w"], ["y"])], [], [("y", [2**29])], {"w": np.zeros(1, np.float32)})
    w = m.graph.initializer[0]
    w.ClearField("raw_data")
    w.dims[:] = [2**29]
    w.data_location = TensorProto.EXTERNAL
    w.external_data.add(key="location", value="big.bin")
    (tmp_path / "m.onnx").write_bytes(m.SerializeToString())
    with pytest.raises(ValueError, match="^The ONNX tensor 'w' keeps 2147483648 bytes in 'big.bin', which bring the "
                                         "model and its data to more than 2 GB"):
        convert(str(tmp_path / "m.onnx"))


def test_a_data_file_is_never_taken_for_the_output(tmp_path):
    # (one that looks like a bxn file, which an output may replace)
    from kestrava_bxn.convert import convert as convert_file

    head = b"\0\0\0\0BXNx"
    data = head + WEIGHTS.tobytes()
    path = external_model(tmp_path, "w.bxn", data=data,
                          entries=[("location", "w.bxn"), ("offset", str(len(head))), ("length", str(WEIGHTS.nbytes))])
    with pytest.raises(ConversionError) as raised:
        convert_file(str(path), str(tmp_path / "w.bxn"))
    assert str(raised.value) == f"cannot write '{tmp_path / 'w.bxn'}': it is a file the input model is read from"
    assert (tmp_path / "w.bxn").read_bytes() == data
