"""Fragments a graph defines are expanded into the operations of their
bodies, as NNEF defines them: nnef-tools writes its TensorFlow Lite models'
RELU6 as a fragment relu6 over clamp, and its ONNX converter writes mish,
erf, depth_to_space, space_to_depth, lp_pool, lp_reduce and a recursive
lstm_loop. Each converted model computes what nnef-tools' interpreter
computes with the fragments lowered by the parser itself; what cannot be
expanded is refused in one line naming the operation, the fragment and why,
before anything is made of it."""
import contextlib
import importlib
import io
import os
import re

import numpy as np
import pytest

import nnef_graphs as ng
from kestrava_bxn import dulmark
from kestrava_bxn.convert import convert_to_bytes
from nnef_run import case, rand, refusal_line

EXT = "extension KHR_enable_fragment_definitions, KHR_enable_operator_expressions;\n"
def nnef_tools_fragments():
    """Those nnef-tools' converters write (relu6 among them)."""
    found = {}
    for name in ("onnx_to_nnef", "tflite_to_nnef", "tf_to_nnef"):
        module = importlib.import_module("nnef_tools.conversion." + name)
        for value in vars(module).values():
            if isinstance(value, str) and value.lstrip().startswith("fragment "):
                found[value.split("(")[0].split()[-1]] = value
    return "".join(found.values())


OWN = """fragment twice<?>( x: tensor<?>, n: integer = 2 ) -> ( y: tensor<?> )
{
    y = x if n <= 1 else concat([x, twice<?>(x, n = n - 1)], axis = 1);
}
fragment pair( x: tensor<scalar>, axes: integer[] ) -> ( lo: tensor<scalar>, hi: tensor<scalar> )
{
    lo = min_reduce(x, axes = axes);
    hi = max_reduce(x, axes = [for a in axes yield a]);
}
fragment halves( x: tensor<scalar> ) -> ( parts: tensor<scalar>[] )
{
    parts = split(x, axis = 1, ratios = [1, 1]);
}
fragment same( x: tensor<scalar> ) -> ( y: tensor<scalar> )
{
    y = x;
}
fragment twins( x: tensor<scalar> ) -> ( parts: tensor<scalar>[] )
{
    parts = [for i in [1, 2] yield relu(x)];
}
fragment folded( x: tensor<scalar> ) -> ( y: tensor<scalar> )
{
    [p, q] = split(x, axis = 1, ratios = [1, 1]);
    y = add(p, q);
}
fragment least( x: tensor<scalar> ) -> ( y: tensor<scalar> )
{
    y = add(x, scalar(integer(-2147483648.0) + 2147483647));
}
fragment expressions( x: tensor<scalar>, n: integer[] = [1, 2], p: (integer, integer) = (0, 1) ) -> ( y: tensor<scalar> )
{
    m = [for (i, j) in [(1, 2), (3, 3)] if (i < j && !(j == 3)) || (i in n) yield i * j ^ 2 / 1 - -1];
    s = length_of(n[1:]) + range_of(n)[0] + integer(scalar('3')) + n[:-1][0];
    a, b = (x * 2.0 if m[0] >= s else -x, x);
    [c] = [b - a];
    y = c + relu<scalar>(x = x) * scalar(length_of(string(1.5)) if logical(1) else 0);
}
"""

# (id, graph body (x is [1, 8, 4, 4]), outputs)
EXPANDED = [
    ("relu6", ["y = relu6(x);"], ["y"]),
    ("relu6_nested_in_the_graph", ["y = relu6(add(relu6(x), 1.0));"], ["y"]),
    ("mish", ["y = mish(x);"], ["y"]),
    ("depth_to_space_dcr", ["y = depth_to_space(x, block_size = 2, blocks_first = true);"], ["y"]),
    ("depth_to_space_crd", ["y = depth_to_space(x, block_size = 2, blocks_first = false);"], ["y"]),
    ("space_to_depth", ["y = space_to_depth(x, block_size = 2, blocks_first = true);"], ["y"]),
    ("lp_pool", ["y = lp_pool(x, size = [1, 1, 2, 2], stride = [1, 1, 2, 2]);"], ["y"]),
    ("lp_reduce", ["y = lp_reduce(x, axes = [2, 3], p = 3.0);"], ["y"]),
    # generic and recursive, with a default and a named argument
    ("generic_recursion", ["y = twice<scalar>(x, n = 3);"], ["y"]),
    ("tuple_results", ["lo, hi = pair(x, axes = [2, 3]);", "y = sub(hi, lo);"], ["y", "lo"]),
    ("array_results", ["[a, b] = halves(x);", "y = mul(a, b);"], ["y", "a"]),
    # a result that is an argument: a copy
    ("result_of_the_argument", ["y = same(x);"], ["y"]),
    ("operator_expressions", ["y = expressions(x);"], ["y"]),
    # the least integer of 32 bits, from a scalar
    ("least_integer", ["y = least(x);"], ["y"]),
]


