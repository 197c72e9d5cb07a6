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
import copy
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
     "its parameter 'epsilon' holds no value, where the reader reads one number"),
    ("one-value-of-another-shape", set_param("pd", "value", shape=[3]), "pd", "pad",
     "its parameter 'value' holds one value but has the Shape [3] (one value has the Shape [1], or [] or [1, 1] as "
     "an array of one value)"),
    ("one-integer-of-shape-0-d", set_param("conv", "groups", shape=[]), "conv", "conv2d",
     "its parameter 'groups' holds one value but has the Shape [] (one value has the Shape [1])"),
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


# Values a layer cannot hold: (id, model, change, layer, type, the refusal
# after the layer's name and type). Before, each was read and written again
# unchanged, a file that computes nothing or something else (a window of no
# rows, groups that split no channels, an axis the value does not have, a
# reshape to another number of values, a quantisation of two scales and one
# zero point, a concatenation of nothing, which the writer moved to the front
# of the file).
def set_shape(layer, shape):
    """The layer's Shape and, where it repeats it, its "shape" parameter."""
    def change(layers):
        L = at(layers, layer)
        L["shape"] = shape
        for p in L["params"] or []:
            if p["name"] == "shape":
                p["shape"] = shape
    return change


def both(*changes):
    def change(layers):
        for c in changes:
            c(layers)
    return change


