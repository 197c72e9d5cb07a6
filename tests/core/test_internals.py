"""What the package reaches of its dependencies beyond what they publish
(src/core/include/kestrava/internals.hpp and its Python twin,
kestrava_bxn/internals.py), and nothing else. The stacks of call frames
set aside while the program's code runs: two greenlets of one thread convert,
each switching to the other from inside the program's code that a bound call
of the package's runs (its progress stream): where the stacks were not set
aside, or no longer are where the internals moved, pybind11 ends the
process ("loader_life_support: internal error")."""
import gc
import json
import os
import re
import subprocess
import sys
import weakref

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import io, json, sys
import greenlet
from kestrava_bxn.convert import convert_to_bytes

models = json.loads(sys.argv[1])
expected = {fmt: convert_to_bytes(path, progress=None) for fmt, path in models.items()}
got, done = {}, []


class Switching(io.StringIO):
    # (the program's stream: it hands over to the other greenlet at each line)
    def __init__(self, other):
        super().__init__()
        self.other = other

    def write(self, text):
        if self.other[0] is not None and not self.other[0].dead:
            self.other[0].switch()
        return super().write(text)


first, second = [None], [None]


def convert(fmt, other):
    got[fmt] = convert_to_bytes(models[fmt], progress=Switching(other))
    done.append(fmt)


a = greenlet.greenlet(lambda: convert("tflite", second))
b = greenlet.greenlet(lambda: convert("onnx", first))
first[0], second[0] = a, b
for _ in range(1000):
    for g in (a, b):
        if not g.dead:
            g.switch()
    if a.dead and b.dead:
        break
print(json.dumps({"same": {fmt: got.get(fmt) == expected[fmt] for fmt in models}, "done": sorted(done)}))
"""


def test_greenlets_that_switch_inside_the_programs_code_convert(tmp_path):
    pytest.importorskip("greenlet")
    sys.path.insert(0, TESTS)
    from signal_models import child_env, make_models

    models = {fmt: str(path) for fmt, path in make_models(tmp_path).items() if fmt in ("tflite", "onnx")}
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(models)], env=child_env(), capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    said = json.loads(child.stdout.splitlines()[-1])
    assert said == {"same": {"tflite": True, "onnx": True}, "done": ["onnx", "tflite"]}, said


# ---------------------------------------------------------------------------
# Private names: only where the header and its Python twin list them

ROOT = os.path.dirname(TESTS)
# What names a private part of a dependency, in C++ and in Python.
PRIVATE = re.compile(r"(?:py|pybind11)::detail::\w+|\b_Py[A-Za-z]\w*|\b__cxa_\w+|\btls_current_frame\b"
                     r"|^\s*(?:import|from)\s+_(?!_future__\b)\w+"
                     r"|\bfrom\s+(?!kestrava_bxn\b|__future__\b)[\w.]+\s+import\s+(?:\(\s*)?_\w+"
                     r"|\b(?:numpy|np|sys|os|signal|onnx|nnef|flatbuffers|google|threading|importlib|contextvars"
                     r"|tarfile|zlib|pickle|io|gc|logging|ctypes|pybind11)\.(?!__\w+__\b)_\w+", re.M)
LISTS = ("src/core/include/kestrava/internals.hpp", "python/kestrava_bxn/internals.py")
# Where what the lists name is reached: the header, its source, the twin.
REACHED_IN = LISTS + ("src/core/lib/internals.cpp",)


def sources():
    for top, kinds in (("src", (".cpp", ".hpp", ".h", ".py")), ("python/kestrava_bxn", (".py",))):
        for directory, _, files in os.walk(os.path.join(ROOT, top)):
            for name in sorted(files):
                if name.endswith(kinds):
                    path = os.path.join(directory, name)
                    yield os.path.relpath(path, ROOT), open(path, encoding="utf-8").read()


def test_private_names_are_reached_only_where_the_header_and_its_twin_list_them():
    listed = "".join(open(os.path.join(ROOT, path), encoding="utf-8").read() for path in LISTS)
    found = sorted({(path, m.group(0).strip()) for path, text in sources() for m in PRIVATE.finditer(text)})
    assert found, "the search finds nothing: it no longer reads the sources"
    unlisted = [(path, name) for path, name in found
                if name.split()[-1] not in listed or (path not in REACHED_IN and f"{path}: {name}" not in listed)]
    assert unlisted == []


# pybind11's lookups that drop every exception (the program's, raised while
# the attribute is read, among them): the package uses optional_attr.
DROPPING = re.compile(r"\bpy::hasattr\s*\(|\bpy::getattr\s*\([^;]*?,[^;]*?,")


def test_no_lookup_drops_the_programs_exception():
    found = [(path, m.group(0)) for path, text in sources() if path.endswith((".cpp", ".hpp"))
             for m in DROPPING.finditer("\n".join(line for line in text.splitlines()
                                                    if not line.lstrip().startswith("//")))]
    assert found == []


def test_numpys_error_state_is_found_by_public_calls_and_left_as_it_was():
    import contextvars

    import numpy as np

    from kestrava_bxn.internals import numpy_error_state

    if int(np.__version__.split(".")[0]) < 2:
        pytest.skip("NumPy 1 keeps its error state per thread: the public functions are used")
    before = np.geterr()
    found = numpy_error_state()
    assert found is not None and isinstance(found[0], contextvars.ContextVar)
    assert np.geterr() == before
    token = found[0].set(found[1])
    try:
        assert set(np.geterr().values()) == {"ignore"}
    finally:
        found[0].reset(token)
    assert np.geterr() == before


# ---------------------------------------------------------------------------
# The collector's visits of the writer and the MMdnn importer, also while
# they are made; the writer's bytes cut to their length

def plugin_that_collects(host):
    class Plugin:
        def __init__(self, made):
            gc.collect()  # (the host's Python object exists; its C++ object is not made yet)
            self.made = made

    return type("Entry", (), {host: Plugin})()


def test_a_collection_while_the_writer_and_the_importer_are_made_and_their_cycles_freed(tmp_path):
    sys.path.insert(0, os.path.join(TESTS, "corvish"))
    import irbuild
    from kestrava_bxn._core import OpGraph
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.corvish import MMdnnImporter
    from kestrava_bxn.gastrel import KestravaExporter

    g = OpGraph()
    g.add_node("x", op="external", output_shape=[1, 4])
    ir = irbuild.graph()
    irbuild.data_input(ir, "x", [1, 8, 8, 3])
    irbuild.node(ir, "r", "Relu", ["x"], [[1, 8, 8, 3]])
    prefix = irbuild.save(ir, str(tmp_path / "ir"))
    made = [KestravaExporter(ModelGraph(g, ["x"], ["x"]), "m", mem_map=False,
                             user_ops=[plugin_that_collects("KestravaExporter")]),
            MMdnnImporter(prefix, user_ops=[plugin_that_collects("MMdnnImporter")])]
    for host in made:
        host.run()
    refs = [weakref.ref(host) for host in made] + [weakref.ref(host.user_ops[0]) for host in made]
    assert all(host.user_ops[0].made is host for host in made)
    del made, host
    gc.collect()
    assert [r() for r in refs] == [None] * 4


# A program that ends with a writer and an importer in reference cycles
# through their plug-ins: the interpreter's last collections visit them.
CYCLES_AT_EXIT = r"""
import sys
sys.path.insert(0, sys.argv[1])
import irbuild
from kestrava_bxn._core import OpGraph
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.corvish import MMdnnImporter
from kestrava_bxn.gastrel import KestravaExporter

