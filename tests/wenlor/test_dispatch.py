"""Operator dispatch, the reports of unsupported operators and run()."""
import re

import numpy as np
import pytest

import tflbuild as tb
from tflbuild import T
from kestrava_bxn.convert import ConversionError, convert_to_bytes
from kestrava_bxn.wenlor import TFLiteImporter

UNSUPPORTED = """DEPTH_TO_SPACE EMBEDDING_LOOKUP HASHTABLE_LOOKUP L2_POOL_2D LOCAL_RESPONSE_NORMALIZATION
LSH_PROJECTION LSTM RELU_N1_TO_1 RNN SPACE_TO_DEPTH SVDF CONCAT_EMBEDDINGS SKIP_GRAM CALL EMBEDDING_LOOKUP_SPARSE
UNIDIRECTIONAL_SEQUENCE_RNN GATHER UNIDIRECTIONAL_SEQUENCE_LSTM BIDIRECTIONAL_SEQUENCE_RNN TOPK_V2 LOG_SOFTMAX
DELEGATE BIDIRECTIONAL_SEQUENCE_LSTM MAXIMUM ARG_MAX MINIMUM LESS   LESS_EQUAL  SIN
SPARSE_TO_DENSE TILE EQUAL NOT_EQUAL LOG SUM  POW ARG_MIN FAKE_QUANT REDUCE_PROD  LOGICAL_OR ONE_HOT
LOGICAL_AND LOGICAL_NOT REDUCE_MIN FLOOR_DIV REDUCE_ANY  ZEROS_LIKE FLOOR_MOD RANGE 
UNIQUE CEIL REVERSE_V2 ADD_N GATHER_ND COS WHERE RANK ELU REVERSE_SEQUENCE MATRIX_DIAG MATRIX_SET_DIAG ROUND IF
WHILE NON_MAX_SUPPRESSION_V4 NON_MAX_SUPPRESSION_V5 SCATTER_ND  DENSIFY SEGMENT_SUM BATCH_MATMUL""".split()


def one_op_each(names):
    """One operator per name, each reading the graph input and writing its own
    output, which is a graph output."""
    tensors = [T("in", [1, 4])] + [T("out_%d" % i, [1, 4]) for i in range(len(names))]
    ops = [(i, [0], [i + 1]) for i in range(len(names))]
    return tb.build(tensors, ops, [0], list(range(1, len(names) + 1)), names)


def test_every_unsupported_operator_is_reported(capsys):
    assert len(UNSUPPORTED) == 70
    # BROADCAST_ARGS and STABLEHLO_ADD have no handler of their own: import_unknown.
    names = UNSUPPORTED + ["CUSTOM", "BROADCAST_ARGS", "LOG_SOFTMAX", "STABLEHLO_ADD"]
    imp = TFLiteImporter(one_op_each(names))
    g, inputs, outputs = imp.run()
    expected = []
    for i, name in enumerate(names):
        if name == "CUSTOM":
            expected.append("out_%d" % i)
        expected.append("Operation %s not supported" % name)
    # the model input stays, read by nothing the import made
    expected += ["Imported model has 1 nodes", "Cleaned model has 1 nodes"]
    assert capsys.readouterr().out.splitlines() == expected
    assert imp.unsupported_ops == names
    # Nothing was added for them, and the names still list the tensors.
    assert list(g.nodes) == ["in"] and imp.tensor_map == {0: "in"}
    assert inputs == ["in"] and outputs == ["out_%d" % i for i in range(len(names))]


def test_custom_operators_are_named_by_their_custom_code(capsys, tmp_path):
    tensors = [T("x", [2]), T("a", [2]), T("b", [2]), T("c", [2])]
    custom = [{"builtin": tb.OP["CUSTOM"], "custom": code} for code in ("FlexErf", b"Bad\xff\nCode", "")]
    model = tb.build(tensors, [(0, [0], [1]), (0, [1], [2]), (1, [2], [3])], [0], [3], custom[:2])
    imp = TFLiteImporter(model)
    imp.run()
    # A code that is not UTF-8 text, or holds a line break, is shown escaped.
    odd = "CUSTOM 'Bad\\\\xff\\nCode'"
    assert imp.unsupported_ops == ["CUSTOM FlexErf", "CUSTOM FlexErf", odd]
    assert "Operation CUSTOM FlexErf not supported" in capsys.readouterr().out
    (tmp_path / "m.tflite").write_bytes(model)
    with pytest.raises(ConversionError, match=r"operators this converter does not convert: CUSTOM FlexErf \(2\), " +
                       re.escape(odd) + r" \(1\)$"):
        convert_to_bytes(str(tmp_path / "m.tflite"))
    # Without a custom code it stays CUSTOM.
    imp = TFLiteImporter(tb.build(tensors[:2], [(0, [0], [1])], [0], [1], custom[2:]))
    imp.run()
    assert imp.unsupported_ops == ["CUSTOM"]