VALUES = [
    # convolution
    ("groups-0", "windows", set_param("conv", "groups", i16=[0]), "conv", "conv2d",
     "its parameter 'groups' holds 0, where a layer of its type takes 1 or more"),
    ("groups-negative", "windows", set_param("conv", "groups", i16=[-1]), "conv", "conv2d",
     "its parameter 'groups' holds -1, where a layer of its type takes 1 or more"),
    ("groups-not-dividing-input", "windows", set_param("conv", "groups", i16=[3]), "conv", "conv2d",
     "its parameter 'groups' holds 3, which does not divide the 2 channels of its input 0 ('x') of Shape "
     "[1, 6, 6, 2]"),
    ("groups-not-dividing-output", "windows", both(set_param("conv", "groups", i16=[2]), set_shape("conv", [1, 6, 6, 3])),
     "conv", "conv2d", "its parameter 'groups' holds 2, which does not divide the 3 channels of its Shape [1, 6, 6, 3]"),
    ("groups-other-filter", "windows", set_param("conv", "groups", i16=[2]), "conv", "conv2d",
     "its filter, input 1 ('k') of Shape [3, 3, 2, 4], is not [height, width, 4, 1], the filter of 2 input and 4 "
     "output channels in 2 groups"),
    # windows, strides, dilations and padding below the least a layer of its type takes
    *[(f"{layer}-{name}-{min(shape)}", "windows", set_param(layer, name, shape=shape), layer, layer_type,
       f"its parameter '{name}' holds {shape}: its entries are {least} or more, not {min(shape)}")
      for layer, layer_type, name, shape, least in (
          ("conv", "conv2d", "strides", [1, 0, 1, 1], 1), ("conv", "conv2d", "dilations", [1, 1, -2, 1], 1),
          ("conv", "conv2d", "tail", [0, -1, 1, 0], 0), ("mp", "pool2d", "ksize", [0, 2], 1),
          ("ap", "pool2d", "ksize", [1, 0, 0, 1], 1), ("ap", "pool2d", "strides", [1, 1, 0, 1], 1),
          ("sl", "slice", "strides", [1, 0], 1))],
    ("strides-over-batch", "windows", set_param("conv", "strides", shape=[2, 1, 1, 1]), "conv", "conv2d",
     "its parameter 'strides' holds [2, 1, 1, 1]: its first and last entries, for the batch and the channels, are 1: "
     "the window slides over rows and columns only"),
    ("conv-padding-of-five", "windows", set_param("conv", "head", shape=[0, 1, 1, 0, 0]), "conv", "conv2d",
     "its parameter 'head' holds [0, 1, 1, 0, 0]: a layer of its type takes one entry for each of the 4 dimensions "
     "of its input 0 ('x') of Shape [1, 6, 6, 2]"),
    ("conv-padding-channels", "windows", set_param("conv", "tail", shape=[0, 1, 1, 1]), "conv", "conv2d",
     "its parameter 'tail' holds [0, 1, 1, 1]: its first and last entries, for the batch and the channels, are 0: "
     "the window slides over rows and columns only"),
    ("conv-bias-count", "windows", inputs_of("conv", ["x", "k", "eps"]), "conv", "conv2d",
     "its bias, input 2 ('eps') of Shape [1], holds 1 value, where it holds one for each of the 4 output channels"),
    ("conv-shape", "windows", set_shape("conv", [1, 5, 6, 4]), "conv", "conv2d",
     "its Shape [1, 5, 6, 4] is not [1, 6, 6, 4], what it computes from its input 0 ('x') of Shape [1, 6, 6, 2] "
     "and filter [3, 3, 2, 4]"),
    ("conv-rank", "windows", set_shape("conv", [1, 6, 24]), "conv", "conv2d",
     "its Shape [1, 6, 24] has 3 dimensions, where a layer of its type has 4 (batch, height, width, channels)"),
    # pooling
    ("pool-window-of-three", "windows", set_param("mp", "ksize", shape=[2, 2, 1]), "mp", "pool2d",
     "its parameter 'ksize' holds [2, 2, 1]: a layer of its type takes [height, width] or one entry for each of the "
     "4 dimensions of its Shape [1, 3, 3, 4]"),
    # padding lists of other lengths than the input's 4 dimensions (a pooling's may also be [height, width], a
    # window's empty: no padding)
    *[(f"{layer}-{name}-of-{len(shape)}", "windows", set_param(layer, name, shape=shape), layer, layer_type,
       f"its parameter '{name}' holds {shape}: a layer of its type takes {takes}one entry for each of the 4 "
       f"dimensions of its input 0 ('{source}') of Shape [1, 3, 3, 4]")
      for layer, layer_type, source, takes, shapes in (
          ("ap", "pool2d", "mp", "[height, width] or ", (("head", [0, 1, 1]), ("tail", [0, 1, 1, 0, 0]))),
          ("pd", "pad", "ap", "", (("head", []), ("tail", [0, 1, 1, 0, 0]))))
      for name, shape in shapes],
    ("pool-padding-of-none-before", "windows", set_param("ap", "head", shape=[]), "ap", "pool2d",
     "its Shape [1, 3, 3, 4] is not [1, 2, 2, 4], what it computes from its input 0 ('mp') of Shape [1, 3, 3, 4]"),
    ("pool-window-too-large", "windows", set_param("ap", "ksize", shape=[1, 6, 6, 1]), "ap", "pool2d",
     "its window spans 6 rows, more than the 5 rows of its input 0 ('mp') of Shape [1, 3, 3, 4] with its padding"),
    ("pool-shape", "windows", set_shape("mp", [1, 2, 2, 4]), "mp", "pool2d",
     "its Shape [1, 2, 2, 4] is not [1, 3, 3, 4], what it computes from its input 0 ('conv') of Shape [1, 6, 6, 4]"),
    ("pool-rank", "windows", set_shape("ap", [1, 3, 12]), "ap", "pool2d",
     "its Shape [1, 3, 12] has 3 dimensions, where a layer of its type has 4 (batch, height, width, channels)"),
    # pad
    ("pad-crops-too-much", "windows", set_param("pd", "head", shape=[0, -4, 1, 0]), "pd", "pad",
     "its parameters 'head' [0, -4, 1, 0] and 'tail' [0, 0, 0, 0] take more than the 3 entries of axis 1 of its "
     "input 0 ('ap') of Shape [1, 3, 3, 4]"),
    ("pad-shape", "windows", set_shape("pd", [1, 4, 4, 5]), "pd", "pad",
     "its Shape [1, 4, 4, 5] is not [1, 4, 4, 4], what it computes from its input 0 ('ap') of Shape [1, 3, 3, 4]"),
    # reductions, softmax
    ("reduction-axis-out-of-range", "windows", set_param("red", "axes", shape=[1, 4]), "red", "reduce_mean",
     "its parameter 'axes' holds [1, 4]: 4 is no axis of its input 0 ('conv') of Shape [1, 6, 6, 4]"),
    ("reduction-axis-below-range", "windows", set_param("red", "axes", shape=[-5]), "red", "reduce_mean",
     "its parameter 'axes' holds [-5]: -5 is no axis of its input 0 ('conv') of Shape [1, 6, 6, 4]"),
    ("reduction-axis-twice", "windows", set_param("red", "axes", shape=[1, -3]), "red", "reduce_mean",
     "its parameter 'axes' holds [1, -3]: it names axis 1 twice"),
    ("reduction-shape", "windows", set_shape("red", [1, 6]), "red", "reduce_mean",
     "its Shape [1, 6] is neither [1, 4] nor [1, 1, 1, 4], what it computes from its input 0 ('conv') of Shape "
     "[1, 6, 6, 4] over the axes [1, 2]"),
    ("softmax-axis", "windows", set_param("sm", "axes", shape=[2]), "sm", "softmax",
     "its parameter 'axes' holds [2]: 2 is no axis of its Shape [1, 5]"),
    ("rsqrt-epsilon-nan", "windows", set_param("rq", "epsilon", f32=[float("nan")]), "rq", "rsqrt",
     "its parameter 'epsilon' holds nan, where a layer of its type takes a finite number"),
    # shapes
    ("reshape-count", "windows", set_shape("rs", [1, 37]), "rs", "reshape",
     "its Shape [1, 37] holds 37 values, but its input 0 ('tr') of Shape [1, 4, 3, 3] holds 36: a reshape keeps "
     "every value"),
    ("reshape-unknown-count", "windows", set_shape("rs", [-1, 5]), "rs", "reshape",
     "its Shape [-1, 5] holds a multiple of 5 values, but its input 0 ('tr') of Shape [1, 4, 3, 3] holds 36: a "
     "reshape keeps every value"),
    ("concat-of-nothing", "windows", inputs_of("cat", []), "cat", "concat",
     "it has 0 inputs, where its type reads at least 1"),
    ("concat-axis", "windows", set_param("cat", "axis", i16=[2]), "cat", "concat",
     "its parameter 'axis' holds 2, which is no axis of its Shape [1, 8] (-2 to 1)"),
    ("concat-ranks", "windows", inputs_of("cat", ["rq", "conv"]), "cat", "concat",
     "its input 1 ('conv') of Shape [1, 6, 6, 4] has 4 dimensions, where its Shape [1, 8] has 2: a concatenation "
     "joins values of one rank"),
    ("concat-sizes", "windows", set_shape("cat", [1, 9]), "cat", "concat",
     "its Shape [1, 9] is not [1, 8], what it computes from its inputs joined along axis 1"),
    ("transpose-repeated-axis", "windows", set_param("tr", "axes", shape=[0, 3, 1, 1]), "tr", "shuffle",
     "its parameter 'axes' holds [0, 3, 1, 1]: it names axis 1 twice"),
    ("transpose-too-few-axes", "windows", set_param("tr", "axes", shape=[0, 2, 1]), "tr", "shuffle",
     "its parameter 'axes' holds [0, 2, 1]: a layer of its type takes one entry for each of the 4 dimensions of its "
     "input 0 ('sl') of Shape [1, 3, 3, 4]"),
    ("slice-axis", "windows", set_param("sl", "axes", shape=[1, 4]), "sl", "slice",
     "its parameter 'axes' holds [1, 4]: 4 is no axis of its input 0 ('pd') of Shape [1, 4, 4, 4]"),
    ("slice-bounds-of-another-count", "windows", set_param("sl", "tail", shape=[3]), "sl", "slice",
     "its parameter 'tail' holds [3]: a layer of its type takes one entry for each of its axes [1, 2]"),
    ("slice-past-the-end", "windows", set_param("sl", "tail", shape=[3, 5]), "sl", "slice",
     "its parameters 'head' and 'tail' take [1, 5) of axis 2 of its input 0 ('pd') of Shape [1, 4, 4, 4], which "
     "holds entries 0 to 3"),
    ("slice-shape", "windows", set_shape("sl", [1, 3, 2, 4]), "sl", "slice",
     "its Shape [1, 3, 2, 4] is not [1, 3, 3, 4], what it computes from its input 0 ('pd') of Shape [1, 4, 4, 4]"),
    # two inputs
    ("matmul-inner-sizes", "windows", add_param("mm", P("transpose_a", [1], text=["true"])), "mm", "matmul",
     "its input 0 ('rs') of Shape [1, 36] and input 1 ('w') of Shape [36, 5] do not multiply: a row of the first "
     "holds 1 value, a column of the second 36 (as its transpose flags read them)"),
    ("matmul-vector-inner-size", "windows", inputs_of("mm", ["b4", "w"]), "mm", "matmul",
     "its input 0 ('b4') of Shape [4] and input 1 ('w') of Shape [36, 5] do not multiply: a row of the first holds 4 "
     "values, a column of the second 36"),
    ("matmul-vector-transposed", "windows",
     both(inputs_of("mm", ["b4", "w"]), add_param("mm", P("transpose_a", [1], text=["true"]))), "mm", "matmul",
     "its input 0 ('b4') of Shape [4] is a vector, which its parameter 'transpose_a' cannot transpose: it swaps the "
     "last two dimensions of a matrix"),
    ("broadcast", "elementwise", inputs_of("m", ["s", "wt"]), "m", "multiply",
     "its input 0 ('s') of Shape [1, 4, 4, 2] and input 1 ('wt') of Shape [3, 2] do not broadcast: the sizes 4 and 3 "
     "stand against each other"),
    ("elementwise-shape", "elementwise", set_shape("th", [1, 4, 4, 1]), "th", "tanh",
     "its Shape [1, 4, 4, 1] is not [1, 4, 4, 2], what it computes from its input 0 ('s') of Shape [1, 4, 4, 2]"),
    ("batch-normalization-mean", "windows", inputs_of("bn", ["conv", "w", "var", "b4", "var", "eps"]), "bn",
     "batchnorm", "its mean, input 1 ('w') of Shape [36, 5], holds 180 values, where it holds one, or one for each "
     "of the 4 channels"),
    ("batch-normalization-epsilon", "windows", inputs_of("bn", ["conv", "b4", "var", "b4", "var", "b4"]), "bn",
     "batchnorm", "its epsilon, input 5 ('b4') of Shape [4], holds 4 values, where it is one value"),
    # the GRU
    ("gru-weights", "recurrent", inputs_of("gru", ["x", "h", "w_h", "b_ir", "w_ir", "b_wh", "r_h", "b_rh"]), "gru",
     "gru", "its W_ir, input 2 ('w_h') of Shape [3, 4], is not [7, 8]"),
    ("gru-state", "recurrent", inputs_of("gru", ["x", "b_ir", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"]), "gru",
     "gru", "its state, input 1 ('b_ir') of Shape [8], holds 8 values, where it holds one for each of the 4 units "
     "(or for each of them in each of the 1 batch entries)"),
    ("gru-shape", "recurrent", set_shape("gru", [2, 1, 5]), "gru", "gru",
     "its Shape [2, 1, 5] is not [2, 1, 4], what it computes from its input 0 ('x') of Shape [2, 1, 3] and R_h "
     "[4, 4]"),
    ("variable-count", "recurrent", set_shape("h", [1, 1, 5]), "h", "variable",
     "its parameter 'data' holds 4 values, but its Shape [1, 1, 5] claims 5"),
    # what every layer may record
    ("scale-and-zero-of-other-lengths", "windows", set_layer("q", scale=[0.05], zero=[0, 0]), "q", "relu",
     "it records 1 Scale and 2 Zero values: a quantisation has one zero point for each scale, or one for all"),
    ("zero-without-scale", "windows", set_layer("q", scale=[], zero=[0]), "q", "relu",
     "it records 0 Scale and 1 Zero values: a quantisation has one zero point for each scale, or one for all"),
    ("scale-negative", "windows", set_layer("q", scale=[-0.05]), "q", "relu",
     "its Scale holds -0.05000000074505806: a scale is a finite number of 0 or more"),
    ("scale-nan", "windows", set_layer("q", scale=[float("nan")]), "q", "relu",
     "its Scale holds nan: a scale is a finite number of 0 or more"),
    ("scales-without-axis", "windows", set_layer("q", scale=[0.05] * 4, zero=[0] * 4, axis=None), "q", "relu",
     "it records 4 scales but no Axis of its Shape [1, 6, 6, 4] they lie along"),
    ("scales-along-another-axis", "windows", set_layer("q", scale=[0.05] * 4, zero=[0] * 4, axis=1), "q", "relu",
     "it records 4 scales along its Axis 1, whose size in its Shape [1, 6, 6, 4] is 6: one scale for each entry"),
    ("axis-out-of-range", "windows", set_layer("q", axis=4), "q", "relu",
     "its Axis 4 is no axis of its Shape [1, 6, 6, 4]"),
    ("zero-point-outside-its-type", "windows", set_layer("q", zero=[256]), "q", "relu",
     "its Zero holds 256, which is no uint8 code (0 to 255)"),
    ("panel-negative", "windows", set_layer("w", panel=-4), "w", "constant",
     "it records the panel size -4: a panel size is 0 or more"),
    ("shape-size", "windows", set_shape("q", [1, 6, -2, 4]), "q", "relu",
     "its Shape [1, 6, -2, 4] holds -2: a size is 0 or more, or -1 where it is not known"),
    ("constant-size-unknown", "windows", set_shape("eps", [-1]), "eps", "constant",
     "its Shape [-1] holds -1: the values a layer holds have sizes of 0 or more"),
]

_BASES = {}


def _base(model):
    if model not in _BASES:
        _BASES[model] = from_written(written(*MODELS[model]))
    return copy.deepcopy(_BASES[model])


@pytest.mark.parametrize("case", VALUES, ids=[v[0] for v in VALUES])
def test_a_value_no_layer_of_its_type_holds_is_refused_in_one_line(tmp_path, case):
    _, model, change, name, layer_type, text = case
    layers, inputs, outputs, model_name = _base(model)
    change(layers)
    reader = BXNImporter(str(_write(tmp_path, model_bytes(layers, inputs=inputs, outputs=outputs, name=model_name))))
    with pytest.raises(ValueError) as e:
        reader.run()
    i = index(layers, name)
    assert str(e.value) == f"layer {i} ('{name}', type {layer_type}): {text}"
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
