"""A refusal quotes what the model holds cut short: an attribute of a
megabyte gives a refusal of one short line in every importer, saying how
long the value is."""
import contextlib
import io
import os
import re
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "dulmark"))
sys.path.insert(0, os.path.join(HERE, "pilvane"))

LONG = "q" * 1_000_000


def nnef_refusal(tmp_path, line):
    from nnef_graphs import graph_text, run_importer, write_graph
    text = graph_text({"x": [1, 2, 5, 5]}, [line], ["y"], variables=[("w", [3, 2, 3, 3])] if "conv" in line else ())
    path = write_graph(tmp_path, text)
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as e:
        run_importer(path)
    return str(e.value)


def onnx_refusal(**attrs):
    import numpy as np
    from onnx import helper
    from onnx_e2e import convert, model
    w = np.ones((3, 2, 3, 3), np.float32)
    m = model([helper.make_node("Conv", ["x", "w"], ["y"], **attrs)], [("x", (1, 2, 5, 5))], [("y", None)], {"w": w})
    with pytest.raises(ValueError) as e:
        convert(m)
    return str(e.value)


@pytest.mark.parametrize("where", ["nnef_pad", "nnef_conv", "onnx_auto_pad", "onnx_attribute_name"])
def test_a_refusal_quotes_a_long_value_cut_short(tmp_path, where):
    if where == "nnef_pad":
        text = nnef_refusal(tmp_path, f"y = pad(x, padding = [(0, 0), (0, 0), (1, 1), (1, 1)], border = '{LONG}');")
    elif where == "nnef_conv":
        text = nnef_refusal(tmp_path, f"y = conv(x, w, 0.0, padding = [(1, 1), (1, 1)], border = '{LONG}');")
    elif where == "onnx_auto_pad":
        text = onnx_refusal(auto_pad=LONG)
    else:
        text = onnx_refusal(**{LONG: 1})
    assert "q" * 63 in text and "q" * 65 not in text, text[:300]
    assert re.search(r"\.\.\.'? \(100000[02] characters\)", text), text
    assert len(text) < 400 and "\n" not in text


def onnx_chain(path, op_types):
    from onnx import TensorProto, helper
    nodes, prev = [], "x"
    for i, op in enumerate(op_types):
        nodes.append(helper.make_node(op, [prev], [f"t{i}"]))
        prev = f"t{i}"
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info(prev, TensorProto.FLOAT, [1, 4])])
    path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    return path


def fragment_chain(path, depth):
    # f0 pads with a border no layer writes; each further fragment invokes
    # the one before: the refusal names the chain that made the pad
    lines = ["version 1.0;", "extension KHR_enable_fragment_definitions, KHR_enable_operator_expressions;",
             "fragment f0( x: tensor<scalar> ) -> ( y: tensor<scalar> ) "
             "{ y = pad(x, padding = [(0, 0), (1, 1)], border = 'weird'); }"]
    lines += [f"fragment f{i}( x: tensor<scalar> ) -> ( y: tensor<scalar> ) {{ y = f{i - 1}(x); }}" for i in range(1, depth)]
    lines += ["graph G( x ) -> ( y )", "{", "  x = external<scalar>(shape = [1, 4]);", f"  y = f{depth - 1}(x);", "}"]
    path.mkdir()
    (path / "graph.nnef").write_text("\n".join(lines) + "\n")
    return path


def variable_without_weights(path, label):
    path.write_text("version 1.0;\ngraph G( x ) -> ( y )\n{\n  x = external<scalar>(shape = [1, 4]);\n"
                    f"  w = variable<scalar>(shape = [1, 4], label = '{label}');\n  y = add(x, w);\n}}\n")
    return path


def onnx_named_conv(path):
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper
    w = numpy_helper.from_array(np.ones((3, 2, 3, 3), np.float32), "w")
    x, y = "x" + "n" * 1_000_000, "y" + "n" * 1_000_000
    graph = helper.make_graph([helper.make_node("Conv", [x, "w"], [y], name="n" * 1_000_000, auto_pad="WEIRD")], "g",
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, 2, 5, 5])],
                              [helper.make_tensor_value_info(y, TensorProto.FLOAT, None)], [w])
    path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    return path


