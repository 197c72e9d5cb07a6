"""The shape handlers: reshape, squeeze, expand-dims, transpose,
concatenation, pack, unpack, slices, splits, mean, shape, fill and resizes.

Each model holds one operator; the import runs up to the handlers (no
clean-up pass) unless a test says otherwise."""
import re

import numpy as np
import pytest

import tflbuild as tb
from tflbuild import T
from kestrava_bxn.wenlor import TFLiteImporter

QUANT = {"scale": [0.5], "zero_point": [3], "axis": 0}


def handled(op, inputs, outputs, options=None, op_inputs=None):
    """Imports one operator reading `inputs` (T list) and writing `outputs`.
    Tensors without data are graph inputs. Returns the importer."""
    tensors = list(inputs) + list(outputs)
    if options is None and op in ("SPLIT", "SPLIT_V"):  # as many pieces as outputs
        options = {"type": op.title().replace("_", "") + "Options", "fields": {"num_splits": len(outputs)}}
    ins = list(range(len(inputs))) if op_inputs is None else op_inputs
    outs = list(range(len(inputs), len(tensors)))
    graph_inputs = [i for i, t in enumerate(inputs) if t.data is None]
    return tb.handled(tb.build(tensors, [(0, ins, outs, options)], graph_inputs, outs, [op]))


def ints(values):
    return np.asarray(values, np.int32)


def node(imp, name):
    return imp.nxgraph.nodes[name]


def refused(op, inputs, outputs, options=None, error=ValueError, match=None):
    """The operator is refused and nothing is added for its outputs."""
    with pytest.raises(error, match=match):
        handled(op, inputs, outputs, options)


# ---------------------------------------------------------------------------
# RESHAPE

RESHAPES = [
    # input shape, requested shape, output shape (or the error's text)
    ([1, 7, 7, 64], [1, -1], [1, 3136]),
    ([-1, 4, 4, 8], [-1, 128], [1, 128]),       # unknown batch: the -1 of the request is still resolved
    ([2, 3], [6], [6]),
    ([-1, 6], [3], [3]),                        # input size not known: only divisibility is tested
    ([2, 3], [4], "Improper Reshape"),
    ([2, 3], [3], "Improper Reshape: the new shape \\[3\\] holds 3 elements"),
    ([2, 3, 4], [-1, -1], "more than one -1"),
    ([2, 3], [-2, -3], "negative size"),
    # TensorFlow Lite's 0 is a size of 0 (never the input's size, as in ONNX).
    ([2, 3, 4], [0, -1], "Improper Reshape"),
    ([2, 3, 4], [4, 0, 2], "the new shape \\[4, 0, 2\\] holds 0 elements, the input \\[2, 3, 4\\] holds 24"),
    ([2, 3], [1, 1, 0], "holds 0 elements"),
]


@pytest.mark.parametrize("in_shape, requested, expected", RESHAPES)
def test_reshape_resolves_minus_1_and_takes_0_as_a_size(in_shape, requested, expected):
    inputs = [T("x", in_shape), T("shape", [len(requested)], tb.INT32, data=ints(requested))]
    if isinstance(expected, list):
        imp = handled("RESHAPE", inputs, [T("y", expected)])
        r = node(imp, "y")
        assert list(r) == ["op", "input", "datatype", "format", "output_shape"]
        assert (r["op"], r["input"], r["format"], r["output_shape"]) == ("reshape", "x", "none", expected)
        assert imp.tensor_map[2] == "y"
        # The shape constant stays without an edge.
        assert imp.nxgraph.has_edge("x", "y") and imp.nxgraph.out_degree("shape") == 0
    elif expected is IndexError:
        refused("RESHAPE", inputs, [T("y", [1])], error=IndexError)
    else:
        refused("RESHAPE", inputs, [T("y", [1])], match=expected)


def test_reshape_shape_sources(capsys):
    # TensorFlow Lite reads input 1 only when it is a vector of INT32 sizes,
    # whatever new_shape says; any other (an INT64 or INT16 vector, an INT32
    # shape of two dimensions) leaves new_shape in force, absent meaning a
    # scalar (all checked with its interpreter).
    new_shape = {"type": "ReshapeOptions", "fields": {"new_shape": [8, 2]}}
    for stored, type, options, want in (([2], tb.INT32, new_shape, [1, 16]), ([2], tb.INT32, None, [1, 16]),
                                        ([1, 2], tb.INT32, new_shape, [8, 2]), ([2], tb.INT64, new_shape, [8, 2]),
                                        ([2], tb.INT16, new_shape, [8, 2])):
        s = T("s", stored, type, data=np.array([1, 16], tb._NP[type]).reshape(stored))
        imp = handled("RESHAPE", [T("x", [1, 2, 2, 4]), s], [T("y", [9, 9])], options)
        assert node(imp, "y")["output_shape"] == want, (stored, type, options)
    assert capsys.readouterr().out == ""
    # An INT64 shape that the model computes leaves new_shape in force too.
    imp = handled("RESHAPE", [T("x", [1, 2, 2, 4]), T("s", [2], tb.INT64)], [T("y", [9, 9])], new_shape)
    assert node(imp, "y")["output_shape"] == [8, 2]
    for s in (T("s", [1, 2], tb.INT32, data=ints([[1, 16]])), T("s", [2], tb.INT64, data=np.int64([1, 16]))):
        with pytest.raises(ValueError, match=r"^Improper Reshape: the new shape \[\] holds 1 elements, the input "
                                             r"\[1, 2, 2, 4\] holds 16\nin operator 0 \(RESHAPE\)"):
            handled("RESHAPE", [T("x", [1, 2, 2, 4]), s], [T("y", [9, 9])])
    # A shape known only at run time (a graph input) is refused: the output's
    # stored shape was written and the shape input left unread.
    with pytest.raises(ValueError, match=r"^operator 0 \(RESHAPE\): its shape input 's' is computed by the model, "
                                         r"but it must be a constant$"):
        handled("RESHAPE", [T("x", [2, 3, 4]), T("s", [2], tb.INT32)], [T("y", [-1, 12])])
    # An operator without a shape input keeps its new shape in the options.
    imp = handled("RESHAPE", [T("x", [2, 3, 4])], [T("y", [9])],
                  {"type": "ReshapeOptions", "fields": {"new_shape": [4, -1]}}, op_inputs=[0])
    assert node(imp, "y")["output_shape"] == [4, 6] and capsys.readouterr().out == ""


