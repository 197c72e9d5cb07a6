"""The files a model names beside it (NNEF's graph text, quantisation text
and tensor files, ONNX external data, the MMdnn weight file) are read from
the model's directory alone, whatever links it holds and whatever another
process swaps in while the model is read: a link inside is followed, one
that leads out is refused, and a refusal never quotes what lies outside.

Each model is made with its format's own tools (the nnef package's tensor
writer, onnx.helper and onnx's external data helper, NumPy's .npy of a
pickled dictionary with the MMdnn IR schema), and every case runs once more
in a process where the kernel refuses openat2 (as an older kernel, or a
sandbox's seccomp filter, does), where the files are looked up one
component at a time."""
import contextlib
import os
import shutil
import socket
import sys

import nnef
import numpy as np
import onnx
import pytest
from onnx import TensorProto, external_data_helper, helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "corvish"))
import bxn_eval  # noqa: E402
import refused_calls  # noqa: E402
import irbuild  # noqa: E402
from kestrava_bxn.convert import ConversionError, convert_to_bytes  # noqa: E402
from kestrava_bxn.corvish import MMdnnImporter  # noqa: E402
from kestrava_bxn.dulmark import NNEFImporter  # noqa: E402
from other_process import another_process  # noqa: E402

# What lies outside every model: a value no model here holds, and the text
# of a file a refusal must not quote.
OUTSIDE_VALUE = 1000.0
SECRET = "root:x:0:0:secret-of-the-outside:/root:/bin/bash\n"
COUNT = 24  # side files of a model (each open is a chance for a swap)


# ---------------------------------------------------------------------------
# One model per kind of side file: make(model_dir, inside) writes it, its
# side files holding the inside values (inside=True) or the outside ones;
# load(model_dir) reads it and says which values it holds ("inside" or
# "outside"), or raises the conversion's refusal.

def _values(inside, i):
    return np.full([4], float(i) if inside else OUTSIDE_VALUE + i, np.float32)


def _nnef_graph(outputs="y", variables=COUNT, label="sub/w"):
    lines = ["version 1.0;", f"graph G( x ) -> ( {outputs} )", "{", "    x = external<scalar>(shape = [4]);"]
    terms = ["x"]
    for i in range(variables):
        lines.append(f"    w{i} = variable<scalar>(shape = [4], label = '{label}{i}');")
        terms.append(f"w{i}")
    lines.append(f"    {outputs} = add_n([{', '.join(terms)}]);" if variables else f"    {outputs} = relu(x);")
    lines.append("}")
    return "\n".join(lines) + "\n"


def make_nnef_tensors(directory, inside):
    os.makedirs(directory / "sub", exist_ok=True)
    (directory / "graph.nnef").write_text(_nnef_graph())
    for i in range(COUNT):
        with open(directory / "sub" / f"w{i}.dat", "wb") as f:
            nnef.write_tensor(f, _values(inside, i))


def load_nnef_tensors(directory):
    graph = NNEFImporter(str(directory), "nchw").graph
    got = [np.asarray(graph.tensors[f"w{i}"].data) for i in range(COUNT)]
    if all(np.array_equal(g, _values(True, i)) for i, g in enumerate(got)):
        return "inside"
    assert any(np.array_equal(g, _values(False, i)) for i, g in enumerate(got)), got
    return "outside"


def make_nnef_text(directory, inside):
    os.makedirs(directory, exist_ok=True)
    (directory / "graph.nnef").write_text(_nnef_graph("y" if inside else "secret", 0))


def load_nnef_text(directory):
    outputs = list(NNEFImporter(str(directory), "nchw").graph.outputs)
    return {"y": "inside", "secret": "outside"}[outputs[0]]


QUANT = '"y": linear_quantize(min = {}, max = 1.0, bits = 8);\n'


def make_nnef_quant(directory, inside):
    make_nnef_text(directory, True)
    (directory / "graph.quant").write_text(QUANT.format(0.0 if inside else -OUTSIDE_VALUE))


def load_nnef_quant(directory):
    quantization = NNEFImporter(str(directory), "nchw").graph.tensors["y"].quantization
    return {0.0: "inside", -OUTSIDE_VALUE: "outside"}[float(quantization["min"])]


