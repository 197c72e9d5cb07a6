"""Hostile NNEF models: text the published parser cannot take (it ends the
process on it) and sizes a few bytes can claim are refused with one line,
before the parser sees the text and before anything is allocated.

The published parser takes NNEF's grammar on trust; the importer's parser
checks it as it reads, refusing a text outside it naming the file, the line
and column, what was expected and what was found. The texts the published
parser reads (real models, the fragments nnef-tools writes) pass and read
the same.

Each model is imported in a child process under a 3 GiB address-space limit,
so that a crash or an allocation that escaped its check fails the test
instead of ending the test run."""
import contextlib
import importlib
import io
import os
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

CHILD = textwrap.dedent("""
    import contextlib, io, os, resource, sys
    if "ASAN_OPTIONS" not in os.environ:  # ASan reserves far more address space
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    from kestrava_bxn.dulmark import NNEFImporter
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            NNEFImporter(sys.argv[1], "nchw").run()
    except ValueError as e:
        print("refused:", e)
    else:
        print("imported")
""")


def import_in_child(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True, env=env,
                          timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    return proc.stdout.strip()


def model(directory, graph, files=()):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "graph.nnef").write_bytes(graph if isinstance(graph, bytes) else graph.encode())
    for name, data in dict(files).items():
        (directory / name).write_bytes(data if isinstance(data, bytes) else data.encode())
    return directory


def body(*lines, inputs="x", outputs="y", head="version 1.0;\n"):
    return (head + f"graph G({inputs}) -> ({outputs})\n{{\n    x = external<scalar>(shape = [1, 2, 4, 4]);\n" +
            "".join(f"    {line}\n" for line in lines) + "}\n")


EXT = "version 1.0;\nextension KHR_enable_fragment_definitions, KHR_enable_operator_expressions;\n"
DEEP = 100000


def fragment(*lines, params="x: tensor<scalar>"):
    """EXT and a fragment f whose body holds the lines (the graph need not use it)."""
    return EXT + f"fragment f( {params} ) -> ( y: tensor<scalar> )\n{{\n" + "".join(f"    {line}\n" for line in lines) + "}\n"