class Keeps:
    def __init__(self, host):
        self.host = host

g = OpGraph()
g.add_node("x", op="external", output_shape=[1, 4])
ir = irbuild.graph()
irbuild.data_input(ir, "x", [1, 8, 8, 3])
irbuild.node(ir, "r", "Relu", ["x"], [[1, 8, 8, 3]])
kept = [KestravaExporter(ModelGraph(g, ["x"], ["x"]), "m", mem_map=False,
                         user_ops=[type("E", (), {"KestravaExporter": Keeps})()]),
        MMdnnImporter(irbuild.save(ir, sys.argv[2]), user_ops=[type("E", (), {"MMdnnImporter": Keeps})()])]
kept.append(kept)
"""


def test_a_program_that_ends_with_the_writer_and_an_importer_in_cycles_exits(tmp_path):
    child = subprocess.run([sys.executable, "-c", CYCLES_AT_EXIT, os.path.join(TESTS, "corvish"), str(tmp_path / "ir")],
                           capture_output=True, text=True, timeout=300)
    assert (child.returncode, child.stderr) == (0, "")


@pytest.mark.parametrize("kib", [0, 1, 3, 70, 900, 5000])
def test_the_writers_bytes_are_the_file_it_writes(kib, tmp_path):
    import numpy as np

    from kestrava_bxn._core import OpGraph
    from kestrava_bxn.convert import ModelGraph, convert
    from kestrava_bxn.gastrel import KestravaExporter

    g = OpGraph()
    g.add_node("x", op="external", output_shape=[1, 4])
    g.add_node("w", op="constant", output_shape=[kib * 256 + 1],
               np_tensor=np.arange(kib * 256 + 1, dtype=np.float32))
    mg = ModelGraph(g, ["x"], ["w"])
    data = KestravaExporter(mg, "m", mem_map=False).run()
    convert(mg, str(tmp_path / "m.bxn"), name="m", progress=None, mem_map=False)
    assert type(data) is bytes and data == (tmp_path / "m.bxn").read_bytes()
