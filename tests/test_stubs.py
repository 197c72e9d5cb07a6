"""The type stubs: every extension module has one in every build, also a
module that imports a package the build's Python lacks (the NNEF importer's
`nnef` in pip's isolated build)."""
import importlib.util
import pathlib
import subprocess
import sys

import pytest

import kestrava_bxn

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULES = ["_core", "gastrel", "wenlor", "pilvane", "dulmark", "corvish", "felquin", "morwick"]


def test_every_extension_module_of_the_package_has_its_stub():
    package = pathlib.Path(kestrava_bxn.__file__).parent
    assert [m for m in MODULES if not (package / f"{m}.pyi").is_file()] == []
    assert (package / "py.typed").is_file()


# How a module fails to load for want of a package: as a Python module does,
# and as an extension module does (its own ImportError, caused by the import).
LOADS = {
    "python": "import no_such_parser_package\n",
    "extension": "try:\n    import no_such_parser_package\nexcept ImportError as e:\n"
                 "    raise ImportError('initialization failed') from e\n",
}


@pytest.mark.skipif(importlib.util.find_spec("pybind11_stubgen") is None, reason="needs pybind11-stubgen")
@pytest.mark.parametrize("load", LOADS)
def test_a_module_importing_a_missing_package_gets_its_stub(load, tmp_path):
    (tmp_path / "kestrava_bxn").mkdir()
    (tmp_path / "fakepkg").mkdir()
    (tmp_path / "fakepkg" / "__init__.py").write_text("")
    (tmp_path / "fakepkg" / "uses_parser.py").write_text(
        LOADS[load] + "\n\ndef parse(text: str) -> int:\n    return len(text)\n")
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_stubs.py"), str(tmp_path), "fakepkg.uses_parser"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "an empty stand-in for 'no_such_parser_package'" in run.stderr
    assert "def parse(text: str) -> int" in (tmp_path / "fakepkg" / "uses_parser.pyi").read_text()
    assert (tmp_path / "kestrava_bxn" / "py.typed").is_file()


def test_a_module_that_fails_otherwise_fails_the_stubs(tmp_path):
    (tmp_path / "kestrava_bxn").mkdir()
    (tmp_path / "fakepkg").mkdir()
    (tmp_path / "fakepkg" / "__init__.py").write_text("")
    (tmp_path / "fakepkg" / "broken.py").write_text("raise ImportError('a load that fails')\n")
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_stubs.py"), str(tmp_path), "fakepkg.broken"],
                         capture_output=True, text=True)
    assert run.returncode != 0 and "a load that fails" in run.stderr
