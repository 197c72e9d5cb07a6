"""How handlers are registered, for every importer: one table per format,
each name once (a name registered twice refuses the module's load, naming
both places: for each module's real table, tests/test_cross_format.py), and
the committed listing of operators made from the tables."""
import importlib
import pathlib
import re
import sys

import pytest

from kestrava_bxn import _core

ROOT = pathlib.Path(__file__).resolve().parents[1]
FORMATS = {"TensorFlow Lite": "wenlor", "ONNX": "pilvane", "NNEF": "dulmark", "MMdnn": "corvish"}


def test_version_ranges_of_one_name_may_not_overlap():
    _core._refuse_duplicates("ONNX", [("Softmax", "a:1, entry 1", 0, 13), ("Softmax", "b:2, entry 1", 13, 0)])
    with pytest.raises(ImportError, match="ONNX operator Softmax is registered twice: at a:1, entry 1 and at b:2"):
        _core._refuse_duplicates("ONNX", [("Softmax", "a:1, entry 1", 0, 13), ("Softmax", "b:2, entry 1", 11, 0)])


def test_version_ranges_of_one_name_are_adjacent():
    _core._refuse_duplicates("ONNX", [("Pad", "a:1, entry 1", 1, 11), ("Pad", "b:2, entry 1", 11, 18),
                                      ("Pad", "c:3, entry 1", 18, 0)])
    with pytest.raises(ImportError) as e:
        _core._refuse_duplicates("ONNX", [("Pad", "c:3, entry 1", 18, 0), ("Pad", "a:1, entry 1", 1, 11)])
    assert str(e.value) == ("ONNX operator Pad is registered for sets 1 to 10 at a:1, entry 1 and for sets 18 on at "
                            "c:3, entry 1, which leave sets 11 to 17 without a handler; the ranges of one operator "
                            "are adjacent")


def test_the_onnx_schema_the_build_read_is_the_pinned_one(tmp_path):
    # The operator versions are generated from the onnx that pyproject.toml's
    # build requirements pin; the generator refuses any other.
    import subprocess

    import onnx
    from kestrava_bxn import pilvane

    pin = re.search(r'"onnx==([^"]+)"', (ROOT / "pyproject.toml").read_text().split("[project]")[0]).group(1)
    out = tmp_path / "v.inc"
    gen = ROOT / "src" / "pilvane" / "gen_versions.py"
    made = subprocess.run([sys.executable, str(gen), str(out)], capture_output=True, text=True)
    if onnx.__version__ == pin:
        assert made.returncode == 0, made.stderr
        assert f'#define KESTRAVA_ONNX_NEWEST_SET {pilvane.newest_opset}\n' in out.read_text()
    else:
        assert made.returncode != 0 and f"pins onnx {pin}" in made.stderr


def test_every_place_names_the_handler_file():
    for module in FORMATS.values():
        for e in importlib.import_module("kestrava_bxn." + module)._operator_table():
            path = e["place"].split(":")[0]
            assert (ROOT / path).is_file(), e
            assert e["handler"].split("<")[0].split("::")[-1] in (ROOT / path).read_text(), e


def test_the_committed_listing_is_current():
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        import gen_operators
    finally:
        sys.path.remove(str(ROOT / "scripts"))
    assert (ROOT / "src" / "OPERATORS.md").read_text() == gen_operators.listing(), (
        "src/OPERATORS.md is not current: run python scripts/gen_operators.py")


_TWICE = r"""
#include <pybind11/pybind11.h>
#include "kestrava/registry.hpp"

namespace {
using Handler = void (*)();
void import_Relu() {}
void import_Relu_again() {}
struct Entry {
  const char *name;
  kestrava::Named<Handler> fn;
};
const kestrava::Registration<Entry> first{{.name = "Relu", .fn = HANDLER(import_Relu)}};
const kestrava::Registration<Entry> second{{.name = "Tanh", .fn = HANDLER(import_Relu)},
                                           {.name = "Relu", .fn = HANDLER(import_Relu_again)}};
}  // namespace

PYBIND11_MODULE(twice, m) { kestrava::Registry<Entry>::seal("Test"); }
"""


def test_a_module_registering_a_name_twice_does_not_load(tmp_path):
    """Built with the registry the importers use: the two registration
    objects only note their entries while the library loads (no exception in
    a static initializer), and the module's init function refuses the name
    with an ImportError naming both places."""
    import shutil
    import subprocess
    import sysconfig

    import pybind11

    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    core_dir = pathlib.Path(_core.__file__).parent
    (tmp_path / "twice.cpp").write_text(_TWICE)
    target = tmp_path / ("twice" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run([compiler, "-std=c++20", "-shared", "-fPIC", "-fvisibility=hidden", "-O0",
                    "-I", str(ROOT / "src" / "core" / "include"), "-I", pybind11.get_include(),
                    "-I", sysconfig.get_paths()["include"], str(tmp_path / "twice.cpp"), "-o", str(target),
                    "-L", str(core_dir), "-lkestrava_core", "-Wl,-rpath," + str(core_dir)], check=True)
    probe = ("import sys; sys.path.insert(0, %r); import kestrava_bxn._core\n"
             "try:\n    import twice\nexcept ImportError as e:\n    print(e)\nelse:\n    print('loaded')" % str(tmp_path))
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert re.fullmatch(r"Test operator Relu is registered twice: at \S*twice\.cpp:13, entry 1 and at \S*twice\.cpp:15, "
                        r"entry 2; each operator has one handler \(for each range of versions\)", out.stdout.strip()), \
        out.stdout