def test_composites_are_listed_with_what_they_stand_for(capsys, tmp_path):
    # What the PyTorch-to-TFLite converter writes for avg_pool2d(count_include_pad=False): a
    # STABLEHLO_COMPOSITE named after the aten operator, its decomposition in a subgraph of its own.
    def composite(name):
        fields = {"decomposition_subgraph_index": 1, "version": 0, **({"name": name} if name is not None else {})}
        tensors = [T("x", [1, 4, 4, 1]), T("y", [1, 2, 2, 1])]
        return tb.build(tensors, [(0, [0], [1], None, {"builtin_options2": {"type": "StableHLOCompositeOptions",
                                                                             "fields": fields}})],
                        [0], [1], ["STABLEHLO_COMPOSITE"])

    (tmp_path / "m.tflite").write_bytes(composite("aten.avg_pool2d.default"))
    with pytest.raises(ConversionError, match=r": operators this converter does not convert: STABLEHLO_COMPOSITE "
                                              r"aten\.avg_pool2d\.default \(1\)$"):
        convert_to_bytes(str(tmp_path / "m.tflite"))
    # The progress line names the builtin operator, as for every other.
    assert "Operation STABLEHLO_COMPOSITE not supported" in capsys.readouterr().out.splitlines()
    # Without a name it stays STABLEHLO_COMPOSITE; a name holding a line break is shown escaped.
    for name, listed in (("", "STABLEHLO_COMPOSITE"), (None, "STABLEHLO_COMPOSITE"),
                         ("odd\nname", "STABLEHLO_COMPOSITE 'odd\\nname'")):
        imp = TFLiteImporter(composite(name))
        imp.run()
        assert imp.unsupported_ops == [listed]


def test_operators_without_outputs_are_not_dispatched(capsys):
    tensors = [T("in", [1]), T("out", [1])]
    ops = [(0, [0], []), (0, [0], None), (1, [0], [1])]
    TFLiteImporter(tb.build(tensors, ops, [0], [1], ["LOG", "CEIL"])).run()
    assert capsys.readouterr().out.splitlines()[0] == "Operation CEIL not supported"


def test_an_operator_with_one_kept_output_is_dispatched(capsys):
    tensors = [T("in", [1]), T("a", [1]), T("b", [1])]
    imp = TFLiteImporter(tb.build(tensors, [(0, [0], [1, 2])], [0], [1, 2], ["UNIQUE"]), subgraph_names=[[], ["b"]])
    imp.run()
    assert capsys.readouterr().out.splitlines()[0] == "Operation UNIQUE not supported"


def test_requested_input_replacement_uses_output_0_only(capsys):
    tensors = [T("in", [1]), T("a", [1]), T("b", [2], type=tb.UINT8, quant={"scale": [0.5], "zero_point": [3]}),
               T("c", [1])]
    ops = [(0, [0], [1, 2]), (1, [2], [3])]
    data = tb.build(tensors, ops, [0], [3], ["UNIQUE", "ROUND"])
    # b is output 1 of its producer: no replacement, the producer is dispatched.
    imp = tb.handled(data, subgraph_names=[["b"], ["c"]])
    assert capsys.readouterr().out == "Operation UNIQUE not supported\nOperation ROUND not supported\n"
    assert "b" not in imp.nxgraph
    # As output 0 it becomes an input node with its type, shape and quantisation.
    ops = [(0, [0], [2, 1]), (1, [2], [3])]
    imp = tb.handled(tb.build(tensors, ops, [0], [3], ["UNIQUE", "ROUND"]), subgraph_names=[["b"], ["c"]])
    assert capsys.readouterr().out == "Operation ROUND not supported\n"
    r = imp.nxgraph.nodes["b"]
    assert list(r) == ["op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis"]
    assert (r["op"], r["datatype"], r["output_shape"]) == ("external", np.dtype("uint8"), [2])
    assert imp.tensor_map == {2: "b"}


def test_run_returns_the_importers_own_graph_and_lists(capsys):
    tensors = [T("in", [1, 4]), T("w", [4], data=np.ones(4, np.float32)), T("spare", [2], data=np.ones(2, np.float32)),
               T("r", [1, 4])]
    imp = TFLiteImporter(tb.build(tensors, [(0, [0], [3])], [0], [3, 1], ["RELU"]))
    g, inputs, outputs = imp.run()
    assert g is imp.nxgraph and inputs is imp.input_names and outputs is imp.output_names
    assert capsys.readouterr().out == "Imported model has 4 nodes\nCleaned model has 3 nodes\n"
    assert list(g.nodes) == ["in", "w", "r"]


