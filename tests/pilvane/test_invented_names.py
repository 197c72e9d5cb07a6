"""A name the converter makes for a node of its own never meets a name the
model uses: a model whose tensor is spelled as the converter would spell one
of its nodes converts to a file that computes what ONNX Runtime computes.

Then the class: in real models (torchvision classifiers as the suite exports
them), one intermediate tensor renamed to each name the converter makes for
that model (collected from a first conversion) still converts exactly."""
import contextlib
import io
import os
import re
import sys

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import torchvision_models as tvm  # noqa: E402
from onnx_e2e import check_against_ort, convert, model  # noqa: E402

import bxnfile  # noqa: E402
from kestrava_bxn.pilvane import ONNXImporter  # noqa: E402


def f32(*shape, seed=0, low=None):
    r = np.random.default_rng(seed)
    return (r.uniform(low, 2, shape) if low is not None else r.standard_normal(shape)).astype(np.float32)


def bn_beside_relu():
    # The Relu's output is spelled as the batch normalisation's epsilon
    # constant is named: an Add reads both.
    nodes = [helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], epsilon=1e-3),
             helper.make_node("Relu", ["x"], ["y_bn_epsilon_qx"]),
             helper.make_node("Add", ["y", "y_bn_epsilon_qx"], ["z"])]
    inits = {"s": f32(3, seed=1), "b": f32(3, seed=2), "m": f32(3, seed=3), "v": f32(3, seed=4, low=0.5)}
    return model(nodes, [("x", [1, 3, 4, 4])], [("z", [1, 3, 4, 4])], inits)


def output_named_as_transpose_back():
    # A graph output spelled as the transpose back to NCHW behind conv "c".
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"]),
             helper.make_node("Relu", ["c"], ["z"]),
             helper.make_node("Relu", ["x"], ["c_post_nchw_transpose_qx"])]
    return model(nodes, [("x", [1, 3, 4, 4])], [("z", [1, 4, 4, 4]), ("c_post_nchw_transpose_qx", [1, 3, 4, 4])],
                 {"w": f32(4, 3, 1, 1, seed=5)})


def reduce_mean_beside_its_reduction():
    # A tensor spelled as the mean that drops its axes, before the reshape
    # that keeps them.
    nodes = [helper.make_node("Relu", ["x"], ["y_mean_reduction_qx"]),
             helper.make_node("ReduceMean", ["x"], ["y"], axes=[2, 3], keepdims=1),
             helper.make_node("Mul", ["y_mean_reduction_qx", "y"], ["z"])]
    return model(nodes, [("x", [1, 3, 4, 4])], [("z", [1, 3, 4, 4])])


@pytest.mark.parametrize("build", [bn_beside_relu, output_named_as_transpose_back, reduce_mean_beside_its_reduction])
def test_a_tensor_spelled_as_a_made_node_converts_exactly(build):
    buf, _ = check_against_ort(build())
    # Each model name is one layer's, and the made node took another name.
    names = [layer["name"] for layer in bxnfile.layers(buf)]
    assert len(names) == len(set(names))


def test_a_model_defining_a_tensor_twice_is_refused_naming_it():
    nodes = [helper.make_node("Relu", ["x"], ["y"]), helper.make_node("Sigmoid", ["x"], ["y"])]
    m = model(nodes, [("x", [1, 3])], [("y", [1, 3])])
    with pytest.raises(ValueError, match="node 'y' cannot be added: the graph already holds a node of that name"):
        convert(m)


# ---------------------------------------------------------------------------
# The class, on real models


def intermediates(m):
    """Tensors a node makes and other nodes read (no graph output)."""
    outputs = {o.name for o in m.graph.output}
    read = {i for n in m.graph.node for i in n.input}
    return [o for n in m.graph.node for o in n.output if o and o in read and o not in outputs]


# The importer's stages in the order run() takes them.
STAGES = ("generate_import_graph", "import_inputs", "import_constants", "import_nodes", "back_propagate_format",
          "clean_pad", "clean_clip_to_relu6", "clean_expand_mul_to_resize_quant", "clean_nchw_to_nhwc",
          "clean_transpose", "clean_filters", "clean_reduce_ops", "clean_params", "clean_constants",
          "clean_quant_dequant", "find_subgraph_inputs", "prune_graph")


def made_names(m):
    """The names of the nodes and layers the converter makes for `m`, those
    a later stage removes again included: every name the graph holds after
    some stage, or the written file holds, that the model does not use."""
    used = {i.name for i in m.graph.input} | {i.name for i in m.graph.initializer}
    used |= {t for n in m.graph.node for t in list(n.input) + list(n.output)}
    importer = ONNXImporter(m.SerializeToString())
    importer.output_names = [o.name for o in m.graph.output]
    seen = set()
    with contextlib.redirect_stdout(io.StringIO()):
        for stage in STAGES:
            getattr(importer, stage)()
            seen |= set(importer.nxgraph.nodes)
    buf, _, _, graph = convert(m)
    seen |= set(graph.nodes) | {layer["name"] for layer in bxnfile.layers(buf)}
    return sorted(seen - used)


def renamed(m, old, new):
    out = onnx.ModelProto()
    out.CopyFrom(m)
    for n in out.graph.node:
        for seq in (n.input, n.output):
            for k, t in enumerate(seq):
                if t == old:
                    seq[k] = new
    return out


def by_kind(made, used):
    """One made name of each kind (what the converter puts after the model's
    name it starts from, numbers aside)."""
    kinds = {}
    for name in made:
        base = max((name[:k] for k in range(len(name), 0, -1) if name[:k] in used), key=len, default="")
        kinds.setdefault(re.sub(r"[0-9]+", "#", name[len(base):]), []).append(name)
    return sorted(names[0] for names in kinds.values())


@pytest.mark.parametrize("variant", ["resnet18_op13", "mobilenet_v2_op13", "densenet121_op13"])
def test_an_intermediate_renamed_to_a_made_name_converts_exactly(variant):
    pytest.importorskip("torch")
    pytest.importorskip("torchvision")
    m = onnx.load(str(tvm.export(variant)))
    used = {t for n in m.graph.node for t in list(n.input) + list(n.output)}
    made = by_kind(made_names(m), used)
    assert made, "the converter makes no node for this model"
    tensors = intermediates(m)
    image = np.random.default_rng(7).standard_normal(tvm.IMAGE).astype(np.float32)
    # Each made name goes onto a tensor of its own, spread over the model
    # (a tensor before the node made is added first, one after it later).
    for k, name in enumerate(made):
        victim = tensors[(k * 7919) % len(tensors)]
        check_against_ort(renamed(m, victim, name), {tvm.INPUT: image}, atol=1e-3, rtol=0)
