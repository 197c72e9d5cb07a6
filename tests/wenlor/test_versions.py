"""TensorFlow Lite operator versions: each converting entry knows versions 1
to the newest that TensorFlow Lite's runtime (LiteRT) registers a kernel
for, and a newer version is refused before its handler runs."""
import os
import re
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tflbuild as tb  # noqa: E402
from kestrava_bxn import wenlor

Interpreter = pytest.importorskip("ai_edge_litert.interpreter").Interpreter

ENTRIES = [e for e in wenlor._operator_table() if e["versions"]]


def _one_operator(name, version):
    return tb.build([tb.T("x", (1, 4, 4, 4)), tb.T("y", (1, 4, 4, 4))], [(0, [0], [1])], inputs=[0], outputs=[1],
                    opcodes=[{"builtin": tb.OP[name], "version": version}])


def _runtime_knows(model):
    try:
        Interpreter(model_content=model)
    except Exception as e:  # noqa: BLE001 - LiteRT raises RuntimeError or ValueError
        return "find op" not in str(e)
    return True


def test_every_converting_entry_states_its_versions():
    converting = [e for e in wenlor._operator_table() if e["reads"] != "reported as not converted"]
    assert converting and all(e["versions"] for e in converting)


@pytest.mark.parametrize("entry", ENTRIES, ids=[e["name"] for e in ENTRIES])
def test_the_newest_version_known_is_the_runtimes_and_a_newer_one_is_refused(entry):
    newest = int(re.fullmatch(r"versions? (?:\d+ to )?(\d+)", entry["versions"]).group(1))
    assert _runtime_knows(_one_operator(entry["name"], newest))
    model = _one_operator(entry["name"], newest + 1)
    with pytest.raises(ValueError, match=f"it is version {newest + 1} of TensorFlow Lite's {entry['name']}, which the "
                                         f"converter does not know \\(it knows {entry['versions']}\\)"):
        tb.handled(model)
