"""The front end and command line as a user meets them: formats, failures,
output paths, options and the summary."""
import contextlib
import io
import os
import re
import pathlib
import stat
import sys
import tempfile
import types

import pytest

import bxnfile
from kestrava_bxn import boundary, conversion, convert
from kestrava_bxn._core import OpGraph

TESTS = pathlib.Path(__file__).parent
MODELS = TESTS / "fixtures" / "tflite" / "models"
RESNET = MODELS / "small_resnet_f32.tflite"
# The small ResNets' batch size is free: their conversion says it became 1.
RESNET_NOTICE = ""  # its free batch becomes 1 without a notice
sys.path.insert(0, str(TESTS / "wenlor"))
import tflbuild as tb  # noqa: E402
from tflbuild import T  # noqa: E402


def run(argv, capsys):
    rc = convert.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return rc, out, err


def snapshot(root):
    """Every entry under root: kind, permission bits and content or link."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                seen[p] = ("link", os.readlink(p))
            elif stat.S_ISREG(st.st_mode):
                seen[p] = ("file", stat.S_IMODE(st.st_mode), pathlib.Path(p).read_bytes())
            else:
                seen[p] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
    return seen


# ---------------------------------------------------------------------------
# Successful conversions

def test_converts_and_summarises_inputs_and_outputs(tmp_path, capsys):
    out = tmp_path / "net.bxn"
    rc, printed, err = run([RESNET, out], capsys)
    assert rc == 0 and err == RESNET_NOTICE
    m = bxnfile.model(out.read_bytes())
    assert m.Name() == b"net" and m.BlockSize() == 1024
    assert "Imported model has" in printed  # the importer's diagnostics stay
    summary = printed.splitlines()[-4:]
    assert summary[0] == f"model 'net': {m.LayersLength()} layers, {out.stat().st_size} bytes in {out}"
    assert summary[1] == (f"activation arena: {m.BlockCount()} blocks of 1024 bytes "
                          f"({m.BlockCount() * 1024} bytes)")
    assert summary[2:] == ["input  serving_default_image:0  [1, 32, 32, 3]  float32  the model's own order",
                           "output StatefulPartitionedCall_1:0  [1, 10]  float32"]
    umask = os.umask(0)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o666 & ~umask


def test_quiet_prints_the_summary_only(tmp_path, capsys):
    rc, printed, err = run([MODELS / "small_resnet_int8.tflite", tmp_path / "q.bxn", "--quiet", "--no-mem-map"],
                           capsys)
    assert rc == 0 and err == RESNET_NOTICE
    assert printed.splitlines() == [
        f"model 'q': 36 layers, {(tmp_path / 'q.bxn').stat().st_size} bytes in {tmp_path / 'q.bxn'}",
        "activation arena: none (no memory plan)",
        "input  serving_default_image:0  [1, 32, 32, 3]  int8  the model's own order",
        "output StatefulPartitionedCall_1:0  [1, 10]  int8"]


def test_version(capsys):
    from kestrava_bxn import __version__

    with pytest.raises(SystemExit) as e:
        convert.main(["--version"])
    assert e.value.code == 0 and capsys.readouterr().out == f"kestrava-convert {__version__}\n"


def test_options_reach_the_writer(tmp_path):
    labels = tmp_path / "labels.txt"
    labels.write_bytes(b"\xef\xbb\xbfcat\r\ndog\n")  # a byte-order mark is not part of the first label
    out = tmp_path / "o.bxn"
    assert convert.main([str(RESNET), str(out), "--name", "resnet", "--no-mem-map",
                         "--labels", str(labels), "--normalization", "0-1"]) == 0
    data = out.read_bytes()
    m = bxnfile.model(data)
    assert m.Name() == b"resnet" and m.BlockCount() is None
    assert [m.Labels(i) for i in range(m.LabelsLength())] == [b"cat", b"dog"]
    assert ("image_normalization", "0-1") in bxnfile.meta(data)


def test_symlink_output_replaces_its_target_and_keeps_modes(tmp_path, capsys):
    real = tmp_path / "real"
    real.mkdir()
    target = real / "model.bxn"
    target.write_bytes(OLD_BXN)
    target.chmod(0o640)
    link = tmp_path / "out.bxn"
    link.symlink_to(os.path.relpath(target, tmp_path))
    rc, _, err = run([RESNET, link, "-q"], capsys)
    assert rc == 0, err
    assert link.is_symlink() and os.readlink(link) == os.path.join("real", "model.bxn")
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert bxnfile.model(target.read_bytes()).Name() == b"out"
    assert sorted(os.listdir(tmp_path)) == ["out.bxn", "real"] and os.listdir(real) == ["model.bxn"]


# ---------------------------------------------------------------------------
# Failures: one line, exit 1, nothing left behind, existing output unchanged

def unsupported_tflite(path):
    names = ["TILE", "GATHER", "TILE"]
    tensors = [T("in", [1, 4])] + [T("out_%d" % i, [1, 4]) for i in range(len(names))]
    ops = [(i, [0], [i + 1]) for i in range(len(names))]
    path.write_bytes(tb.build(tensors, ops, [0], list(range(1, len(names) + 1)), names))
    return path


def unwritable_dir(tmp_path):
    d = tmp_path / "locked"
    d.mkdir()
    d.chmod(0o555)
    if os.access(d, os.W_OK):  # root ignores permission bits: try a directory the kernel refuses
        d.chmod(0o755)
        try:
            fd, name = tempfile.mkstemp(dir="/sys")
        except OSError:
            return pathlib.Path("/sys")
        os.close(fd)
        os.unlink(name)
        pytest.skip("no unwritable directory can be made here")
    return d


# An existing bxn file, told by its identifier: the output that may be replaced.
OLD_BXN = b"\x10\0\0\0BXNx previous output"


def _existing(tmp_path):
    keep = tmp_path / "keep.bxn"
    keep.write_bytes(OLD_BXN)
    keep.chmod(0o604)
    return keep


def _fifo(tmp_path):
    os.mkfifo(tmp_path / "pipe.bxn")
    return tmp_path / "pipe.bxn"


def _link_to_input(tmp_path):
    (tmp_path / "link.bxn").symlink_to(RESNET)
    return tmp_path / "link.bxn"


def _copy(tmp_path, name, data):
    p = tmp_path / name
    p.write_bytes(data)
    return p


def _nnef_dir(tmp_path):
    d = tmp_path / "m"
    (d / "sub").mkdir(parents=True)
    (d / "graph.nnef").write_text("version 1.0;\n")
    (d / "sub" / "w.dat").write_bytes(b"\x4e\xef\x01\x00")
    return d


def _mmdnn(tmp_path):
    (tmp_path / "ir.npy").write_bytes(b"\x93NUMPY weights")
    return _copy(tmp_path, "ir.pb", b"graph")


def _labels(tmp_path, data):
    return _copy(tmp_path, "labels.txt", data)


def _readback_with_linear(tmp_path):
    # The writer stores the fully-connected head as a linear layer, which the
    # reader does not read back.
    path = tmp_path / "model.bxn"
    with contextlib.redirect_stderr(io.StringIO()):
        convert.convert(str(RESNET), str(path))
    return path


CASES = {
    # name: (argv builder, expected text in the one line)
    "fifo output": (lambda d: [RESNET, _fifo(d)], "is not a regular file"),
    "directory output": (lambda d: [RESNET, d], "is a directory"),
    "output is the input": (lambda d: [_copy(d, "m.tflite", RESNET.read_bytes())] * 2,
                            "it is a file the input model is read from"),
    "link to the input": (lambda d: [RESNET, _link_to_input(d)], "it is a file the input model is read from"),
    "NNEF graph in the input directory": (lambda d: [_nnef_dir(d), d / "m" / "graph.nnef"],
                                          "cannot write '{output}': it is a file the input model is read from"),
    "NNEF tensor in the input directory": (lambda d: [_nnef_dir(d), d / "m" / "sub" / "w.dat"],
                                           "it is a file the input model is read from"),
    "NNEF tensor beside a graph file": (lambda d: [_nnef_dir(d) / "graph.nnef", d / "m" / "sub" / "w.dat"],
                                        "it is a file the input model is read from"),
    "MMdnn weights": (lambda d: [_mmdnn(d), d / "ir.npy"], "it is a file the input model is read from"),
    "MMdnn weights, prefix given": (lambda d: [_mmdnn(d).with_suffix(""), d / "ir.npy"],
                                    "it is a file the input model is read from"),
    "existing file that is not bxn": (lambda d: [RESNET, _copy(d, "other.tflite", RESNET.read_bytes())],
                                      "cannot write '{output}': it exists and is not a bxn file, and is left as it is"),
    "missing directory": (lambda d: [RESNET, d / "nodir" / "o.bxn"], "directory '{output_dir}' does not exist"),
    "unwritable directory": (lambda d: [RESNET, unwritable_dir(d) / "o.bxn"], "cannot write"),
    "missing labels": (lambda d: [RESNET, _existing(d), "--labels", d / "nope.txt"],
                       "cannot read labels '{labels}': No such file or directory"),
    "labels is a directory": (lambda d: [RESNET, _existing(d), "--labels", d], "Is a directory"),
    "labels not UTF-8": (lambda d: [RESNET, _existing(d), "--labels", _labels(d, b"cat\n\xff\n")],
                         "not UTF-8 text (byte 0xff at offset 4)"),
    "labels not UTF-8 after a byte-order mark": (
        lambda d: [RESNET, _existing(d), "--labels", _labels(d, b"\xef\xbb\xbfcat\n\xff\n")],
        "not UTF-8 text (byte 0xff at offset 7)"),
    "unsupported operators": (lambda d: [unsupported_tflite(d / "u.tflite"), _existing(d)],
                              "cannot convert '{model}': operators this converter does not convert: TILE (2), "
                              "GATHER (1)"),
    "unreadable layer type": (lambda d: [_readback_with_linear(d), _existing(d)],
                              "': layer 28 ('small_resnet/logits/MatMul2') is a linear layer, which the reader cannot read back"),
    "damaged model": (lambda d: [_copy(d, "bad.tflite", b"\0" * 64), _existing(d)], "bad.tflite': The TFLite model"),
    # The importer names the file when used on its own; the line names it once.
    "model without operators": (lambda d: [_copy(d, "e.tflite", tb.build([T("x", [1, 4])], [], [0], [0], [])),
                                           _existing(d)],
                                "cannot convert '{model}': the TFLite model holds no operator"),
    "missing model": (lambda d: [d / "none.tflite", _existing(d)], "cannot convert '{model}': no such file"),
    "unknown format": (lambda d: [_copy(d, "m.xyz", b"junk"), _existing(d)],
                       "cannot convert '{model}': unknown model format '.xyz'"),
    "empty model name": (lambda d: [RESNET, _existing(d), "--name", ""], "cannot convert '{model}': the model name is empty (--name ''): leave it out for the default"),
}


@pytest.mark.parametrize("case", CASES)
def test_failures_end_in_one_line(case, tmp_path, capsys):
    build, expected = CASES[case]
    argv = build(tmp_path)
    before = snapshot(tmp_path)
    rc, _, err = run(argv, capsys)
    assert rc == 1
    assert err.count("\n") == 1 and err.startswith("kestrava-convert: error: "), err
    labels = argv[argv.index("--labels") + 1] if "--labels" in argv else None
    assert expected.format(model=argv[0], output=argv[1], output_dir=os.path.dirname(argv[1]), labels=labels) in err
    # One sentence that says what is wrong, never a Python class name.
    assert not any(f"{name}:" in err for name in ("KeyError", "ValueError", "TypeError", "IndexError"))
    assert snapshot(tmp_path) == before


def test_writer_key_error_keeps_its_note_in_the_one_line(tmp_path, monkeypatch, capsys):
    # A model output with no layer: the writer's KeyError carries only the
    # name; its note says why, and the one line must keep it.
    from kestrava_bxn.wenlor import TFLiteImporter
    data = tb.build([T("x", [1]), T("y", [1])], [(0, [0], [1])], [0], [1], ["RELU"])
    graph, inputs, _ = TFLiteImporter(data).run()
    monkeypatch.setattr(conversion, "_import",
                        lambda *a, **k: conversion._Imported(conversion.ModelGraph(graph, inputs, ["nowhere"]), {}))
    model = _copy(tmp_path, "m.tflite", data)
    rc, _, err = run([model, tmp_path / "o.bxn"], capsys)
    assert rc == 1 and err.count("\n") == 1
    assert err == (f"kestrava-convert: error: cannot convert '{model}': 'nowhere' not found (model output 'nowhere' "
                   "has no layer: it is no node of the graph)\n")
    assert os.listdir(tmp_path) == ["m.tflite"]


def test_device_output_is_refused(capsys):
    rc, _, err = run([RESNET, os.devnull], capsys)
    assert rc == 1 and "is not a regular file" in err
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)


def test_writer_error_removes_the_temporary_file(tmp_path, monkeypatch):
    def boom(*a, **k):
        raise ValueError("boom")

    monkeypatch.setattr(conversion, "_import", boom)
    model = _copy(tmp_path, "m.tflite", b"")
    with pytest.raises(ValueError):
        convert.convert(str(model), str(tmp_path / "o.bxn"))
    assert os.listdir(tmp_path) == ["m.tflite"]


# ---------------------------------------------------------------------------
# Dispatch of the other formats, through stand-in importer modules

class FakeImporter:
    """Records how it was made; run() imports the small TFLite model."""
    made = []

    def __init__(self, *args, **kwargs):
        FakeImporter.made.append((type(self).__name__, args, kwargs))

    def run(self):
        from kestrava_bxn.wenlor import TFLiteImporter

        # (its notice that the model's free batch became 1 is not the fake's:
        # the command line's notices go to the stream of its call)
        call = boundary.current()
        kept = call.notices if call is not None else None
        if call is not None:
            call.notices = io.StringIO()
        try:
            with contextlib.redirect_stderr(io.StringIO()):
                return TFLiteImporter(str(RESNET)).run()
        finally:
            if call is not None:
                call.notices = kept


@pytest.fixture
def fake_modules(monkeypatch):
    """Installs importer modules; `install(module, cls)` gives one that class
    (cls None: a module without its class yet)."""
    FakeImporter.made = []

    def install(module, name, cls=FakeImporter):
        mod = types.ModuleType(module)
        if cls is not None:
            setattr(mod, name, type(name, (cls,), {}))
        monkeypatch.setitem(sys.modules, module, mod)

    return install


FORMATS = {
    "onnx": ("kestrava_bxn.pilvane", "ONNXImporter", "ONNX", lambda d: _copy(d, "m.onnx", b"x"),
             lambda p: ((str(p),), {})),
    "nnef directory": ("kestrava_bxn.dulmark", "NNEFImporter", "NNEF", lambda d: d,
                       lambda p: ((str(p), "nhwc"), {})),
    "nnef graph file": ("kestrava_bxn.dulmark", "NNEFImporter", "NNEF", lambda d: _copy(d, "graph.nnef", b"x"),
                        lambda p: ((str(p), "nhwc"), {})),
    "mmdnn graph file": ("kestrava_bxn.corvish", "MMdnnImporter", "MMdnn IR", lambda d: _copy(d, "ir.pb", b"x"),
                         lambda p: ((str(p)[:-3],), {})),
    "mmdnn prefix": ("kestrava_bxn.corvish", "MMdnnImporter", "MMdnn IR",
                     lambda d: pathlib.Path(str(_copy(d, "ir.pb", b"x"))[:-3]), lambda p: ((str(p),), {})),
}


@pytest.mark.parametrize("fmt", FORMATS)
def test_formats_convert_once_their_importer_exists(fmt, fake_modules, tmp_path, capsys):
    module, cls, title, make_input, expected_args = FORMATS[fmt]
    (tmp_path / "in").mkdir()
    src = make_input(tmp_path / "in")
    out = tmp_path / "o.bxn"
    fake_modules(module, cls, cls=None)
    rc, _, err = run([src, out, "--nnef-format", "nhwc"], capsys)
    assert rc == 1 and err == f"kestrava-convert: error: cannot convert '{src}': {title} models cannot be converted " \
                              f"yet: this build has no {title} importer\n"
    assert not out.exists() and title not in "".join(convert.formats())

    fake_modules(module, cls)
    rc, _, err = run([src, out, "--nnef-format", "nhwc", "-q"], capsys)
    assert rc == 0, err
    assert FakeImporter.made == [(cls, *expected_args(src))]
    assert bxnfile.model(out.read_bytes()).Name() == b"o"
    assert any(f.startswith(title + " (") for f in convert.formats())
    with pytest.raises(SystemExit):
        convert.main(["--help"])
    assert title + " (" in " ".join(capsys.readouterr().out.split())


class Reporting(FakeImporter):
    unsupported_ops = ["Foo", "Bar", "Foo"]


class Exiting(FakeImporter):
    def run(self):
        print("Found Variable in graph, graph may not be trained. Try exporting a trained frozen graph or convert "
              "variables to constants")
        stop = SystemExit(-1)
        stop.kestrava_importer_exit = True  # as the MMdnn importer marks its own
        raise boundary.own(stop)


class UnknownOp(FakeImporter):
    def run(self):
        g = OpGraph()
        g.add_node("in", op="external", output_shape=[1, 4])
        g.add_node("x", op="nosuch", output_shape=[1, 4])
        g.add_edge("in", "x")
        return g, ["in"], ["x"]


@pytest.mark.parametrize("cls, expected", [
    (Reporting, "cannot convert '%s': operators this converter does not convert: Foo (2), Bar (1)"),
    (Exiting, "cannot convert '%s': the importer stopped (exit status -1): a graph that holds variables (VariableV2)"),
    (UnknownOp, "cannot convert '%s': operations without a bxn layer writer, which no bxn layer computes as they stand: "
                "nosuch (1: 'x')"),
], ids=["unsupported ops", "VariableV2 exit", "op without writer"])
def test_importer_failures_stop_before_the_writer(cls, expected, fake_modules, tmp_path, capsys):
    # The stand-ins import a model that converts: an output left unchanged
    # shows that the writer did not run.
    src = _copy(tmp_path, "ir.pb", b"x")
    keep = _existing(tmp_path)
    fake_modules("kestrava_bxn.corvish", "MMdnnImporter", cls)
    before = snapshot(tmp_path)
    rc, _, err = run([src, keep], capsys)
    assert rc == 1 and err.count("\n") == 1
    assert expected % src in err
    assert snapshot(tmp_path) == before


class ReportingThenFailing(FakeImporter):
    unsupported_ops = ["Conv"]

    def run(self):
        raise boundary.own(KeyError("c"))  # the graph lost the node a later step looks for (the importer's own)


def test_reported_operators_are_named_when_the_import_then_fails(fake_modules, tmp_path, capsys):
    src = _copy(tmp_path, "m.onnx", b"x")
    fake_modules("kestrava_bxn.pilvane", "ONNXImporter", ReportingThenFailing)
    rc, _, err = run([src, tmp_path / "o.bxn"], capsys)
    assert rc == 1 and err == f"kestrava-convert: error: cannot convert '{src}': operators this converter does not " \
                              "convert: Conv (1)\n"
    assert sorted(os.listdir(tmp_path)) == ["m.onnx"]


def test_an_empty_existing_output_is_replaced(tmp_path, capsys):
    out = _copy(tmp_path, "made.bxn", b"")
    rc, _, err = run([RESNET, out, "-q"], capsys)
    assert rc == 0, err
    assert bxnfile.model(out.read_bytes()).Name() == b"made"


def test_missing_importer_dependency_names_the_package(monkeypatch, tmp_path, capsys):
    # The NNEF importer module loads the nnef parser; without it the line
    # names the parser and what to install, and --help says so too.
    monkeypatch.setitem(sys.modules, "kestrava_bxn.dulmark", None)
    monkeypatch.setitem(sys.modules, "nnef", None)
    rc, _, err = run([tmp_path, tmp_path / "o.bxn"], capsys)
    assert rc == 1 and err.count("\n") == 1
    assert err.startswith(f"kestrava-convert: error: cannot convert '{tmp_path}': NNEF models need the Python "
                          "package 'nnef', which does not load (")
    assert err.endswith("): install it with 'pip install nnef'\n")
    with pytest.raises(SystemExit):
        convert.main(["--help"])
    helped = " ".join(capsys.readouterr().out.split())
    assert "Not available here: NNEF models need the Python package 'nnef'" in helped


def test_labels_end_without_empty_labels_and_a_count_that_does_not_fit_warns(tmp_path, capsys):
    labels = _labels(tmp_path, b"cat\ndog\n\n")
    out = tmp_path / "o.bxn"
    rc, _, err = run([RESNET, out, "-q", "--labels", labels], capsys)
    assert rc == 0
    m = bxnfile.model(out.read_bytes())
    assert [m.Labels(i) for i in range(m.LabelsLength())] == [b"cat", b"dog"]
    assert err == RESNET_NOTICE + ("warning: 2 labels for a model output of 10 classes (the size of its last "
                                   "dimension)\n")
    labels.write_text("".join(f"class {i}\n" for i in range(10)))
    rc, _, err = run([RESNET, out, "-q", "--labels", labels], capsys)
    assert rc == 0 and err == RESNET_NOTICE


def test_quiet_keeps_the_warning_that_an_activation_is_dropped(tmp_path, capsys):
    # Fused activation code 4 (TANH) is applied by no TensorFlow Lite kernel:
    # the converted model computes the sum without it, and the user must hear of it.
    model = tb.build([T("x", [1, 4]), T("y", [1, 4]), T("out", [1, 4])],
                     [(0, [0, 1], [2], {"type": "AddOptions", "fields": {"fused_activation_function": 4}})],
                     [0, 1], [2], ["ADD"])
    src = _copy(tmp_path, "add.tflite", model)
    rc, printed, err = run([src, tmp_path / "o.bxn", "--quiet"], capsys)
    assert rc == 0
    assert err == "WARNING: Fused Activation Code 4 not supported" + " " * 17 + "defaulting to no activation.\n"
    assert printed.startswith("model 'o': ")


# ---------------------------------------------------------------------------
# The Python function refuses what the command line refuses, with its text

def onnx_tile(path):
    import onnx
    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node("Tile", ["x", "reps"], ["y"], name="/Tile")], "tile",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4])],
        [helper.make_tensor("reps", TensorProto.INT64, [2], [2, 1])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return path


def nnef_tile(path):
    # An operation the NNEF importer passes through unconverted: written as
    # it stands, the file would give [1, 8, 8, 3] where NNEF gives [1, 3, 16, 16].
    path.write_text("version 1.0;\ngraph G( input ) -> ( output )\n{\n"
                    "    input = external<scalar>(shape = [1, 3, 8, 8]);\n"
                    "    output = tile(input, repeats = [1, 1, 2, 2]);\n}\n")
    return path


def nnef_conv_graph(path):
    # Read alone, a graph file has no weights: the importer makes up the
    # variables' values.
    path.write_text("version 1.0;\ngraph G( input ) -> ( output )\n{\n"
                    "    input = external<scalar>(shape = [1, 3, 8, 8]);\n"
                    "    w = variable<scalar>(shape = [2, 3, 3, 3], label = 'w');\n"
                    "    b = variable<scalar>(shape = [1, 2], label = 'b');\n"
                    "    output = conv(input, w, b);\n}\n")
    return path


REFUSED = {
    "TFLite operators": (lambda d: unsupported_tflite(d / "u.tflite"),
                         "operators this converter does not convert: TILE (2), GATHER (1)"),
    "ONNX Tile": (lambda d: onnx_tile(d / "tile.onnx"), "operators this converter does not convert: Tile (1)"),
    "NNEF pass-through": (lambda d: nnef_tile(d / "tile.nnef"),
                          "operators this converter does not convert: tile (1)"),
    "NNEF graph file without its weights": (lambda d: nnef_conv_graph(d / "conv.nnef"),
                                            "the graph file has 2 variables (w, b) whose weights are read only from "
                                            "the model's directory"),
    "bxn layer the reader cannot read": (_readback_with_linear,
                                         "': layer 28 ('small_resnet/logits/MatMul2') is a linear layer, which the reader cannot read back"),
    "damaged TFLite file": (lambda d: _copy(d, "bad.tflite", b"\0" * 64), "The TFLite model"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_refused_models_fail_alike_in_python_and_on_the_command_line(case, tmp_path, capsys):
    build, expected = REFUSED[case]
    model = build(tmp_path)
    out = tmp_path / "o.bxn"
    with pytest.raises(convert.ConversionError) as refused:
        convert.convert_to_bytes(str(model))
    text = str(refused.value)
    assert text.startswith(f"cannot convert '{model}': ") and expected in text and "\n" not in text
    with pytest.raises(convert.ConversionError) as written:
        convert.convert(str(model), str(out))
    assert str(written.value) == text and not out.exists()
    capsys.readouterr()
    rc, _, err = run([model, out, "-q"], capsys)
    assert rc == 1 and err == f"kestrava-convert: error: {text}\n"  # the line alone, no notice before it
    assert not out.exists()


def _graph(*nodes):
    g = OpGraph()
    for name, op in nodes:
        g.add_node(name, op=op, output_shape=[1, 4])
    return g


@pytest.mark.parametrize("model_graph, expected", [
    (lambda: convert.ModelGraph(_graph(("in", "external"), ("x", "nosuch")), ["in"], ["x"]),
     "cannot convert the ModelGraph: operations without a bxn layer writer, which no bxn layer computes as they "
     "stand: nosuch (1: 'x')"),
    # (the names a program's graph holds, of any length, cut short)
    (lambda: convert.ModelGraph(_graph(("in", "external"), ("x" * 10**6, "n" * 10**6)), ["in"], ["x" * 10**6]),
     "cannot convert the ModelGraph: operations without a bxn layer writer, which no bxn layer computes as they "
     f"stand: {'n' * 256}... (1000000 characters) (1: '{'x' * 256}...' (1000000 characters))"),
    (lambda: convert.ModelGraph(_graph(), [], []),
     "cannot convert the ModelGraph: the model is empty (it holds no operations)"),
    (lambda: convert.ModelGraph(_graph(("in", "external")), ["in"], []),
     "cannot convert the ModelGraph: the model has no outputs"),
], ids=["op without writer", "long names", "empty", "no outputs"])
def test_a_model_graph_gets_the_same_checks(model_graph, expected, tmp_path):
    with pytest.raises(convert.ConversionError, match="^" + re.escape(expected) + "$"):
        convert.convert_to_bytes(model_graph())
    with pytest.raises(convert.ConversionError, match="^" + re.escape(expected) + "$"):
        convert.convert(model_graph(), tmp_path / "o.bxn")
    assert os.listdir(tmp_path) == []


def test_python_function_returns_the_command_line_file(tmp_path, capsys):
    out = tmp_path / "net.bxn"
    assert run([RESNET, out, "-q"], capsys)[0] == 0
    assert convert.convert_to_bytes(RESNET, name="net") == out.read_bytes()
    assert bxnfile.model(convert.convert_to_bytes(RESNET)).Name() == RESNET.stem.encode()


# ---------------------------------------------------------------------------
# bxn -> bxn keeps what the file holds

def test_bxn_round_trip_keeps_name_labels_normalisation_and_element_types(tmp_path, capsys):
    quant = {"scale": [0.5], "zero_point": [-3], "axis": 0}
    model = tb.build([T("x", [1, 4], tb.INT8, quant=quant), T("y", [1, 4], tb.INT8, quant=quant),
                      T("out", [1, 4], tb.INT8, quant=quant)],
                     [(0, [0, 1], [2], {"type": "AddOptions", "fields": {"fused_activation_function": 0}})],
                     [0, 1], [2], ["ADD"])
    labels = _labels(tmp_path, b"a\nb\nc\nd\n")
    first, second = tmp_path / "a.bxn", tmp_path / "b.bxn"
    assert run([_copy(tmp_path, "m.tflite", model), first, "-q", "--name", "kept", "--labels", labels,
                "--normalization", "0-1"], capsys)[0] == 0
    rc, printed, err = run([first, second, "-q"], capsys)
    assert rc == 0, err
    a, b = first.read_bytes(), second.read_bytes()
    ma, mb = bxnfile.model(a), bxnfile.model(b)
    assert mb.Name() == b"kept"
    assert [mb.Labels(i) for i in range(mb.LabelsLength())] == [b"a", b"b", b"c", b"d"]
    assert ("image_normalization", "0-1") in bxnfile.meta(b)
    for m in (ma, mb):
        assert [m.Layers(m.Inputs(i)).Name() for i in range(m.InputsLength())] == [b"x", b"y"]
    types = lambda m: {m.Layers(i).Name(): m.Layers(i).Datatype() for i in range(m.LayersLength())}
    assert types(mb) == types(ma) and types(mb)[b"out"] is not None
    assert "no element type" not in printed and printed.splitlines()[-1].endswith("int8")
    # Options still override what the file holds.
    assert run([first, second, "-q", "--name", "new", "--normalization", "none"], capsys)[0] == 0
    assert bxnfile.model(second.read_bytes()).Name() == b"new"
    assert ("image_normalization", "none") in bxnfile.meta(second.read_bytes())


def test_an_nnef_graph_file_with_many_variables_names_the_first_and_the_count(tmp_path):
    body = "".join(f"    v{i} = variable<scalar>(shape = [1, 3, 4, 4], label = 'v{i}');\n"
                   f"    t{i + 1} = add(t{i}, v{i});\n" for i in range(7))
    graph = tmp_path / "g.nnef"
    graph.write_text("version 1.0;\ngraph G( t0 ) -> ( t7 )\n{\n    t0 = external<scalar>(shape = [1, 3, 4, 4]);\n"
                     + body + "}\n")
    with pytest.raises(convert.ConversionError) as refused:
        convert.convert_to_bytes(str(graph))
    assert str(refused.value) == (f"cannot convert '{graph}': the graph file has 7 variables (v0, v1, v2, v3, v4, "
                                  "...) whose weights are read only from the model's directory: give the directory "
                                  "that holds graph.nnef and its .dat files")


# ---------------------------------------------------------------------------
# What the conversion writes to standard error is shown when it succeeds

class Noticing(FakeImporter):
    def run(self):
        from kestrava_bxn import _core

        _core.warn_line("notice: input 'x' has free sizes, fixed to [1, 224, 224, 3]")
        return super().run()


class NoticingThenFailing(FakeImporter):
    def run(self):
        from kestrava_bxn import _core

        _core.warn_line("notice: input 'x' has free sizes, fixed to [1, 224, 224, 3]")
        raise boundary.own(ValueError("node 'y': no such operand"))  # (the importer's refusal)


@pytest.mark.parametrize("quiet", [[], ["-q"]], ids=["", "quiet"])
def test_notices_reach_standard_error_only_when_the_conversion_succeeds(quiet, fake_modules, tmp_path, capsys):
    src = _copy(tmp_path, "m.onnx", b"x")
    fake_modules("kestrava_bxn.pilvane", "ONNXImporter", Noticing)
    rc, printed, err = run([src, tmp_path / "o.bxn"] + quiet, capsys)
    assert rc == 0 and err == "notice: input 'x' has free sizes, fixed to [1, 224, 224, 3]\n"
    assert printed.startswith("model 'o'") == bool(quiet)
    fake_modules("kestrava_bxn.pilvane", "ONNXImporter", NoticingThenFailing)
    rc, _, err = run([src, tmp_path / "p.bxn"] + quiet, capsys)
    assert rc == 1 and err == f"kestrava-convert: error: cannot convert '{src}': node 'y': no such operand\n"


# ---------------------------------------------------------------------------
# An MMdnn IR whose weight file is missing

class WithoutWeights(FakeImporter):
    missing_weights = [f"conv{i}" for i in range(1, 8)]


class WithoutOneWeight(FakeImporter):
    missing_weights = ["fc"]
    weights_path = "/elsewhere/ir.npy"


@pytest.mark.parametrize("cls, npy, expected", [
    (WithoutWeights, False, "cannot convert '{src}': the weight file '{npy}' is missing, and the graph has 7 nodes "
                            "that need weights (conv1, conv2, conv3, conv4, conv5, ...)"),
    (WithoutWeights, True, "cannot convert '{src}': the weight file '{npy}' holds no weights for 7 nodes that need "
                           "weights (conv1, conv2, conv3, conv4, conv5, ...)"),
    (WithoutOneWeight, False, "cannot convert '{src}': the weight file '/elsewhere/ir.npy' is missing, and the "
                              "graph has 1 node that needs weights (fc)"),
], ids=["missing", "without them", "the importer's path"])
def test_an_mmdnn_ir_whose_weights_are_missing_is_refused(cls, npy, expected, fake_modules, tmp_path, capsys):
    src = _copy(tmp_path, "ir.pb", b"x")
    if npy:
        _copy(tmp_path, "ir.npy", b"x")
    fake_modules("kestrava_bxn.corvish", "MMdnnImporter", cls)
    rc, _, err = run([src, tmp_path / "o.bxn", "-q"], capsys)
    assert rc == 1 and err == "kestrava-convert: error: " + expected.format(src=src, npy=tmp_path / "ir.npy") + "\n"
    assert not (tmp_path / "o.bxn").exists()


# ---------------------------------------------------------------------------
# The Python functions' arguments

@pytest.mark.parametrize("kwargs, expected", [
    ({"labels": "cats.txt"}, "labels must be a list of strings, not str"),
    ({"labels": b"cat"}, "labels must be a list of strings, not bytes"),
    ({"labels": {"cat", "dog"}}, "labels must be a list of strings, not set"),
    ({"labels": ["cat", 2]}, "labels[1] must be a string, not int (2)"),
    ({"label": ["cat"]}, "unknown keyword argument 'label'"),
], ids=["str", "bytes", "set", "not a string", "unknown keyword"])
def test_the_python_functions_check_their_arguments_first(kwargs, expected, tmp_path, capsys):
    # The model does not exist: the TypeError comes before it is looked at.
    for call in (lambda: convert.convert(str(tmp_path / "none.tflite"), str(tmp_path / "o.bxn"), **kwargs),
                 lambda: convert.convert_to_bytes(str(tmp_path / "none.tflite"), **kwargs)):
        with pytest.raises(TypeError) as refused:
            call()
        assert str(refused.value).startswith(expected)
    assert capsys.readouterr() == ("", "") and os.listdir(tmp_path) == []


def test_labels_may_be_any_sequence_of_strings(capsys):
    data = convert.convert_to_bytes(RESNET, labels=tuple(f"class {i}" for i in range(10)), mem_map=False)
    m = bxnfile.model(data)
    assert [m.Labels(i) for i in range(m.LabelsLength())] == [f"class {i}".encode() for i in range(10)]


def test_standard_output_as_output_is_refused(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    rc, _, err = run([RESNET, "-"], capsys)
    assert rc == 1 and err == ("kestrava-convert: error: cannot write '-': the output must be a file path "
                               "(standard output is not written to; give ./- for a file named '-')\n")
    assert os.listdir(tmp_path) == []


def test_a_usage_error_exits_2_with_the_usage_lines(capsys):
    with pytest.raises(SystemExit) as e:
        convert.main([str(RESNET), "o.bxn", "--nnef-format", "nwhc"])
    err = capsys.readouterr().err
    assert e.value.code == 2 and err.startswith("usage: kestrava-convert ") and "invalid choice: 'nwhc'" in err


@pytest.mark.parametrize("existing", [False, True], ids=["new file", "file replaced"])
def test_a_relative_output_path(tmp_path, monkeypatch, capsys, existing):
    # A bare file name, in the working directory: made anew, or replacing a bxn file there.
    monkeypatch.chdir(tmp_path)
    if existing:
        assert run([RESNET, "m.bxn", "-q"], capsys)[0] == 0
        os.utime("m.bxn", (0, 0))
    rc, _, err = run([RESNET, "m.bxn", "-q"], capsys)
    assert rc == 0 and "error" not in err and os.listdir(tmp_path) == ["m.bxn"]
    assert bxnfile.model(pathlib.Path("m.bxn").read_bytes()).LayersLength() > 0
    assert os.stat("m.bxn").st_mtime > 0


def test_the_command_ends_through_the_interpreters_exit(tmp_path):
    # A file the user's start-up code keeps open (sitecustomize) gets what
    # it was given at exit, as after any Python program.
    import subprocess

    site = tmp_path / "site"
    site.mkdir()
    said = tmp_path / "said.txt"
    (site / "sitecustomize.py").write_text(f"import atexit\nlog = open({str(said)!r}, 'w')\nlog.write('start ')\n"
                                           "atexit.register(log.write, 'exit')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(site)] + [p for p in sys.path if p]))
    child = subprocess.run([sys.executable, "-m", "kestrava_bxn.convert", str(RESNET), str(tmp_path / "m.bxn"), "-q"], env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert said.read_text() == "start exit"


@pytest.mark.parametrize("make", ["chain_onnx", "chain_nnef"])
def test_the_command_sweeps_no_old_objects_while_it_converts(make, tmp_path):
    # The command's own process: the interpreter's collector looks at young
    # objects only (a sweep of a million nodes' records holds a signal for
    # most of a second). Without that, these models take one or two.
    import subprocess

    import chain_models

    model = getattr(chain_models, make)(tmp_path / ("m.onnx" if make == "chain_onnx" else "m.nnef"), 20000)
    site = tmp_path / "site"
    site.mkdir()
    said = tmp_path / "said.txt"
    (site / "sitecustomize.py").write_text(
        "import atexit, gc\nseen = []\n"
        "gc.callbacks.append(lambda phase, info: seen.append(info['generation']) if phase == 'start' else None)\n"
        f"atexit.register(lambda: open({str(said)!r}, 'w').write(' '.join(map(str, seen))))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(site)] + [p for p in sys.path if p]))
    child = subprocess.run([sys.executable, "-m", "kestrava_bxn.convert", str(model), str(tmp_path / "m.bxn"), "-q"],
                           env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    generations = [int(g) for g in said.read_text().split()]
    assert generations and 2 not in generations  # (young ones still collected)


def test_main_called_by_a_program_leaves_its_collector_alone(tmp_path, capsys):
    import gc

    before = gc.get_threshold()
    assert convert.main([str(RESNET), str(tmp_path / "m.bxn"), "-q"]) == 0
    assert gc.get_threshold() == before
