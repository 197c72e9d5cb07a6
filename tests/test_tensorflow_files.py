"""TensorFlow's own files (tests/fixtures/tensorflow, made by TensorFlow) are
told apart from the MMdnn IR graphs and NNEF directories their names make
them look like, and refused saying what they are and what to do."""
import pathlib
import shutil

import pytest

from kestrava_bxn import formats
from kestrava_bxn.convert import ConversionError, convert_to_bytes

FIXTURES = pathlib.Path(__file__).parent / "fixtures"
TF = FIXTURES / "tensorflow"
TO_TFLITE = "convert it to TensorFlow Lite with TensorFlow's converter ({}) and convert the .tflite file"
GRAPH = ("the file is a TensorFlow GraphDef (a frozen graph), not an MMdnn IR graph: " +
         TO_TFLITE.format("tf.compat.v1.lite.TFLiteConverter.from_frozen_graph"))


def varint(n):
    out = b""
    while True:
        out += bytes([n & 0x7F | (0x80 if n > 0x7F else 0)])
        n >>= 7
        if not n:
            return out


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


@pytest.mark.parametrize("given, said", [
    ("frozen.pb", GRAPH),
    ("frozen", GRAPH),  # the path without .pb, as an MMdnn IR is given
    ("saved_model", "the directory is a TensorFlow SavedModel (it holds saved_model.pb), not an NNEF model: " +
                    TO_TFLITE.format("tf.lite.TFLiteConverter.from_saved_model")),
    ("saved_model/saved_model.pb", "the file is the saved_model.pb of a TensorFlow SavedModel, not an MMdnn IR graph: "
                                   + TO_TFLITE.format("tf.lite.TFLiteConverter.from_saved_model, given its directory")),
])
def test_tensorflow_files_are_refused_saying_what_they_are(given, said, tmp_path, capsys):
    shutil.copytree(TF, tmp_path / "tf")
    path = tmp_path / "tf" / given
    with pytest.raises(ConversionError) as e:
        convert_to_bytes(str(path))
    assert str(e.value) == f"cannot convert '{path}': {said}"
    assert capsys.readouterr().out == ""  # refused before any importer runs


def test_graphdefs_are_told_by_what_their_nodes_and_versions_hold(tmp_path):
    node = field(1, b"a") + field(2, b"NoOp")
    cases = {
        # nodes without attributes: TensorFlow's versions (field 4) at the end
        field(1, node) * 3 + field(4, b"\x08\x01"): "graph",
        # a node's attribute (field 5)
        field(1, node + field(5, field(1, b"T") + field(2, b"\x30\x01"))): "graph",
        # a frozen graph's weights: only the start of a file past 16 MiB is read
        field(1, node + field(5, field(1, b"value") + field(2, bytes(17 << 20)))): "graph",
        # the IR's nodes with their attributes (field 4) and its version (2, a number)
        field(1, node + field(4, field(1, b"T") + field(2, b"\x30\x01"))) + b"\x10\x01": None,
        b"": None,
        b"\xff\xff\xff": None,  # not a message: the importer says what is wrong
        field(1, node)[:-2]: None,
    }
    for k, (data, kind) in enumerate(cases.items()):
        (tmp_path / f"{k}.pb").write_bytes(data)
        assert formats._tensorflow_file(str(tmp_path / f"{k}.pb")) == kind, data


def test_every_mmdnn_ir_of_the_fixtures_is_taken_for_one():
    graphs = sorted((FIXTURES / "mmdnn").rglob("*.pb"))
    assert len(graphs) > 40
    for path in graphs:
        assert formats.resolve(str(path)).fmt is formats.MMDNN, path