def model(tmp_path, body, outputs, externals=None, weights=()):
    text = ng.graph_text(externals or {"x": [1, 8, 4, 4]}, body, outputs, [(k, list(v.shape)) for k, v in
                                                                           dict(weights).items()])
    return case(tmp_path, text.replace("version 1.0;\n", EXT + nnef_tools_fragments() + OWN), dict(weights))


@pytest.mark.parametrize("body, outputs", [c[1:] for c in EXPANDED], ids=[c[0] for c in EXPANDED])
def test_fragments_expand_to_what_nnef_defines(tmp_path, body, outputs):
    c = model(tmp_path, body, outputs)
    c.compare({"x": rand(1, 8, 4, 4)})
    _, graph, _, _, imp = c.converted()
    assert imp.unsupported_ops == []


@pytest.mark.parametrize("steps", [20, 400])
def test_a_recursive_lstm_loop_expands(tmp_path, steps):
    """nnef-tools' lstm_loop, which invokes itself once per step (in its
    last assignment: the steps are not nesting)."""
    weights = {"W": rand(8, 4, seed=1), "R": rand(8, 2, seed=2), "B": rand(1, 16, seed=3)}
    c = model(tmp_path, [f"hn, cn = lstm_loop(X, W, R, B, h0, c0, steps = {steps});"], ["hn", "cn"],
              {"X": [steps, 1, 4], "h0": [1, 2], "c0": [1, 2]}, weights)
    c.compare({"X": rand(steps, 1, 4), "h0": rand(1, 2, seed=4), "c0": rand(1, 2, seed=5)})


def test_the_items_a_comprehension_yields_take_the_names_given(tmp_path):
    """[a, b] = twins(x) names the two relu results a and b, as NNEF's parser
    does: no relu1, relu2 and copies of them."""
    c = model(tmp_path, ["[a, b] = twins(x);", "y = add(a, b);"], ["y", "a"])
    g = dulmark._load_graph(os.fsencode(c.dir), True, False)
    assert [(o.name, list(o.outputs.values())) for o in g.operations] == [
        ("external", ["x"]), ("relu", ["a"]), ("relu", ["b"]), ("add", ["y"])]
    x = rand(1, 8, 4, 4)
    c.compare({"x": x}, expected={"y": 2 * np.maximum(x, 0), "a": np.maximum(x, 0)})


def test_names_made_for_results_are_free(tmp_path):
    """The results of [p, q] = split(...) in a fragment are named split1_1
    and split2_2 (NNEF's parser's names); where the graph holds split1_1, the
    names made step past it, the whole name free."""
    c = model(tmp_path, ["split1_1 = relu(x);", "y = folded(x);"], ["y", "split1_1"])
    g = dulmark._load_graph(os.fsencode(c.dir), True, False)
    made = [name for o in g.operations if o.name == "split" for name in o.outputs["values"]]
    assert len(set(made)) == 2 and "split1_1" not in made, made
    x = rand(1, 8, 4, 4)
    c.compare({"x": x}, expected={"y": x[:, :4] + x[:, 4:], "split1_1": np.maximum(x, 0)})


def test_relu6_is_written_as_the_relu6_layer(tmp_path):
    _, graph, _, _, _ = model(tmp_path, ["y = relu6(x);"], ["y"]).converted()
    assert graph.nodes["y"]["op"] == "relu6"


