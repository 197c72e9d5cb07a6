"""IR graphs a hostile or broken exporter could write: each converts exactly
or ends in one error that names the node and what is wrong, before anything
large is allocated."""
import numpy as np
import pytest

import bxn_eval
import irbuild as b
from opsbuild import run


def test_identity_output_of_a_node_others_read_is_a_pass_through(tmp_path):
    # "r" is read by "t" and stands behind the output "out": it keeps its
    # name (its readers name it), and "out" passes it on.
    g = b.graph()
    b.data_input(g, "x", [1, 4])
    b.node(g, "r", "Relu", ["x"], [[1, 4]])
    b.node(g, "t", "Tanh", ["r"], [[1, 4]])
    b.node(g, "out", "Identity", ["r"], [[1, 4]])
    b.node(g, "echo", "Identity", ["x"], [[1, 4]])
    m = run(tmp_path, g)
    assert sorted(m.outputs) == ["echo", "out", "t"] and m.inputs == ["x"]
    x = np.array([[-2, -1, 1, 2]], np.float32)
    got = m.evaluate({"x": x})
    np.testing.assert_array_equal(got["out"], np.maximum(x, 0))
    np.testing.assert_allclose(got["t"], np.tanh(np.maximum(x, 0)), rtol=1e-6)
    np.testing.assert_array_equal(got["echo"], x)


def graph_with(*nodes):
    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 2])
    for n in nodes:
        n(g)
    return g