GRAMMAR = r"graph.nnef' does not follow NNEF's grammar at "
QUANT_GRAMMAR = r"graph.quant' does not follow NNEF's grammar at "
QUANT = '"y": linear_quantize(min = {}, max = 1.0, bits = 8);\n'
# Each of these ends the process inside the parser when it is handed over
# (a call, a minus sign or a 'for' on the left of '=' and a minus sign before
# a name in a default are read with no operations and no declarations to look
# them up in; a generic '?' type, an integer division by zero, an empty or
# mixed array in a quantisation; stack depth; text that is not UTF-8).
PARSER_CRASHES = [
    ("call_on_the_left", body("y ( relu(x);"), {},
     GRAMMAR + r"line 5, column 7: expected ',' or '=' after the left side of an assignment, found '\('$"),
    ("call_in_an_array_on_the_left", body("[a, y(x)] = split(x, axis = 1, ratios = [1, 1]);"), {},
     GRAMMAR + r"line 5, column 10: expected ',' or '\]' after an item of an array on the left of '=', found '\('$"),
    ("call_on_the_left_in_a_fragment", body("y = relu(x);", head=fragment("y (x);")), {},
     GRAMMAR + r"line 5, column 7: expected ',' or '=' after the left side of an assignment, found '\('$"),
    ("minus_on_the_left", body("-y = relu(x);"), {},
     GRAMMAR + r"line 5, column 5: expected the name of a tensor, '\[' or '\(' on the left of an assignment, "
               r"found '-'$"),
    ("minus_in_a_tuple_on_the_left", body("[a, -y] = split(x, axis = 1, ratios = [1, 1]);"), {},
     GRAMMAR + r"line 5, column 9: expected the name of a tensor"),
    ("comprehension_on_the_left", body("[for i in [1] yield i] = relu(x);"), {},
     GRAMMAR + r"line 5, column 6: expected the name of a tensor, .* found the keyword 'for'$"),
    ("minus_before_a_name_in_a_default",
     body("y = relu(x);", head=EXT + "fragment f( x: tensor<scalar>, a: scalar = -b ) -> ( y: tensor<scalar> );\n"), {},
     GRAMMAR + r"line 3, column 45: expected a number after '-', found 'b'$"),
    ("generic_type_of_an_invocation", body("y = copy<?>(x);"), {},
     GRAMMAR + r"line 5, column 14: expected a type name \(integer, scalar, logical or string\), found '\?'$"),
    ("integer_division_by_zero", body("y = reshape(x, shape = [1, -(2 / 0), 4, 4]);"), {},
     GRAMMAR + r"line 5, column 33: expected a number after '-', found '\('$"),
    ("integer_division_by_zero_with_operators", body("y = reshape(x, shape = [1, 2 / 0, 4, 4]);", head=EXT), {},
     GRAMMAR + r"line 6, column 34: expected ',' or '\]' after an item of an array, found '/'$"),
    ("empty_quantisation_array", body("y = relu(x);"), {"graph.quant": QUANT.format("[]")},
     QUANT_GRAMMAR + r"line 1, column 29: expected a number, a logical or an array \(an array in a quantisation "
                     r"file is not empty\), found '\]'$"),
    ("mixed_quantisation_array", body("y = relu(x);"), {"graph.quant": QUANT.format("[1.0, 'a']")},
     QUANT_GRAMMAR + r"line 1, column 34: expected a number, a logical or an array"),
    ("tuple_in_a_quantisation_array", body("y = relu(x);"), {"graph.quant": QUANT.format("[1.0, (1.0, 2.0)]")},
     QUANT_GRAMMAR + r"line 1, column 34: expected a number, a logical or an array"),
    ("quantisation_array_of_65_dimensions", body("y = relu(x);"), {"graph.quant": QUANT.format("[" * 65 + "0.0" + "]" * 65)},
     r"graph.quant' nests an array more than 64 levels deep \(at line 1, column 92\); the NNEF parser reads it into "
     r"an array of at most 64 dimensions$"),
    ("string_not_utf8", body("y = box(x, size = [1, 1, 3, 3], border = '\xff');").encode("latin-1"), {},
     r"graph.nnef' is not UTF-8 text \(byte 0xff at line 5, column 47\)"),
    ("label_not_utf8", body("w = variable<scalar>(shape = [1], label = '\xfe');", "y = add(x, w);").encode("latin-1"),
     {}, r"graph.nnef' is not UTF-8 text \(byte 0xfe"),
    ("quantisation_not_utf8", body("y = relu(x);"),
     {"graph.quant": b'"y": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n"\xc3\x28": linear_quantize(min = 0.0, '
                     b'max = 1.0, bits = 8);\n'},
     r"graph.quant' is not UTF-8 text \(byte 0xc3 at line 2, column 2\)"),
    ("nested_brackets", body("y = add(x, " + "[" * DEEP + "1.0" + "]" * DEEP + ");"), {},
     "nests an expression more than 1000 levels deep"),
    ("nested_parentheses", body("y = add(x, " + "(" * DEEP + "1.0" + ")" * DEEP + ");"), {},
     "nests an expression more than 1000 levels deep"),
    ("unary_chain", body("y = add(x, " + "-" * DEEP + "1.0);"), {},
     GRAMMAR + r"line 5, column 17: expected a number after '-', found '-'$"),
    ("binary_chain", body("y = relu(x);", head=fragment("y = x" + " + x" * DEEP + ";")), {},
     "nests an expression more than 1000 levels deep"),
    ("conditional_chain", body("y = relu(x);", head=fragment("y = " + "x if true else " * DEEP + "x;")), {},
     "nests an expression more than 1000 levels deep"),
]


def assert_refused_in_child(tmp_path, name, graph, files, message):
    """The model, imported in a child process, is refused in one line."""
    out = import_in_child(model(tmp_path / name, graph, files))
    assert out.startswith("refused:") and len(out.splitlines()) == 1, out
    assert re.search(message, out), out


@pytest.mark.parametrize("name, graph, files, message", PARSER_CRASHES, ids=[c[0] for c in PARSER_CRASHES])
def test_text_the_parser_cannot_take_is_refused_before_it(tmp_path, name, graph, files, message):
    assert_refused_in_child(tmp_path, name, graph, files, message)


def test_a_graph_file_given_alone_is_checked_too(tmp_path):
    path = model(tmp_path / "m", body("y ( relu(x);")) / "graph.nnef"
    out = import_in_child(path)
    assert re.search(GRAMMAR + r"line 5, column 7: expected ',' or '='", out), out