def test_reshape_folds_a_constant_and_refusal_adds_nothing():
    x = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    imp = handled("RESHAPE", [T("x", [2, 3, 4], data=x), T("s", [2], tb.INT32, data=ints([-1, 6]))],
                  [T("y", [4, 6], quant=QUANT)])
    r = node(imp, "y")
    np.testing.assert_array_equal(r["np_tensor"], x.reshape(4, 6))
    assert r["quant_scale"].tolist() == [0.5] and r["zero_point"].tolist() == [3] and r["quant_axis"] == 0
    # After the clean-up the folded node is a constant and the shape constant is gone.
    tensors = [T("x", [2, 3, 4], data=x), T("s", [2], tb.INT32, data=ints([-1, 6])), T("y", [4, 6])]
    g, _, _ = TFLiteImporter(tb.build(tensors, [(0, [0, 1], [2])], [], [2], ["RESHAPE"])).run()
    assert list(g.nodes) == ["y"] and g.nodes["y"]["op"] == "constant"


# ---------------------------------------------------------------------------
# SQUEEZE

SQUEEZES = [
    # input shape, squeeze dims (None: no vector), output shape (or error text)
    ([1, 1, 1, 1001], [1, 2], [1, 1001]),
    ([1, 1001, 1], None, [1001]),               # absent: every dimension of size 1
    ([1, 1001, 1], [], [1001]),                 # empty: the same
    ([1, 1001, 1], [-1], [1, 1001]),            # negative: counted from the end
    ([1, 4, 1], [0, 0], [4, 1]),                # repeated: removed once
    ([-1, 1, 3], None, [-1, 3]),                # unknown sizes stay
    ([-1, 3], [0], [3]),                        # an unknown size may be named
    ([1, 4], [1], "its size is not 1"),
    ([1, 4], [2], "has no such dimension"),
    ([1, 4], [-3], "has no such dimension"),
]


@pytest.mark.parametrize("in_shape, dims, expected", SQUEEZES)
def test_squeeze(in_shape, dims, expected):
    opts = {"type": "SqueezeOptions", "fields": {} if dims is None else {"squeeze_dims": dims}}
    if isinstance(expected, str):
        refused("SQUEEZE", [T("x", in_shape)], [T("y", [1])], opts, match=expected)
        return
    imp = handled("SQUEEZE", [T("x", in_shape)], [T("y", expected)], opts)
    r = node(imp, "y")
    assert list(r) == ["op", "input", "datatype", "output_shape"]  # no format key
    assert (r["op"], r["input"], r["output_shape"]) == ("reshape", "x", expected)


@pytest.mark.parametrize("options", [{"type": "SqueezeOptions"}, None])
def test_squeeze_folds_with_or_without_options(options):
    # Without a table (squeeze_dims empty, as TensorFlow Lite reads it) every
    # size 1 goes.
    x = np.arange(4, dtype=np.int8).reshape(1, 4, 1)
    imp = handled("SQUEEZE", [T("x", [1, 4, 1], tb.INT8, data=x)], [T("y", [4], tb.INT8)], options)
    np.testing.assert_array_equal(node(imp, "y")["np_tensor"], [0, 1, 2, 3])


# ---------------------------------------------------------------------------
# EXPAND_DIMS and TRANSPOSE

@pytest.mark.parametrize("axis, expected", [
    (0, [1, 1, 224, 224, 3]), (2, [1, 224, 1, 224, 3]), (4, [1, 224, 224, 3, 1]), (-1, [1, 224, 224, 3, 1]),
    (-5, [1, 1, 224, 224, 3])])
def test_expand_dims_positions(axis, expected):
    imp = handled("EXPAND_DIMS", [T("x", [1, 224, 224, 3]), T("a", [], tb.INT32, data=ints([axis]))],
                  [T("y", [1])])
    r = node(imp, "y")
    assert list(r) == ["op", "input", "datatype", "format", "output_shape"]
    assert (r["op"], r["format"], r["output_shape"]) == ("reshape", "none", expected)
    assert node(imp, "x")["output_shape"] == [1, 224, 224, 3]


@pytest.mark.parametrize("axis", [5, 7, -6, -10, -2**31])
def test_expand_dims_axis_out_of_range_is_refused(axis):
    refused("EXPAND_DIMS", [T("x", [1, 224, 224, 3]), T("a", [], tb.INT32, data=ints([axis]))], [T("y", [1])],
            match="EXPAND_DIMS: axis .* is out of range .* \\(node y\\)")


def test_expand_dims_fold_and_missing_axis():
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    imp = handled("EXPAND_DIMS", [T("x", [2, 3], data=x), T("a", [1], tb.INT32, data=ints([1]))], [T("y", [2, 1, 3])])
    np.testing.assert_array_equal(node(imp, "y")["np_tensor"], x.reshape(2, 1, 3))
    refused("EXPAND_DIMS", [T("x", [2, 3], data=x), T("a", [1], tb.INT32)], [T("y", [2, 1, 3])],
            match="^Cannot determine dimension to expand: y$")


def test_transpose():
    x = np.arange(24, dtype=np.float32).reshape(1, 2, 3, 4)
    for perm in (ints([0, 3, 1, 2]), ints([[0, 3], [1, 2]])):
        imp = handled("TRANSPOSE", [T("x", [1, 2, 3, 4], data=x), T("p", list(perm.shape), tb.INT32, data=perm)],
                      [T("y", [1, 4, 2, 3])])
        r = node(imp, "y")
        assert (r["op"], r["axes"], r["output_shape"]) == ("transpose", [0, 3, 1, 2], [1, 4, 2, 3])
        np.testing.assert_array_equal(r["np_tensor"], x.transpose(0, 3, 1, 2))
    refused("TRANSPOSE", [T("x", [1, 2]), T("p", [2], tb.INT32)], [T("y", [2, 1])],
            match="^Unable to retrieve perm values from                 node p\\.\nin operator 0 \\(TRANSPOSE\\), which writes 'y'$")
    # A permutation that does not list each dimension once has no result of its shape.
    for perm in ([0, 0], [1], [0, 1, 2], [1, -1]):
        for data in (None, f32([2, 3])):
            refused("TRANSPOSE", [T("x", [2, 3], data=data), T("p", [len(perm)], tb.INT32, data=ints(perm))],
                    [T("y", [3, 2])], match=r"^TRANSPOSE \(node y\): the permutation %s does not list each dimension "
                                            r"of its input \[2, 3\] once$" % re.escape(str(perm)))


# ---------------------------------------------------------------------------
# CONCATENATION and PACK

