"""Importing IR graphs built in the tests, converting them with the writer's
default options and evaluating the bxn file with the reference evaluator."""
import numpy as np

import bxn_eval
import bxnfile
import irbuild as b
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.corvish import MMdnnImporter
from kestrava_bxn.gastrel import KestravaExporter


class Imported:
    def __init__(self, importer, result):
        self.importer = importer
        self.graph, self.inputs, self.outputs = result

    def __getitem__(self, name):
        return self.graph.nodes[name]

    def __contains__(self, name):
        return name in self.graph

    def preds(self, name):
        return list(self.graph.predecessors(name))

    def convert(self):
        """The bxn file of the graph (verified), written with default options."""
        buf = KestravaExporter(ModelGraph(self.graph, self.inputs, self.outputs), "m").run()
        bxnfile.verify(buf)
        return buf

    def evaluate(self, inputs):
        return bxn_eval.evaluate(self.convert(), inputs)


def run(tmp_path, g, weights=None, name="m"):
    """Imports the IR graph `g` (with `weights` as its weight file, none when None)."""
    importer = MMdnnImporter(b.save(g, tmp_path / name, weights))
    return Imported(importer, importer.run())


def rng(seed=0):
    return np.random.default_rng(seed)


def f32(*shape, seed=0):
    return rng(seed).standard_normal(shape).astype(np.float32)
