"""Opening models: path or bytes, subgraphs, operator codes, module tables,
and damaged files."""
import gc
import re
import random

import numpy as np
import pytest

import tflbuild as tb
from tflbuild import T
from kestrava_bxn import wenlor
from kestrava_bxn.wenlor import TFLiteImporter


def small_model(**kw):
    tensors = [T("in", [1, 2, 2, 3]), T("w", [2, 3], data=np.arange(6, dtype=np.float32)), T("out", [1, 2, 2, 3])]
    return tb.build(tensors, [(0, [0, 1], [2])], [0], [2], ["LOG"], **kw)


def graph_dump(g):
    return [(n, {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in rec.items()})
            for n, rec in g.nodes(data=True)]


def test_module_tables():
    types = wenlor.tflite_type_map
    assert list(types) == list(range(11))
    assert types[0] == np.dtype("float32") and isinstance(types[0], np.dtype)
    assert types[5] == np.dtype(object) and types[9] == np.dtype("int8") and types[10] == np.dtype("float64")
    assert wenlor.activation_map == {0: "linear", 1: "relu", 3: "relu6", 4: "tanh"}


def test_path_and_bytes_give_the_same_import(tmp_path, capsys):
    data = small_model()
    path = tmp_path / "m.tflite"
    path.write_bytes(data)
    by_path = TFLiteImporter(str(path))
    by_bytes = TFLiteImporter(data, "nhwc", 7)
    assert (by_bytes.input_format, by_bytes.batch) == ("nhwc", 7)
    assert (by_path.input_format, by_path.batch) == ("none", 1)
    for imp in (by_path, by_bytes):
        for stage in ("generate_import_graph", "import_inputs", "import_constants"):
            getattr(imp, stage)()
    assert graph_dump(by_path.nxgraph) == graph_dump(by_bytes.nxgraph)
    assert by_path.tensor_map == by_bytes.tensor_map == {0: "in", 1: "w"}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("arg, exc", [
    ("/nonexistent/dir/model.tflite", FileNotFoundError),
    (42, TypeError),
])
def test_unopenable_input(arg, exc):
    with pytest.raises(exc):
        TFLiteImporter(arg)


def test_str_subclass_is_not_a_path(tmp_path):
    class P(str):
        pass
    path = tmp_path / "m.tflite"
    path.write_bytes(small_model())
    with pytest.raises(TypeError):
        TFLiteImporter(P(str(path)))


def test_writable_buffer_is_accepted_and_detached():
    data = bytearray(small_model())
    imp = TFLiteImporter(data)
    data[:] = bytes(len(data))  # the caller's later changes do not reach the importer
    imp.generate_import_graph()
    imp.import_inputs()
    imp.import_constants()
    assert imp.nxgraph.nodes["w"]["np_tensor"].tolist() == [[0, 1, 2], [3, 4, 5]]


def test_model_without_identifier_opens():
    imp = TFLiteImporter(small_model(identifier=False))
    assert imp.opcode_dict == {0: "LOG"}


def test_multiple_subgraphs_warn_once_and_take_the_first(capsys):
    TFLiteImporter(small_model())
    assert capsys.readouterr().out == ""
    imp = TFLiteImporter(small_model(subgraphs=3))
    assert capsys.readouterr().err == (
        "WARNING: The TFLite Importer does not support multiple subgraphs, "
        "the first subgraph will be imported\n")
    imp.generate_import_graph()
    assert list(imp.input_names) == ["in"]


def test_model_without_subgraph():
    with pytest.raises(ValueError, match="no subgraph"):
        TFLiteImporter(small_model(subgraphs=0))


@pytest.mark.parametrize("opcodes, expected", [
    (["CONV_2D", "CONV_2D", "CUSTOM"], {0: "CONV_2D", 1: "CONV_2D", 2: "CUSTOM"}),
    ([], {}),
    # An older converter writes only the byte field: read as CONV_2D, not ADD.
    ([{"deprecated": 3}], {0: "CONV_2D"}),
    # A newer one puts the placeholder 127 in the byte field.
    ([{"deprecated": 127, "builtin": tb.OP["STABLEHLO_ADD"]}, {"builtin": 0}], {0: "STABLEHLO_ADD", 1: "ADD"}),
])
def test_opcode_dict(opcodes, expected):
    tensors = [T("in", [1]), T("out", [1])]
    assert TFLiteImporter(tb.build(tensors, [], [0], [1], opcodes)).opcode_dict == expected


def test_unknown_builtin_code_is_refused_by_name():
    tensors = [T("in", [1]), T("out", [1])]
    with pytest.raises(ValueError, match="^operator code 1 is builtin operator 4000, which is no TensorFlow Lite "
                                         "operator this importer knows$"):
        TFLiteImporter(tb.build(tensors, [], [0], [1], ["ADD", {"builtin": 4000}]))


@pytest.mark.parametrize("names, trim_in, trim_out", [
    (None, [], []),
    ([], [], []),
    ([["a"], []], ["a"], []),
    ([[], ["b"]], [], ["b"]),
])
def test_subgraph_names_stored(names, trim_in, trim_out):
    imp = TFLiteImporter(small_model(), subgraph_names=names)
    assert list(imp.trim_input_names) == trim_in and list(imp.trim_output_names) == trim_out