def concat_opts(axis, act=0):
    return {"type": "ConcatenationOptions", "fields": {"axis": axis, "fused_activation_function": act}}


def test_concatenation(capsys):
    imp = handled("CONCATENATION", [T("a", [1, 8, 8, 16]), T("b", [1, 8, 8, 32])], [T("y", [1, 8, 8, 48])],
                  concat_opts(-1))
    r = node(imp, "y")
    assert list(r) == ["op", "values", "axis", "activation", "datatype", "output_shape"]
    assert (r["values"], r["axis"], r["activation"], r["output_shape"]) == (["a", "b"], 3, "linear", [1, 8, 8, 48])
    assert node(imp, "a")["output_shape"] == [1, 8, 8, 16]
    # The same tensor twice: listed twice, one edge.
    imp = handled("CONCATENATION", [T("a", [1, 4, 4, 8])], [T("y", [1])], concat_opts(3), op_inputs=[0, 0])
    assert node(imp, "y")["values"] == ["a", "a"] and node(imp, "y")["output_shape"] == [1, 4, 4, 16]
    assert node(imp, "y")["activation"] == "linear" and imp.nxgraph.number_of_edges() == 1
    assert capsys.readouterr().out == ""
    # A fused activation: TensorFlow Lite's reference kernel refuses it, its
    # optimised kernel leaves it unapplied.
    for act in (1, 2, 3):
        refused("CONCATENATION", [T("a", [2]), T("b", [2])], [T("y", [4])], concat_opts(0, act),
                match=f"its fused activation code {act}, which TensorFlow Lite's kernels refuse or leave unapplied")


def test_concatenation_folds():
    a = np.array([[-1.0, 2.0]], np.float32)
    b = np.array([[3.0, -4.0]], np.float32)
    imp = handled("CONCATENATION", [T("a", [1, 2], data=a), T("b", [1, 2], data=b)], [T("y", [1, 4])],
                  concat_opts(1))
    r = node(imp, "y")
    assert r["activation"] == "linear"
    np.testing.assert_array_equal(r["np_tensor"], [[-1, 2, 3, -4]])
    # One constant and one computed input: no value.
    imp = handled("CONCATENATION", [T("a", [1, 2], data=a), T("b", [1, 2])], [T("y", [1, 4])], concat_opts(1))
    assert "np_tensor" not in node(imp, "y")


def pack_opts(axis, count=2):
    return {"type": "PackOptions", "fields": {"axis": axis, "values_count": count}}


PACKS = [
    # input shapes, axis, reshape shape (None: joined directly), output shape, concat axis
    ([[2, 3], [2, 3]], 0, [1, 2, 3], [2, 2, 3], 0),
    ([[2, 3], [2, 3]], 1, [2, 1, 3], [2, 2, 3], 1),
    ([[2, 3], [2, 3]], 2, [2, 3, 1], [2, 3, 2], 2),
    ([[2, 3], [2, 3]], -1, [2, 3, 1], [2, 3, 2], 2),     # negative: counted from the end of the output
    ([[2, 3], [2, 3]], -3, [1, 2, 3], [2, 2, 3], 0),
    ([[1], [1], [1]], 0, [1, 1], [3, 1], 0),             # values of shape [1] get a new axis too
    ([[1], [1], [1]], 1, [1, 1], [1, 3], 1),
    ([[1], [1], [1]], -1, [1, 1], [1, 3], 1),
    ([[], [], []], 0, [1], [3], 0),                      # scalars gain an axis too: a vector
    ([[1, 1], [1, 1]], 0, [1, 1, 1], [2, 1, 1], 0),
]


@pytest.mark.parametrize("shapes, axis, reshape_shape, out_shape, concat_axis", PACKS)
def test_pack(shapes, axis, reshape_shape, out_shape, concat_axis):
    names = ["v%d" % i for i in range(len(shapes))]
    imp = handled("PACK", [T(n, s) for n, s in zip(names, shapes)], [T("y", out_shape)], pack_opts(axis, len(shapes)))
    r = node(imp, "y")
    assert list(r) == ["op", "values", "axis", "activation", "datatype", "output_shape"]
    assert (r["op"], r["axis"], r["activation"], r["output_shape"]) == ("concat", concat_axis, "linear", out_shape)
    if reshape_shape is None:
        assert r["values"] == names
    else:
        assert r["values"] == [n + "_qx_pack_reshape" for n in names]
        for n in names:
            rr = node(imp, n + "_qx_pack_reshape")
            assert (rr["op"], rr["input"], rr["output_shape"]) == ("reshape", n, reshape_shape)
            assert imp.nxgraph.has_edge(n, n + "_qx_pack_reshape")
            assert imp.nxgraph.has_edge(n + "_qx_pack_reshape", "y")


def test_pack_repeated_quantised_and_folded_inputs():
    imp = handled("PACK", [T("a", [4], tb.INT8, quant=QUANT), T("b", [4], tb.INT8, quant=QUANT)],
                  [T("y", [3, 4], tb.INT8, quant=QUANT)], pack_opts(0, 3), op_inputs=[0, 0, 1])
    r = node(imp, "y")
    assert r["values"] == ["a_qx_pack_reshape", "a_qx_pack_reshape", "b_qx_pack_reshape"]
    assert r["output_shape"] == [3, 4] and r["quant_scale"].tolist() == [0.5]
    ra = node(imp, "a_qx_pack_reshape")
    assert ra["quant_scale"].tolist() == [0.5] and ra["zero_point"].tolist() == [3]
    # TensorFlow Lite stacks codes as they stand: it refuses inputs of another grid than the output's.
    q = {"scale": [0.25], "zero_point": [-1], "axis": 0}
    for a in (T("a", [4], tb.INT8, quant=q), T("a", [4], tb.INT8)):
        refused("PACK", [a, T("b", [4], tb.INT8, quant=QUANT)], [T("y", [2, 4], tb.INT8, quant=QUANT)],
                pack_opts(0, 2), match=r"^operator 0 \(PACK\), which writes 'y': its input 'a' is (quantised with "
                                       r"scale 0.25 and zero point -1|not quantised), its output 'y' quantised with "
                                       r"scale 0.5 and zero point 3; TensorFlow Lite's PACK moves the integer codes as "
                                       r"they stand, so both must be quantised alike$")
    a, b = ints([1, 2]), ints([3, 4])
    for axis, expected in ((0, [[1, 2], [3, 4]]), (1, [[1, 3], [2, 4]])):
        imp = handled("PACK", [T("a", [2], tb.INT32, data=a), T("b", [2], tb.INT32, data=b)],
                      [T("y", [2, 2], tb.INT32)], pack_opts(axis))
        np.testing.assert_array_equal(node(imp, "y")["np_tensor"], expected)
    # Scalars (held as one element) stack into a vector.
    imp = handled("PACK", [T(n, [], tb.INT32, data=ints([v])) for n, v in (("a", 5), ("b", 6), ("c", 7))],
                  [T("y", [3], tb.INT32)], pack_opts(0, 3))
    np.testing.assert_array_equal(node(imp, "y")["np_tensor"], [5, 6, 7])
    refused("PACK", [T("a", [2, 3]), T("b", [2, 3])], [T("y", [1])], pack_opts(4), match="out of range")