@pytest.mark.parametrize("line, message", [
    ("y = relu(x) + 1.0;", r"line 6, column 17: expected ';' after the invocation, found '\+'"),
    ("y = x;", r"line 6, column 10: expected '\(' after the operation name 'x' \(operator expressions are read only "
               r"in fragment bodies\), found ';'"),
    ("y = add(x, 2.0 * 3.0);", r"line 6, column 20: expected ',' or '\)' after an argument of 'add', found '\*'"),
])
def test_operator_expressions_are_read_only_in_fragment_bodies(tmp_path, line, message):
    """The parser evaluates the graph's operator expressions itself (an
    integer division by zero ends the process): the graph holds invocations."""
    out = import_in_child(model(tmp_path / "m", body(line, head=EXT)))
    assert re.search(GRAMMAR + message, out), out


UNKNOWN = r"the type of this value is not known \(an item of an array of unknown item type\)$"


@pytest.mark.parametrize("lines, message", [
    (["y = add(x, [][0]);"], r"\[5:16\] " + UNKNOWN),  # the subscript of an empty array has no type
    (["y = (x, x)[3];"], r"\[5:16\] tuple index 3 is out of range for a tuple of 2 items$"),
    (["e = [];", "y = add(x, e[0]);"], r"\[6:16\] " + UNKNOWN),
    (["y = [for (i, j) in [] yield x][0];"], r"\[5:15\] " + UNKNOWN),  # a tuple iterator over an empty array
], ids=["empty_array_subscript", "tuple_subscript", "empty_array_name", "tuple_iterator"])
def test_fragment_bodies_the_published_parser_ends_on_are_refused(tmp_path, lines, message):
    """The published parser ends its process on each of these bodies where
    the fragment is declared, invoked or not: the importer's parser refuses
    them in one line. With a line outside the grammar too, the first fault in
    the text is the one refused, as a parser that checks as it reads finds it."""
    assert_refused_in_child(tmp_path, "m", body("y = relu(x);", head=fragment(*lines)), {}, message)
    assert_refused_in_child(tmp_path, "after", body("y = relu(x);", head=fragment(*lines, "-y = x;")), {}, message)
    out = import_in_child(model(tmp_path / "before", body("y = relu(x);", head=fragment("-y = x;", *lines))))
    assert re.search(GRAMMAR + "line 5, column 5: expected the name of a tensor", out), out


def test_long_value_lists_and_shallow_expressions_still_parse(tmp_path):
    """What the nesting check counts: a constant of many negative values and a
    sum of a few terms are no deep expressions."""
    values = ", ".join(f"-{i}.5e-3" for i in range(20000))
    graph = body(f"c = constant<scalar>(shape = [20000], value = [{values}]);", "y = relu(x);", outputs="y, c",
                 head=fragment("y = x * -(1.0 + 2.0 * -3.0) + " + " + ".join(["x"] * 500) + ";"))
    assert import_in_child(model(tmp_path / "m", graph)) == "imported"


@pytest.mark.parametrize("name, lines, head", [
    # A shape function's text that quotes the model's lists whole.
    ("long_padding", ["y = pad(x, padding = [" + ", ".join(["(0, 0)"] * 100000) + "]);"], "version 1.0;\n"),
    ("long_shape", ["y = reshape(x, shape = [" + ", ".join(["1"] * 1000000) + "]);"], "version 1.0;\n"),
    # A parser's text that quotes a deep type.
    ("deep_type", ["y = f(x);"], "version 1.0;\nextension KHR_enable_fragment_definitions;\n"
                                 "fragment f( x: tensor<scalar>, p: integer" + "[]" * 999 +
                                 " = 1.5 ) -> ( y: tensor<scalar> );\n"),
])
def test_refusals_quoting_long_texts_stay_one_short_line(tmp_path, name, lines, head):
    said = import_in_child(model(tmp_path / name, body(*lines, head=head)))
    assert said.startswith("refused:") and "\n" not in said and len(said) < 400, said[:1000]


# Each read takes seconds; an alarm comes during it.
SIGNAL_CHILD = textwrap.dedent("""
    import contextlib, io, signal, sys, time
    from kestrava_bxn.dulmark import NNEFImporter
    class Alarm(Exception):
        pass
    def handler(signum, frame):
        raise Alarm(time.monotonic())
    signal.signal(signal.SIGALRM, handler)
    due = time.monotonic() + float(sys.argv[2])
    signal.setitimer(signal.ITIMER_REAL, float(sys.argv[2]))
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            NNEFImporter(sys.argv[1], "nchw").run()
    except Alarm as e:
        print("late", e.args[0] - due)
    else:
        print("finished before the alarm")
""")


