"""How handlers are registered, for every importer: one table per format,
each name once (a name registered twice refuses the module's load, naming
both places), and the committed listing of operators made from the tables."""
import importlib
import pathlib
import sys

import pytest

from kestrava_bxn import _core

ROOT = pathlib.Path(__file__).resolve().parents[1]
FORMATS = {"TensorFlow Lite": "wenlor", "ONNX": "pilvane", "NNEF": "dulmark", "MMdnn": "corvish"}


def _registered(module):
    """The first entry of each name of the module's table (a name with
    several entries has them for operator sets that do not overlap)."""
    seen = {}
    for e in importlib.import_module("kestrava_bxn." + module)._operator_table():
        seen.setdefault(e["name"], (e["name"], e["place"], 0, 0))
    return list(seen.values())


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_a_name_registered_twice_is_refused_naming_both_places(fmt):
    entries = _registered(FORMATS[fmt])
    # The module's own table passes the check it ran when it loaded.
    _core._refuse_duplicates(fmt, [e for e in entries if e[0] != entries[0][0]])
    name, place = entries[0][0], entries[0][1]
    again = (name, "src/elsewhere.cpp:7, entry 1", 0, 0)
    with pytest.raises(ImportError) as refused:
        _core._refuse_duplicates(fmt, [e for e in entries if e[0] != name] + [entries[0], again])
    assert str(refused.value) == (f"{fmt} operator {name} is registered twice: at {place} and at "
                                  "src/elsewhere.cpp:7, entry 1; each operator has one handler (for each range "
                                  "of versions)")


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
