"""The writer's own node (the copy of copy_layers) never takes a name the
graph holds, also when the graph was read back from a bxn file, whose layers
carry the names an earlier conversion made."""
import numpy as np

import bxnfile
from kestrava.bxnx.Op import Op
from kestrava_bxn._core import OpGraph
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.felquin import BXNImporter
from kestrava_bxn.gastrel import KestravaExporter


def graph():
    """x -> relu r; a sigmoid of x spelled as the writer names the copy of r;
    a constant t the copy of r goes into."""
    g = OpGraph()
    g.add_node("x", op="external", output_shape=[1, 4])
    g.add_node("r", op="relu", x="x", output_shape=[1, 4])
    g.add_node("qx_r_copy", op="sigmoid", x="x", output_shape=[1, 4])
    g.add_node("t", op="constant", output_shape=[1, 4], np_tensor=np.zeros((1, 4), np.float32))
    g.add_edge("x", "r")
    g.add_edge("x", "qx_r_copy")
    return ModelGraph(g, ["x"], ["r", "qx_r_copy"])


def layers(buf):
    return {layer["name"]: layer for layer in bxnfile.layers(buf)}


def check(buf):
    by_name = layers(buf)
    assert by_name["qx_r_copy"]["type"] == Op.sigmoid
    copies = [n for n, layer in by_name.items() if layer["type"] == Op.copy]
    assert len(copies) == 1 and copies[0] != "qx_r_copy"


def test_the_copy_takes_a_name_of_its_own():
    check(KestravaExporter(graph(), "m", copy_layers=[("r", "t")]).run())


def test_a_graph_read_back_keeps_its_names_when_written_again(tmp_path):
    path = tmp_path / "first.bxn"
    path.write_bytes(KestravaExporter(graph(), "m").run())
    g, inputs, outputs = BXNImporter(str(path)).run(), ["x"], ["r", "qx_r_copy"]
    check(KestravaExporter(ModelGraph(g, inputs, outputs), "m", copy_layers=[("r", "t")]).run())
