"""BXNImporter: one node per layer, with its keys in order and its edges.

Files are built with the FlatBuffers Python builder (felquin_files), so these
tests do not depend on the writer.
"""
import numpy as np
import pytest

from felquin_files import L, P, write_model
from kestrava_bxn.felquin import BXNImporter

# Layers 0 and 1 of every case: two inputs the layer under test can use.
SOURCES = [L(1, "a", [1, 4]), L(1, "b", [1, 4])]


def read(tmp_path, layers):
    return BXNImporter(write_model(tmp_path / "m.bxn", layers)).run()


def items(record):
    """The record as (key, value) pairs in key order, arrays as lists."""
    return [(k, v.tolist() if isinstance(v, np.ndarray) else v) for k, v in record.items()]


def f32(x):
    return float(np.float32(x))


CASES = {
    # two-input element-wise: stored operand order is kept
    "add": (L(20, "n", [1, 8, 8, 16], [0, 1]), [("op", "add"), ("x", "a"), ("y", "b"), ("output_shape", [1, 8, 8, 16])], ["a", "b"]),
    "sub": (L(21, "n", [-1, 10], [1, 0]), [("op", "sub"), ("x", "b"), ("y", "a"), ("output_shape", [-1, 10])], ["b", "a"]),
    "mul": (L(22, "n", [4], [0, 0]), [("op", "mul"), ("x", "a"), ("y", "a"), ("output_shape", [4])], ["a"]),
    "div": (L(23, "n", [4], [1, 0]), [("op", "div"), ("x", "b"), ("y", "a"), ("output_shape", [4])], ["b", "a"]),
    # one-input element-wise
    **{op: (L(code, "n", [1, 56, 56, 24], [1]), [("op", op), ("x", "b"), ("output_shape", [1, 56, 56, 24])], ["b"])
       for op, code in [("abs", 30), ("sqrt", 31), ("sigmoid", 40), ("tanh", 41), ("relu", 42), ("relu6", 43)]},
    "rsqrt": (L(32, "n", [4], [0], [P("epsilon", [1], f32=[0.001])]),
              [("op", "rsqrt"), ("x", "a"), ("epsilon", f32(0.001)), ("output_shape", [4])], ["a"]),
    "rsqrt-int-epsilon": (L(32, "n", [4], [0], [P("epsilon", [1], i16=[0])]),
                          [("op", "rsqrt"), ("x", "a"), ("epsilon", 0), ("output_shape", [4])], ["a"]),
    "softmax": (L(44, "n", [1, 10], [0], [P("axes", [-1])]),
                [("op", "softmax"), ("x", "a"), ("axes", [-1]), ("output_shape", [1, 10])], ["a"]),
    # matmul: the named parameter, holding "true", sets the flag, in either order
    "matmul-plain": (L(50, "n", [1, 10], [1, 0], []),
                     [("op", "matmul"), ("A", "b"), ("B", "a"), ("transposeA", "False"), ("transposeB", "False"), ("output_shape", [1, 10])], ["b", "a"]),
    "matmul-b": (L(50, "n", [1, 10], [0, 1], [P("transpose_b", [1], text=["true"])]),
                 [("op", "matmul"), ("A", "a"), ("B", "b"), ("transposeA", "False"), ("transposeB", "True"), ("output_shape", [1, 10])], ["a", "b"]),
    "matmul-both": (L(50, "n", [1, 10], [0, 1], [P("transpose_a", [1], text=["true"]), P("transpose_b", text=["true"])]),
                    [("op", "matmul"), ("A", "a"), ("B", "b"), ("transposeA", "True"), ("transposeB", "True"), ("output_shape", [1, 10])], ["a", "b"]),
    # reductions: keep-dims from parameter 0's int16 data, axes from parameter 1's shape, as stored
    **{op: (L(code, "n", [1, 1], [0], [P("keep_dims", [1], i16=[0]), P("axes", [2, -1, 2])]),
            [("op", op), ("input", "a"), ("axes", [2, -1, 2]), ("keep_dims", 0), ("output_shape", [1, 1])], ["a"])
       for op, code in [("sum_reduce", 70), ("min_reduce", 71), ("max_reduce", 72), ("mean_reduce", 73), ("prod_reduce", 74)]},
    # shape layers: parameters by position, under the writer's names
    "concat": (L(11, "n", [1, 12], [0, 1, 0], [P("axis", [1], i16=[-1])]),
               [("op", "concat"), ("values", ["a", "b", "a"]), ("axis", -1), ("output_shape", [1, 12])], ["a", "b"]),
    "concat-no-inputs": (L(11, "n", [0], [], [P("axis", [1], i16=[0])]),
                         [("op", "concat"), ("values", []), ("axis", 0), ("output_shape", [0])], []),
    "slice": (L(12, "n", [1, 2], [1], [P("axes", [1, 2]), P("head", [0, 4]), P("tail", [3, 8]), P("strides", [1, 1])]),
              [("op", "slice"), ("input", "b"), ("axes", [1, 2]), ("begin", [0, 4]), ("end", [3, 8]), ("output_shape", [1, 2]),
               ("strides", [1, 1])], ["b"]),
    "slice-strides": (L(12, "n", [1, 2], [0], [P("axes", [1]), P("head", [0]), P("tail", [0]), P("strides", [2])]),
                      [("op", "slice"), ("input", "a"), ("axes", [1]), ("begin", [0]), ("end", [0]), ("output_shape", [1, 2]), ("strides", [2])], ["a"]),
    "transpose": (L(13, "n", [4, 1], [0], [P("axes", [0, 3, 1, 2])]),
                  [("op", "transpose"), ("input", "a"), ("axes", [0, 3, 1, 2]), ("output_shape", [4, 1])], ["a"]),
    "reshape": (L(101, "n", [2, 2], [1], [P("shape", [2, 2])]),
                [("op", "reshape"), ("input", "b"), ("shape", [2, 2]), ("output_shape", [2, 2])], ["b"]),
    "batchnorm": (L(102, "n", [1, 4], [0, 1, 1, 0, 1, 0]),
                  [("op", "batch_normalization"), ("input", "a"), ("mean", "b"), ("variance", "b"), ("offset", "a"),
                   ("scale", "b"), ("epsilon", "a"), ("output_shape", [1, 4])], ["a", "b"]),
    # pad: by position; value real or integer; a fourth parameter "fusible" marks it fusible
    "pad": (L(10, "n", [1, 6], [0], [P("head", [0, 1, 1, 0]), P("tail", [0, 1]), P("value", [1], f32=[0.1])]),
            [("op", "pad"), ("input", "a"), ("head", [0, 1, 1, 0]), ("tail", [0, 1]), ("value", f32(0.1)), ("output_shape", [1, 6])], ["a"]),
    "pad-fusible-int": (L(10, "n", [1, 6], [0], [P("head", [1]), P("tail", [1]), P("value", [1], i16=[0]), P("fusible", [])]),
                        [("op", "pad"), ("input", "a"), ("head", [1]), ("tail", [1]), ("value", 0), ("output_shape", [1, 6]), ("fusible", 1)], ["a"]),
    # convolution: parameters by name, set as read; bias last
    "conv-bias": (L(60, "n", [1, 4, 4, 8], [0, 1, 0],
                    [P("activation", [1], text=["relu"]), P("groups", [1], i16=[2]), P("dilations", [1, 2, 2, 1]),
                     P("strides", [1, 2, 3, 1]), P("tail", [0, 1, 1, 0]), P("head", [])]),
                  [("op", "conv"), ("input", "a"), ("filter", "b"), ("output_shape", [1, 4, 4, 8]), ("activation", "relu"),
                   ("groups", 2), ("dilation", [2, 2]), ("stride", [2, 3]), ("tail", [0, 1, 1, 0]), ("head", []), ("bias", "a")], ["a", "b"]),
    "conv-two-inputs": (L(60, "n", [1], [1, 0], [P("strides", [5]), P("dilations", [1]), P("groups", [1], i16=[1]),
                                                 P("activation", [1], text=["linear"])]),
                        [("op", "conv"), ("input", "b"), ("filter", "a"), ("output_shape", [1]), ("stride", [5]),
                         ("dilation", [1]), ("groups", 1), ("activation", "linear")], ["b", "a"]),
    # pooling
    "pool-max": (L(61, "n", [1, 2, 2, 1], [1], [P("pooling", [1], text=["MAXIMUM"]), P("strides", [1, 2, 2, 1]),
                                                P("ksize", [2, 2]), P("tail", [0, 1, 1, 0]), P("head", [0, 0, 0, 0])]),
                 [("input", "b"), ("size", [2, 2]), ("stride", [1, 2, 2, 1]), ("output_shape", [1, 2, 2, 1]), ("op", "max_pool"),
                  ("tail", [0, 1, 1, 0]), ("head", [0, 0, 0, 0])], ["b"]),
    "pool-average": (L(61, "n", [1, 2, 2, 1], [0], [P("ksize", [1, 3, 3, 1]), P("strides", [1, 1, 1, 1]),
                                                     P("pooling", [1], text=["AVERAGE"])]),
                     [("input", "a"), ("size", [1, 3, 3, 1]), ("stride", [1, 1, 1, 1]), ("output_shape", [1, 2, 2, 1]),
                      ("op", "avg_pool")], ["a"]),
    # one padding list that holds values keeps the other beside it: both are written back
    "pool-one-sided": (L(61, "n", [1, 2, 2, 1], [0], [P("pooling", [1], text=["MAXIMUM"]), P("strides", [2, 2]),
                                                      P("ksize", [2, 2]), P("tail", [0, 1, 1, 0]), P("head", [])]),
                       [("input", "a"), ("size", [2, 2]), ("stride", [2, 2]), ("output_shape", [1, 2, 2, 1]),
                        ("op", "max_pool"), ("tail", [0, 1, 1, 0]), ("head", [])], ["a"]),
    # inputs, constants and variables
    "external": (L(1, "n", [-1, 3], None, [P("shape", [-1, 3])]),
                 [("op", "external"), ("shape", [-1, 3]), ("output_shape", [-1, 3])], []),
    # constants and variables: data in the parameter's Shape (the array's own), else the layer's, else flat
    "constant": (L(2, "n", [2, 3], None, [P("data", [3, 2], f32=[1, 2, 3, 4, 5, 6])]),
                 [("op", "constant"), ("shape", [2, 3]), ("np_tensor", [[1, 2], [3, 4], [5, 6]]), ("output_shape", [2, 3]),
                  ("dtype", np.dtype("float32"))], []),
    "constant-layer-shape": (L(2, "n", [2, 1], None, [P("data", None, f32=[1, 2])]),
                             [("op", "constant"), ("shape", [2, 1]), ("np_tensor", [[1], [2]]), ("output_shape", [2, 1]),
                              ("dtype", np.dtype("float32"))], []),
    "constant-scalar": (L(2, "n", [], None, [P("data", [], i32=[7])]),
                        [("op", "constant"), ("shape", []), ("np_tensor", 7), ("output_shape", []),
                         ("dtype", np.dtype("int32"))], []),
    "variable": (L(3, "n", [4], None, [P("data", [2], f32=[7, 8])]),
                 [("op", "variable"), ("shape", [4]), ("np_tensor", [7, 8]), ("output_shape", [4]), ("dtype", np.dtype("float32"))], []),
    # GRU: its eight inputs under the keys its writer reads
    "gru": (L(100, "n", [2, 1, 4], [0, 1, 1, 0, 1, 0, 1, 0]),
            [("op", "cudnn_gru"), ("input", "a"), ("h", "b"), ("w_ir", "b"), ("b_ir", "a"), ("w_h", "b"), ("b_wh", "a"),
             ("r_h", "b"), ("b_rh", "a"), ("output_shape", [2, 1, 4])], ["a", "b"]),
    # what any layer records beside its own fields: element type, quantisation, panel size
    "quantised": (L(42, "n", [1, 4], [0], datatype=0, scale=[0.5, 0.25], zero=[-3, 1], axis=3),
                  [("op", "relu"), ("x", "a"), ("output_shape", [1, 4]), ("datatype", np.dtype("int8")),
                   ("quant_scale", [0.5, 0.25]), ("zero_point", [-3, 1]), ("quant_axis", 3)], ["a"]),
    "constant-panel": (L(2, "n", [2], None, [P("data", [2], raw=[1, 2])], datatype=1, scale=[0.1], zero=[128], panel=8),
                       [("op", "constant"), ("shape", [2]), ("np_tensor", [1, 2]), ("output_shape", [2]),
                        ("dtype", np.dtype("uint8")), ("datatype", np.dtype("uint8")), ("quant_scale", [f32(0.1)]),
                        ("zero_point", [128]), ("panel", 8)], []),
}


