"""BXNImporter: one node per layer, with its keys in order and its edges.

Files are built with the FlatBuffers Python builder (felquin_files), so these
tests do not depend on the writer.
"""
import numpy as np
import pytest

from felquin_files import L, P, write_model
from kestrava_bxn.felquin import BXNImporter

# The layers read before the layer under test: inputs of the given Shapes,
# named "a", "b", ... (layer 0, 1, ...).
def inputs(*shapes):
    return [L(1, chr(ord("a") + i), list(s)) for i, s in enumerate(shapes)]


AB = inputs([1, 4], [1, 4])


def read(tmp_path, layers):
    return BXNImporter(write_model(tmp_path / "m.bxn", layers)).run()


def items(record):
    """The record as (key, value) pairs in key order, arrays as lists."""
    return [(k, v.tolist() if isinstance(v, np.ndarray) else v) for k, v in record.items()]


def f32(x):
    return float(np.float32(x))


# case -> (the layers before it, the layer "n", its record, its predecessors)
CASES = {
    # two-input element-wise: stored operand order is kept
    "add": (inputs([1, 8, 8, 16], [16]), L(20, "n", [1, 8, 8, 16], [0, 1]),
            [("op", "add"), ("x", "a"), ("y", "b"), ("output_shape", [1, 8, 8, 16])], ["a", "b"]),
    "sub": (inputs([-1, 10], [1, 10]), L(21, "n", [-1, 10], [1, 0]),
            [("op", "sub"), ("x", "b"), ("y", "a"), ("output_shape", [-1, 10])], ["b", "a"]),
    "mul": (inputs([4], [4]), L(22, "n", [4], [0, 0]),
            [("op", "mul"), ("x", "a"), ("y", "a"), ("output_shape", [4])], ["a"]),
    "div": (inputs([4], [1]), L(23, "n", [4], [1, 0]),
            [("op", "div"), ("x", "b"), ("y", "a"), ("output_shape", [4])], ["b", "a"]),
    # one-input element-wise
    **{op: (inputs([1], [1, 56, 56, 24]), L(code, "n", [1, 56, 56, 24], [1]),
            [("op", op), ("x", "b"), ("output_shape", [1, 56, 56, 24])], ["b"])
       for op, code in [("abs", 30), ("sqrt", 31), ("sigmoid", 40), ("tanh", 41), ("relu", 42), ("relu6", 43)]},
    "rsqrt": (inputs([4]), L(32, "n", [4], [0], [P("epsilon", [1], f32=[0.001])]),
              [("op", "rsqrt"), ("x", "a"), ("epsilon", f32(0.001)), ("output_shape", [4])], ["a"]),
    "rsqrt-int-epsilon": (inputs([4]), L(32, "n", [4], [0], [P("epsilon", [1], i16=[0])]),
                          [("op", "rsqrt"), ("x", "a"), ("epsilon", 0), ("output_shape", [4])], ["a"]),
    "softmax": (inputs([1, 10]), L(44, "n", [1, 10], [0], [P("axes", [-1])]),
                [("op", "softmax"), ("x", "a"), ("axes", [-1]), ("output_shape", [1, 10])], ["a"]),
    # matmul: the named parameter, holding "true", sets the flag, in either order
    "matmul-plain": (inputs([4, 10], [1, 4]), L(50, "n", [1, 10], [1, 0], []),
                     [("op", "matmul"), ("A", "b"), ("B", "a"), ("transposeA", "False"), ("transposeB", "False"),
                      ("output_shape", [1, 10])], ["b", "a"]),
    "matmul-b": (inputs([1, 4], [10, 4]), L(50, "n", [1, 10], [0, 1], [P("transpose_b", [1], text=["true"])]),
                 [("op", "matmul"), ("A", "a"), ("B", "b"), ("transposeA", "False"), ("transposeB", "True"),
                  ("output_shape", [1, 10])], ["a", "b"]),
    "matmul-both": (inputs([4, 1], [10, 4]),
                    L(50, "n", [1, 10], [0, 1], [P("transpose_a", [1], text=["true"]), P("transpose_b", text=["true"])]),
                    [("op", "matmul"), ("A", "a"), ("B", "b"), ("transposeA", "True"), ("transposeB", "True"),
                     ("output_shape", [1, 10])], ["a", "b"]),
    # reductions: keep-dims from parameter 0's int16 data, axes from parameter 1's shape, as stored
    **{op: (inputs([1, 3, 4, 5]), L(code, "n", [1, 3], [0], [P("keep_dims", [1], i16=[0]), P("axes", [-1, 2])]),
            [("op", op), ("input", "a"), ("axes", [-1, 2]), ("keep_dims", 0), ("output_shape", [1, 3])], ["a"])
       for op, code in [("sum_reduce", 70), ("min_reduce", 71), ("max_reduce", 72), ("mean_reduce", 73), ("prod_reduce", 74)]},
    # shape layers: parameters by position, under the writer's names
    "concat": (AB, L(11, "n", [1, 12], [0, 1, 0], [P("axis", [1], i16=[-1])]),
               [("op", "concat"), ("values", ["a", "b", "a"]), ("axis", -1), ("output_shape", [1, 12])], ["a", "b"]),
    "slice": (inputs([1], [1, 5, 8]),
              L(12, "n", [1, 3, 4], [1], [P("axes", [1, 2]), P("head", [0, 4]), P("tail", [3, 8]), P("strides", [1, 1])]),
              [("op", "slice"), ("input", "b"), ("axes", [1, 2]), ("begin", [0, 4]), ("end", [3, 8]),
               ("output_shape", [1, 3, 4]), ("strides", [1, 1])], ["b"]),
    "slice-strides": (AB, L(12, "n", [1, 2], [0], [P("axes", [1]), P("head", [0]), P("tail", [4]), P("strides", [2])]),
                      [("op", "slice"), ("input", "a"), ("axes", [1]), ("begin", [0]), ("end", [4]),
                       ("output_shape", [1, 2]), ("strides", [2])], ["a"]),
    "transpose": (inputs([1, 2, 3, 4]), L(13, "n", [1, 4, 2, 3], [0], [P("axes", [0, 3, 1, 2])]),
                  [("op", "transpose"), ("input", "a"), ("axes", [0, 3, 1, 2]), ("output_shape", [1, 4, 2, 3])], ["a"]),
    "reshape": (AB, L(101, "n", [2, 2], [1], [P("shape", [2, 2])]),
                [("op", "reshape"), ("input", "b"), ("shape", [2, 2]), ("output_shape", [2, 2])], ["b"]),
    "batchnorm": (inputs([1, 4], [1]), L(102, "n", [1, 4], [0, 1, 1, 0, 1, 1]),
                  [("op", "batch_normalization"), ("input", "a"), ("mean", "b"), ("variance", "b"), ("offset", "a"),
                   ("scale", "b"), ("epsilon", "b"), ("output_shape", [1, 4])], ["a", "b"]),
    # pad: by position; value real or integer; a fourth parameter "fusible" marks it fusible
    "pad": (AB, L(10, "n", [1, 6], [0], [P("head", [0, 1]), P("tail", [0, 1]), P("value", [1], f32=[0.1])]),
            [("op", "pad"), ("input", "a"), ("head", [0, 1]), ("tail", [0, 1]), ("value", f32(0.1)),
             ("output_shape", [1, 6])], ["a"]),
    "pad-fusible-int": (inputs([4]), L(10, "n", [6], [0], [P("head", [1]), P("tail", [1]), P("value", [1], i16=[0]),
                                                         P("fusible", [])]),
                        [("op", "pad"), ("input", "a"), ("head", [1]), ("tail", [1]), ("value", 0), ("output_shape", [6]),
                         ("fusible", 1)], ["a"]),
    "pad-crop": (inputs([1, 5, 5, 2]), L(10, "n", [1, 3, 6, 2], [0], [P("head", [0, -1, 0, 0]), P("tail", [0, -1, 1, 0]),
                                                                    P("value", [1], f32=[0])]),
                 [("op", "pad"), ("input", "a"), ("head", [0, -1, 0, 0]), ("tail", [0, -1, 1, 0]), ("value", 0.0),
                  ("output_shape", [1, 3, 6, 2])], ["a"]),
    # convolution: parameters by name, set as read; bias last
    "conv-bias": (inputs([1, 7, 10, 4], [3, 3, 8, 2], [8]),
                  L(60, "n", [1, 2, 3, 8], [0, 1, 2],
                    [P("activation", [1], text=["relu"]), P("groups", [1], i16=[2]), P("dilations", [1, 2, 2, 1]),
                     P("strides", [1, 2, 3, 1]), P("tail", [0, 1, 1, 0]), P("head", [0, 0, 0, 0])]),
                  [("op", "conv"), ("input", "a"), ("filter", "b"), ("output_shape", [1, 2, 3, 8]),
                   ("activation", "relu"), ("groups", 2), ("dilation", [2, 2]), ("stride", [2, 3]),
                   ("tail", [0, 1, 1, 0]), ("head", [0, 0, 0, 0]), ("bias", "c")], ["a", "b", "c"]),
    "conv-two-inputs": (inputs([1, 1, 3, 6], [1, 5, 5, 3]),
                        L(60, "n", [1, 5, 5, 6], [1, 0], [P("strides", [1, 1, 1, 1]), P("dilations", [1, 1, 1, 1]),
                                                          P("groups", [1], i16=[1]),
                                                          P("activation", [1], text=["linear"])]),
                        [("op", "conv"), ("input", "b"), ("filter", "a"), ("output_shape", [1, 5, 5, 6]),
                         ("stride", [1, 1]), ("dilation", [1, 1]), ("groups", 1), ("activation", "linear")], ["b", "a"]),
    # pooling
    "pool-max": (inputs([1], [1, 3, 3, 1]),
                 L(61, "n", [1, 2, 2, 1], [1], [P("pooling", [1], text=["MAXIMUM"]), P("strides", [1, 2, 2, 1]),
                                                P("ksize", [2, 2]), P("tail", [0, 1, 1, 0]), P("head", [0, 0, 0, 0])]),
                 [("input", "b"), ("size", [2, 2]), ("stride", [1, 2, 2, 1]), ("output_shape", [1, 2, 2, 1]),
                  ("op", "max_pool"), ("tail", [0, 1, 1, 0]), ("head", [0, 0, 0, 0])], ["b"]),
    "pool-average": (inputs([1, 4, 4, 1]),
                     L(61, "n", [1, 2, 2, 1], [0], [P("ksize", [1, 3, 3, 1]), P("strides", [1, 1, 1, 1]),
                                                    P("pooling", [1], text=["AVERAGE"])]),
                     [("input", "a"), ("size", [1, 3, 3, 1]), ("stride", [1, 1, 1, 1]), ("output_shape", [1, 2, 2, 1]),
                      ("op", "avg_pool")], ["a"]),
    # inputs, constants and variables
    "external": ([], L(1, "n", [-1, 3], None, [P("shape", [-1, 3])]),
                 [("op", "external"), ("shape", [-1, 3]), ("output_shape", [-1, 3])], []),
    # constants and variables: data in the layer's Shape, which their own repeats when they have one
    "constant": ([], L(2, "n", [2, 3], None, [P("data", [2, 3], f32=[1, 2, 3, 4, 5, 6])]),
                 [("op", "constant"), ("shape", [2, 3]), ("np_tensor", [[1, 2, 3], [4, 5, 6]]),
                  ("output_shape", [2, 3]), ("dtype", np.dtype("float32"))], []),
    "constant-layer-shape": ([], L(2, "n", [2, 1], None, [P("data", None, f32=[1, 2])]),
                             [("op", "constant"), ("shape", [2, 1]), ("np_tensor", [[1], [2]]), ("output_shape", [2, 1]),
                              ("dtype", np.dtype("float32"))], []),
    "constant-scalar": ([], L(2, "n", [], None, [P("data", [], i32=[7])]),
                        [("op", "constant"), ("shape", []), ("np_tensor", 7), ("output_shape", []),
                         ("dtype", np.dtype("int32"))], []),
    "variable": ([], L(3, "n", [2, 1], None, [P("data", [2, 1], f32=[7, 8])]),
                 [("op", "variable"), ("shape", [2, 1]), ("np_tensor", [[7], [8]]), ("output_shape", [2, 1]),
                  ("dtype", np.dtype("float32"))], []),
    # GRU: its eight inputs under the keys its writer reads
    "gru": (inputs([2, 1, 3], [1, 1, 4], [7, 8], [8], [3, 4], [4], [4, 4], [4]),
            L(100, "n", [2, 1, 4], [0, 1, 2, 3, 4, 5, 6, 7]),
            [("op", "cudnn_gru"), ("input", "a"), ("h", "b"), ("w_ir", "c"), ("b_ir", "d"), ("w_h", "e"),
             ("b_wh", "f"), ("r_h", "g"), ("b_rh", "h"), ("output_shape", [2, 1, 4])], list("abcdefgh")),
    # what any layer records beside its own fields: element type, quantisation, panel size
    "quantised": (inputs([1, 2]), L(42, "n", [1, 2], [0], datatype=0, scale=[0.5, 0.25], zero=[-3, 1], axis=1),
                  [("op", "relu"), ("x", "a"), ("output_shape", [1, 2]), ("datatype", np.dtype("int8")),
                   ("quant_scale", [0.5, 0.25]), ("zero_point", [-3, 1]), ("quant_axis", 1)], ["a"]),
    "constant-panel": ([], L(2, "n", [2], None, [P("data", [2], raw=[1, 2])], datatype=1, scale=[0.1], zero=[128],
                             panel=8),
                       [("op", "constant"), ("shape", [2]), ("np_tensor", [1, 2]), ("output_shape", [2]),
                        ("dtype", np.dtype("uint8")), ("datatype", np.dtype("uint8")), ("quant_scale", [f32(0.1)]),
                        ("zero_point", [128]), ("panel", 8)], []),
}


