"""What the package says when it is given something other than it takes: a
framework's own model file (Keras, PyTorch), a model's bytes where its path
goes, bytes that are not a bxn file to summarise. Each is refused in one
line that names what was given and what to do."""
import os
import pathlib
import subprocess
import sys

import pytest

from kestrava_bxn.convert import ConversionError, convert, convert_to_bytes, importer_for, summary

MODELS = pathlib.Path(__file__).parent / "fixtures" / "tflite" / "models"
TFLITE = MODELS / "small_resnet_f32.tflite"

# file name: words of the refusal after "cannot convert 'NAME': "
FRAMEWORK_FILES = {
    "model.h5": "a .h5 file is a Keras model, which this converter does not read: convert it to TensorFlow Lite "
                "with TensorFlow's converter (tf.lite.TFLiteConverter.from_keras_model",
    "model.keras": "a .keras file is a Keras model",
    "model.pt": "a .pt file is a PyTorch model, which this converter does not read: export the model to ONNX with "
                "torch.onnx.export",
    "weights.PTH": "a .pth file is a PyTorch model",
}


@pytest.mark.parametrize("name", FRAMEWORK_FILES)
def test_a_framework_file_is_refused_saying_what_to_convert_it_to(name, tmp_path):
    model = tmp_path / name
    model.write_bytes(b"PK\x03\x04" + bytes(64))
    with pytest.raises(ConversionError) as raised:
        convert_to_bytes(model)
    assert str(raised.value).startswith(f"cannot convert '{model}': {FRAMEWORK_FILES[name]}")
    run = subprocess.run([sys.executable, "-m", "kestrava_bxn.convert", str(model), str(tmp_path / "m.bxn")],
                         capture_output=True, text=True)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == f"kestrava-convert: error: {raised.value}\n"
    assert sorted(os.listdir(tmp_path)) == [name]


def test_a_missing_framework_file_is_missing():
    with pytest.raises(ConversionError, match="no such file"):
        importer_for("/no/such/model.h5")


@pytest.mark.parametrize("given, kind", [
    (TFLITE.read_bytes(), "a TensorFlow Lite model"),
    (b"\x08\x07\x12\x07pytorch\x1a\x032.1:" + bytes(64), "an ONNX model"),
    (b"\x10\0\0\0BXNx" + bytes(64), "a bxn file"),
    (bytes(5000), None),
], ids=["tflite", "onnx", "bxn", "long"])
@pytest.mark.parametrize("call", ["convert", "convert_to_bytes", "importer_for"])
def test_a_models_bytes_given_as_its_path_are_refused_saying_to_pass_a_path(given, kind, call, tmp_path, capsys):
    function = {"convert": lambda m: convert(m, tmp_path / "m.bxn"), "convert_to_bytes": convert_to_bytes,
                "importer_for": importer_for}[call]
    with pytest.raises(ValueError) as raised:
        function(given)
    held = f"the {len(given):,} bytes of {kind}" if kind else f"{len(given):,} bytes holding NUL characters"
    what = "model_path" if call == "importer_for" else "model"
    assert str(raised.value) == (f"{what} must be a path, and was given {held}: write the bytes to a file and pass "
                                 "its path (a path holds no NUL character)")
    assert capsys.readouterr() == ("", "") and os.listdir(tmp_path) == []


def test_a_short_path_with_a_nul_is_still_named_as_such():
    with pytest.raises(ValueError, match=r"model_path must not hold a NUL character: 'm\\x00.onnx'"):
        importer_for("m\0.onnx")


@pytest.mark.parametrize("path", [b"model.onnx", "model.onnx", pathlib.Path("model.onnx")],
                         ids=["bytes", "str", "PathLike"])
def test_importer_for_takes_every_kind_of_path_convert_takes(path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "model.onnx").write_bytes(b"")
    assert importer_for(path).__name__ == "ONNXImporter"


def test_importer_for_refuses_what_is_no_path():
    with pytest.raises(TypeError, match="model_path must be a path"):
        importer_for(5)


# what summary() is given: (exception, its text)
NOT_BXN = {
    "tflite bytes": (TFLITE.read_bytes(), ValueError,
                     f"summary() was given {TFLITE.stat().st_size:,} bytes that are not a bxn file (the bytes of a "
                     "TensorFlow Lite model; a bxn file holds the identifier 'BXNx' at byte 4)"),
    "text bytes": (b"model.bxn", ValueError, "summary() was given 9 bytes that are not a bxn file (bytes beginning "
                                             "b'model.bx'"),
    "empty": (b"", ValueError, "summary() was given 0 bytes that are not a bxn file"),
    "cut short": (b"\x10\0\0\0BXNx", ValueError, "summary() was given 8 bytes that are not a bxn file"),
    "damaged": (b"\xff\xff\0\0BXNx" + bytes(8), ValueError,
                "summary() was given 16 bytes with the bxn file identifier 'BXNx' that do not hold a whole bxn file"),
    "a path": ("model.bxn", TypeError, "summary() takes the bytes of a bxn file (as convert_to_bytes returns them, "
                                       "or as read from a .bxn file), not a str: to summarise a file, read it first"),
    "a number": (5, TypeError, "summary() takes the bytes of a bxn file, not int"),
}


@pytest.mark.parametrize("case", NOT_BXN)
def test_summary_of_what_is_not_a_bxn_file_says_what_it_was_given(case):
    given, error, text = NOT_BXN[case]
    with pytest.raises(error) as raised:
        summary(given)
    assert str(raised.value).startswith(text) and "\n" not in str(raised.value)


def test_summary_takes_a_bxn_files_bytes_in_any_buffer():
    data = convert_to_bytes(TFLITE, progress=None)
    assert summary(memoryview(data)) == summary(bytearray(data)) == summary(bytes(data))
    assert summary(data).startswith("model 'small_resnet_f32': ")
