"""What the reader reads of a layer, and nothing else.

A small model is written by the project's writer; undamaged, it reads back
and is written again byte for byte. Each case then damages one part of it
(a text, a parameter's name or value, a layer's name, an input, a field
every layer may record) and the reader must refuse the file in one line
naming the layer, its type and the part: before, each of these was read as
something else (a "MINIMUM" pooling as an average, an unknown parameter
passed over, two layers of one name merged into one node).
"""
import contextlib
import io

import numpy as np
import pytest

import bxn_eval
from felquin_files import P, from_written, model_bytes
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.felquin import BXNImporter, LayerReadError
from kestrava_bxn.gastrel import KestravaExporter
from written_models import INPUTS, MODELS, written

WRITTEN = written(*MODELS["windows"])


def read(tmp_path, data):
    path = tmp_path / "m.bxn"
    path.write_bytes(data)
    return BXNImporter(str(path)).run()


@pytest.mark.parametrize("model", sorted(MODELS))
def test_the_written_model_reads_back_and_is_written_again_byte_for_byte(tmp_path, model):
    first = written(*MODELS[model])
    layers, inputs, outputs, name = from_written(first)
    # the file rebuilt from its parts is the writer's, read as it is
    graph = read(tmp_path, model_bytes(layers, inputs=inputs, outputs=outputs, name=name))
    names = [L["name"] for L in layers]
    with contextlib.redirect_stdout(io.StringIO()):
        again = KestravaExporter(ModelGraph(graph, [names[i] for i in inputs], [names[i] for i in outputs]), "m",
                                 mem_map=False).run()
    assert again == first
    rng = np.random.default_rng(3)
    values = bxn_eval.evaluate(first, {n: rng.standard_normal(s) for n, s in INPUTS[model].items()},
                               exact_shapes=True)
    assert sorted(values) == sorted(MODELS[model][1])
    assert np.isfinite(np.concatenate([v.ravel() for v in values.values()])).all()


def at(layers, name):
    return next(L for L in layers if L["name"] == name)


def param(layers, layer, name):
    return next(p for p in at(layers, layer)["params"] if p["name"] == name)


def index(layers, name):
    return next(i for i, L in enumerate(layers) if L["name"] == name)


def set_param(layer, name, **fields):
    def change(layers):
        param(layers, layer, name).update(fields)
    return change


def rename_param(layer, name, new):
    def change(layers):
        param(layers, layer, name)["name"] = new
    return change


def add_param(layer, p):
    def change(layers):
        L = at(layers, layer)
        L["params"] = (L["params"] or []) + [p]
    return change


def drop_param(layer, name):
    def change(layers):
        L = at(layers, layer)
        L["params"] = [p for p in L["params"] if p["name"] != name]
    return change


def swap_params(layer, i, j):
    def change(layers):
        ps = at(layers, layer)["params"]
        ps[i], ps[j] = ps[j], ps[i]
    return change


def set_layer(layer, **fields):
    def change(layers):
        at(layers, layer).update(fields)
    return change


def inputs_of(layer, names):
    def change(layers):
        at(layers, layer)["inputs"] = [index(layers, n) for n in names]
    return change


def self_input(layer):
    def change(layers):
        at(layers, layer)["inputs"][0] = index(layers, layer)
    return change


def where(name, layer_type):
    return f"layer {index(from_written(WRITTEN)[0], name)} ('{name}', type {layer_type})"


