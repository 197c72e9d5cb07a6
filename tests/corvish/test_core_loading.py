"""Construction of the MMdnn importer: plug-in sources, the graph file, and
the weight file read without running code from it."""
import pickle

import numpy as np
import pytest

import irbuild as b
from kestrava_bxn.corvish import MMdnnImporter


def small_graph():
    g = b.graph()
    b.data_input(g, "x", [-1, 4])
    b.node(g, "r", "Relu", ["x"])
    return g


def test_fresh_importer_state(load):
    imp = load(small_graph())
    assert imp.weights == {} and imp.node_alias == {}
    assert imp.input_nodes == [] and imp.output_nodes == [] and imp.unsupported_ops == []
    assert len(imp.nxgraph) == 0 and imp.node_name_read == "/read" and imp.default_shape is None
    from kestrava_bxn.utils import setup_logger
    assert imp.log_path == setup_logger()  # None here: pytest has configured logging
    assert [n.name for n in imp.graph.node] == ["x", "r"]
    default = MMdnnImporter.__init__.__defaults__[1]
    assert default == [] and load(small_graph()).user_ops is not default


def test_plugin_sources_in_order_and_process_graph(tmp_path):
    prefix = b.save(small_graph(), tmp_path / "real")
    calls = []

    class Source:
        def __init__(self, tag, new_prefix=None, offers=True):
            self.tag, self.new_prefix = tag, new_prefix
            if offers:
                self.MMdnnImporter = self.make

        def make(self, importer):
            calls.append((self.tag, list(importer.user_ops)))
            plugin = type("P", (), {})()
            plugin.tag = self.tag
            if self.new_prefix:
                plugin.process_graph = lambda p, n=self.new_prefix: (calls.append(("pg", self.tag, p)), n)[1]
            return plugin

    class Broken:
        @property
        def MMdnnImporter(self):
            raise AttributeError("lookup fails")  # (absent, by the attribute protocol)

    class Raising:
        @property
        def MMdnnImporter(self):
            raise RuntimeError("the plug-in's own error")

    with pytest.raises(RuntimeError, match="the plug-in's own error"):  # (the program's, as itself)
        MMdnnImporter("nowhere", user_ops=[Raising()])
    imp = MMdnnImporter("nowhere", user_ops=[Source("A", "elsewhere"), Source("B", offers=False), Broken(),
                                             Source("C", prefix)])
    assert [p.tag for p in imp.user_ops] == ["A", "C"]
    assert calls[0] == ("A", []) and calls[1] == ("pg", "A", "nowhere")
    assert calls[2][0] == "C" and [p.tag for p in calls[2][1]] == ["A"] and calls[3] == ("pg", "C", "elsewhere")
    assert [n.name for n in imp.graph.node] == ["x", "r"]


def test_parsed_graph_is_imported_without_weights():
    imp = MMdnnImporter(small_graph())
    assert imp.weights == {} and imp.weights_path == ""
    _, inputs, outputs = imp.run()
    assert inputs == ["x"] and outputs == ["r"] and imp.missing_weights == []


def test_weights_read_from_the_npy_file(load):
    w = {"conv": {"weights": np.arange(6, dtype=np.float32).reshape(2, 3), "bias": np.float32(2.5)}}
    imp = load(small_graph(), w)
    assert set(imp.weights) == {"conv"}
    np.testing.assert_array_equal(imp.weights["conv"]["weights"], w["conv"]["weights"])
    assert imp.weights["conv"]["bias"] == 2.5


def write_npy_with_payload(path, payload, protocol=2):
    """A .npy file of one object element whose pickled payload is `payload`
    (raw pickle bytes), laid out as numpy.save lays out object arrays."""
    from numpy.lib import format as fmt

    with open(path, "wb") as f:
        fmt.write_array_header_1_0(f, {"descr": "|O", "fortran_order": False, "shape": ()})
        f.write(payload)


class Exploit:
    def __reduce__(self):
        import os
        return (os.system, ("touch SHOULD_NOT_EXIST",))


@pytest.mark.parametrize("payload", [
    pickle.dumps(np.array({"a": Exploit()}, dtype=object), protocol=2),
    pickle.dumps(np.array({"a": {"w": Exploit()}}, dtype=object), protocol=4),
    pickle.dumps(np.array({"a": {"w": __import__("collections").OrderedDict()}}, dtype=object), protocol=3),
], ids=["os.system", "nested", "other-class"])
def test_weight_file_with_other_objects_is_refused_without_running_it(tmp_path, monkeypatch, payload):
    monkeypatch.chdir(tmp_path)
    prefix = b.save(small_graph(), tmp_path / "m")
    write_npy_with_payload(prefix + ".npy", payload)
    with pytest.raises(ValueError, match="pickled object other than arrays.*refused"):
        MMdnnImporter(prefix)
    assert not (tmp_path / "SHOULD_NOT_EXIST").exists()


