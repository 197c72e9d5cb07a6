"""The writer at the ends of memory and of what its readers read: running
out of memory is one line naming what it was making, a program's own
MemoryError stays the program's, every file the writer makes is read by the
package's readers, and a file they would refuse is never given or written.
"""
import importlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kestrava_bxn import _core
from kestrava_bxn.convert import ConversionError, ModelGraph, convert, convert_to_bytes, summary
from kestrava_bxn.gastrel import BetterBuilder
from writer_graphs import model_graph

# the generated builder functions (the package's attributes are the classes)
Layer = importlib.import_module("kestrava.bxnx.Layer")
Model = importlib.import_module("kestrava.bxnx.Model")


def relu_graph():
    return model_graph([("x", dict(op="external", output_shape=[1, 4])),
                        ("y", dict(op="relu", x="x", output_shape=[1, 4]))], ["y"])


def test_a_file_of_more_tables_than_the_verifier_counts_by_default_is_read():
    # 1,000,100 references to one layer table: the verifier visits each,
    # beyond its default of 1,000,000 tables (a graph of about 505,000
    # tensors made as many). The limit grows with the file.
    b = BetterBuilder(1 << 23)
    name = b.CreateString("l")
    Layer.LayerStart(b)
    Layer.LayerAddName(b, name)
    layer = Layer.LayerEnd(b)
    count = 1_000_100
    Model.ModelStartLayersVector(b, count)
    for _ in range(count):
        b.PrependUOffsetTRelative(layer)
    layers = b.EndVector(count)
    model_name = b.CreateString("many")
    Model.ModelStart(b)
    Model.ModelAddLayers(b, layers)
    Model.ModelAddName(b, model_name)
    b.FinishWithFileIdentifierx(Model.ModelEnd(b), "BXNx")
    data = b.Output()
    assert _core.verify_bxn(data)
    assert summary(data).startswith(f"model 'many': {count} layers")


def test_a_file_its_readers_would_refuse_is_neither_given_nor_written(tmp_path):
    # A plug-in's layer writer gives an offset that leads out of the file.
    class Writer:
        def export_relu(self, builder, graph, layers, name, node):
            return 0

    class Plugin:
        def KestravaExporter(self, writer):
            return Writer()

    out = tmp_path / "m.bxn"
    for call in (lambda: convert(relu_graph(), out, user_ops=[Plugin()], progress=None),
                 lambda: convert_to_bytes(relu_graph(), user_ops=[Plugin()], progress=None)):
        with pytest.raises(ConversionError, match="does not pass the FlatBuffers verifier of the bxn schema"):
            call()
    assert os.listdir(tmp_path) == []


def test_a_memory_error_of_the_program_passes_as_itself():
    mine = MemoryError("the program's")

    class Writer:
        def export_relu(self, builder, graph, layers, name, node):
            raise mine

    class Plugin:
        def KestravaExporter(self, writer):
            return Writer()

    with pytest.raises(MemoryError) as caught:
        convert_to_bytes(relu_graph(), user_ops=[Plugin()], progress=None)
    assert caught.value is mine


# The command line in a process whose address space leaves room for the
# model it reads (a bxn file of one 96 MiB constant) but not for the file's
# area as well.
CHILD = textwrap.dedent("""
    import resource, sys
    from kestrava_bxn.cli import main
    import kestrava_bxn.felquin, kestrava_bxn.gastrel
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    limit = size + (160 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    sys.exit(main(sys.argv[1:]))
""")


def test_running_out_of_memory_while_writing_is_one_line(tmp_path):
    source = tmp_path / "big.bxn"
    w = np.ones(24 << 20, np.float32)
    mg = model_graph([("x", dict(op="external", output_shape=[1, w.size])),
                      ("w", dict(op="constant", output_shape=[w.size], np_tensor=w)),
                      ("y", dict(op="add", x="x", y="w", output_shape=[1, w.size]))], ["y"])
    convert(ModelGraph(mg.jz_nx_graph, ["x"], ["y"], {"w": w}), source, progress=None)
    out = tmp_path / "out.bxn"
    done = subprocess.run([sys.executable, "-c", CHILD, "-q", str(source), str(out)], capture_output=True,
                          text=True, env={**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"},
                          timeout=300)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines() == [
        f"kestrava-convert: error: cannot convert '{source}': there is not enough memory (while making the file's "
        f"area of {done.stderr.split('area of ')[1].split(' ')[0]} bytes in memory)"]
    assert not out.exists() and sorted(os.listdir(tmp_path)) == ["big.bxn"]