def f32(shape):
    return np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)


# Inputs of shapes the operator does not take, constant (the result would be
# folded to a value of another size than its recorded shape) or computed (the
# file would hold a layer no runtime computes): refused naming the operator,
# the node and the shapes. The first two are the TFLite fuzzer's PACK cases:
# a scalar and a [2, 2] constant converted into a file whose constant held 5
# values for a Shape of 3; [1] and [3] ended in NumPy's "cannot reshape array
# of size 3 into shape (1,1)".
MISMATCHED = [
    ("PACK", [[], [2, 2]], pack_opts(0), [3], r"^PACK \(node y\) stacks inputs of one shape, but its inputs have "
                                              r"the shapes \[\], \[2, 2\]$"),
    ("PACK", [[1], [3]], pack_opts(0), [2, 1], r"the shapes \[1\], \[3\]$"),
    ("PACK", [[], [1]], pack_opts(0), [2], r"the shapes \[\], \[1\]$"),       # a scalar is no [1]
    ("PACK", [[2, 3], [3, 2]], pack_opts(1), [2, 2, 3], r"the shapes \[2, 3\], \[3, 2\]$"),
    ("CONCATENATION", [[1, 2, 3], [1, 4, 3]], concat_opts(2), [1, 2, 6],
     r"^CONCATENATION \(node y\) joins inputs that agree on every dimension but axis 2, but its inputs have the "
     r"shapes \[1, 2, 3\], \[1, 4, 3\]$"),
    ("CONCATENATION", [[2, 3], [3]], concat_opts(-1), [2, 6], r"the shapes \[2, 3\], \[3\]$"),
]


@pytest.mark.parametrize("constant", [True, False])
@pytest.mark.parametrize("op, shapes, options, out_shape, match", MISMATCHED)
def test_inputs_of_shapes_the_operator_does_not_take_are_refused(op, shapes, options, out_shape, match, constant):
    inputs = [T("v%d" % i, shape, data=f32(shape) if constant else None) for i, shape in enumerate(shapes)]
    with pytest.raises(ValueError, match=match):
        TFLiteImporter(tb.build(inputs + [T("y", out_shape)], [(0, list(range(len(inputs))), [len(inputs)], options)],
                                [] if constant else list(range(len(inputs))), [len(inputs)], [op])).run()


def test_inputs_of_one_shape_still_pack_and_concatenate():
    # -1 (a size not yet known) agrees with any size; concatenated sizes add up.
    imp = handled("CONCATENATION", [T("a", [-1, 2]), T("b", [3, 2]), T("c", [3, 5])], [T("y", [1])], concat_opts(1))
    assert node(imp, "y")["output_shape"] == [-1, 9]
    refused("CONCATENATION", [T("a", [-1, 2]), T("b", [3, 2]), T("c", [1, 5])], [T("y", [1])], concat_opts(1),
            match=r"the shapes \[-1, 2\], \[3, 2\], \[1, 5\]$")
    refused("PACK", [T("a", [-1]), T("b", [3]), T("c", [1])], [T("y", [1])], pack_opts(0, 3),
            match=r"the shapes \[-1\], \[3\], \[1\]$")
    imp = handled("CONCATENATION", [T("a", [2, 2]), T("b", [2, -1])], [T("y", [1])], concat_opts(1))
    assert node(imp, "y")["output_shape"] == [2, -1]
    imp = handled("PACK", [T("a", [-1, 3]), T("b", [2, 3])], [T("y", [1])], pack_opts(0))
    assert node(imp, "y")["output_shape"] == [2, 2, 3]   # the size the other input knows
    a, b = f32([2, 2]), f32([2, 2]) + 4
    r = node(handled("PACK", [T("a", [2, 2], data=a), T("b", [2, 2], data=b)], [T("y", [2, 2, 2])], pack_opts(-1)), "y")
    np.testing.assert_array_equal(r["np_tensor"], np.stack([a, b], axis=-1))
    assert list(r["np_tensor"].shape) == r["output_shape"]


# ---------------------------------------------------------------------------
# STRIDED_SLICE

def ss_opts(begin=0, end=0, ellipsis=0, new_axis=0, shrink=0, offset=False):
    return {"type": "StridedSliceOptions",
            "fields": {"begin_mask": begin, "end_mask": end, "ellipsis_mask": ellipsis, "new_axis_mask": new_axis,
                       "shrink_axis_mask": shrink, "offset": offset}}


def strided(in_shape, begin, end, strides, opts, data=None, out_shape=(1,)):
    inputs = [T("x", in_shape, data=data), T("b", [len(begin)], tb.INT32, data=ints(begin)),
              T("e", [len(end)], tb.INT32, data=ints(end)), T("s", [len(strides)], tb.INT32, data=ints(strides))]
    return handled("STRIDED_SLICE", inputs, [T("y", list(out_shape))], opts)