# (id, change, the refusal after the layer's name and type)
DAMAGES = [
    # texts
    ("pooling-minimum", set_param("mp", "pooling", text=["MINIMUM"]), "mp", "pool2d",
     "its parameter 'pooling' holds the text 'MINIMUM', which the reader does not know: it reads 'AVERAGE' or "
     "'MAXIMUM'"),
    ("pooling-lower-case", set_param("ap", "pooling", text=["average"]), "ap", "pool2d",
     "its parameter 'pooling' holds the text 'average', which the reader does not know: it reads 'AVERAGE' or "
     "'MAXIMUM'"),
    ("activation-unknown", set_param("conv", "activation", text=["elu"]), "conv", "conv2d",
     "its parameter 'activation' holds the text 'elu', which the reader does not know: it reads 'linear', 'relu', "
     "'relu6' or 'tanh'"),
    ("activation-two-texts", set_param("conv", "activation", text=["relu", "relu6"]), "conv", "conv2d",
     "its parameter 'activation' holds 2 values in DataStr, where the reader reads one text"),
    ("text-beside-an-empty-vector", set_param("conv", "activation", f32=[]), "conv", "conv2d",
     "its parameter 'activation' has 2 data vectors (DataStr and DataF32), where the reader reads one text"),
    ("transpose-flag-false", add_param("mm", P("transpose_a", [1], text=["false"])), "mm", "matmul",
     "its parameter 'transpose_a' holds the text 'false', which the reader does not know: it reads 'true'"),
    # parameter names
    ("unknown-parameter", add_param("conv", P("alt_input", [1], i16=[0])), "conv", "conv2d",
     "its parameter 'alt_input' is none the reader reads: a layer of its type has 'activation', 'groups', "
     "'dilations', 'strides', 'tail' and 'head'"),
    ("near-name", rename_param("conv", "strides", "Strides"), "conv", "conv2d",
     "its parameter 'Strides' is none the reader reads: a layer of its type has 'activation', 'groups', "
     "'dilations', 'strides', 'tail' and 'head'"),
    ("parameter-on-a-layer-without", add_param("q", P("alpha", [1], f32=[0.1])), "q", "relu",
     "its parameter 'alpha' is none the reader reads: a layer of its type has no parameters"),
    ("parameter-without-name", rename_param("sm", "axes", None), "sm", "softmax",
     "its parameter 0 has no name"),
    ("parameter-twice", add_param("mp", P("strides", [1, 1, 1, 1])), "mp", "pool2d",
     "its parameter 'strides' is given twice"),
    ("parameter-missing", drop_param("ap", "ksize"), "ap", "pool2d", "it has no parameter 'ksize'"),
    # the writer always writes the steps and the target: the evaluator computes no slice or reshape without
    ("slice-without-steps", drop_param("sl", "strides"), "sl", "slice", "it has no parameter 'strides'"),
    ("reshape-without-target", drop_param("rs", "shape"), "rs", "reshape", "it has no parameter 'shape'"),
    ("positions-swapped", swap_params("sl", 1, 2), "sl", "slice",
     "its parameter 'tail' stands at position 1: the parameters of a layer of its type stand in the order 'axes', "
     "'head', 'tail', 'strides'"),
    ("head-without-tail", drop_param("conv", "tail"), "conv", "conv2d",
     "it has a parameter 'head' without 'tail': the two are read together"),
    # parameter values
    ("list-without-shape", set_param("sl", "strides", shape=None), "sl", "slice",
     "its parameter 'strides' has no Shape, which holds the list the reader reads"),
    ("list-with-data", set_param("tr", "axes", f32=[1.0]), "tr", "shuffle",
     "its parameter 'axes' has data (DataF32), which the reader does not read: it reads its Shape"),
    ("integer-of-two-values", set_param("conv", "groups", i16=[1, 2], shape=[2]), "conv", "conv2d",
     "its parameter 'groups' holds 2 values in DataI16, where the reader reads one 16-bit integer"),
    ("integer-as-real", set_param("cat", "axis", i16=None, f32=[-1.0]), "cat", "concat",
     "its parameter 'axis' holds one value in DataF32, where the reader reads one 16-bit integer"),
    ("real-without-value", set_param("rq", "epsilon", f32=None), "rq", "rsqrt",
     "its parameter 'epsilon' holds no value, where the reader reads one number (32-bit float or 16-bit integer)"),
    ("one-value-of-another-shape", set_param("pd", "value", shape=[3]), "pd", "pad",
     "its parameter 'value' holds one value but has the Shape [3] (one value has the Shape [1])"),
    ("keep-dims", set_param("red", "keep_dims", i16=[1]), "red", "reduce_mean",
     "its parameter 'keep_dims' holds 1, which the reader does not keep: a layer of its type is written with 0 "
     "there"),
    ("reshape-target", set_param("rs", "shape", shape=[36, 1]), "rs", "reshape",
     "its parameter 'shape' holds [36, 1], which is not the layer's Shape [1, 36] (the writer writes the layer's "
     "Shape there)"),
    ("input-shape", set_param("x", "shape", shape=[1, 2, 6, 6]), "x", "input",
     "its parameter 'shape' holds [1, 2, 6, 6], which is not the layer's Shape [1, 6, 6, 2] (the writer writes the "
     "layer's Shape there)"),
    ("constant-count", set_param("b4", "data", shape=[5]), "b4", "constant",
     "its parameter 'data' holds 4 values, but its Shape [5] claims 5"),
    ("constant-two-vectors", set_param("b4", "data", i8=[1, 2, 3, 4]), "b4", "constant",
     "its parameter 'data' has two data vectors, DataI8 and DataF32, where the reader reads one"),
    # inputs
    ("extra-input", inputs_of("rq", ["red", "red"]), "rq", "rsqrt", "it has 2 inputs, where its type reads 1"),
    ("conv-four-inputs", inputs_of("conv", ["x", "k", "b4", "b4"]), "conv", "conv2d",
     "it has 4 inputs, where its type reads 2 or 3"),
    ("bn-five-inputs", inputs_of("bn", ["conv", "b4", "var", "b4", "var"]), "bn", "batchnorm",
     "it has 5 inputs, where its type reads 6"),
    # what every layer may record
    ("scale-without-zero", set_layer("q", zero=None), "q", "relu",
     "it records a Scale without a Zero: a quantisation is read from both"),
    ("panel-on-a-relu", set_layer("q", panel=4), "q", "relu",
     "it records the panel size 4, which only a constant layer holds"),
    ("constant-datatype", set_layer("w", datatype=0), "w", "constant",
     "it records the element type int8 but holds float32 data (DataF32)"),
]


