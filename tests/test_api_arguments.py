"""Every argument of convert() and convert_to_bytes() is checked before the
model is read or anything is printed: a wrong type raises TypeError, a wrong
value ValueError, each naming the parameter; nothing is written."""
import os
import pathlib
import typing

import numpy as np
import pytest

from kestrava_bxn.convert import ConversionError, convert, convert_to_bytes, importer_for, summary
import signal_models

MODEL = pathlib.Path(__file__).parent / "fixtures" / "tflite" / "models" / "small_resnet_f32.tflite"

# (what is given, the exception, words of its text)
CASES = {
    "model type": ({"model": 5}, TypeError, "model must be a path"),
    "model bytearray": ({"model": bytearray(str(MODEL).encode())}, TypeError, "model must be a path"),
    "model value": ({"model": ""}, ValueError, "model must not be an empty path"),
    "output_path type": ({"output_path": 5}, TypeError, "output_path must be a path"),
    "output_path value": ({"output_path": ""}, ValueError, "output_path must not be an empty path"),
    "output_path '-'": ({"output_path": "-"}, ConversionError, "cannot write '-': the output must be a file path"),
    "output_path NUL": ({"output_path": "a\0.bxn"}, ValueError, "output_path must not hold a NUL"),
    # (a lone surrogate that no byte of a name stands for: no file name)
    "output_path lone surrogate": ({"output_path": "o\ud800.bxn"}, ValueError,
                                   "output_path is no file name: it holds a lone surrogate ('\\ud800' at index 1), "
                                   "in 'o\\ud800.bxn'"),
    "model lone surrogate": ({"model": "m\ud800.onnx"}, ValueError,
                             "model is no file name: it holds a lone surrogate ('\\ud800' at index 1)"),
    "name type": ({"name": 5}, TypeError, "name must be a string, not int"),
    "name value": ({"name": ""}, ConversionError, "the model name is empty (name= ''): leave it out for the default"),
    "model bytes as path": ({"model": b"\x1c\0\0\0TFL3" + bytes(200_000)}, ValueError,
                            "model must be a path, and was given the 200,008 bytes of a TensorFlow Lite model: "
                            "write the bytes to a file and pass its path"),
    "progress type": ({"progress": "quiet"}, TypeError, "progress must be a text stream (an object with a write "
                                                        "method, such as io.StringIO() or sys.stderr) or None, not str"),
    "progress without write": ({"progress": object()}, TypeError, "progress must be a text stream"),
    # (a path given for the stream is shown as given, quoted once)
    "progress path": ({"progress": "log.txt"}, TypeError, "or None, not str ('log.txt')"),
    "progress path bytes": ({"progress": b"log.txt"}, TypeError, "or None, not bytes (b'log.txt')"),
    "nnef_format type": ({"nnef_format": 1}, TypeError, "nnef_format must be a string"),
    "nnef_format value": ({"nnef_format": "NCHW"}, ValueError, "nnef_format must be 'nchw' or 'nhwc', not 'NCHW'"),
    "labels type": ({"labels": "cat"}, TypeError, "labels must be a list of strings, not str"),
    "labels item": ({"labels": ["cat", 1]}, TypeError, "labels[1] must be a string"),
    "normalization type": ({"normalization": 0.5}, TypeError, "normalization must be a string"),
    "mem_map type": ({"mem_map": "no"}, TypeError, "mem_map must be True or False"),
    "mem_map value": ({"mem_map": 2}, TypeError, "mem_map must be True or False, not int (2)"),
    "opt_map type": ({"opt_map": None}, TypeError, "opt_map must be True or False"),
    "save_map type": ({"save_map": 5}, TypeError, "save_map must be a path"),
    "save_map value": ({"save_map": "/no/such/dir/map.png"}, ValueError, "save_map '/no/such/dir/map.png'"),
    "save_map kind": ({"save_map": "map.onnx"}, ValueError,
                      "save_map 'map.onnx': the memory-map image cannot be saved as a '.onnx' file"),
    "save_layers type": ({"save_layers": "x"}, TypeError, "save_layers must be a list of strings"),
    "save_layers item": ({"save_layers": [1]}, TypeError, "save_layers[0] must be a string"),
    "copy_layers type": ({"copy_layers": ["ab"]}, TypeError, "copy_layers[0] must be a (source, target) pair"),
    "copy_layers value": ({"copy_layers": [("a", "b", "c")]}, ValueError,
                          "copy_layers[0] must be a (source, target) pair"),
    "svm type": ({"svm": 5}, TypeError, "svm must be a path"),
    "svm value": ({"svm": "/no/such/dir"}, ValueError, "svm '/no/such/dir' is not a directory"),
    "ext_constants type": ({"ext_constants": [1]}, TypeError, "ext_constants must be a dict"),
    "ext_constants value": ({"ext_constants": {"c": [1, 2]}}, TypeError, "ext_constants['c'] must be a NumPy array"),
    "ext_constants key": ({"ext_constants": {1: np.zeros(2)}}, TypeError, "ext_constants keys must be strings"),
    "input_names type": ({"input_names": "x"}, TypeError, "input_names must be a list of strings"),
    "output_names item": ({"output_names": [None]}, TypeError, "output_names[0] must be a string"),
    "user_ops type": ({"user_ops": None}, TypeError, "user_ops must be a list of plug-in objects"),
    "unknown keyword": ({"mem_mapp": True}, TypeError, "unknown keyword argument 'mem_mapp'"),
    "output_path None": ({"output_path": None}, TypeError,
                         "output_path must be a path (str, bytes or os.PathLike), not NoneType"),
    "name lone surrogate": ({"name": "ab\udcff"}, ValueError,
                            "name is not text the file can hold: it has a lone surrogate ('\\udcff' at index 2"),
    "name NUL": ({"name": "a\0b"}, ValueError, "name must not hold a NUL character: 'a\\x00b'"),
    "labels lone surrogate": ({"labels": ["cat", "\udce9t\u00e9"]}, ValueError,
                              "labels[1] is not text the file can hold: it has a lone surrogate ('\\udce9' at index 0, "
                              "in '\\xe9t\u00e9')"),
    "normalization lone surrogate": ({"normalization": "\udcff"}, ValueError, "normalization is not text"),
    "user_ops item": ({"user_ops": [5]}, TypeError, "user_ops[0] must be a plug-in object (one whose "
                                                    "KestravaExporter attribute makes the writer's plug-in), not int"),
    "output_names empty": ({"output_names": [""]}, ValueError, "output_names[0] must not be empty: it names a node"),
    "input_names twice": ({"input_names": ["a", "a"]}, ValueError, "input_names[1] 'a' is input_names[0] again"),
    "save_layers empty": ({"save_layers": [""]}, ValueError, "save_layers[0] must not be empty"),
    "copy_layers empty": ({"copy_layers": [("a", "")]}, ValueError, "copy_layers[0][1] must not be empty"),
}