@pytest.mark.quiet_process
@pytest.mark.parametrize("name, lines, head", [
    ("fragment_steps", ["y = f(x, n = 1000000);"],
     EXT + "fragment f( x: tensor<scalar>, n: integer ) -> ( y: tensor<scalar> ) "
                 "{ y = f(x, n = n - 1) if n > 0 else copy(x); }\n"),
    ("long_constant", ["c = constant<scalar>(shape = [1, 3000000], value = [" + ", ".join(["0.5"] * 3000000) + "]);",
                       "y = relu(x);"], "version 1.0;\n"),
    ("many_inputs", [], None),
])
def test_the_programs_signal_handler_runs_during_a_read(tmp_path, name, lines, head):
    """The handler runs at once (within 0.1 s, given room here for a loaded
    machine) at any moment of the read, and its exception ends it."""
    if name == "many_inputs":
        names = [f"x{i}" for i in range(60000)]
        graph = (f"version 1.0;\ngraph G( {', '.join(names)} ) -> ( y )\n{{\n" +
                 "".join(f"    {n} = external<scalar>(shape = [1]);\n" for n in names) +
                 f"    y = add_n([{', '.join(names)}]);\n}}\n")
    else:
        graph = body(*lines, head=head)
    path = model(tmp_path / name, graph)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for delay in (0.05, 0.3):
        proc = subprocess.run([sys.executable, "-c", SIGNAL_CHILD, str(path), str(delay)], capture_output=True,
                              text=True, env=env, timeout=120)
        assert proc.returncode == 0, proc.stderr[-2000:]
        said = proc.stdout.split()
        assert said[0] == "late" and float(said[1]) < 0.25, proc.stdout


def test_a_quantisation_that_does_not_broadcast_is_named(tmp_path):
    """nnef.infer_shapes asserts with no text that each array of a tensor's
    quantisation broadcasts to the tensor."""
    assert_refused_in_child(tmp_path, "m", body("y = relu(x);"), {"graph.quant": QUANT.format("[[1.0], [2.0]]")},
                            r"the quantisation of NNEF tensor 'y' \(linear_quantize\): its min of shape \[2, 1\] "
                            r"does not broadcast to the tensor's shape \[1, 2, 4, 4\]$")


def summary(graph):
    """What the importer reads of a parsed graph, comparable with ==."""
    def plain(v):
        if isinstance(v, np.ndarray):
            return ("array", str(v.dtype), v.tolist())
        if isinstance(v, (list, tuple)):
            return type(v).__name__, [plain(i) for i in v]
        if isinstance(v, dict):
            return sorted((k, plain(i)) for k, i in v.items())
        return type(v).__name__, v
    return (graph.name, list(graph.inputs), list(graph.outputs),
            [(op.name, plain(op.attribs), plain(op.inputs), plain(op.outputs), op.dtype) for op in graph.operations],
            sorted((k, t.dtype, t.shape, plain(t.quantization)) for k, t in graph.tensors.items()))


def nnef_tools_fragments():
    """The fragments nnef-tools' converters write into the models they make,
    by name, each after those it invokes."""
    found = {}
    for name in ("onnx_to_nnef", "tflite_to_nnef", "tf_to_nnef"):
        try:
            module = importlib.import_module("nnef_tools.conversion." + name)
        except ImportError:
            continue
        for value in vars(module).values():
            if isinstance(value, str) and value.lstrip().startswith("fragment "):
                found[value.split("(")[0].split()[-1]] = value
    return found


SOUND = [
    # Declarations of every kind of type and default.
    EXT + "fragment g<?=scalar>( a: tensor<?>, b: tensor<>[], c: (integer, (scalar, logical))[] = [(1, (-2.5e+3, true))],\n"
          "    d: string = \"it's\", e: integer[][] = [[], [-1, 0]], f: ? = 2 ) -> ( y: tensor<?>, z: tensor<scalar>[] );\n"
          "fragment h( x: tensor<scalar> ) -> ( y: tensor<scalar> );\n",
    # Operator expressions of every kind in a fragment body.
    EXT + "fragment k( x: tensor<scalar>, n: integer[] = [1, 2], p: (integer, integer) = (0, 1) ) -> ( y: tensor<scalar> )\n"
          "{\n    m = [for (i, j) in [(1, 2)] if i < j && !(j == 3) || (i in n) yield i * j ^ 2 / 1 - -1];\n"
          "    s = length_of(n[1:]) + range_of(n)[0] + integer(scalar('3')) + p[1] + n[:-1][0];\n"
          "    a, b = (x * 2.0 if m[0] >= s else -x, x);\n    [c] = [b <= a];\n"
          "    y = select(c, a, b) + relu<scalar>(x = x) * scalar(length_of(string(1.5)) if logical(1) else 0);\n}\n",
]