@pytest.mark.parametrize("nodes,weights,error,match", [
    # names that read as a control input or as another node's output
    ([lambda g: b.node(g, "^a", "Relu", ["x"], [[1, 4, 4, 2]]), lambda g: b.node(g, "y", "Tanh", ["^a"], [[1, 4, 4, 2]])],
     None, ValueError, r"^IR node \^a \(Relu\): a name that starts with '\^' or holds ':' cannot be told from"),
    ([lambda g: b.node(g, "a:1", "Relu", ["x"], [[1, 4, 4, 2]])],
     None, ValueError, r"^IR node a:1 \(Relu\): a name that starts with '\^' or holds ':'"),
    # a control input where a value belongs
    ([lambda g: b.node(g, "y", "Tanh", ["^x"], [[1, 4, 4, 2]])],
     None, ValueError, r"^Tanh node y: its input 0, \^x, is a control input, which passes no value$"),
    ([lambda g: b.node(g, "p", "Pad", ["x", "x"], [[1, 6, 6, 2]])], None, ValueError,
     "^Pad node p: its paddings input x is no constant; its values must be known when converting$"),
    ([lambda g: b.node(g, "m", "Mean", ["x", "x"], [[1, 2]])], None, ValueError,
     "^Mean node m: its axes input x is no constant"),
    ([lambda g: b.node(g, "c", "Conv", ["x"], [[1, 4, 4, 2]], kernel_shape=[65536, 65536, 2, 2])], None, ValueError,
     r"Conv c: its placeholder filter of shape \[65536, 65536, 2, 2\] would be larger than a bxn file can hold"),
    ([lambda g: b.node(g, "c", "Conv", ["x"], [[1, 4, 4, 2]], kernel_shape=[3, -3, 2, 2])], None, ValueError,
     "Conv c: its placeholder filter would have the negative size -3"),
    ([lambda g: b.node(g, "fc", "FullyConnected", ["x"], [[1, 2**40]], units=2**40)], None, ValueError,
     "FullyConnected fc: its placeholder weights of shape .* would be larger than a bxn file can hold"),
    ([lambda g: b.const(g, "dims", np.array([2, 2], np.int32)),
      lambda g: b.node(g, "v", "Const", [], [[0, 3]], value=b.tensor([1.5], [0, 3], b.FLOAT32)),
      lambda g: b.node(g, "f", "Fill", ["dims", "v"], [[2, 2]])], None, ValueError,
     "Fill node f: its value input v holds no value"),
    ([lambda g: b.const(g, "dims", np.array([0, 2**31 - 1, 2**31 - 1, 2**31 - 1], np.int32)),
      lambda g: b.const(g, "v", np.array([1.5], np.float32)),
      lambda g: b.node(g, "f", "Fill", ["dims", "v"], [[0, 1, 1, 1]])], None, ValueError,
     r"^Fill node f would make an array of shape \[0, 2147483647, 2147483647, 2147483647\], whose sizes are beyond"),
    # sizes and indices computed when converting that are no whole numbers
    # (a NaN in a Fill's dims ended in "cannot convert float NaN to integer":
    # MMdnn fuzzer, seed 9532; fractions and values beyond 32 bits were cut
    # or wrapped into other sizes)
    *[([lambda g, d=d: b.const(g, "dims", np.array(d, np.float32)), lambda g: b.const(g, "v", np.array([1.5], np.float32)),
        lambda g: b.node(g, "f", "Fill", ["dims", "v"])], None, ValueError,
       rf"^Fill node f: its dims input dims holds {shown}, not a size$")
      for d, shown in [([np.nan, 2], "nan"), ([2, -np.inf], "-inf"), ([1.5], r"1\.5"), ([1e30], r"1\.0000000150474662e\+30")]],
    ([lambda g: b.const(g, "w", np.array([[0, 0], [0.5, 0], [0, 0], [0, 0]], np.float32)),
      lambda g: b.node(g, "p", "Pad", ["x", "w"])], None, ValueError,
     r"^Pad node p: its paddings input w holds 0\.5, not a whole number of 32 bits$"),
    ([lambda g: b.const(g, "k", np.array([0, 2**40, 1, 2], np.float32)),
      lambda g: b.node(g, "t", "Transpose", ["x", "k"])], None, ValueError,
     r"^Transpose node t: its permutation input k holds 1099511627776\.0, not a whole number of 32 bits$"),
    ([lambda g: b.const(g, "s", np.array([0, np.nan], np.float32)), lambda g: b.const(g, "n", np.array([1, 2], np.int32)),
      lambda g: b.node(g, "c", "Slice", ["x", "s", "n"])], None, ValueError,
     r"^Slice node c: its begin input s holds nan, not a whole number of 32 bits$"),
    ([lambda g: b.node(g, "r", "Reshape", ["x"], [[0, 2**62, 2**62]])], None, ValueError,
     "^IR node r records an output shape whose element count overflows"),
    ([lambda g: b.node(g, "n" * 100_000, "Relu", ["x"], [[1, 4, 4, 2]]),
      lambda g: b.node(g, "y", "Pad", ["n" * 100_000], [[1, 4, 4, 2]], pads=[0] * 4)], None, ValueError,
     r"Pad y: its pads attribute has 4 entries"),
])
def test_hostile_graphs_end_in_an_error_naming_the_node(tmp_path, nodes, weights, error, match):
    with pytest.raises(error, match=match) as e:
        run(tmp_path, graph_with(*nodes), weights)
    assert len(str(e.value)) < 1000  # long names are cut


def test_a_long_name_in_an_error_is_cut(tmp_path):
    long = "n" * 100_000
    g = graph_with(lambda g: b.node(g, long, "Conv", ["x"], [[1, 4, 4, 2]], kernel_shape=[3, 3, 2, 2], group=1))
    with pytest.raises(ValueError) as e:
        run(tmp_path, g, {"other": {"weights": np.zeros(1, np.float32)}})
    text = str(e.value)
    assert "... (100000 characters)" in text and "has no entry in the weight file" in text and len(text) < 1000


def test_a_fill_whose_sizes_cannot_be_computed_says_so(tmp_path):
    # The dims come from an operation without a handler (passed through with
    # nothing to pass on): what the evaluation lacks is said of the Fill.
    g = graph_with(lambda g: b.node(g, "dims", "Cos", [], [[3]]),
                   lambda g: b.const(g, "v", np.array([1.5], np.float32)),
                   lambda g: b.node(g, "f", "Fill", ["dims", "v"], [[1, 2, 3]]))
    with pytest.raises(KeyError) as e:
        run(tmp_path, g)
    assert e.value.__notes__ == ["a node of op 'reshape' holds no 'input'", "computing the value of node dims",
                                 "in the sizes of Fill node f, computed from its dims input dims when converting"]