def test_subgraph_names_with_one_item():
    with pytest.raises(IndexError):
        TFLiteImporter(small_model(), subgraph_names=[["in"]])


def test_constants_are_read_only_views_that_outlive_the_importer(capsys):
    w = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    tensors = [T("in", [1, 4]), T("w", [2, 3, 4], data=w,
                                   quant={"scale": [0.5, 0.25], "zero_point": [3, 4], "axis": 0}),
               T("out", [1, 4])]
    data = tb.build(tensors, [(0, [0, 1], [2])], [0], [1], ["LOG"])
    imp = TFLiteImporter(data)
    imp.generate_import_graph()
    imp.import_inputs()
    imp.import_constants()
    rec = dict(imp.nxgraph.nodes["w"])
    del imp, data
    gc.collect()
    arr = rec["np_tensor"]
    assert not arr.flags.writeable
    np.testing.assert_array_equal(arr, w)
    owner = arr
    while isinstance(owner, np.ndarray):
        owner = owner.base
    # A view of a slice of the model bytes: no copy was made.
    model = memoryview(owner).obj
    assert isinstance(model, bytes) and len(model) > arr.nbytes
    assert np.shares_memory(arr, np.frombuffer(model, np.uint8))
    for key in ("quant_scale", "zero_point"):
        assert np.shares_memory(rec[key], np.frombuffer(model, np.uint8))
        assert not rec[key].flags.writeable
    assert rec["quant_scale"].dtype == np.float32 and rec["zero_point"].dtype == np.int64


def rich_model():
    rng = np.random.default_rng(0)
    tensors = [
        T("input", [1, 8, 8, 3], type=tb.UINT8, quant={"scale": [0.02], "zero_point": [128]}),
        T("weights", [4, 3, 3, 3], type=tb.INT8, data=rng.integers(-100, 100, (4, 3, 3, 3)),
          quant={"scale": [0.1, 0.2, 0.3, 0.4], "zero_point": [0, 0, 0, 0], "axis": 0}),
        T("bias", [4], type=tb.INT32, data=np.arange(4)),
        T("conv", [1, 8, 8, 4], type=tb.UINT8, quant={"scale": [0.05], "zero_point": [120]}),
        T("scalar", [], data=np.float32([2.5])),
        T("flat", None, data=np.float32([1.0])),
        T("mean", [1, 4], type=tb.UINT8),
        T("custom", [1, 4]),
        T("out", [1, 4]),
    ]
    conv_opts = {"type": "Conv2DOptions", "fields": {"padding": 0, "stride_w": 1, "stride_h": 1,
                                                     "fused_activation_function": 3}}
    mean_opts = {"type": "ReducerOptions", "fields": {"keep_dims": True}}
    shape_opts = {"type": "ReshapeOptions", "fields": {"new_shape": [1, 4]}}
    ops = [(0, [0, 1, 2], [3], conv_opts), (1, [3, 4], [6], mean_opts), (2, [6, -1], [7], shape_opts),
           (3, [7, 5], [8])]
    return tb.build(tensors, ops, [0], [8, 6], ["CONV_2D", "MEAN", "CUSTOM", "SQUARED_DIFFERENCE"])


def test_damaged_files_raise_only_python_errors(capsys):
    """Random byte mutations and truncations (fixed seed): every outcome is a
    normal return or a Python exception of a clear kind, never a crash."""
    good = rich_model()
    TFLiteImporter(good).run()
    rng = random.Random(20240611)
    allowed = (ValueError, KeyError, IndexError, TypeError, AttributeError, ZeroDivisionError, OverflowError)
    outcomes = {"ok": 0, "error": 0}
    for i in range(3000):
        data = bytearray(good)
        kind = i % 4
        if kind == 0:
            data = data[:rng.randrange(len(data))]
        else:
            for _ in range(rng.randint(1, 4 * kind)):
                pos = rng.randrange(len(data))
                data[pos] = rng.randrange(256) if kind != 3 else data[pos] ^ (1 << rng.randrange(8))
        try:
            TFLiteImporter(bytes(data)).run()
            outcomes["ok"] += 1
        except allowed:
            outcomes["error"] += 1
    capsys.readouterr()
    assert outcomes["ok"] > 0 and outcomes["error"] > 0


