"""Writer -> reader round trips: graphs built here are written by
KestravaExporter, read back by BXNImporter and compared with the originals.
Where a value is read back in another form than it was given, the expected
record says so. A graph read back and written again gives the same bytes
(test_written_read_back.py does so for every model the suite converts).
"""
import numpy as np
import pytest

from kestrava_bxn._core import OpGraph
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.felquin import BXNImporter
from kestrava_bxn.gastrel import KestravaExporter

F32 = np.dtype("float32")


def base_nodes():
    """Nodes every case can use: an input and a few constants."""
    return [
        ("x", dict(op="external", output_shape=[1, 4, 4, 2]), []),
        ("x2", dict(op="external", output_shape=[1, 4, 4, 2]), []),
        ("w", dict(op="constant", output_shape=[2, 2], np_tensor=np.arange(4, dtype=np.float32).reshape(2, 2)), []),
        ("k", dict(op="constant", output_shape=[3, 3, 2, 8], np_tensor=np.ones((3, 3, 2, 8), np.float32)), []),
        ("c8", dict(op="constant", output_shape=[8], np_tensor=np.linspace(0, 1, 8, dtype=np.float32)), []),
        ("c2", dict(op="constant", output_shape=[2], np_tensor=np.array([0.5, 2], np.float32)), []),
        ("kg", dict(op="constant", output_shape=[1, 1, 8, 1], np_tensor=np.ones((1, 1, 8, 1), np.float32)), []),
        ("eps", dict(op="constant", output_shape=[1], np_tensor=np.array([0.001], np.float32)), []),
    ]


def const_record(arr):
    return dict(op="constant", shape=list(arr.shape), np_tensor=arr, output_shape=list(arr.shape), dtype=arr.dtype,
                datatype=arr.dtype)


def one(op, **keys):
    """A node "n" of `op`, fed by the nodes named in its keys."""
    return ("n", dict(op=op, **keys))


S4 = [1, 4, 4, 2]