REFUSED = [
    ("infinite_recursion", "fragment f( x: tensor<scalar>, n: integer ) -> ( y: tensor<scalar> )\n"
                           "{\n    y = relu(f(x, n = n + 1));\n}\n", "y = f(x, n = 0);",
     r"NNEF operation f \(y\), invoking the fragment 'f' \(line 3 of '.*graph.nnef'\), which invokes 'f' \(line 3\) "
     r"\d+ times in turn: it cannot be expanded: its evaluation nests more than 1000 levels deep \(each fragment "
     r"it invokes counting 5\)"),
    # a recursion in the last assignment goes step by step: bounded by the operations it makes
    ("infinite_recursion_over_steps", "fragment f( x: tensor<scalar>, n: integer ) -> ( y: tensor<scalar> )\n"
                                      "{\n    y = f(relu(x), n = n + 1);\n}\n", "y = f(x, n = 0);",
     r"NNEF operation f \(y\), invoking the fragment 'f' \(line 3 of '.*graph.nnef'\), which invokes 'f' "
     r"\(line 3\) \d+ times in turn: its fragments expand to more than 65536 operations"),
    ("infinite_recursion_writing_nothing", "fragment f( x: tensor<scalar>, n: integer ) -> ( y: tensor<scalar> )\n"
                                           "{\n    y = f(x, n = n);\n}\n", "y = f(x, n = 0);",
     r"which invokes 'f' \(line 3\) 1048576 times in turn: it cannot be expanded: it invokes fragments in turn "
     r"more than 1048576 times"),
    ("name_never_given", "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    y = relu(z);\n}\n",
     "y = f(x);", r"Parse error in '.*graph.nnef' \[5:14\] undeclared identifier 'z'$"),
    ("result_never_given", "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    z = relu(x);\n}\n",
     "y = f(x);", r"Parse error in '.*graph.nnef' \[6:1\] result 'y' of operation 'f' is not assigned$"),
    ("integer_division_by_zero", "fragment f( x: tensor<scalar>, n: integer ) -> ( y: tensor<scalar> )\n"
                                 "{\n    y = pow(x, scalar(1 / n));\n}\n", "y = f(x, n = 0);",
     r"it cannot be expanded: an integer division by zero"),
    ("integer_overflow", "fragment f( x: tensor<scalar>, n: integer ) -> ( y: tensor<scalar> )\n"
                         "{\n    y = pow(x, scalar(n * n));\n}\n", "y = f(x, n = 65536);",
     r"it cannot be expanded: an integer expression gives 4294967296, beyond the 32 bits NNEF computes integers in"),
    ("array_result_of_unknown_length", "fragment h( x: tensor<scalar> ) -> ( p: tensor<scalar>[] )\n"
                                       "{\n    p = split(x, axis = 1, ratios = [1, 1]);\n}\n"
                                       "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n"
                                       "{\n    y = h(x)[0];\n}\n", "y = f(x);",
     r"the length of the array of tensors that operation 'split' gives is not said"),
    # 300000 operations from a few bytes
    ("too_many_operations", "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n"
                      "{\n    y = add_n([for i in range_of([0] * 300000) yield relu(x)]);\n}\n", "y = f(x);",
     r"NNEF operation f \(y\), invoking the fragment 'f' \(line 3 of '.*'\): its fragments expand to more than "
     r"65536 operations \(the larger of 65536 and one for every 8 bytes of the model's text\)"),
    ("arrays_without_end", "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n"
                           "{\n    y = pow(x, scalar(length_of([0] * 2000000)));\n}\n", "y = f(x);",
     r"its expressions make or walk more than 1048576 values of arrays and strings"),
    # a search of an array for each of its items: quadratic in a few bytes
    ("quadratic_walk", "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n"
                       "{\n    a = range_of([0] * 5000);\n"
                       "    y = pow(x, scalar(length_of([for i in a if i in a yield i])));\n}\n", "y = f(x);",
     r"its expressions make or walk more than 1048576 values of arrays and strings"),
    # the body is type-checked where it is declared: an integer for a tensor of scalars
    ("wrong_type_in_the_body", "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n"
                               "{\n    y = add(x, 2);\n}\n", "y = f(x);",
     r"Parse error in '.*graph.nnef' \[5:16\] argument of type 'integer' cannot be cast to type 'tensor<scalar>' "
     r"for parameter 'y'$"),
    # a body that gives a result of another type than the fragment declares
    ("result_of_another_type", "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n"
                               "{\n    y = gt(x, 0.0);\n}\n", "t = f(x); y = relu(t);",
     r"Parse error in '.*graph.nnef' \[6:1\] result 'y' of operation 'f' is declared as 'tensor<scalar>' but "
     r"assignment has incompatible type 'tensor<logical>'$"),
    # what the lowering made is named with the graph's operation that invoked the fragment
    ("literal_result", "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    y = -3.0;\n}\n",
     "y = f(x);",
     r"NNEF operation copy \(y\), made by the expansion of operation f \(y\), invoking the fragment 'f' \(line 3 of "
     r"'.*graph.nnef'\): its argument 'x' is -3.0 where its handler reads a tensor$"),
    # a fragment declared without a body gives no operations
    ("declared_only", "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> );\n", "y = f(x);",
     r"the shapes of NNEF operation f \(y\) cannot be inferred: NNEF gives no shape function for it \(a fragment "
     r"the graph declares without a body\)"),
]