@pytest.mark.parametrize("case", list(CASES))
def test_layer_record_and_edges(tmp_path, case):
    before, layer, expected, preds = CASES[case]
    g = read(tmp_path, before + [layer])
    names = [b["name"] for b in before]
    assert list(g.nodes)[:len(names) + 1] == names + ["n"]
    assert items(g.nodes["n"]) == expected
    assert list(g.predecessors("n")) == preds
    # the layers before it are untouched
    for b in before:
        assert g.nodes[b["name"]] == {"op": "external", "shape": b["shape"], "output_shape": b["shape"]}


def test_pool_padding_is_int32_array_and_conv_padding_a_list(tmp_path):
    window = [P("strides", [1, 1, 1, 1]), P("tail", [0, 0, 1, 0]), P("head", [0, 1, 0, 0])]
    g = read(tmp_path, inputs([1, 3, 3, 2], [1, 1, 2, 2]) + [
        L(61, "p", [1, 4, 4, 2], [0], [P("pooling", [1], text=["MAXIMUM"]), P("ksize", [1, 1, 1, 1])] + window),
        L(60, "c", [1, 4, 4, 2], [0, 1], [P("activation", [1], text=["linear"]), P("groups", [1], i16=[1]),
                                          P("dilations", [1, 1, 1, 1])] + window),
    ])
    assert g.nodes["p"]["tail"].dtype == np.int32 and isinstance(g.nodes["p"]["head"], np.ndarray)
    assert g.nodes["c"]["tail"] == [0, 0, 1, 0] and isinstance(g.nodes["c"]["tail"], list)


