"""ONNX operator versions: the operator sets the converter knows, the
handler of each definition where ONNX changed an operator, and what each
definition requires of a node, checked against ONNX Runtime (a set beyond
the newest known: tests/test_cross_format.py)."""
import os
import sys

import numpy as np
import onnx
import onnx.defs
import onnxruntime as ort
import pytest
from onnx import helper

from kestrava_bxn import pilvane

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import check_against_ort, convert, model  # noqa: E402

NEWEST = onnx.defs.onnx_opset_version()


def _relu(opset):
    return model([helper.make_node("Relu", ["x"], ["y"])], [("x", [1, 3])], [("y", [1, 3])], opset=opset)


def test_the_newest_known_set_is_the_build_onnx_packages():
    assert pilvane.newest_opset == NEWEST


def test_an_operator_at_a_set_before_onnx_defines_it_is_refused():
    # HardSwish is defined from set 14.
    m = model([helper.make_node("HardSwish", ["x"], ["y"])], [("x", [1, 3])], [("y", [1, 3])], opset=13)
    with pytest.raises(ValueError, match="ONNX defines HardSwish from operator set 14 on, but the model imports set 13"):
        convert(m)


@pytest.mark.parametrize("opset", [11, 12, 13])
def test_softmax_of_each_definition(opset):
    """Before set 13 Softmax normalises the input flattened from its axis on;
    from 13 along the axis alone: two handlers."""
    m = model([helper.make_node("Softmax", ["x"], ["y"], axis=1)], [("x", [2, 3, 4])], [("y", [2, 3, 4])], opset=opset)
    check_against_ort(m)


@pytest.mark.parametrize("opset", [10, 11])
def test_flatten_of_a_negative_axis(opset):
    m = model([helper.make_node("Flatten", ["x"], ["y"], axis=-1)], [("x", [2, 3, 4])], [("y", [6, 4])], opset=opset)
    if opset < 11:
        with pytest.raises(ValueError, match="negative, which Flatten takes only from operator set 11"):
            convert(m)
    else:
        check_against_ort(m)


def test_each_versioned_entry_ends_where_onnx_changed_the_definition():
    """The table's ranges, as the listing shows them, hold the definitions the
    build's onnx lists for that operator (a definition newer than the handlers
    were written for shows as one more)."""
    changed = {}
    for schema in onnx.defs.get_all_schemas_with_history():
        if schema.domain == "":
            changed.setdefault(schema.name, set()).add(schema.since_version)
    rows = [e for e in pilvane._operator_table() if e["versions"]]
    assert {e["name"] for e in rows} >= {"Softmax", "Add", "Resize", "Pad", "Flatten", "Mod"}
    held = {}
    for e in rows:
        sets = e["versions"].split("(definitions ")[1].rstrip(")")
        held.setdefault(e["name"], set()).update(int(s) for s in sets.split(", "))
    for name, sets in held.items():
        assert sets == changed[name], name


def _refused_as_onnx_runtime_refuses(m, text):
    with pytest.raises(Exception):
        ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"])
    with pytest.raises(ValueError) as info:
        convert(m)
    assert str(info.value) == text


P = {"p": np.int64([1, 2]), "a": np.int64([3])}


@pytest.mark.parametrize("node, opset, inits, text", [
    # From set 4 on ONNX requires Concat's axis (read as 0 before).
    (helper.make_node("Concat", ["x", "x"], ["y"]), 13, {},
     "Concat node 'y': its attribute 'axis' is missing, which ONNX requires of Concat in operator set 13"),
    # Pad's axes input is defined from set 18.
    (helper.make_node("Pad", ["x", "p", "", "a"], ["y"]), 17, P,
     "Pad node 'y': its input 3 'a' is beyond the 3 inputs ONNX defines for Pad in operator set 17"),
    # No pad amounts: read as none before.
    (helper.make_node("Pad", ["x"], ["y"]), 13, {},
     "Pad node 'y': its input 1 (pads) is missing, which ONNX requires of Pad in operator set 13"),
    (helper.make_node("Pad", ["x"], ["y"]), 10, {},
     "Pad node 'y': its attribute 'pads' is missing, which ONNX requires of Pad in operator set 10"),
    (helper.make_node("Unsqueeze", ["x", "a"], ["y"], axes=[0]), 11, P,
     "Unsqueeze node 'y': its input 1 'a' is beyond the 1 inputs ONNX defines for Unsqueeze in operator set 11"),
])
def test_a_node_holding_other_than_its_definition_is_refused_as_onnx_runtime_refuses_it(node, opset, inits, text):
    _refused_as_onnx_runtime_refuses(model([node], [("x", [1, 2, 3, 4])], [("y", None)], inits, opset=opset), text)


def test_pad_reads_its_axes_from_set_18():
    m = model([helper.make_node("Pad", ["x", "p", "", "a"], ["y"])], [("x", [1, 2, 3, 4])], [("y", [1, 2, 3, 7])],
              P, opset=18)
    check_against_ort(m)


def _definitions():
    """(op_type, set) of every definition of an operator the table computes
    that requires an attribute."""
    names = {e["name"] for e in pilvane._operator_table()}
    return sorted((s.name, s.since_version) for s in onnx.defs.get_all_schemas_with_history()
                  if s.domain == "" and s.name in names and any(a.required for a in s.attributes.values()))


@pytest.mark.parametrize("op, opset", _definitions())
def test_every_required_attribute_is_required(op, opset):
    """Whatever a handler would default: a node without an attribute its
    definition requires is refused, naming it."""
    schema = onnx.defs.get_schema(op, opset)
    inputs = ["x"] * len([p for p in schema.inputs if p.option == p.option.Single])
    m = model([helper.make_node(op, inputs, ["y"])], [("x", [1, 2, 3, 4])], [("y", None)], opset=opset)
    first = sorted(n for n, a in schema.attributes.items() if a.required)[0]
    with pytest.raises(ValueError, match=f"^{op} node 'y': its attribute '{first}' is missing, which ONNX requires "
                                         f"of {op} in operator set {opset}$"):
        convert(m)