@pytest.mark.parametrize("case", list(CASES))
def test_layer_record_and_edges(tmp_path, case):
    layer, expected, preds = CASES[case]
    g = read(tmp_path, SOURCES + [layer])
    assert list(g.nodes)[:3] == ["a", "b", "n"]
    assert items(g.nodes["n"]) == expected
    assert list(g.predecessors("n")) == preds
    # the sources' records are untouched
    assert g.nodes["a"] == {"op": "external", "shape": [1, 4], "output_shape": [1, 4]}


def test_pool_padding_is_int32_array_and_conv_padding_a_list(tmp_path):
    window = [P("strides", [1]), P("tail", [0, 1]), P("head", [1, 0])]
    g = read(tmp_path, SOURCES + [
        L(61, "p", [1], [0], [P("pooling", [1], text=["MAXIMUM"]), P("ksize", [1])] + window),
        L(60, "c", [1], [0, 1], [P("activation", [1], text=["linear"]), P("groups", [1], i16=[1]),
                                 P("dilations", [1])] + window),
    ])
    assert g.nodes["p"]["tail"].dtype == np.int32 and isinstance(g.nodes["p"]["head"], np.ndarray)
    assert g.nodes["c"]["tail"] == [0, 1] and isinstance(g.nodes["c"]["tail"], list)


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


def test_a_constant_whose_shape_claims_values_it_does_not_hold_is_refused(tmp_path):
    with pytest.raises(ValueError, match=r"^layer 0 \('w', type constant\): its parameter 'data' holds 0 values, "
                                         r"but its Shape \[3\] claims 3$"):
        read(tmp_path, [L(2, "w", [3], None, [P("data", [3])])])
    with pytest.raises(ValueError, match=r"^layer 0 \('w'\): the constant holds 0 values, but its Shape \[\] "
                                         r"claims 1$"):
        read(tmp_path, [L(2, "w", [], None, [P("data")])])


@pytest.mark.parametrize("shape", [[2**31 - 1, 2**31 - 1], [3], [1, 1]])
def test_constant_whose_data_does_not_match_its_shape_is_refused(tmp_path, shape):
    with pytest.raises(ValueError, match=r"layer 0 \('w'\): the constant holds 2 values, but its Shape"):
        read(tmp_path, [L(2, "w", shape, None, [P("data", [2], f32=[1, 2])])])