def _onnx_model():
    nodes, inits, last = [], [], "x"
    for i in range(COUNT):
        nodes.append(helper.make_node("Add", [last, f"w{i}"], [f"s{i}"]))
        inits.append(onnx.numpy_helper.from_array(_values(True, i), f"w{i}"))
        last = f"s{i}"
    nodes.append(helper.make_node("Identity", [last], ["y"]))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def make_onnx(directory, inside):
    # (the data in one file, as torch's exporter keeps it)
    os.makedirs(directory / "sub", exist_ok=True)
    model = _onnx_model()
    for i, t in enumerate(model.graph.initializer):
        t.CopyFrom(onnx.numpy_helper.from_array(_values(inside, i), t.name))
    external_data_helper.convert_model_to_external_data(model, location="sub/w.bin", size_threshold=0)
    onnx.save_model(model, str(directory / "m.onnx"))


def load_onnx(directory):
    bxn = convert_to_bytes(str(directory / "m.onnx"))
    (y,) = bxn_eval.evaluate(bxn, {"x": np.zeros([4], np.float32)}).values()
    if np.allclose(y, sum(_values(True, i) for i in range(COUNT))):
        return "inside"
    assert np.all(y >= OUTSIDE_VALUE), y
    return "outside"


def make_mmdnn(directory, inside):
    os.makedirs(directory, exist_ok=True)
    g = irbuild.graph()
    irbuild.data_input(g, "x", [-1, 4])
    irbuild.node(g, "r", "Relu", ["x"])
    irbuild.save(g, directory / "m", {f"n{i}": {"weights": _values(inside, i)} for i in range(COUNT)})


def load_mmdnn(directory):
    weights = MMdnnImporter(str(directory / "m")).weights
    if all(np.array_equal(weights[f"n{i}"]["weights"], _values(True, i)) for i in range(COUNT)):
        return "inside"
    return "outside"


# kind: (make, load, the side file or directory to swap for a link out)
KINDS = {
    "nnef tensor files": (make_nnef_tensors, load_nnef_tensors, "sub"),
    "nnef graph text": (make_nnef_text, load_nnef_text, "graph.nnef"),
    "nnef quantisation text": (make_nnef_quant, load_nnef_quant, "graph.quant"),
    "onnx external data": (make_onnx, load_onnx, "sub"),
    "mmdnn weight file": (make_mmdnn, load_mmdnn, "m.npy"),
}
# How often the swap is made (s): the ONNX importer looked at where its data
# file lies before and after the open, which a swap every few milliseconds
# rarely passes between; one as fast as the system renames does.
SWAP_PERIOD = {"onnx external data": 0.0}


def loaded(load, directory):
    """What load gives, or the refusal's text ("refused: ...")."""
    try:
        return refused_calls.call(load, directory)
    except (ValueError, ConversionError) as e:
        return "refused: " + str(e)


@pytest.fixture
def model_and_outside(tmp_path):
    """A model directory of each kind, and a copy of it outside holding the
    outside values."""
    def make(kind):
        build, load, part = KINDS[kind]
        model, outside = tmp_path / "model", tmp_path / "outside"
        build(model, True)
        build(outside, False)
        return model, outside, load, part
    return make


# ---------------------------------------------------------------------------
# Links that stay inside, and links out

def _link(path, target):
    if os.path.lexists(path):
        shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
    os.symlink(target, path)


def _moved_inside(model, part):
    """part moved to model/real/part (what a link inside leads to)."""
    os.makedirs(model / "real", exist_ok=True)
    os.rename(model / part, model / "real" / part)
    return model / "real" / part


def make_link(link, model, outside, part):
    """part of the model made a link of the kind named."""
    if link == "relative link inside":
        _moved_inside(model, part)
        _link(model / part, os.path.join("real", part))
    elif link == "absolute link inside":
        _link(model / part, _moved_inside(model, part))
    elif link == "link climbing out and back inside":
        _moved_inside(model, part)
        _link(model / part, os.path.join("..", model.name, "real", part))
    elif link == "absolute link out":
        _link(model / part, outside / part)
    elif link == "relative link out":
        _link(model / part, os.path.join("..", outside.name, part))
    else:  # "link out by way of a link in the model"
        _link(model / "away", outside)
        _link(model / part, os.path.join("away", part))


LINKS = ["relative link inside", "absolute link inside", "link climbing out and back inside", "absolute link out",
         "relative link out", "link out by way of a link in the model"]


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_link_inside_is_followed_and_one_out_refused(model_and_outside, kind, link):
    model, outside, load, part = model_and_outside(kind)
    make_link(link, model, outside, part)
    got = loaded(load, model)
    if link.endswith("inside"):
        assert got == "inside"
        return
    assert got.startswith("refused: ") and "leads out of the model's directory" in got, got
    assert "\n" not in got