def nnef_named_pad(path):
    name = "y" * 100_000
    path.mkdir()
    (path / "graph.nnef").write_text(f"version 1.0;\ngraph G( x ) -> ( {name} )\n{{\n  x = external<scalar>(shape = [1, 4]);\n"
                                     f"  {name} = pad(x, padding = [(0, 0), (1, 1)], border = 'weird');\n}}\n")
    return path


def tflite_named_concatenation(path):
    # inputs that differ on an axis other than the one joined, read and
    # written by tensors named with a megabyte
    sys.path.insert(0, os.path.join(HERE, "wenlor"))
    import tflbuild as tb
    a, y = "a" * 1_000_000, "y" * 1_000_000
    path.write_bytes(tb.build([tb.T(a, [1, 4]), tb.T("b", [1, 3]), tb.T(y, [2, 4])],
                              [(0, [0, 1], [2], {"type": "ConcatenationOptions", "fields": {"axis": 0}})],
                              [0, 1], [2], ["CONCATENATION"]))
    return path


# What a refusal names or lists, whatever its length: (model, what the line holds).
LISTS = {
    "an ONNX node's long name": (lambda p: onnx_named_conv(p / "m.onnx"),
                                 "Conv node '" + "n" * 256 + "...' (1000000 characters) (output 'y" + "n" * 255 +
                                 "...' (1000001 characters)): auto_pad 'WEIRD'"),
    "a TFLite tensor's long name": (lambda p: tflite_named_concatenation(p / "m.tflite"),
                                    "CONCATENATION (node " + "y" * 256 + "... (1000000 characters)) joins inputs"),
    "an NNEF result's long name": (lambda p: nnef_named_pad(p / "m.nnef"),
                                   "NNEF operation pad (" + "y" * 256 + "... (100000 characters)): border 'weird'"),
    "an unconverted operator's long name": (lambda p: onnx_chain(p / "m.onnx", ["Relu", LONG]),
                                            "does not convert: " + "q" * 256 + "... (1000000 characters) (1)"),
    "50,000 unconverted operators": (lambda p: onnx_chain(p / "m.onnx", [f"Unknown{i}" for i in range(50_000)]),
                                     "does not convert: Unknown0 (1), Unknown1 (1), Unknown2 (1), Unknown3 (1), "
                                     "Unknown4 (1), Unknown5 (1), Unknown6 (1), Unknown7 (1), and 49992 more "
                                     "(49992 operations)"),
    "a chain of 2,000 fragments": (lambda p: fragment_chain(p / "m.nnef", 2000),
                                   "invoking the fragment 'f1999' (line 2002 of '{path}/graph.nnef'), which invokes "
                                   "'f1998' (line 2001), which invokes 'f1997' (line 2000), which invokes 'f1996' "
                                   "(line 1999), which invokes 1992 fragments more in turn, which invokes 'f3' (line 6), "
                                   "which invokes 'f2' (line 5), which invokes 'f1' (line 4), which invokes 'f0' (line 3): "
                                   "border 'weird'"),
    "a variable's long label": (lambda p: variable_without_weights(p / "m.nnef", LONG),
                                "has 1 variable (" + "q" * 256 + "... (1000000 characters)) whose weights"),
}


@pytest.mark.parametrize("case", LISTS)
def test_a_refusal_lists_names_and_fragments_cut_short(tmp_path, case):
    from kestrava_bxn.convert import ConversionError, convert_to_bytes
    make, expected = LISTS[case]
    path = make(tmp_path)
    with pytest.raises(ConversionError) as e:
        convert_to_bytes(str(path), progress=None)
    text = str(e.value)
    assert expected.format(path=path) in text and len(text.replace(str(path), "")) < 1200 and "\n" not in text, text[:1000]
