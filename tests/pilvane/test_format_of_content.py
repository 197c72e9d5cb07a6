"""A model file of one format given to another format's reader is named for
what it is (a TensorFlow Lite model named .onnx ...), not called damaged:
the ONNX, TensorFlow Lite and bxn readers, each given a real file of every
other format the package reads."""
import contextlib
import io
import pathlib

import pytest

from kestrava_bxn.felquin import BXNImporter
from kestrava_bxn.pilvane import ONNXImporter
from kestrava_bxn.wenlor import TFLiteImporter

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
FILES = {
    "a TensorFlow Lite model": (FIXTURES / "tflite" / "models" / "mixed_layers_f32.tflite", ".tflite"),
    "an ONNX model": (FIXTURES / "onnx" / "padding_reflect_dynamo.onnx", ".onnx"),
    "an MMdnn IR graph": (FIXTURES / "mmdnn" / "keras_cf_conv.pb", ".pb"),
}
NNEF_TEXT = b"# made by hand\nversion 1.0;\n\ngraph g( x ) -> ( y )\n{\n  x = external(shape = [1]);\n  y = relu(x);\n}\n"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """What each format's file holds: the fixtures, an NNEF graph text and a
    bxn file written from the TensorFlow Lite fixture."""
    from kestrava_bxn.convert import convert_to_bytes

    held = {name: path.read_bytes() for name, (path, _) in FILES.items()}
    held["an NNEF graph"] = NNEF_TEXT
    with contextlib.redirect_stdout(io.StringIO()):
        held["a bxn model file"] = bytes(convert_to_bytes(str(FILES["a TensorFlow Lite model"][0])))
    return held


READERS = {
    "an ONNX model": lambda data, path: ONNXImporter(data).run(),
    "a TensorFlow Lite model": lambda data, path: TFLiteImporter(data).run(),
    "a bxn model file": lambda data, path: BXNImporter(str(path)).run(),
}
CONVERT_AS = {"a TensorFlow Lite model": ".tflite file", "an ONNX model": ".onnx file", "a bxn model file": ".bxn file",
              "an NNEF graph": ".nnef file", "an MMdnn IR graph": ".pb file"}


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("held", list(CONVERT_AS))
def test_a_reader_names_the_format_another_formats_file_holds(tmp_path, files, reader, held):
    if reader == held:
        return
    path = tmp_path / "model"
    path.write_bytes(files[held])
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as e:
        READERS[reader](files[held], path)
    text = str(e.value)
    assert f"{held}, not {reader} (convert it as a {CONVERT_AS[held]}" in text, text