STRIDED = [
    # input, begin, end, strides, masks, node begin, end, strides, slice shape, final shape
    ([1, 8, 8, 3], [0, 1, 1, 0], [1, 7, 7, 3], [1, 2, 2, 1], {},
     [0, 1, 1, 0], [1, 7, 7, 3], [1, 2, 2, 1], [1, 3, 3, 3], None),
    ([1, 10, 3], [0, 2, 0], [0, 0, 2], [1, 3, 1], {"begin": 1, "end": 3},
     [0, 2, 0], [1, 10, 2], [1, 3, 1], [1, 3, 2], None),
    ([4, 6], [-3, 0], [-1, 6], [1, 1], {}, [1, 0], [3, 6], [1, 1], [2, 6], None),
    ([4, 6], [-9, 2], [10, 100], [1, 1], {}, [0, 2], [4, 6], [1, 1], [4, 4], None),      # clamped
    ([5], [4], [1], [1], {}, [4], [1], [1], [0], None),                                  # empty range
    ([4, 6], [1], [3], [1], {}, [1, 0], [3, 6], [1, 1], [2, 6], None),                    # trailing dims whole
    ([2, 3, 4], [0, 1], [0, 3], [1, 1], {"ellipsis": 1}, [0, 0, 1], [2, 3, 3], [1, 1, 1], [2, 3, 2], None),
    ([2, 3, 4], [1, 0], [2, 0], [1, 1], {"ellipsis": 2}, [1, 0, 0], [2, 3, 4], [1, 1, 1], [1, 3, 4], None),
    ([1, 4, 4, 3], [0, 2, 0, 0], [1, 3, 4, 3], [1, 1, 1, 1], {"shrink": 2},
     [0, 2, 0, 0], [1, 3, 4, 3], [1, 1, 1, 1], [1, 1, 4, 3], [1, 4, 3]),
    ([3, 5], [-1], [0], [1], {"shrink": 1}, [2, 0], [3, 5], [1, 1], [1, 5], [5]),
    ([4], [0], [1], [1], {"shrink": 1}, [0], [1], [1], [1], []),
    ([2, 3], [0, 0], [0, 0], [1, 1], {"new_axis": 1, "begin": 2, "end": 2},
     [0, 0], [2, 3], [1, 1], [2, 3], [1, 2, 3]),
    ([2, 3], [0, 0, 1], [0, 0, 2], [1, 1, 1], {"ellipsis": 1, "new_axis": 2},
     [0, 1], [2, 2], [1, 1], [2, 1], [2, 1, 1]),
    ([-1, 8], [0, 0], [0, 4], [1, 1], {"begin": 1, "end": 1}, [0, 0], [-1, 4], [1, 1], [-1, 4], None),
    ([1, 8], [0, 0], [0, 0], [1, 1], {"begin": 0b111100, "end": 0b111111}, [0, 0], [1, 8], [1, 1], [1, 8], None),
]


@pytest.mark.parametrize("in_shape, begin, end, strides, masks, nb, ne, ns, slice_shape, final", STRIDED)
def test_strided_slice(in_shape, begin, end, strides, masks, nb, ne, ns, slice_shape, final):
    imp = strided(in_shape, begin, end, strides, ss_opts(**masks))
    name = "y" if final is None else "y_qx_slice"
    r = node(imp, name)
    assert list(r) == ["op", "input", "axes", "begin", "end", "strides", "datatype", "output_shape"]
    assert (r["op"], r["input"], r["axes"]) == ("slice", "x", list(range(len(in_shape))))
    assert (r["begin"], r["end"], r["strides"], r["output_shape"]) == (nb, ne, ns, slice_shape)
    assert imp.tensor_map[4] == "y"
    if final is not None:
        f = node(imp, "y")
        assert (f["op"], f["input"], f["format"], f["output_shape"]) == ("reshape", "y_qx_slice", "none", final)
        assert imp.nxgraph.has_edge("y_qx_slice", "y")
    for param in "bes":
        assert imp.nxgraph.out_degree(param) == 0


@pytest.mark.parametrize("in_shape, begin, end, strides, masks, match", [
    ([5], [0], [0], [-1], {"begin": 1, "end": 1}, "negative stride"),
    ([5], [0], [5], [0], {}, "stride of dimension 0 is 0"),
    ([3], [3], [4], [1], {"shrink": 1}, "out of bounds"),
    ([3], [-4], [0], [1], {"shrink": 1}, "out of bounds"),
    ([3, 3], [0, 0], [1, 1], [1, 1], {"ellipsis": 3}, "more than one ellipsis"),
    ([3], [0, 0], [1, 1], [1, 1], {}, "begin node does not have a valid shape"),
    ([3], [0], [1, 1], [1], {}, "end node does not have a valid shape"),
    ([3], [0], [1], [1], {"offset": True}, "offset"),
    ([-1, 3], [-2, 0], [0, 3], [1, 1], {"end": 1}, "not known"),
])
def test_strided_slice_refusals(in_shape, begin, end, strides, masks, match):
    with pytest.raises(ValueError, match=match):
        strided(in_shape, begin, end, strides, ss_opts(**masks))


def numpy_index(begin, end, strides, masks):
    """The Python index that a TensorFlow strided slice stands for."""
    bit = lambda name, i: (masks.get(name, 0) >> i) & 1  # noqa: E731
    index = []
    for i, (b, e, s) in enumerate(zip(begin, end, strides)):
        if bit("ellipsis", i):
            index.append(Ellipsis)
        elif bit("new_axis", i):
            index.append(None)
        elif bit("shrink", i):
            index.append(0 if bit("begin", i) else b)  # TensorFlow Lite lets the begin mask win
        else:
            index.append(slice(None if bit("begin", i) else b, None if bit("end", i) else e, s))
    return tuple(index)


def test_strided_slice_folding_matches_numpy():
    """Random slices of a constant (fixed seed), negative strides, masks,
    ellipsis, new and shrunk axes included, against NumPy's indexing."""
    rng = np.random.default_rng(5)
    x = np.arange(4 * 5 * 6, dtype=np.float32).reshape(4, 5, 6)
    checked = 0
    for _ in range(300):
        n = int(rng.integers(1, 4))
        begin = rng.integers(-7, 7, n).tolist()
        end = rng.integers(-7, 7, n).tolist()
        strides = [int(v) or 1 for v in rng.integers(-3, 4, n)]
        masks = {k: int(rng.integers(0, 1 << n)) for k in ("begin", "end")}
        masks["shrink"] = int(rng.integers(0, 1 << n)) if rng.random() < 0.3 else 0
        masks["new_axis"] = int(rng.integers(0, 1 << n)) if rng.random() < 0.2 else 0
        if rng.random() < 0.2:
            masks["ellipsis"] = 1 << int(rng.integers(0, n))
        masks["shrink"] &= ~masks.get("ellipsis", 0)
        for i in range(n):  # shrunk axes need a positive stride and an index inside the dimension
            if (masks["shrink"] >> i) & 1:
                strides[i] = 1
                masks["new_axis"] &= ~(1 << i)
        try:
            expected = x[numpy_index(begin, end, strides, masks)]
        except IndexError:
            with pytest.raises(ValueError):
                strided([4, 5, 6], begin, end, strides, ss_opts(**masks), data=x)
            continue
        imp = strided([4, 5, 6], begin, end, strides, ss_opts(**masks), data=x)
        r = node(imp, "y")
        np.testing.assert_array_equal(r["np_tensor"], expected)
        assert r["output_shape"] == list(expected.shape)
        # Away from the folded value, positive strides give the same shapes.
        if all(s > 0 for s in strides):
            imp = strided([4, 5, 6], begin, end, strides, ss_opts(**masks))
            assert node(imp, "y")["output_shape"] == list(expected.shape)
        checked += 1
    assert checked > 150
    # The constant's own data is not changed.
    np.testing.assert_array_equal(x, np.arange(120, dtype=np.float32).reshape(4, 5, 6))