def test_constants_are_read_only_views_that_outlive_the_reader(tmp_path):
    reader = BXNImporter(write_model(tmp_path / "m.bxn", [L(2, "w", [2, 2], None, [P("data", [2, 2], f32=[1.5, 2, 3, 4])])]))
    g = reader.run()
    arr = g.nodes["w"]["np_tensor"]
    assert arr.dtype == np.float32 and arr.shape == (2, 2)
    assert not arr.flags.writeable and not arr.flags.owndata
    assert g.nodes["w"]["shape"] is g.nodes["w"]["output_shape"]
    del reader
    import gc

    gc.collect()
    assert arr.tolist() == [[1.5, 2], [3, 4]]
    with pytest.raises(ValueError):
        arr[0, 0] = 0


@pytest.mark.parametrize("field,values,dtype", [
    ("raw", [0, 255, 7], np.uint8), ("i8", [-128, 5], np.int8), ("i16", [-300, 2], np.int16),
    ("i32", [1 << 20, -5], np.int32), ("f32", [], np.float32),
])
def test_constant_data_keeps_its_element_type(tmp_path, field, values, dtype):
    g = read(tmp_path, [L(2, "w", [len(values)], None, [P("data", [len(values)], **{field: values})])])
    arr = g.nodes["w"]["np_tensor"]
    assert arr.dtype == dtype and arr.tolist() == values
    assert g.nodes["w"]["dtype"] == np.dtype(dtype)