@pytest.mark.parametrize("fragment, line, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_what_cannot_be_expanded_is_refused_in_one_line(tmp_path, fragment, line, message):
    text = ng.graph_text({"x": [1, 8, 4, 4]}, [line], ["y"]).replace("version 1.0;\n", "version 1.0;\n" + EXT + fragment)
    path = ng.write_graph(tmp_path, text)
    assert re.search(message, refusal_line(path)), refusal_line(path)


@pytest.mark.parametrize("fragment, times, operations", [
    # 1,500 values walked by each invocation: 1,050,000 in all, past the bound of one operation's expansion
    ("fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    a = [" + ", ".join(["1"] * 1500) +
     "];\n    y = add(x, scalar(length_of(a)));\n}\n", 700, 1 + 700 + 1),
    # 100 operations made by each invocation: 70,000 in all, past 65,536
    ("fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    t0 = relu(x);\n" +
     "".join(f"    t{k} = relu(t{k - 1});\n" for k in range(1, 99)) + "    y = relu(t98);\n}\n", 700, 1 + 70000 + 1),
])
def test_the_bounds_of_an_expansion_count_what_one_operation_makes(tmp_path, fragment, times, operations):
    """The bounds against a runaway expansion are those of each operation of
    the graph, not of the whole graph: many invocations of a fragment that
    each stay well within them are read, as NNEF's parser reads them."""
    lines = [f"t0 = f(x);"] + [f"t{k} = f(t{k - 1});" for k in range(1, times)] + [f"y = copy(t{times - 1});"]
    text = ng.graph_text({"x": [1, 8, 4, 4]}, lines, ["y"]).replace("version 1.0;\n", "version 1.0;\n" + EXT + fragment)
    g = dulmark._load_graph(os.fsencode(ng.write_graph(tmp_path, text)), False, False)
    assert len(g.operations) == operations


def test_an_operation_a_fragment_makes_without_a_handler_is_counted(tmp_path):
    """nnef-tools' erf reads sign, which no layer computes."""
    path = ng.write_graph(tmp_path, ng.graph_text({"x": [1, 8, 4, 4]}, ["y = erf(x);"], ["y"]).replace(
        "version 1.0;\n", "version 1.0;\n" + EXT + nnef_tools_fragments()))
    assert refusal_line(path).endswith("operators this converter does not convert: sign (1)")


def test_fragments_the_graph_does_not_invoke_are_not_read(tmp_path):
    """A body that could not be expanded (a recursion without end) is no
    concern while nothing invokes it, once its types are right."""
    head = "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    y = f(relu(x));\n}\n"
    path = ng.write_graph(tmp_path, ng.graph_text({"x": [1, 8, 4, 4]}, ["y = relu(x);"], ["y"]).replace(
        "version 1.0;\n", "version 1.0;\n" + EXT + head))
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        assert convert_to_bytes(path)