# case -> (node to add, expected read-back record of "n" (None: as given),
#          whether writing the read-back graph again gives the same bytes)
CASES = {
    **{op: (one(op, x="x", y="x2", output_shape=S4), None, True) for op in ("add", "sub", "mul", "div")},
    "mul-typed": (one("mul", x="x", y="x2", output_shape=S4, datatype=np.dtype("int8")), None, True),
    "relu-quantised": (one("relu", x="x", output_shape=S4, datatype=np.dtype("uint8"), quant_scale=[0.5, 0.25],
                           zero_point=[128, 3], quant_axis=3), None, True),
    **{op: (one(op, x="x", output_shape=S4), None, True) for op in ("abs", "sqrt", "sigmoid", "tanh", "relu", "relu6")},
    "rsqrt": (one("rsqrt", x="x", epsilon=0.001, output_shape=S4),
              dict(op="rsqrt", x="x", epsilon=float(np.float32(0.001)), output_shape=S4), True),
    "rsqrt-no-epsilon": (one("rsqrt", x="x", output_shape=S4), dict(op="rsqrt", x="x", epsilon=0.0, output_shape=S4), True),
    "rsqrt-int-epsilon": (one("rsqrt", x="x", epsilon=0, output_shape=S4), None, True),
    "softmax": (one("softmax", x="x", axes=[-1], output_shape=S4), None, True),
    "matmul": (one("matmul", A="w", B="w", transposeA="True", transposeB="False", output_shape=[2, 2]), None, True),
    "matmul-both": (one("matmul", A="w", B="w", transposeA="True", transposeB="True", output_shape=[2, 2]), None, True),
    "conv": (one("conv", input="x", filter="k", bias="c8", stride=[2, 2], dilation=[1, 1], groups=1, activation="relu",
                 head=[0, 1, 1, 0], tail=[0, 1, 1, 0], output_shape=[1, 2, 2, 8]), None, True),
    "conv-plain": (one("conv", input="x", filter="kg", stride=[1, 1, 1, 1], dilation=[1, 2, 2, 1], groups=2,
                       output_shape=[1, 4, 4, 8]),
                   dict(op="conv", input="x", filter="kg", stride=[1, 1], dilation=[2, 2], groups=2,
                        activation="linear", output_shape=[1, 4, 4, 8]), True),
    "avg_pool": (one("avg_pool", input="x", size=[3, 3], stride=[2, 2], output_shape=[1, 1, 1, 2]),
                 dict(op="avg_pool", input="x", size=[1, 3, 3, 1], stride=[1, 2, 2, 1], output_shape=[1, 1, 1, 2]), True),
    "max_pool": (one("max_pool", input="x", size=[2, 2], stride=[2, 2], head=[0, 0, 0, 0], tail=[0, 1, 1, 0],
                     output_shape=[1, 2, 2, 2]), None, True),
    **{op: (one(op, input="x", axes=[2, 1], keep_dims=1, output_shape=[1, 2]),
            dict(op=op, input="x", axes=[1, 2], keep_dims=0, output_shape=[1, 2]), True)
       for op in ("sum_reduce", "min_reduce", "max_reduce", "mean_reduce", "prod_reduce")},
    "concat": (one("concat", values=["x", "x2", "x"], axis=-1, output_shape=[1, 4, 4, 6]), None, True),
    "slice": (one("slice", input="x", axes=[1, 2], begin=[0, 1], end=[2, 3], strides=[1, 2], output_shape=[1, 2, 1, 2]),
              None, True),
    "slice-no-strides": (one("slice", input="x", axes=[1], begin=[1], end=[3], output_shape=[1, 2, 4, 2]),
                         dict(op="slice", input="x", axes=[1], begin=[1], end=[3], strides=[1],
                              output_shape=[1, 2, 4, 2]), True),
    "transpose": (one("transpose", input="x", axes=[0, 3, 1, 2], output_shape=[1, 2, 4, 4]), None, True),
    "reshape": (one("reshape", input="x", output_shape=[1, 32]),
                dict(op="reshape", input="x", shape=[1, 32], output_shape=[1, 32]), True),
    "pad": (one("pad", input="x", head=[0, 1, 1, 0], tail=[0, 2, 2, 0], value=0.5, output_shape=[1, 7, 7, 2]), None, True),
    "pad-int-fusible": (one("pad", input="x", head=[0, 1, 1, 0], tail=[0, 1, 1, 0], value=0, fusible=1,
                            output_shape=[1, 6, 6, 2]), None, True),
    "batch_normalization": (one("batch_normalization", input="x", mean="c2", variance="c2", offset="c2", scale="c2",
                                epsilon="eps", output_shape=S4), None, True),
}


def build(extra):
    g = OpGraph()
    for name, attrs, _ in base_nodes():
        g.add_node(name, **attrs)
    name, attrs = extra
    g.add_node(name, **attrs)
    for key in ("x", "y", "A", "B", "input", "filter", "bias", "mean", "variance", "offset", "scale", "epsilon"):
        if isinstance(attrs.get(key), str):
            g.add_edge(attrs[key], name)
    for producer in attrs.get("values", []):
        g.add_edge(producer, name)
    return g


def write(g, outputs):
    return KestravaExporter(ModelGraph(g, ["x", "x2"], outputs), "m", mem_map=False).run()


def read(tmp_path, buf, name="m.bxn"):
    path = tmp_path / name
    path.write_bytes(buf)
    return BXNImporter(str(path)).run()


def rewrite(g, outputs):
    """Writes a read-back graph again, its constants' data as read."""
    return KestravaExporter(ModelGraph(g, ["x", "x2"], outputs), "m", mem_map=False).run()


def require_writer(op):
    if not hasattr(KestravaExporter, "export_" + op):
        pytest.skip(f"the writer has no layer writer for {op!r} yet")


def plain(record):
    return {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in record.items()}