@pytest.mark.parametrize("head", SOUND + ["".join(nnef_tools_fragments().values())],
                         ids=["declarations", "operator_expressions", "nnef_tools_fragments"])
def test_texts_the_parser_reads_pass_and_read_the_same(tmp_path, head):
    """Fragments of every kind, comments, both quotes, CRLF line ends,
    numbers with exponents and signs, nested invocations, arrays, tuples and
    generic types, and a quantisation file: the importer reads what the
    parser reads from the text as written."""
    import nnef

    from kestrava_bxn.dulmark import NNEFImporter

    if not head.startswith("version"):
        head = EXT + head
    text = body("# a comment, with 'quotes' and {braces}", "[a, b] = split(x, axis = 1, ratios = [1, 1]);  # trailing",
                "c = constant<scalar>(shape = [1, 1, 1, 1], value = [-1.5E-3]);",
                'p = pad(add(a, c), padding = [(0, 0), (0, 0), (1, 1), (2, -0)], border = "constant");',
                "u = copy<scalar>(p);", "v = max_pool(p, size = [1, 1, 1, 1]);", "[w] = split(u, axis = 1, ratios = [1]);",
                "y = concat([w, relu(v), mul(x = v, y = 2.0)], axis = 1);", outputs="y, b", head=head)
    text = text.replace("\n", "\r\n")
    quant = '"a": linear_quantize(min = [[[[0.0]]]], max = 1.0, bits = 8);\n"y": zero_point_linear_quantize(\n' \
            "  zero_point = 0, scale = 0.5, bits = 8, signed = true, symmetric = false);  # as nnef-tools writes\n"
    path = model(tmp_path / "m", text, {"graph.quant": quant})
    with contextlib.redirect_stdout(io.StringIO()):
        imported = NNEFImporter(str(path), "nchw").graph
    parsed = nnef.parse_string(text, quant)
    nnef.infer_shapes(parsed)
    assert summary(imported) == summary(parsed)


def dat(shape, *, bits=32, item_type=0, data_length=None, rank=None, payload=b"", magic=b"\x4e\xef\x01\x00"):
    """An NNEF tensor file whose header says what the arguments say."""
    count = 1
    for d in shape:
        count *= d
    if data_length is None:
        data_length = (count * bits + 7) // 8
    extents = list(shape) + [0] * (8 - len(shape))
    return (magic + struct.pack("<II", data_length & 0xFFFFFFFF, len(shape) if rank is None else rank) +
            struct.pack("<8I", *extents[:8]) + struct.pack("<II", bits, item_type) + bytes(76) + payload)


def variable_graph(shape, dtype="scalar"):
    return body(f"w = variable<{dtype}>(shape = {shape}, label = 'w');", "y = relu(x);", outputs="y, w")


