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