# (convert_to_bytes has no output path)
@pytest.mark.parametrize("case, function", [(case, function) for case in CASES for function in ("convert", "convert_to_bytes")
                                            if function == "convert" or "output_path" not in CASES[case][0]])
def test_a_wrong_argument_is_refused_before_anything_is_read(function, case, tmp_path, capsys, monkeypatch):
    given, error, text = CASES[case]
    monkeypatch.chdir(tmp_path)
    args = {"model": str(MODEL), **({"output_path": "m.bxn"} if function == "convert" else {}), **given}
    call = convert if function == "convert" else convert_to_bytes
    with pytest.raises(error) as raised:
        call(**args)
    assert text in str(raised.value) and len(str(raised.value)) < 400
    assert capsys.readouterr() == ("", "") and os.listdir(tmp_path) == []


def test_paths_and_sequences_of_other_kinds_are_taken(tmp_path, capsys):
    size = convert(MODEL, tmp_path / "m.bxn", name="net", mem_map=np.bool_(False), labels=("a",) * 10,
                   save_layers=[], input_names=("image",))
    assert size == (tmp_path / "m.bxn").stat().st_size > 0
    assert "input  image  [1, 32, 32, 3]" in summary((tmp_path / "m.bxn").read_bytes())


# (writer keywords, the text after "cannot convert '...': ")
NODE_CASES = {
    "saved layer": ({"save_layers": ["nosuch"]}, "save_layers[0] 'nosuch' is not a node of the model"),
    "copy source": ({"copy_layers": [("nosuch", "serving_default_image:0")]},
                    "copy_layers[0][0] 'nosuch' is not a node of the model"),
    "copy target": ({"copy_layers": [("serving_default_image:0", "nosuch")]},
                    "copy_layers[0][1] 'nosuch' is not a node of the model"),
    "copy shapes": ({"copy_layers": [("StatefulPartitionedCall_1:0", "serving_default_image:0")]},
                    "copy_layers[0]: the source 'StatefulPartitionedCall_1:0' has shape [1, 10] and the target "
                    "'serving_default_image:0' shape [1, 32, 32, 3]; a copy needs the same shape"),
    "copy target not a constant": ({"copy_layers": [("serving_default_image:0", "StatefulPartitionedCall_1:0")]},
                                   "copy_layers[0]: the target 'StatefulPartitionedCall_1:0' is a node of operation"),
    "constant of a node's name": ({"ext_constants": {"serving_default_image:0": np.zeros(2, np.float32)}},
                                  "ext_constants['serving_default_image:0']: the model has a node of that name"),
    "more input names": ({"input_names": ["a", "b"]},
                         "input_names has 2 names and the model 1 input: give one name for each input"),
    "output name of another node": ({"output_names": ["serving_default_image:0"]},
                                    "output_names[0] 'serving_default_image:0' (for the output "
                                    "'StatefulPartitionedCall_1:0') is the name of another node of the model"),
}


@pytest.mark.parametrize("case", NODE_CASES)
def test_options_that_name_nodes_are_checked_against_the_model_before_anything_is_written(case, tmp_path, capsys):
    given, text = NODE_CASES[case]
    with pytest.raises(ConversionError) as raised:
        convert(MODEL, tmp_path / "m.bxn", **given)
    assert str(raised.value).startswith(f"cannot convert '{MODEL}': {text}")
    assert os.listdir(tmp_path) == [] and signal_models.notices_dropped(capsys.readouterr().err) == ""


def test_the_type_hints_name_every_kind_of_path_taken():
    # importer_for takes the paths convert takes: its hint says so (a checker
    # would otherwise flag a program's bytes path)
    for function, parameter in ((convert, "model"), (convert, "output_path"), (importer_for, "model_path")):
        hint = typing.get_type_hints(function)[parameter]
        assert {str, bytes, os.PathLike} <= set(typing.get_args(hint)), (function.__name__, parameter, hint)