# ---------------------------------------------------------------------------
# SLICE, SPLIT, SPLIT_V, UNPACK

SLICES = [
    # input, begin, size, node begin, node end, output shape
    ([1, 4, 4, 3], [0, 1, 1, 0], [1, 2, 2, -1], [0, 1, 1, 0], [1, 3, 3, 3], [1, 2, 2, 3]),
    ([5, 6], [1, 2], [-1, -1], [1, 2], [5, 6], [4, 4]),
    ([5], [3], [1], [3], [4], [1]),
    ([-1, 6], [0, 0], [-1, 0], [0, 0], [-1, 0], [-1, 0]),
]


@pytest.mark.parametrize("in_shape, begin, size, nb, ne, shape", SLICES)
def test_slice(in_shape, begin, size, nb, ne, shape):
    imp = handled("SLICE", [T("x", in_shape), T("b", [len(begin)], tb.INT32, data=ints(begin)),
                            T("s", [len(size)], tb.INT32, data=ints(size))], [T("y", [1])])
    r = node(imp, "y")
    assert list(r) == ["op", "input", "axes", "begin", "end", "datatype", "output_shape"]
    assert (r["begin"], r["end"], r["output_shape"]) == (nb, ne, shape)


# TensorFlow Lite takes a begin from 0 and a size of -1 or more (the fuzzer
# found both converted: a negative begin counted from the end, a size below
# -1 run to the end of the dimension).
@pytest.mark.parametrize("begin, size, match", [
    ([-2], [1], r"^SLICE \(node y\): begin -2 and size 1 for dimension 0; TensorFlow Lite takes a begin of 0 or more "
                r"and a size of -1 or more$"),
    ([1], [-3], r"begin 1 and size -3 for dimension 0"),
])
def test_slice_begin_and_size_tflite_refuses_are_refused(begin, size, match):
    refused("SLICE", [T("x", [5]), T("b", [1], tb.INT32, data=ints(begin)), T("s", [1], tb.INT32, data=ints(size))],
            [T("y", [1])], match=match)


def test_slice_folds_and_refuses_blocks_outside_the_input():
    x = np.arange(48, dtype=np.float32).reshape(1, 4, 4, 3)
    imp = handled("SLICE", [T("x", [1, 4, 4, 3], data=x), T("b", [4], tb.INT32, data=ints([0, 1, 1, 0])),
                            T("s", [4], tb.INT32, data=ints([1, 2, 2, -1]))], [T("y", [1, 2, 2, 3])])
    np.testing.assert_array_equal(node(imp, "y")["np_tensor"], x[:, 1:3, 1:3, :])
    for begin, size in (([0, 3], [1, 2]), ([0, 0, 0], [1, 1, 1])):
        with pytest.raises(ValueError):
            handled("SLICE", [T("x", [2, 4]), T("b", [len(begin)], tb.INT32, data=ints(begin)),
                              T("s", [len(size)], tb.INT32, data=ints(size))], [T("y", [1])])


def test_split():
    outs = [T("o%d" % i, [1, 8, 8, 2], quant={"scale": [0.1 * (i + 1)], "zero_point": [0]}) for i in range(3)]
    imp = handled("SPLIT", [T("axis", [], tb.INT32, data=ints([-1])), T("x", [1, 8, 8, 6])], outs)
    for i in range(3):
        r = node(imp, "o%d" % i)
        assert list(r)[:7] == ["op", "input", "axes", "begin", "end", "datatype", "output_shape"]
        assert (r["input"], r["axes"], r["output_shape"]) == ("x", [0, 1, 2, 3], [1, 8, 8, 2])
        assert (r["begin"], r["end"]) == ([0, 0, 0, 2 * i], [1, 8, 8, 2 * i + 2])
        assert r["quant_scale"].tolist() == pytest.approx([0.1 * (i + 1)])
        assert imp.tensor_map[2 + i] == "o%d" % i
    x = np.arange(10, dtype=np.float32).reshape(2, 5)
    imp = handled("SPLIT", [T("axis", [1], tb.INT32, data=ints([0])), T("x", [2, 5], data=x)],
                  [T("p", [1, 5]), T("q", [1, 5])])
    np.testing.assert_array_equal(node(imp, "q")["np_tensor"], x[1:])
    refused("SPLIT", [T("axis", [1], tb.INT32, data=ints([1])), T("x", [2, 10])], [T("p", [1]), T("q", [1]), T("r", [1])],
            match="^Cannot split node into equal segments\\.\nin operator 0 \\((UNPACK|SPLIT)\\), which writes 'p'$")
    refused("SPLIT", [T("axis", [1], tb.INT32, data=ints([-3])), T("x", [2, 10])], [T("p", [1])], error=IndexError)


@pytest.mark.parametrize("in_shape, sizes, axis, begins, ends", [
    ([1, 10, 8], [2, -1, 3], -2, [[0, 0, 0], [0, 2, 0], [0, 7, 0]], [[1, 2, 8], [1, 7, 8], [1, 10, 8]]),
    ([10], [3, -1], 0, [[0], [3]], [[3], [10]]),
    ([10], [-1, 4], 0, [[0], [6]], [[6], [10]]),
    ([-1, 4], [1, 3], 1, [[0, 0], [0, 1]], [[-1, 1], [-1, 4]]),
])
def test_split_v(in_shape, sizes, axis, begins, ends):
    outs = [T("o%d" % i, [1]) for i in range(len(begins))]
    imp = handled("SPLIT_V", [T("x", in_shape), T("s", [len(sizes)], tb.INT32, data=ints(sizes)),
                              T("a", [], tb.INT32, data=ints([axis]))], outs)
    for i, (b, e) in enumerate(zip(begins, ends)):
        r = node(imp, "o%d" % i)
        assert (r["begin"], r["end"]) == (b, e)
        assert r["output_shape"] == [ee - bb if ee >= 0 else ee for bb, ee in zip(b, e)]