def test_operator_code_index_outside_the_table():
    tensors = [T("in", [1]), T("out", [1])]
    with pytest.raises(ValueError, match=r"^operator 0 refers to operator code 5, but the model lists 1 operator codes$"):
        TFLiteImporter(tb.build(tensors, [(5, [0], [1])], [0], [1], ["LOG"])).run()


def chain_model(steps, inputs=("x",), constants=None, shape=(1, 4)):
    """A model of operators given as (builtin, [input names], output name,
    options); tensors are made by name, `constants` maps names to values."""
    constants = constants or {}
    names = list(inputs) + list(constants)
    for _, ins, out, *_ in steps:
        names += [n for n in ins + [out] if n not in names]
    index = {n: i for i, n in enumerate(names)}
    tensors = [T(n, list(np.shape(constants[n])), data=np.float32(constants[n])) if n in constants
               else T(n, list(shape)) for n in names]
    codes = list(dict.fromkeys(s[0] for s in steps))
    ops = [(codes.index(op), [index[n] for n in ins], [index[out]], *opts) for op, ins, out, *opts in steps]
    return tb.build(tensors, ops, [index[n] for n in inputs], [index[steps[-1][2]]], codes)


ADD = {"type": "AddOptions", "fields": {}}
MUL = {"type": "MulOptions", "fields": {}}
SUB = {"type": "SubOptions", "fields": {}}
MEAN = {"type": "ReducerOptions", "fields": {"keep_dims": True}}


def block(x, k):
    """A ConvNeXt-like normalisation and activation: every operator not
    converted reads the result of another one."""
    p = "b%d_" % k
    return [("MEAN", [x, "axes"], p + "m", MEAN), ("SUB", [x, p + "m"], p + "d", SUB),
            ("ABS", [p + "d"], p + "a"), ("LOG", [p + "a"], p + "l"), ("MEAN", [p + "l", "axes"], p + "v", MEAN),
            ("ADD", [p + "v", "eps"], p + "ve", ADD), ("COS", [p + "ve"], p + "r"),
            ("MUL", [p + "d", p + "r"], p + "n", MUL), ("ELU", [p + "n"], p + "g")]


CHAINS = {
    # elu(log(log(x) + 1)): each operator after the first reads what an unconverted one computes
    "elu(log(log(x) + 1))": (
        chain_model([("LOG", ["x"], "s1"), ("ADD", ["s1", "one"], "a", ADD), ("LOG", ["a"], "s2"),
                     ("ELU", ["s2"], "y")], constants={"one": [1.0]}),
        ["LOG", "LOG", "ELU"], "LOG (2), ELU (1)"),
    "three ConvNeXt-like blocks": (
        chain_model(block("x", 0) + block("b0_g", 1) + block("b1_g", 2),
                    constants={"axes": np.int32([-1]), "eps": [1e-6]}),
        ["LOG", "COS", "ELU"] * 3, "LOG (3), COS (3), ELU (3)"),
}


@pytest.mark.parametrize("case", CHAINS)
def test_every_unsupported_operator_is_named_with_its_count(case, tmp_path, capsys):
    data, listed, refusal = CHAINS[case]
    # run() returns normally, every such operator listed once per occurrence
    # and reported in stored order; no other operator is imported.
    imp = TFLiteImporter(data)
    graph, inputs, outputs = imp.run()
    assert imp.unsupported_ops == listed
    printed = capsys.readouterr().out.splitlines()
    assert printed[:len(listed)] == ["Operation %s not supported" % n for n in listed]
    assert not any(graph.nodes[n]["op"] not in ("external", "constant") for n in graph)
    path = tmp_path / "m.tflite"
    path.write_bytes(data)
    with pytest.raises(ConversionError, match=r": operators this converter does not convert: %s$" % re.escape(refusal)):
        convert_to_bytes(str(path))


def test_operators_cut_away_or_replaced_by_a_requested_input_are_not_reported(capsys):
    # SQUARE's result is the requested input: its producer is replaced, so
    # the ADD after it is imported as usual.
    data = chain_model([("SQUARE", ["x"], "s"), ("ADD", ["s", "s"], "y", ADD)])
    imp = TFLiteImporter(data, subgraph_names=[["s"], ["y"]])
    graph, _, _ = imp.run()
    assert imp.unsupported_ops == [] and graph.nodes["y"]["op"] == "add" and graph.nodes["s"]["op"] == "external"
    # A SQUARE that feeds none of the requested outputs is cut away with its branch.
    data = chain_model([("SQUARE", ["x"], "s"), ("RELU", ["x"], "y")])
    imp = TFLiteImporter(data, subgraph_names=[[], ["y"]])
    graph, _, _ = imp.run()
    assert imp.unsupported_ops == [] and graph.nodes["y"]["op"] == "relu"
    assert "not supported" not in capsys.readouterr().out