BIG = "larger than the 2 GiB a bxn file can hold"
# Sizes claimed by a few bytes of text or header.
CLAIMS = [
    ("constant_fill", body("c = constant<scalar>(shape = [65536, 65536], value = [1.0]);", "y = relu(x);",
                           outputs="y, c"), {},
     r"NNEF constant 'c': its data, of shape \[65536, 65536\], would be " + BIG),
    ("integer_constant_fill", body("c = constant<integer>(shape = [16384, 16384], value = [1]);", "y = relu(x);",
                                   outputs="y, c"), {}, "NNEF constant 'c'"),
    ("dat_claims_a_huge_tensor", variable_graph([65536, 65536]), {"w.dat": dat([65536, 65536])},
     "NNEF variable 'w' .*: a tensor of shape \\[65536, 65536\\] is " + BIG),
    ("dat_header_length_wrong", variable_graph([4]), {"w.dat": dat([4], data_length=1 << 31, payload=bytes(16))},
     "the header claims 2147483648 bytes of data, the shape needs 16 and the file holds 16"),
    ("dat_short", variable_graph([4]), {"w.dat": dat([4], payload=bytes(8))},
     "the header claims 16 bytes of data, the shape needs 16 and the file holds 8"),
    ("dat_shape_differs", variable_graph([4]), {"w.dat": dat([2, 2], payload=bytes(16))},
     r"holds a tensor of shape \[2, 2\] where the graph declares \[4\]"),
    ("dat_rank_too_high", variable_graph([4]), {"w.dat": dat([4], rank=4000, payload=bytes(16))},
     "the header claims rank 4000"),
    ("dat_item_type", variable_graph([4]), {"w.dat": dat([4], bits=3, item_type=9, payload=bytes(2))},
     "items of type 9 and 3 bits, which NNEF does not define"),
    ("dat_later_version", variable_graph([4]), {"w.dat": dat([4], magic=b"\x4e\xef\x02\x00", payload=bytes(16))},
     "the header claims version 2.0 of the tensor file format"),
    ("dat_missing", variable_graph([4]), {}, r"NNEF variable 'w' \(file '.*w.dat'\): there is no such file"),
    ("dat_unsigned_beyond_int32", variable_graph([1], "integer"),
     {"w.dat": dat([1], item_type=1, payload=struct.pack("<I", 3 << 30))},
     "NNEF tensor 'w' holds integers outside the range of int32"),
    ("shape_function_fails", body("t = transpose(1.0, axes = [0, 2, 3, 1]);", "y = relu(t);"), {},
     r"the shapes of NNEF operation transpose \(t\) cannot be inferred: "),
    ("dat_not_a_tensor", variable_graph([4]), {"w.dat": dat([4], magic=b"GIF8", payload=bytes(16))},
     "not an NNEF tensor file"),
    ("label_outside_the_directory", body("w = variable<scalar>(shape = [1], label = '../../../etc/passwd');",
                                         "y = add(x, w);"), {}, "names a file outside the model directory"),
    ("box_filter", body("z = external<scalar>(shape = [1, 65536, 65536, 65536]);",
                        "y = box(z, size = [1, 1, 65536, 65536]);", inputs="x, z"), {},
     r"NNEF operation box \(y\) \(its filter\)"),
    # (a transposed convolution's filter is spread by its dilation)
    ("dilated_filter", body("z = external<scalar>(shape = [1, 2, 1000001, 1000001]);",
                            "w = variable<scalar>(shape = [2, 1, 2, 2], label = 'w');",
                            "y = deconv(z, w, 0.0, dilation = [1000000, 1000000]);", inputs="x, z"),
     {"w.dat": dat([2, 1, 2, 2], payload=bytes(32))}, "its dilated filter"),
    # The parser's shape functions list one shape per result before they are
    # counted (NNEF fuzzer, seed 9333: 19 GB, then the kernel's OOM killer).
    ("unstack_of_a_huge_extent", body("z = external<scalar>(shape = [1, 2147483647, 3]);",
                                      "[a, b] = unstack(z, axis = 1);", "y = relu(x);", inputs="x, z",
                                      outputs="y, a"), {},
     r"the shapes of NNEF operation unstack \(a, b\) cannot be inferred: unstack gives 2147483647 results, more "
     r"than any graph lists"),
    ("copy_n_of_a_huge_count", body("[a, b] = copy_n(x, times = 2147483647);", "y = relu(a);"), {},
     r"copy_n gives 2147483647 results, more than any graph lists"),
    ("literal_statistics", body("z = external<scalar>(shape = [1, 1073741824, 1, 1]);",
                                "y = batch_normalization(z, 0.0, 1.0, 0.5, 2.0, epsilon = 0.001);", inputs="x, z"),
     {}, r"NNEF constant 'y_mean': its data, of shape \[1073741824\], would be " + BIG),
]


@pytest.mark.parametrize("name, graph, files, message", CLAIMS, ids=[c[0] for c in CLAIMS])
def test_sizes_a_few_bytes_claim_are_refused_before_allocation(tmp_path, name, graph, files, message):
    assert_refused_in_child(tmp_path, name, graph, files, message)