@pytest.mark.parametrize("signature,notice", [
    (None, ""),
    ([1, 4, 4, 3], ""),
    # a free batch: TensorFlow's converter stores 1, as nearly every model of
    # it leaves the batch free; a model of batch 1 is what its user expects
    ([-1, 4, 4, 3], ""),
    ([-1], ""),
    # free sizes after the batch, in the ONNX importer's words
    ([1, -1, -1, 3], "notice: TensorFlow Lite input 'in' has free sizes [1, -1, -1, 3]: it is converted with the fixed "
                     "shape [1, 1, 1, 3] (fix its sizes in the model for others)\n"),
    ([-1, 4, -1, 3], "notice: TensorFlow Lite input 'in' has free sizes [-1, 4, -1, 3]: it is converted with the fixed "
                     "shape [1, 4, 1, 3] (fix its sizes in the model for others)\n"),
])
def test_free_sizes_stored_as_1_are_noticed_on_stderr(signature, notice, capsys):
    """A Keras Input(shape=(None, None, 3)) is stored as [1, 1, 1, 3]: the
    converted model is one of 1x1 images, which the user must hear of; a
    free batch becomes 1 without a word."""
    shape = [1 if d < 0 else d for d in signature] if signature else [1, 4, 4, 3]
    model = tb.build([T("in", shape, signature=signature), T("out", shape)], [(0, [0], [1])], [0], [1], ["RELU"])
    TFLiteImporter(model).run()
    assert capsys.readouterr().err == notice


def depthwise_3x3(signature):
    """A 3x3 VALID DEPTHWISE_CONV_2D over an input stored as [1, 1, 1, 3]
    (a Keras Input(shape=(None, None, 3)) as TensorFlow's converter stores it)."""
    tensors = [T("x", [1, 1, 1, 3], signature=signature), T("w", [1, 3, 3, 3], data=np.ones((1, 3, 3, 3), np.float32)),
               T("b", [3], data=np.zeros(3, np.float32)), T("y", [1, 1, 1, 3])]
    options = {"type": "DepthwiseConv2DOptions", "fields": {"padding": 1, "stride_w": 1, "stride_h": 1,
                                                             "depth_multiplier": 1}}
    return tb.build(tensors, [(0, [0, 1, 2], [3], options)], [0], [3], ["DEPTHWISE_CONV_2D"])


@pytest.mark.parametrize("signature, note", [
    ([1, -1, -1, 3], "TensorFlow Lite input 'x' has free sizes [1, -1, -1, 3]: it is converted with the shape the "
                     "model stores, [1, 1, 1, 3]; fix its sizes in the model for others"),
    ([-1, 1, 1, 3], None),  # a free batch alone is no notice, nor a note
    (None, None),
])
def test_a_refusal_says_the_shape_free_sizes_were_read_with(signature, note, tmp_path, capsys):
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    refusal = "operator 0 (DEPTHWISE_CONV_2D), node y: its height window of 3 is larger than the input's 1"
    with pytest.raises(ValueError, match=re.escape(refusal)) as e:
        TFLiteImporter(depthwise_3x3(signature)).run()
    assert getattr(e.value, "__notes__", []) == ([note] if note else [])
    # The notice is given only for a model that converts; the one line of a
    # refusal holds it.
    assert capsys.readouterr().err == ""
    (tmp_path / "m.tflite").write_bytes(depthwise_3x3(signature))
    with pytest.raises(ConversionError) as e:
        convert_to_bytes(str(tmp_path / "m.tflite"))
    assert refusal in str(e.value) and (note in str(e.value) if note else "free sizes" not in str(e.value))


def packed_weights(code, data):
    """x [1, 4] times DEQUANTIZE(w [2, 4] of element type `code`) as
    FULLY_CONNECTED reads it, as the AI Edge quantizer's weight-only recipes
    write 4-bit weights."""
    tensors = [T("x", [1, 4]), T("w", [2, 4], type=code, data=data, quant={"scale": [0.5, 0.25], "zero_point": [0, 0]}),
               T("wf", [2, 4]), T("y", [1, 2])]
    return tb.build(tensors, [(0, [1], [2]), (1, [0, 2, -1], [3], {"type": "FullyConnectedOptions", "fields": {}})],
                    [0], [3], ["DEQUANTIZE", "FULLY_CONNECTED"])


@pytest.mark.parametrize("code, name, data, computed", [
    # weights TensorFlow Lite computes with: two codes a byte (1, 2, 3, 4; 1, -1, -2, 0) ...
    (17, "INT4", bytes([0x21, 0x43, 0xf1, 0x0e]), [5.0, -0.5]),
    # ... four a byte (1, 0, 2, 1; 1, 0, 2, -1)
    (19, "INT2", bytes([0b01100001, 0b11100001]), [0.0, -0.5]),
    # and the other types the schema names that no bxn tensor holds
    (18, "BFLOAT16", bytes(16), None), (20, "UINT4", bytes(4), None), (21, "FLOAT8_E4M3FN", bytes(8), None),
    (22, "FLOAT8_E5M2", bytes(8), None),
])
def test_element_types_without_a_bxn_type_are_refused_by_name(code, name, data, computed):
    model = packed_weights(code, data)
    if computed is not None:
        from ai_edge_litert.interpreter import Interpreter

        it = Interpreter(model_content=model)
        it.allocate_tensors()
        it.set_tensor(it.get_input_details()[0]["index"], np.ones((1, 4), np.float32))
        it.invoke()
        np.testing.assert_array_equal(it.get_tensor(it.get_output_details()[0]["index"]), [computed])
    with pytest.raises(ValueError, match=f"^tensor 'w' has element type {code} \\({name}\\), which this importer has "
                                         "no type for$"):
        TFLiteImporter(model).run()