@pytest.mark.parametrize("case", list(CASES))
def test_layer_round_trip(tmp_path, case):
    (name, attrs), expected, same_bytes = CASES[case]
    require_writer(attrs["op"])
    g = build((name, attrs))
    original = plain(g.nodes["n"])
    buf = write(g, ["n"])
    back = read(tmp_path, buf)
    assert list(back.nodes) == list(g.nodes)
    assert plain(back.nodes["n"]) == (plain(expected) if expected is not None else original)
    assert sorted(back.edges) == sorted(g.edges)
    # the sources come back as they were written
    assert plain(back.nodes["x"]) == {"op": "external", "shape": S4, "output_shape": S4}
    assert plain(back.nodes["w"]) == plain(const_record(np.arange(4, dtype=np.float32).reshape(2, 2)))
    if same_bytes:
        assert rewrite(back, ["n"]) == buf


DATA_ARRAYS = [
    np.arange(6, dtype=np.float32).reshape(2, 3), np.array([0.1, 2.5]),  # float64 is written as float32
    np.array([1, 255], np.uint8), np.array([-1, 7], np.int8), np.array([-300, 3], np.int16),
    np.array([[1 << 20], [-2]], np.int32), np.zeros((0, 3), np.float32), np.array(2.5, np.float32),
]


# (variables are written without the float64 conversion: a constant's case)
@pytest.mark.parametrize("op, arr", [(op, arr) for op in ("constant", "variable") for arr in DATA_ARRAYS
                                     if op == "constant" or arr.dtype != np.float64])
def test_data_layers_keep_values_shape_and_element_type(tmp_path, op, arr):
    g = OpGraph()
    g.add_node("x", op="external", output_shape=[1])
    g.add_node("x2", op="external", output_shape=[1])
    g.add_node("d", op=op, output_shape=list(arr.shape), np_tensor=arr, quant_scale=[0.5], zero_point=[1],
               panel=4)
    buf = write(g, ["d"])
    back = read(tmp_path, buf)
    rec = back.nodes["d"]
    want = arr.astype(np.float32) if arr.dtype == np.float64 else arr
    assert rec["op"] == op and rec["shape"] == list(arr.shape) and rec["output_shape"] == list(arr.shape)
    assert rec["np_tensor"].dtype == want.dtype and rec["dtype"] == want.dtype
    assert rec["np_tensor"].shape == want.shape and rec["np_tensor"].tolist() == want.tolist()
    assert (rec["quant_scale"].tolist(), rec["zero_point"].tolist()) == ([0.5], [1])
    assert rewrite(back, ["d"]) == buf


def test_gru_layer_reads_back_with_its_inputs_and_is_written_again(tmp_path):
    require_writer("cudnn_gru")
    g = build(one("relu", x="x", output_shape=S4))
    # 4 steps of 4 batch entries of 2 inputs, 2 units
    g.add_node("seq", op="reshape", input="x", output_shape=[4, 4, 2])
    g.add_edge("x", "seq")
    for name, shape in (("w_ir", [4, 4]), ("b_ir", [4])):
        g.add_node(name, op="constant", output_shape=shape, np_tensor=np.ones(shape, np.float32))
    weights = dict(h="c2", w_ir="w_ir", b_ir="b_ir", w_h="w", b_wh="c2", r_h="w", b_rh="c2")
    g.add_node("gru", op="cudnn_gru", input="seq", output_shape=[4, 4, 2], **weights)
    for producer in ["seq", *weights.values()]:
        g.add_edge(producer, "gru")
    g.add_node("after", op="relu", x="gru", output_shape=[4, 4, 2])
    g.add_edge("gru", "after")
    buf = write(g, ["after", "n"])
    back = read(tmp_path, buf)
    assert plain(back.nodes["gru"]) == plain(g.nodes["gru"])
    assert back.nodes["after"]["x"] == "gru" and ("gru", "after") in back.edges
    assert rewrite(back, ["after", "n"]) == buf


def test_a_layer_type_the_reader_lacks_stops_the_read(tmp_path):
    require_writer("leaky_relu")
    g = build(one("leaky_relu", x="x", alpha=0.2, output_shape=S4))
    path = tmp_path / "m.bxn"
    path.write_bytes(write(g, ["n"]))
    r = BXNImporter(str(path))
    with pytest.raises(KeyError, match=r"^layer 8 \('n'\) is a leaky_relu layer, which the reader cannot read back$"):
        r.run()
    assert "n" not in r.nx_graph and "x" in r.nx_graph
