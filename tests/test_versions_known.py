"""A model of a version newer than the converter knows is refused in one
line, as the format's own tools refuse it (the ONNX and TensorFlow Lite
cases, per operator set and operator version: tests/pilvane/test_versions.py,
tests/wenlor/test_versions.py)."""
import nnef
import pytest

from nnef_run import refusal_line

GRAPH = "graph G(x) -> (y) { x = external(shape = [1]); y = relu(x); }\n"


@pytest.mark.parametrize("version", ["1.1", "2.0"])
def test_an_nnef_text_of_a_newer_version_is_refused_as_the_nnef_parser_refuses_it(tmp_path, version):
    text = "version %s; %s" % (version, GRAPH)
    with pytest.raises(nnef.Error, match="unsupported version"):
        nnef.parse_string(text)
    path = tmp_path / "m.nnef"
    path.write_text(text)
    line = refusal_line(str(path))
    assert "version " + version in line and "1.0" in line
