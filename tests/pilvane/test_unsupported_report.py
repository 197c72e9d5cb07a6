"""Operators without a handler: every such node of the model is listed in
unsupported_ops, once per node, before any handler runs; the nodes that read
their results are left out, run() returns, and the front end names each
operator with its true count. Built with onnx.helper and with torch's own
exporter (GELU, which it writes with Erf, beside LayerNorm, which
converts)."""
import collections
import contextlib
import io
import os
import sys
import warnings

import pytest
from onnx import helper

from kestrava_bxn.convert import ConversionError, convert_to_bytes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_core_util import has_handler, model, run_importer  # noqa: E402

N = helper.make_node


def sin_erf_chain():
    """x -> Sin -> Relu -> Sin -> Erf -> Add(., x) = y, and x -> Sigmoid = s:
    the Relu reads the first Sin, which once ended the import there."""
    return model([N("Sin", ["x"], ["a"]), N("Relu", ["a"], ["b"]), N("Sin", ["b"], ["c"]),
                  N("Erf", ["c"], ["d"]), N("Add", ["d", "x"], ["y"]), N("Sigmoid", ["x"], ["s"])],
                 [("x", [1, 4])], [("y", None), ("s", None)])


def test_every_unsupported_node_is_listed_and_what_reads_it_left_out(capsys):
    imp, g, ins, outs = run_importer(sin_erf_chain())
    assert imp.unsupported_ops == ["Sin", "Sin", "Erf"]
    assert capsys.readouterr().out.splitlines().count("Unsupported Op Type: Sin") == 2
    # The Relu and the Add read an unsupported result: no node; the branch
    # that does not is imported.
    assert not {"a", "b", "c", "d", "y"} & set(g.nodes) and g.nodes["s"]["op"] == "sigmoid"


def test_the_front_end_names_each_operator_with_its_count(tmp_path):
    path = tmp_path / "m.onnx"
    path.write_bytes(sin_erf_chain().SerializeToString())
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ConversionError) as e:
        convert_to_bytes(str(path))
    assert str(e.value) == (f"cannot convert '{path}': operators this converter does not convert: "
                            "Sin (2), Erf (1)")


def test_operators_of_another_domain_are_named_with_it(tmp_path):
    """ONNX Runtime's Gelu is not ONNX's (operator set 20): the list tells them apart."""
    m = model([N("Gelu", ["x"], ["a"], domain="com.microsoft"), N("Gelu", ["x"], ["b"]),
               N("Gelu", ["x"], ["c"], domain="com.microsoft")],
              [("x", [1, 4])], [("a", None), ("b", None), ("c", None)], opset=20)
    m.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    path = tmp_path / "m.onnx"
    path.write_bytes(m.SerializeToString())
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ConversionError) as e:
        convert_to_bytes(str(path))
    assert str(e.value).endswith("operators this converter does not convert: com.microsoft Gelu (2), Gelu (1)")


def test_a_failure_after_unsupported_nodes_names_them_all():
    # The Transpose fails on its own; the note names every unsupported node,
    # the Erf after it included.
    m = model([N("Hardmax", ["x"], ["a"]), N("Transpose", ["x"], ["t"], perm=[0, 0]), N("Erf", ["x"], ["e"])],
              [("x", [1, 4])], [("t", None), ("a", None), ("e", None)])
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as e:
        run_importer(m)
    assert str(e.value) == "Transpose node 't': perm is not a permutation"
    assert e.value.__notes__ == ["the model holds operators this importer does not convert: Hardmax (1), Erf (1) "
                                 "(listed in unsupported_ops)"]


@pytest.mark.parametrize("opset", [13, 17])
def test_torch_export_with_gelu_and_layer_norm_counts_every_unsupported_node(tmp_path, opset):
    torch = pytest.importorskip("torch")

    class Block(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 8, 3)
            self.norm1, self.norm2 = torch.nn.LayerNorm(8), torch.nn.LayerNorm(8)
            self.gelu = torch.nn.GELU()

        def forward(self, x):
            y = self.conv(x).permute(0, 2, 3, 1)
            y = self.gelu(self.norm1(y))
            y = self.gelu(self.norm2(y) * 2.0)
            return y.mean(dim=(1, 2))

    path = tmp_path / "block.onnx"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(Block().eval(), torch.randn(1, 3, 8, 8), str(path), opset_version=opset, dynamo=False)
    import onnx
    counts = collections.Counter(n.op_type for n in onnx.load(str(path)).graph.node)
    missing = {op: k for op, k in counts.items() if not has_handler(op)}
    # What torch writes for these layers: Erf for GELU; Sqrt (with Pow and
    # ReduceMean) for LayerNorm before operator set 17, LayerNormalization
    # from it, which convert.
    assert missing == {"Erf": 2}
    assert ("LayerNormalization" if opset >= 17 else "Sqrt") in counts
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ConversionError) as e:
        convert_to_bytes(str(path))
    listed = str(e.value).split("operators this converter does not convert: ")[1]
    assert dict(item.rsplit(" (", 1) for item in listed.split(", ")) == {op: f"{k})" for op, k in missing.items()}


def test_an_unsupported_node_is_printed_without_its_tensors_values(capsys):
    """A node's tensors (an attribute's, a subgraph's Constant and
    initializer) are printed with their dims, not their megabytes of values."""
    import numpy as np
    from onnx import TensorProto, numpy_helper

    big = numpy_helper.from_array(np.arange(1 << 20, dtype=np.float32).reshape(1024, 1024), "big")
    branch = helper.make_graph([N("Constant", [], ["k"], value=big), N("Add", ["k", "w"], ["o"])], "branch", [],
                               [helper.make_tensor_value_info("o", TensorProto.FLOAT, None)],
                               [numpy_helper.from_array(np.ones((1024, 1024), np.float32), "w")])
    m = model([N("Greater", ["x", "x"], ["c"]), N("If", ["c"], ["y"], then_branch=branch, else_branch=branch),
               N("Sqrt", ["x"], ["s"])], [("x", [1])], [("y", None), ("s", None)], opset=13)
    m.graph.node.append(helper.make_node("Lookup", ["x"], ["t"], domain="com.example", table=big))
    imp, *_ = run_importer(m)
    out = capsys.readouterr().out
    assert len(out) < 4000, len(out)
    assert out.count("dims: 1024") == 10 and "Unsupported Op Type: If" in out and "float_data" not in out