@pytest.mark.parametrize("case", DAMAGES, ids=[d[0] for d in DAMAGES])
def test_a_damaged_part_is_refused_naming_the_layer_and_the_part(tmp_path, case):
    _, change, name, layer_type, text = case
    layers, inputs, outputs, model_name = from_written(WRITTEN)
    change(layers)
    reader = BXNImporter(str(_write(tmp_path, model_bytes(layers, inputs=inputs, outputs=outputs, name=model_name))))
    with pytest.raises(ValueError) as e:
        reader.run()
    assert str(e.value) == f"{where(name, layer_type)}: {text}"
    # nothing of the refused layer is in the graph
    assert name not in reader.nx_graph


def _write(tmp_path, data):
    path = tmp_path / "m.bxn"
    path.write_bytes(data)
    return path


def test_two_layers_of_one_name_are_refused(tmp_path):
    # A constant named like the input: read as one node, the input was lost
    # and the file written again gave the constant as the model's input.
    layers, inputs, outputs, name = from_written(WRITTEN)
    at(layers, "b4")["name"] = "x"
    with pytest.raises(ValueError) as e:
        read(tmp_path, model_bytes(layers, inputs=inputs, outputs=outputs, name=name))
    assert str(e.value) == (f"layer {index(layers, 'x') + 2} ('x') has the name of layer 0: each layer of a bxn "
                            "file has a name of its own, which the layers reading it refer to")


def test_a_layer_reading_itself_is_refused(tmp_path):
    layers, inputs, outputs, name = from_written(WRITTEN)
    self_input("sm")(layers)
    with pytest.raises(LayerReadError) as e:
        read(tmp_path, model_bytes(layers, inputs=inputs, outputs=outputs, name=name))
    i = index(layers, "sm")
    assert str(e.value) == f"input 0 of layer {i} ('sm') refers to the layer itself: a layer reads only the layers " \
                           "before it"
    assert e.value.key == i


def test_a_bias_whose_layer_has_an_empty_name_stays_the_bias(tmp_path):
    # An empty name is a name: the convolution's third input was dropped,
    # and the file written again computed without its bias.
    layers, inputs, outputs, name = from_written(WRITTEN)
    at(layers, "b4")["name"] = ""
    changed = model_bytes(layers, inputs=inputs, outputs=outputs, name=name)
    graph = read(tmp_path, changed)
    assert graph.nodes["conv"]["bias"] == "" and ("", "conv") in graph.edges
    names = [L["name"] for L in layers]
    with contextlib.redirect_stdout(io.StringIO()):
        again = KestravaExporter(ModelGraph(graph, [names[i] for i in inputs], [names[i] for i in outputs]), "m",
                                 mem_map=False).run()
    x = {"x": np.random.default_rng(3).standard_normal([1, 6, 6, 2])}
    want, got = bxn_eval.evaluate(changed, x), bxn_eval.evaluate(again, x)
    for k in want:
        np.testing.assert_array_equal(got[k], want[k])