@pytest.mark.parametrize("kind", ["nnef graph text", "nnef quantisation text", "mmdnn weight file"])
def test_a_refusal_never_quotes_a_file_outside(model_and_outside, kind):
    # A link to a file of the system's (here a copy of one's form): what it
    # holds is never parsed, and its first token is in no refusal.
    model, outside, load, part = model_and_outside(kind)
    (outside / part).write_text(SECRET)
    _link(model / part, outside / part)
    got = loaded(load, model)
    assert got.startswith("refused: ") and "leads out of the model's directory" in got, got
    assert "root" not in got.replace(str(model), "")


NOT_REGULAR = {
    "a directory": lambda path: os.mkdir(path),
    "a FIFO": lambda path: os.mkfifo(path),
    "a socket": lambda path: socket.socket(socket.AF_UNIX).bind(path.name),  # (in its directory: names are short)
    "a dangling link": lambda path: os.symlink("nothing-there", path),
    "a link loop": lambda path: os.symlink(path.name, path),
}


@pytest.mark.parametrize("what", NOT_REGULAR)
def test_a_tensor_file_that_is_no_regular_file_is_refused_by_what_it_is(tmp_path, what, monkeypatch):
    model = tmp_path / "model"
    os.makedirs(model / "sub")
    monkeypatch.chdir(model / "sub")
    (model / "graph.nnef").write_text(_nnef_graph(variables=1))
    NOT_REGULAR[what](model / "sub" / "w0.dat")
    with pytest.raises(ValueError) as refused:
        refused_calls.call(NNEFImporter, str(model), "nchw")
    assert f"NNEF variable 'w0': the file '{model}/sub/w0.dat' is {what}" in str(refused.value)
    assert str(refused.value).endswith("not a regular file; nothing is read from it")


def test_a_missing_tensor_file_and_subdirectory_are_named(tmp_path):
    model = tmp_path / "model"
    os.makedirs(model)
    (model / "graph.nnef").write_text(_nnef_graph(variables=1))
    with pytest.raises(ValueError, match=r"NNEF variable 'w0' \(file '.*/sub/w0.dat'\): there is no such file$"):
        refused_calls.call(NNEFImporter, str(model), "nchw")
    os.symlink("nothing-there", model / "sub")  # (a dangling link on the way: no such file either)
    with pytest.raises(ValueError, match=r"NNEF variable 'w0' \(file '.*/sub/w0.dat'\): there is no such file$"):
        refused_calls.call(NNEFImporter, str(model), "nchw")


# ---------------------------------------------------------------------------
# Another process swaps a part of the model for a link out while it is read

SWAPPER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
print(flush=True)
while True:
    if libc.renameat2(-100, a, -100, b, 2) != 0:  # (AT_FDCWD, RENAME_EXCHANGE)
        sys.exit(f"renameat2: {os.strerror(ctypes.get_errno())}")
    time.sleep(float(sys.argv[3]))
"""


@contextlib.contextmanager
def swapping(path, link_target, period=0.003):
    """A second process exchanges `path` with a link to `link_target` every
    `period` seconds; left as it was at the end."""
    link = path.with_name(path.name + ".swap")
    os.symlink(link_target, link)
    with another_process(SWAPPER, path, link, period):
        yield
    if os.path.islink(path):
        os.remove(path)
        os.rename(link, path)
    else:
        os.remove(link)


LOADS = 100  # (before the kernel's rule, a tenth to a half of them read the values outside)


@pytest.mark.parametrize("kind", KINDS)
def test_a_part_swapped_for_a_link_out_while_the_model_is_read_is_never_read(model_and_outside, kind):
    model, outside, load, part = model_and_outside(kind)
    assert loaded(load, model) == "inside"
    seen = {"inside": 0, "outside": 0}
    refusals = set()
    with swapping(model / part, outside / part, SWAP_PERIOD.get(kind, 0.003)):
        for _ in range(LOADS):
            got = loaded(load, model)
            if got.startswith("refused: "):
                refusals.add(got)
            else:
                seen[got] += 1
    assert seen["outside"] == 0, f"{seen['outside']} of {LOADS} loads read the values outside"
    assert refusals, "no load met the swap"
    for text in refusals:
        assert "leads out of the model's directory" in text and "secret" not in text, text
    assert loaded(load, model) == "inside"


# ---------------------------------------------------------------------------
# The same where the kernel refuses openat2

@pytest.mark.parametrize("answer", ["ENOSYS", "EPERM"])
def test_every_case_again_where_openat2_is_refused(answer):
    proc = refused_calls.run_tests({"openat2": answer}, os.path.abspath(__file__), "-k", "not openat2_is_refused")
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]
    assert " passed" in proc.stdout
