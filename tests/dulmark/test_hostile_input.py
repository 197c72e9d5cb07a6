"""Hostile NNEF models: text the published parser cannot take (it ends the
process on it) and sizes a few bytes can claim are refused with one line,
before the parser sees the text and before anything is allocated.

Each model is imported in a child process under a 3 GiB address-space limit,
so that a crash or an allocation that escaped its check fails the test
instead of ending the test run."""
import os
import re
import struct
import subprocess
import sys
import textwrap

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

# Each of these ends the process inside the parser when it is handed over.
PARSER_CRASHES = [
    ("string_not_utf8", body("y = box(x, size = [1, 1, 3, 3], border = '\xff');").encode("latin-1"), {},
     r"graph.nnef' is not UTF-8 text \(byte 0xff at line 5, column 47\)"),
    ("label_not_utf8", body("w = variable<scalar>(shape = [1], label = '\xfe');", "y = add(x, w);").encode("latin-1"),
     {}, r"graph.nnef' is not UTF-8 text \(byte 0xfe"),
    ("quantisation_not_utf8", body("y = relu(x);"),
     {"graph.quant": b'"y": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n# \xc3\x28\n'},
     r"graph.quant' is not UTF-8 text \(byte 0xc3 at line 2, column 3\)"),
    ("minus_on_the_left", body("-y = relu(x);"), {},
     r"has a minus sign on the left of an assignment \(at line 5, column 5\)"),
    ("minus_in_a_tuple_on_the_left", body("[a, -y] = split(x, axis = 1, ratios = [1, 1]);"), {},
     "has a minus sign on the left of an assignment"),
    ("nested_brackets", body("y = add(x, " + "[" * DEEP + "1.0" + "]" * DEEP + ");"), {},
     "nests an expression more than 1000 levels deep"),
    ("nested_parentheses", body("y = add(x, " + "(" * DEEP + "1.0" + ")" * DEEP + ");"), {},
     "nests an expression more than 1000 levels deep"),
    ("unary_chain", body("y = add(x, " + "-" * DEEP + "1.0);"), {}, "nests an expression more than 1000 levels deep"),
    ("binary_chain", body("y = add(x, " + "+".join(["1.0"] * DEEP) + ");", head=EXT), {},
     "nests an expression more than 1000 levels deep"),
    ("conditional_chain", body("y = add(x, " + "1.0 if true else " * DEEP + "1.0);", head=EXT), {},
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


def test_long_value_lists_and_shallow_expressions_still_parse(tmp_path):
    """What the nesting check counts: a constant of many negative values and a
    sum of a few terms are no deep expressions."""
    values = ", ".join(f"-{i}.5e-3" for i in range(20000))
    graph = body(f"c = constant<scalar>(shape = [20000], value = [{values}]);", "s = add(c, -(1.0 + 2.0 * -3.0));",
                 "y = relu(x);", outputs="y, s")
    assert import_in_child(model(tmp_path / "m", graph)) == "imported"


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


def variable_graph(shape):
    return body(f"w = variable<scalar>(shape = {shape}, label = 'w');", "y = relu(x);", outputs="y, w")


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
    ("dat_unsigned_beyond_int32", variable_graph([1]),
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
    ("dilated_filter", body("z = external<scalar>(shape = [1, 2, 1000001, 1000001]);",
                            "w = variable<scalar>(shape = [1, 2, 2, 2], label = 'w');",
                            "y = conv(z, w, 0.0, dilation = [1000000, 1000000]);", inputs="x, z"),
     {"w.dat": dat([1, 2, 2, 2], payload=bytes(32))}, "its dilated filter"),
    ("literal_statistics", body("z = external<scalar>(shape = [1, 1073741824, 1, 1]);",
                                "y = batch_normalization(z, 0.0, 1.0, 0.5, 2.0, epsilon = 0.001);", inputs="x, z"),
     {}, r"NNEF constant 'y_mean': its data, of shape \[1073741824\], would be " + BIG),
]


@pytest.mark.parametrize("name, graph, files, message", CLAIMS, ids=[c[0] for c in CLAIMS])
def test_sizes_a_few_bytes_claim_are_refused_before_allocation(tmp_path, name, graph, files, message):
    assert_refused_in_child(tmp_path, name, graph, files, message)


def test_placeholder_weights_are_bounded_too(tmp_path):
    """Without weights (a graph file), a variable's placeholder data is drawn
    only when it fits."""
    path = model(tmp_path / "m", variable_graph([65536, 65536])) / "graph.nnef"
    out = import_in_child(path)
    assert out.startswith("refused: NNEF variable 'w' (placeholder weights): its data, of shape [65536, 65536]"), out


@pytest.mark.parametrize("dtype, item_type, bits, stored", [
    ("float16", 0, 16, "float32"), ("uint16", 1, 16, "int32"), ("uint32", 1, 32, "int32"), ("bool", 5, 1, "uint8"),
])
def test_weights_of_types_a_bxn_tensor_lacks_are_stored_exactly(tmp_path, dtype, item_type, bits, stored):
    import contextlib
    import io

    import numpy as np

    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.dulmark import NNEFImporter
    from kestrava_bxn.gastrel import KestravaExporter

    values = np.array([0, 1, 1, 0, 3, 1, 0, 1, 7], dtype)
    payload = np.packbits(values).tobytes() if dtype == "bool" else values.tobytes()
    path = model(tmp_path / "m", variable_graph([9]), {"w.dat": dat([9], bits=bits, item_type=item_type,
                                                                      payload=payload)})
    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = NNEFImporter(str(path), "nchw").run()
        KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    data = graph.nodes["w"]["np_tensor"]
    assert data.dtype == np.dtype(stored) and data.tolist() == values.astype(stored).tolist()