def py2_pickle(obj):
    """Pickles as Python 2 did: byte strings become 8-bit str (BINSTRING),
    which Python 3 decodes with the unpickler's encoding."""
    import io
    import struct

    class Py2Pickler(pickle._Pickler):
        dispatch = dict(pickle._Pickler.dispatch)

        def save_bytes(self, obj):
            self.write(pickle.BINSTRING + struct.pack("<i", len(obj)) + obj)
            self.memoize(obj)

        dispatch[bytes] = save_bytes

    f = io.BytesIO()
    Py2Pickler(f, protocol=2).dump(obj)
    return f.getvalue()


def test_python2_weight_file_is_read_as_latin1(tmp_path):
    data = np.array([1.5, -2.0], dtype=np.float32)
    assert any(c > 127 for c in data.tobytes())  # the default ASCII decoding fails on it
    prefix = b.save(small_graph(), tmp_path / "m")
    write_npy_with_payload(prefix + ".npy", py2_pickle(np.array({"n": {"w": data}}, dtype=object)))
    imp = MMdnnImporter(prefix)
    np.testing.assert_array_equal(imp.weights["n"]["w"], data)


@pytest.mark.parametrize("content, message", [
    (b"not a numpy file at all", "not a NumPy file"),
    (None, "does not hold a dictionary"),
    ("array", r"holds an array of shape \[2\] and type object, not a dictionary of weights"),
])
def test_bad_weight_files(tmp_path, content, message):
    prefix = b.save(small_graph(), tmp_path / "m")
    if content is None:
        np.save(prefix + ".npy", np.array(3.0))
    elif content == "array":
        np.save(prefix + ".npy", np.array([{"a": 1}, {"b": 2}], dtype=object), allow_pickle=True)
    else:
        with open(prefix + ".npy", "wb") as f:
            f.write(content)
    with pytest.raises(ValueError, match=message):
        MMdnnImporter(prefix)


def plain_npy_claiming(path, count):
    from numpy.lib import format as fmt

    with open(path, "wb") as f:
        fmt.write_array_header_1_0(f, {"descr": "<f4", "fortran_order": False, "shape": (count,)})
        f.write(b"\0" * 8)


@pytest.mark.parametrize("payload, message", [
    (b"\x80\x04\x95" + (1 << 28).to_bytes(8, "little") + b"N.", "does not hold an array"),  # a frame
    (b"\x80\x05\x96" + (1 << 28).to_bytes(8, "little") + b".", "is damaged"),  # a byte array
    (None, "is damaged"),  # a plain array's header
], ids=["frame", "bytearray", "plain"])
def test_lengths_claimed_by_a_damaged_weight_file_size_no_allocation(tmp_path, payload, message):
    import tracemalloc

    prefix = b.save(small_graph(), tmp_path / "m")
    if payload is None:
        plain_npy_claiming(prefix + ".npy", 1 << 26)
    else:
        write_npy_with_payload(prefix + ".npy", payload)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=message):
            MMdnnImporter(prefix)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 16 << 20


def test_graph_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        MMdnnImporter(str(tmp_path / "missing"))
    (tmp_path / "bad.pb").write_bytes(b"\xff\xff\xff\xff garbage")
    with pytest.raises(ValueError, match="bad.pb is damaged or is not an MMdnn IR graph"):
        MMdnnImporter(str(tmp_path / "bad"))
    with pytest.raises(TypeError):
        MMdnnImporter(42)
    with pytest.raises(TypeError):
        MMdnnImporter()
    with pytest.raises(TypeError):
        MMdnnImporter("a", None, [], "extra")


def test_an_importer_kept_by_its_plugin_is_freed(tmp_path):
    import gc
    import weakref

    prefix = b.save(small_graph(), tmp_path / "m")

    class Plugin:
        def __init__(self, importer):
            self.importer = importer  # the usual plug-in: keeps the importer it was made with

    imp = MMdnnImporter(prefix, user_ops=[type("S", (), {"MMdnnImporter": Plugin})()])
    imp.run()
    ref = weakref.ref(imp.user_ops[0])
    del imp
    gc.collect()
    assert ref() is None