def over_budget(what, shape, itemsize, total=None):
    """The refusal of a value over the folding budget of a model of a few
    hundred bytes (the budget's floor, 256 MiB)."""
    size = itemsize
    for d in shape:
        size *= d
    return (re.escape(f"{what}: its data, of shape {list(shape)} ({size} bytes), would bring the values made at "
                      f"conversion to {total or size} bytes, over the budget of 268435456 bytes for a model of ") +
            r"\d{3} bytes \(64 times the size of its files, at least 256 MiB\): far more than the model holds$")


# Values a bxn file could hold, but far larger than the few hundred bytes of
# model that ask for them: refused before they are made (a 1 GiB constant
# took 10 to 20 s and 2.1 GB to write). What the import makes counts
# together, so that many values of some size refuse as one large one does.
BUDGET = [
    ("constant_fill", body("c = constant<scalar>(shape = [16384, 16384], value = [1.0]);", "y = relu(x);",
                           outputs="y, c"), {}, over_budget("NNEF constant 'c'", [16384, 16384], 4)),
    ("integer_constant_fill", body("c = constant<integer>(shape = [8192, 8192], value = [1]);", "y = relu(x);",
                                   outputs="y, c"), {}, over_budget("NNEF constant 'c'", [8192, 8192], 8)),
    ("fills_that_add_up", body(*[f"c{i} = constant<scalar>(shape = [8192, 4096], value = [1.0]);" for i in range(3)],
                               "y = relu(x);", outputs="y, c0, c1, c2"), {},
     over_budget("NNEF constant 'c2'", [8192, 4096], 4, total=3 << 27)),
    ("literal_statistics", body("z = external<scalar>(shape = [1, 134217728, 1, 1]);",
                                "y = batch_normalization(z, 0.0, 1.0, 0.5, 2.0, epsilon = 0.001);", inputs="x, z"),
     {}, over_budget("NNEF constant 'y_mean'", [134217728], 4)),
    ("box_filter", body("z = external<scalar>(shape = [1, 4096, 128, 128]);",
                        "y = box(z, size = [1, 1, 128, 128]);", inputs="x, z"), {},
     over_budget("NNEF operation box (y) (its filter)", [4096, 1, 128, 128], 8)),
    ("dilated_filter", body("z = external<scalar>(shape = [1, 2, 8001, 8001]);",
                            "w = variable<scalar>(shape = [2, 1, 2, 2], label = 'w');",
                            "y = deconv(z, w, 0.0, dilation = [8000, 8000]);", inputs="x, z"),
     {"w.dat": dat([2, 1, 2, 2], payload=bytes(32))},
     over_budget("NNEF operation deconv (y) (its dilated filter)", [2, 1, 8001, 8001], 4)),
]


@pytest.mark.parametrize("name, graph, files, message", BUDGET, ids=[c[0] for c in BUDGET])
def test_values_far_larger_than_the_model_are_refused_before_they_are_made(tmp_path, name, graph, files, message):
    assert_refused_in_child(tmp_path, name, graph, files, message)


def test_placeholder_weights_are_bounded_too(tmp_path):
    """Without weights (a graph file), a variable's placeholder data is drawn
    only when it fits."""
    path = model(tmp_path / "m", variable_graph([65536, 65536])) / "graph.nnef"
    out = import_in_child(path)
    assert out.startswith("refused: NNEF variable 'w' (placeholder weights): its data, of shape [65536, 65536]"), out


@pytest.mark.parametrize("dtype, item_type, bits, stored, declared", [
    ("float16", 0, 16, "float32", "scalar"), ("uint16", 1, 16, "int32", "integer"),
    ("uint32", 1, 32, "int32", "integer"), ("bool", 5, 1, "uint8", "logical"),
])
def test_weights_of_types_a_bxn_tensor_lacks_are_stored_exactly(tmp_path, dtype, item_type, bits, stored, declared):
    import contextlib
    import io

    import numpy as np

    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.dulmark import NNEFImporter
    from kestrava_bxn.gastrel import KestravaExporter

    values = np.array([0, 1, 1, 0, 3, 1, 0, 1, 7], dtype)
    payload = np.packbits(values).tobytes() if dtype == "bool" else values.tobytes()
    path = model(tmp_path / "m", variable_graph([9], declared), {"w.dat": dat([9], bits=bits, item_type=item_type,
                                                                      payload=payload)})
    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = NNEFImporter(str(path), "nchw").run()
        KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    data = graph.nodes["w"]["np_tensor"]
    assert data.dtype == np.dtype(stored) and data.tolist() == values.astype(stored).tolist()