def test_split_v_folds_and_refuses_several_inferred_sizes():
    x = np.arange(24, dtype=np.float32).reshape(4, 6)
    imp = handled("SPLIT_V", [T("x", [4, 6], data=x), T("s", [2], tb.INT32, data=ints([1, 5])),
                              T("a", [1], tb.INT32, data=ints([1]))], [T("p", [4, 1]), T("q", [4, 5])])
    np.testing.assert_array_equal(node(imp, "p")["np_tensor"], x[:, :1])
    np.testing.assert_array_equal(node(imp, "q")["np_tensor"], x[:, 1:])
    for sizes in ([-1, -1], [4, -2]):
        refused("SPLIT_V", [T("x", [4, 6]), T("s", [2], tb.INT32, data=ints(sizes)),
                            T("a", [1], tb.INT32, data=ints([1]))], [T("p", [1]), T("q", [1])], match="SPLIT_V sizes")


@pytest.mark.parametrize("sizes, match", [
    ([1, 4], r"the sizes \[1, 4\] sum to 5, not to the size 6 of dimension 1 of its input \[4, 6\]$"),
    ([2, 5], r"the sizes \[2, 5\] sum to 7, not to the size 6"),   # the last piece would reach past the end
    ([1, 2, 3], r"3 sizes \[1, 2, 3\] for 2 outputs$"),
    ([6], r"1 sizes \[6\] for 2 outputs$"),
])
@pytest.mark.parametrize("constant", [True, False])
def test_split_v_sizes_that_do_not_cut_the_dimension_are_refused(sizes, match, constant):
    x = T("x", [4, 6], data=f32([4, 6]) if constant else None)
    refused("SPLIT_V", [x, T("s", [len(sizes)], tb.INT32, data=ints(sizes)), T("a", [1], tb.INT32, data=ints([1]))],
            [T("p", [1]), T("q", [1])], match=r"^SPLIT_V \(node p\): " + match)


def unpack_opts(axis, num):
    return {"type": "UnpackOptions", "fields": {"axis": axis, "num": num}}


def test_unpack():
    outs = [T("o%d" % i, [2, 4]) for i in range(3)]
    imp = handled("UNPACK", [T("x", [2, 3, 4])], outs, unpack_opts(1, 3))
    for i in range(3):
        s = node(imp, "o%d_qx_slice" % i)
        assert (s["op"], s["input"], s["axes"], s["output_shape"]) == ("slice", "x", [0, 1, 2], [2, 1, 4])
        assert (s["begin"], s["end"]) == ([0, i, 0], [2, i + 1, 4])
        r = node(imp, "o%d" % i)
        assert (r["op"], r["input"], r["format"], r["output_shape"]) == ("reshape", "o%d_qx_slice" % i, "none", [2, 4])
        assert imp.tensor_map[1 + i] == "o%d" % i
    x = np.array([[1, 2], [3, 4], [5, 6]], np.int32)
    imp = handled("UNPACK", [T("x", [3, 2], tb.INT32, data=x)], [T("p", [3], tb.INT32), T("q", [3], tb.INT32)],
                  unpack_opts(-1, 2))
    np.testing.assert_array_equal(node(imp, "p")["np_tensor"], [1, 3, 5])
    np.testing.assert_array_equal(node(imp, "q")["np_tensor"], [2, 4, 6])
    assert "np_tensor" not in node(imp, "p_qx_slice")
    refused("UNPACK", [T("x", [3, 2])], [T("p", [1]), T("q", [1])], unpack_opts(0, 2),
            match="^Cannot split node into equal segments\\.\nin operator 0 \\((UNPACK|SPLIT)\\), which writes 'p'$")
    refused("UNPACK", [T("x", [4, 2])], [T("p", [1]), T("q", [1])], unpack_opts(0, 2), match="one output per entry")


# ---------------------------------------------------------------------------
# MEAN

@pytest.mark.parametrize("in_shape, axes, keep, stored_axes, reduced, kept", [
    ([1, 7, 7, 64], [2, -3], False, [1, 2], [1, 64], None),
    ([1, 7, 7, 64], [2, -3], True, [1, 2], [1, 64], [1, 1, 1, 64]),
    ([1, 7, 7, 64], [-1], True, [3], [1, 7, 7], [1, 7, 7, 1]),
    ([2, 3], [0, 1], True, [0, 1], [], [1, 1]),
    ([2, 3, 4], [1, 1, -2], False, [1], [2, 4], None),      # an axis listed twice is reduced once
])
def test_mean(in_shape, axes, keep, stored_axes, reduced, kept, capsys):
    imp = handled("MEAN", [T("x", in_shape), T("a", [len(axes)], tb.INT32, data=ints(axes))],
                  [T("y", [1], quant=QUANT)], {"type": "ReducerOptions", "fields": {"keep_dims": keep}})
    mean_name = "y_mean_reduction_qx" if keep else "y"
    m = node(imp, mean_name)
    assert list(m)[:5] == ["op", "input", "axes", "datatype", "output_shape"]
    assert (m["op"], m["input"], m["axes"], m["output_shape"]) == ("mean_reduce", "x", stored_axes, reduced)
    assert m["quant_scale"].tolist() == [0.5]
    if keep:
        r = node(imp, "y")
        assert (r["op"], r["input"], r["output_shape"]) == ("reshape", mean_name, kept)
        assert r["quant_scale"].tolist() == [0.5] and imp.nxgraph.has_edge(mean_name, "y")
    assert imp.tensor_map[2] == "y" and capsys.readouterr().out == ""


def test_mean_of_a_constant_prints_the_notice_and_bad_axes_are_refused(capsys):
    handled("MEAN", [T("x", [2, 3], data=np.ones((2, 3), np.float32)), T("a", [1], tb.INT32, data=ints([1]))],
            [T("y", [2])], {"type": "ReducerOptions"})
    assert capsys.readouterr().out == "Calculation not implemented for MEAN\n"
    refused("MEAN", [T("x", [2, 3]), T("a", [1], tb.INT32, data=ints([-3]))], [T("y", [2])],
            {"type": "ReducerOptions"}, error=IndexError)


# ---------------------------------------------------------------------------
# SHAPE and FILL

def shape_options(out_type):
    return {"type": "ShapeOptions", "fields": {"out_type": out_type}}