def test_an_empty_constant_gives_an_empty_float32_array(tmp_path):
    g = read(tmp_path, [L(2, "w", [0, 3], None, [P("data", [0, 3])])])
    arr = g.nodes["w"]["np_tensor"]
    assert arr.dtype == np.float32 and arr.shape == (0, 3)


@pytest.mark.parametrize("code,shape,param,claims", [
    (2, [3], P("data", [3]), "holds 0 values, but its Shape [3] claims 3"),
    (2, [], P("data"), "holds 0 values, but its Shape [] claims 1"),
    (2, [2**31 - 1, 2**31 - 1], P("data", [2], f32=[1, 2]),
     "holds 2 values, but its Shape [2147483647, 2147483647] claims 4611686014132420609"),
    (2, [3], P("data", [2], f32=[1, 2]), "holds 2 values, but its Shape [3] claims 3"),
    (3, [1, 1], P("data", [2], f32=[1, 2]), "holds 2 values, but its Shape [1, 1] claims 1"),
])
def test_data_that_are_not_what_the_shape_claims_are_refused(tmp_path, code, shape, param, claims):
    kind = {2: "constant", 3: "variable"}[code]
    with pytest.raises(ValueError) as e:
        read(tmp_path, [L(code, "w", shape, None, [param])])
    assert str(e.value) == f"layer 0 ('w', type {kind}): its parameter 'data' {claims}"
