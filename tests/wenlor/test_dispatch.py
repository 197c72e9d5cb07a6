"""Operator dispatch, the reports of unsupported operators and run()."""
import numpy as np

import tflbuild as tb
from tflbuild import T
from kestrava_bxn.wenlor import TFLiteImporter

UNSUPPORTED = """DEPTH_TO_SPACE EMBEDDING_LOOKUP HASHTABLE_LOOKUP L2_POOL_2D LOCAL_RESPONSE_NORMALIZATION
LSH_PROJECTION LSTM RELU_N1_TO_1 RNN SPACE_TO_DEPTH SVDF CONCAT_EMBEDDINGS SKIP_GRAM CALL EMBEDDING_LOOKUP_SPARSE
UNIDIRECTIONAL_SEQUENCE_RNN GATHER UNIDIRECTIONAL_SEQUENCE_LSTM BIDIRECTIONAL_SEQUENCE_RNN TOPK_V2 LOG_SOFTMAX
DELEGATE BIDIRECTIONAL_SEQUENCE_LSTM MAXIMUM ARG_MAX MINIMUM LESS GREATER GREATER_EQUAL LESS_EQUAL SELECT SIN
SPARSE_TO_DENSE TILE EQUAL NOT_EQUAL LOG SUM RSQRT POW ARG_MIN FAKE_QUANT REDUCE_PROD REDUCE_MAX LOGICAL_OR ONE_HOT
LOGICAL_AND LOGICAL_NOT REDUCE_MIN FLOOR_DIV REDUCE_ANY SQUARE ZEROS_LIKE FLOOR_MOD RANGE SQUARED_DIFFERENCE
MIRROR_PAD UNIQUE CEIL REVERSE_V2 ADD_N GATHER_ND COS WHERE RANK ELU REVERSE_SEQUENCE MATRIX_DIAG MATRIX_SET_DIAG ROUND IF
WHILE NON_MAX_SUPPRESSION_V4 NON_MAX_SUPPRESSION_V5 SCATTER_ND SELECT_V2 DENSIFY SEGMENT_SUM BATCH_MATMUL""".split()


def one_op_each(names):
    """One operator per name, each reading the graph input and writing its own
    output, which is a graph output."""
    tensors = [T("in", [1, 4])] + [T("out_%d" % i, [1, 4]) for i in range(len(names))]
    ops = [(i, [0], [i + 1]) for i in range(len(names))]
    return tb.build(tensors, ops, [0], list(range(1, len(names) + 1)), names)


def test_every_unsupported_operator_is_reported(capsys):
    assert len(UNSUPPORTED) == 79
    # BROADCAST_TO and STABLEHLO_ADD have no handler of their own: import_unknown.
    names = UNSUPPORTED + ["CUSTOM", "BROADCAST_TO", "LOG_SOFTMAX", "STABLEHLO_ADD"]
    imp = TFLiteImporter(one_op_each(names))
    g, inputs, outputs = imp.run()
    expected = []
    for i, name in enumerate(names):
        if name == "CUSTOM":
            expected.append("out_%d" % i)
        expected.append("Operation %s not supported" % name)
    expected += ["Imported model has 1 nodes", "Cleaned model has 0 nodes"]
    assert capsys.readouterr().out.splitlines() == expected
    assert imp.unsupported_ops == names
    # Nothing was added for them, and the names still list the tensors.
    assert len(g) == 0 and imp.tensor_map == {0: "in"}
    assert inputs == ["in"] and outputs == ["out_%d" % i for i in range(len(names))]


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
    try:
        TFLiteImporter(tb.build(tensors, [(5, [0], [1])], [0], [1], ["LOG"])).run()
    except KeyError as e:
        assert e.args == (5,)
    else:
        raise AssertionError("no error")