def test_shape():
    for out_type, dtype in ((tb.INT32, np.int32), (tb.INT64, np.int64)):
        imp = handled("SHAPE", [T("x", [-1, 224, 224, 3])], [T("y", [4], out_type)], shape_options(out_type))
        r = node(imp, "y")
        assert list(r) == ["op", "datatype", "output_shape", "np_tensor"]
        assert (r["op"], r["output_shape"]) == ("constant", [4])
        assert r["np_tensor"].dtype == dtype and r["np_tensor"].tolist() == [-1, 224, 224, 3]
        assert imp.nxgraph.number_of_edges() == 0
    imp = handled("SHAPE", [T("x", [])], [T("y", [0], tb.INT32)], shape_options(tb.INT32))
    assert node(imp, "y")["output_shape"] == [0] and node(imp, "y")["np_tensor"].size == 0


@pytest.mark.parametrize("options, match", [
    # TensorFlow Lite gives the sizes in out_type, whatever the tensor
    # declares (INT64 sizes into an INT32 tensor), and refuses a SHAPE
    # without options (out_type FLOAT32) as "Unknown shape output data type".
    (shape_options(tb.INT64), "its ShapeOptions give the out_type INT64, but its output tensor holds INT32 elements$"),
    (None, "it stores no ShapeOptions table; TensorFlow Lite then reads its out_type as 0"),
    ({"type": "ShapeOptions", "fields": {}}, "give the out_type FLOAT32; TensorFlow Lite's SHAPE gives INT32 or INT64"),
])
def test_shape_gives_the_type_its_options_name(options, match):
    with pytest.raises(ValueError, match=r"^operator 0 \(SHAPE\), which writes 'y': " if options is None else match):
        handled("SHAPE", [T("x", [2, 3])], [T("y", [2], tb.INT32)], options)
    with pytest.raises(ValueError, match=match):
        handled("SHAPE", [T("x", [2, 3])], [T("y", [2], tb.INT32)], options)


def test_fill(capsys):
    imp = handled("FILL", [T("d", [1, 2], tb.INT32, data=ints([[2, 3]])), T("v", [], data=np.float32([0.5]))],
                  [T("y", [2, 3])])
    r = node(imp, "y")
    assert list(r) == ["op", "datatype", "output_shape", "np_tensor"] and r["output_shape"] == [2, 3]
    np.testing.assert_array_equal(r["np_tensor"], np.full((2, 3), 0.5, np.float32))
    imp = handled("FILL", [T("d", [1], tb.INT32, data=ints([2])), T("v", [2], tb.INT32, data=ints([3, 9]))],
                  [T("y", [2], tb.INT32)])
    assert node(imp, "y")["np_tensor"].tolist() == [3, 3]
    assert capsys.readouterr().out == ""
    # A shape known only at run time: the stored one need not be the one computed.
    refused("FILL", [T("d", [4], tb.INT32), T("v", [], tb.INT32, data=ints([7]))], [T("y", [1, 8, 8, 16], tb.INT32)],
            match="^operator 0 \\(FILL\\): its shape input 'd' is computed by the model, but it must be a constant$")
    refused("FILL", [T("d", [1], tb.INT32, data=ints([2])), T("v", [])], [T("y", [2])],
            match="^Unable to calculate fill value for node y\\.$")
    refused("FILL", [T("d", [1], tb.INT32, data=ints([-2])), T("v", [], data=np.float32([1]))], [T("y", [2])],
            match="negative")


# ---------------------------------------------------------------------------
# Resizes

@pytest.mark.parametrize("op, mode, options", [
    ("RESIZE_BILINEAR", 1, "ResizeBilinearOptions"), ("RESIZE_NEAREST_NEIGHBOR", 0, "ResizeNearestNeighborOptions")])
def test_resize(op, mode, options, capsys):
    opts = {"type": options, "fields": {"align_corners": True, "half_pixel_centers": False}}
    imp = handled(op, [T("x", [2, 14, 10, 8], quant=QUANT), T("s", [2], tb.INT32, data=ints([7, 5]))],
                  [T("y", [1], quant=QUANT)], opts)
    r = node(imp, "y")
    assert list(r)[:7] == ["op", "input", "mode", "align_corners", "half_pixel_centers", "datatype", "output_shape"]
    assert (r["op"], r["input"], r["mode"], r["align_corners"], r["half_pixel_centers"], r["output_shape"]) == \
        ("resize", "x", mode, True, False, [2, 7, 5, 8])
    assert type(r["mode"]) is int and r["quant_scale"].tolist() == [0.5]
    assert imp.nxgraph.out_degree("s") == 0 and capsys.readouterr().out == ""
    imp = handled(op, [T("x", [1, 2, 2, 1], data=np.ones((1, 2, 2, 1), np.float32)),
                       T("s", [2], tb.INT32, data=ints([4, 4]))], [T("y", [1])], {"type": options})
    assert capsys.readouterr().out == "Calculation not implemented for %s\n" % op
    assert "np_tensor" not in node(imp, "y")
    refused(op, [T("x", [1, 2, 2, 1]), T("s", [2], tb.INT32)], [T("y", [1])], {"type": options}, error=ValueError)


# ---------------------------------------------------------------------------
# The whole import: a computed shape folds away

def test_computed_reshape_shape_folds_to_constants(capsys):
    """SHAPE -> STRIDED_SLICE (shrink) -> PACK -> RESHAPE, as converters
    write a reshape whose batch size is left open."""
    tensors = [T("x", [1, 4, 4, 8]), T("shape", [4], tb.INT32), T("b", [1], tb.INT32, data=ints([0])),
               T("e", [1], tb.INT32, data=ints([1])), T("s", [1], tb.INT32, data=ints([1])),
               T("batch", [], tb.INT32), T("c16", [], tb.INT32, data=ints([16])), T("c8", [], tb.INT32, data=ints([8])),
               T("target", [3], tb.INT32), T("y", [1, 16, 8])]
    ops = [(0, [0], [1], shape_options(tb.INT32)),
           (1, [1, 2, 3, 4], [5], ss_opts(shrink=1)),
           (2, [5, 6, 7], [8], pack_opts(0, 3)),
           (3, [0, 8], [9])]
    g, inputs, outputs = TFLiteImporter(tb.build(tensors, ops, [0], [9], ["SHAPE", "STRIDED_SLICE", "PACK", "RESHAPE"])).run()
    assert capsys.readouterr().out == "Imported model has 14 nodes\nCleaned model has 2 nodes\n"
    assert list(g.nodes) == ["x", "y"] and g.nodes["y"]["output_shape"] == [1, 16, 8]
    assert g.has_edge("x", "y")
