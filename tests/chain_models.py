"""Chains of n operations, Sigmoid and Relu one after the other on [1, 64]
float values, in every format the converter reads, each made with the
format's own tools (onnx.helper, the TFLite schema's builder, the MMdnn IR
builder) or as NNEF text: the models of the tests at scale."""
import pathlib
import sys

TESTS = pathlib.Path(__file__).parent


def chain_onnx(path, n):
    import onnx
    from onnx import TensorProto, helper

    nodes = [helper.make_node("Relu" if i % 2 else "Sigmoid", [f"t{i - 1}" if i else "x"], [f"t{i}"])
             for i in range(n)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64])],
                              [helper.make_tensor_value_info(f"t{n - 1}", TensorProto.FLOAT, [1, 64])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return path


def chain_nnef(path, n):
    """A model directory holding graph.nnef."""
    lines = "".join(f"    t{i} = {'relu' if i % 2 else 'sigmoid'}({f't{i - 1}' if i else 'x'});\n" for i in range(n))
    path.mkdir()
    (path / "graph.nnef").write_text(f"version 1.0;\ngraph g( x ) -> ( t{n - 1} )\n{{\n"
                                     f"    x = external<scalar>(shape = [1, 64]);\n{lines}}}\n")
    return path


def chain_tflite(path, n):
    sys.path.insert(0, str(TESTS / "wenlor"))
    import tflbuild as t

    tensors = [t.T("x", [1, 64])] + [t.T(f"t{i}", [1, 64]) for i in range(n)]
    path.write_bytes(t.build(tensors, [(i % 2, [i], [i + 1]) for i in range(n)], inputs=[0], outputs=[n],
                             opcodes=["LOGISTIC", "RELU"]))
    return path


def chain_mmdnn(prefix, n):
    """The IR graph prefix.pb (with an empty weight file): its path."""
    sys.path.insert(0, str(TESTS / "corvish"))
    import irbuild as b

    g = b.graph()
    b.data_input(g, "x", [1, 64])
    for i in range(n):
        b.node(g, f"t{i}", "Relu" if i % 2 else "Sigmoid", [f"t{i - 1}" if i else "x"], shapes=[[1, 64]])
    return pathlib.Path(b.save(g, str(prefix), weights={}) + ".pb")
