"""The NNEF text is read in the converter's process by the importer's own
parser: texts of NNEF's grammar on which the published parser crashes are
refused in one line naming the file, with exit status 1 and nothing left
behind; a long text is read in time, and a signal's handler runs while it is
read, its exception reaching the caller as itself; no process is started.
Integer literals the published parser would narrow to 32 bits are refused
before they are read. A graph read without trouble is refused by what is
wrong with it, not as a file that could not be opened."""
import contextlib
import io
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from kestrava_bxn.convert import ConversionError, convert_to_bytes
from limited_memory import convert_with_room

HEAD = "version 1.0;\n"
FRAGMENTS = HEAD + "extension KHR_enable_fragment_definitions;\n"


def body(*lines, inputs="x", outputs="y", head=HEAD, shape="[1, 2, 4, 4]"):
    return (head + f"graph G( {inputs} ) -> ( {outputs} )\n{{\n    x = external<scalar>(shape = {shape});\n" +
            "".join(f"    {line}\n" for line in lines) + "}\n")


def model(directory, graph, quant=None):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "graph.nnef").write_text(graph)
    if quant is not None:
        (directory / "graph.quant").write_text(quant)
    return directory


def convert(path):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return convert_to_bytes(str(path))


def refusal(path):
    with pytest.raises(ConversionError) as info:
        convert(path)
    return str(info.value)


# Texts of NNEF's grammar on which the published parser ends its process
# (SIGSEGV): a fragment's tuple result taken apart, whatever its items; an
# invocation of several results inside another's arguments.
CRASHES = [
    ("tuple_result_of_a_fragment",
     body("(y, z) = f(x);", outputs="y, z",
          head=FRAGMENTS + "fragment f( x: tensor<scalar> ) -> ( r: (tensor<scalar>, tensor<scalar>) );\n"), None,
     "NNEF gives no shape function for it"),
    ("generic_tuple_result_with_a_quantisation",
     body("(y, [z, w]) = f<scalar>(x);", outputs="y, z",
          head=FRAGMENTS + "fragment f<?>( x: tensor<?> ) -> ( r: (tensor<?>, tensor<?>[]) );\n"),
     '"x": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n', "NNEF gives no shape function for it"),
    ("results_of_a_nested_invocation",
     body("y = g(moments(x, axes = [1]));",
          head=FRAGMENTS + "fragment g( t: (tensor<scalar>, tensor<scalar>) ) -> ( y: tensor<scalar> );\n"), None,
     "the 2 results of operation 'moments' are not named"),
]


@pytest.mark.parametrize("name, graph, quant, why", CRASHES, ids=[c[0] for c in CRASHES])
def test_a_text_the_published_parser_crashes_on_ends_in_one_line(tmp_path, name, graph, quant, why):
    """From the command line: exit 1, one line, no output, nothing left;
    from Python: ConversionError, and the caller's process lives on."""
    directory = model(tmp_path / "m", graph, quant)
    line = refusal(directory)
    assert line.startswith(f"cannot convert '{directory}': ") and why in line and "\n" not in line, line
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-m", "kestrava_bxn.convert", str(directory), "out.bxn"], cwd=work,
                          env=env, capture_output=True, text=True, timeout=300)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", f"kestrava-convert: error: {line}\n")
    assert os.listdir(work) == [] and sorted(os.listdir(directory)) == sorted(["graph.nnef"] + ["graph.quant"] * bool(quant))


def long_graph(lines):
    """A long graph: `lines` chained operations."""
    return body("t0 = relu(x);", *(f"t{i} = add(relu(t{i - 1}), mul(t{i - 1}, 0.5));" for i in range(1, lines)),
                f"y = copy(t{lines - 1});")


@pytest.mark.quiet_process
def test_a_long_text_is_read_in_time(tmp_path):
    """50,000 statements (2.5 MB of text) are read within seconds."""
    from kestrava_bxn import dulmark

    directory = model(tmp_path / "m", long_graph(50000))
    started = time.monotonic()
    graph = dulmark._load_graph(os.fsencode(directory), True)
    assert len(graph.operations) == 1 + 1 + 3 * 49999 + 1 and time.monotonic() - started < 20


@pytest.mark.parametrize("line, said", [
    # a comment is not read: any bytes, as NNEF's parser takes them
    (b"# \xff\xfe, \x00 and \xc3\xa9", None),
    # a string and a token's first byte are: not UTF-8, or a NUL, is refused naming the byte
    (b"y = copy(relu(x)); z = copy('a\xffb');", "is not UTF-8 text (byte 0xff at line 5, column 35)"),
    (b"y = copy(relu(x)); z = copy('a\x00b');", "holds a NUL character (at line 5, column 35)"),
    (b"y = relu(x); \xe9", "is not UTF-8 text (byte 0xe9 at line 5, column 18)"),
    (b"y = relu(x); \x00", "holds a NUL character (at line 5, column 18)"),
])
def test_bytes_of_comments_are_not_read(tmp_path, line, said):
    from kestrava_bxn import dulmark

    text = body("y = relu(x);").encode()
    if said:
        text = text.replace(b"    y = relu(x);", b"    " + line)
    else:
        text = text.replace(b"graph", line + b"\ngraph")
    path = tmp_path / "graph.nnef"
    path.write_bytes(text)
    if said is None:
        assert [o.name for o in dulmark._load_graph(os.fsencode(path), False).operations] == ["external", "relu"]
    else:
        with pytest.raises(ValueError, match=re.escape(said)):
            dulmark._load_graph(os.fsencode(path), False)




def test_a_text_larger_than_the_memory_it_may_take_is_one_line(tmp_path):
    """200,000 operations read under an address space 300 MB above what the
    interpreter holds: the reader's MemoryError, told in one line naming
    what it was making."""
    directory = model(tmp_path / "m", body(*(f"t{i} = relu({'x' if i == 0 else f't{i - 1}'});" for i in range(200000)),
                                           "y = copy(t199999);"))
    proc = convert_with_room(directory, 300 << 20)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr[-2000:]
    assert proc.stdout.startswith(f"cannot convert '{directory}': there is not enough memory (while reading the "
                                  f"NNEF text '{directory}/graph.nnef'") and proc.stdout.count("\n") == 1, proc.stdout


@pytest.mark.parametrize("room", [350, 400, 450, 500, 550])
def test_running_out_of_memory_at_any_stage_is_one_line(tmp_path, room):
    """The same text with room for the reading and more, up to room for the
    whole conversion: whichever stage runs out (the reading, the import, the
    writing), the conversion ends in "converted" or one line, never in a
    traceback or a crash of the interpreter as the error is told."""
    directory = model(tmp_path / "m", body(*(f"t{i} = relu({'x' if i == 0 else f't{i - 1}'});" for i in range(200000)),
                                           "y = copy(t199999);"))
    proc = convert_with_room(directory, room << 20)
    assert proc.returncode == 0 and proc.stderr == "", (proc.returncode, proc.stderr[-2000:])
    assert proc.stdout == "converted\n" or (
        proc.stdout.startswith(f"cannot convert '{directory}': there is not enough memory (while ")
        and proc.stdout.count("\n") == 1), proc.stdout


NARROWED = "beyond the 32 bits the NNEF parser reads integers into (at most 2147483647 in magnitude): it would read " \
           "another number"


@pytest.mark.parametrize("graph, quant, literal", [
    # Each converted as the narrowed value: [1, 4, 4, 3], a 2x2 pool, a softmax over axis 1.
    (body("y = relu(x);", shape="[1, 3, 4294967300, 4294967300]"), None, "4294967300"),
    (body("y = max_pool(x, size = [1, 1, 4294967298, 4294967298], stride = [1, 1, 1, 1]);"), None, "4294967298"),
    (body("y = softmax(x, axes = [4294967297]);"), None, "4294967297"),
    (body("y = reshape(x, shape = [1, -4294967328]);"), None, "-4294967328"),
    (body("y = slice(x, axes = [2], begin = [0], end = [2147483648]);"), None, "2147483648"),
    (body("y = pad(x, padding = [(0, 0), (0, 0), (1, 00000000000000009223372036854775808), (1, 1)]);"), None,
     "00000000000000009223372036854775808"),
    (body("y = relu(x);", head=FRAGMENTS + "fragment f( x: tensor<scalar>, n: integer = -2147483649 ) -> "
                                         "( y: tensor<scalar> );\n"), None, "-2147483649"),
    (body("y = relu(x);"), '"x": zero_point_linear_quantize(zero_point = 4294967296, scale = 0.5, bits = 8, '
                           'signed = true, symmetric = false);\n', "4294967296"),
    (body("y = relu(x);"), '"x": linear_quantize(min = [[-4294967296.5, 1]], max = [[99999999999999999999]], bits = 8);\n',
     "99999999999999999999"),
], ids=["shape", "pool_size", "softmax_axes", "negative_reshape", "slice_end", "padding_leading_zeros",
        "fragment_default", "quant_zero_point", "quant_array"])
def test_integers_the_parser_would_narrow_are_refused(tmp_path, graph, quant, literal):
    """Named by the file, line, column and value, before the parser reads it."""
    directory = model(tmp_path / "m", graph, quant)
    name, text = ("graph.quant", quant) if quant is not None else ("graph.nnef", graph)
    before = text[:text.index(literal)].split("\n")
    value = ("-" if literal.startswith("-") else "") + literal.lstrip("-").lstrip("0")
    assert refusal(directory) == (
        f"cannot convert '{directory}': the NNEF file '{directory}/{name}' holds the "
        f"integer {value} at line {len(before)}, column {len(before[-1]) + 1 + literal.startswith('-')}, " + NARROWED)


def test_integers_within_32_bits_read_as_written(tmp_path):
    import nnef

    graph = body("y = reshape(x, shape = [1, 2147483647, 00000000000000000001, -1]);")
    assert nnef.parse_string(graph).operations[1].attribs["shape"] == [1, 2147483647, 1, -1]
    # The parser takes it; the shape is then refused as it stands.
    text = refusal(model(tmp_path / "m", graph))
    assert "2147483647" in text and NARROWED not in text and "failed to open" not in text


@pytest.mark.parametrize("lines, text", [
    (["[] = copy_n(x, times = 2);", "y = relu(x);"],
     "NNEF operation copy_n at line "),
    (["y = relu(x);", "[] = split(x, axis = 1, ratios = [1, 1]);"],
     "NNEF operation split at line "),
    (["[a, b] = unstack(x, axis = 1);", "y = conv(a, x, 0.0, stride = [0, 0]);"],
     "the shapes of NNEF operation conv (y) cannot be inferred: "),
    (["y = relu(x);"], "the quantisation of NNEF tensor 'x' (linear_quantize): its min of shape [2, 1] does not "
                       "broadcast to the tensor's shape [1, 2, 4, 4]"),
], ids=["copy_n_into_nothing", "split_into_nothing_last", "conv_after_list_results", "quantisation"])
def test_a_graph_read_without_trouble_is_refused_for_what_it_is(tmp_path, lines, text):
    """Its operation named, the one that failed; never 'failed to open'."""
    quant = '"x": linear_quantize(min = [[1.0], [2.0]], max = 1.0, bits = 8);\n' if "quantisation" in text else None
    directory = model(tmp_path / "m", body(*lines), quant)
    assert refusal(directory).startswith(f"cannot convert '{directory}': {text}")


# Fragment bodies the graph never invokes, type-checked where they are
# declared as the published parser checks them: (case, extensions, the
# fragments, what it says; None where it reads the text).
OPERATORS, PLAIN = "extension KHR_enable_operator_expressions;\n", "\n"
BODIES = [
    ("literal_of_the_wrong_type", OPERATORS,
     "fragment f( t: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n"
     "    y = reshape(t, axis_start = 1.5, axis_count = 2, shape = [-1]);\n}\n",
     "[6:20] argument of type 'scalar' cannot be cast to type 'integer' for parameter 'axis_start'"),
    ("tensor_for_an_attribute", PLAIN,
     "fragment f( t: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    y = reshape(t, shape = t);\n}\n",
     "[6:20] argument of type 'tensor<scalar>' cannot be cast to type 'integer[]' for parameter 'shape'"),
    ("identifier_used_before_it_is_assigned", OPERATORS,
     "fragment f( t: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    y = add(z, t);\n    z = relu(t);\n}\n",
     "[6:13] undeclared identifier 'z'"),
    ("result_of_the_wrong_type", PLAIN,
     "fragment f( t: tensor<scalar> ) -> ( y: tensor<integer> )\n{\n    y = relu(t);\n}\n",
     "[7:1] result 'y' of operation 'f' is declared as 'tensor<integer>' but assignment has incompatible type "
     "'tensor<scalar>'"),
    ("result_not_assigned", PLAIN,
     "fragment f( t: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    z = relu(t);\n}\n",
     "[7:1] result 'y' of operation 'f' is not assigned"),
    ("operator_on_a_string", OPERATORS,
     "fragment f( t: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    y = t * 2.0 + 'a';\n}\n",
     "[6:9] invalid operand types 'tensor<scalar>' and 'string' for operation '+'"),
    ("condition_not_logical", OPERATORS,
     "fragment f( t: tensor<scalar>, n: integer = 1 ) -> ( y: tensor<scalar> )\n{\n    y = t if n else t;\n}\n",
     "[6:14] condition must be a logical value"),
    ("subscript_of_a_tensor", OPERATORS,
     "fragment f( t: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    y = relu(t[0]);\n}\n",
     "[6:14] subscripted expression must be of type array, tuple, or string; found 'tensor<scalar>'"),
    ("comprehension_over_an_integer", OPERATORS,
     "fragment f( t: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n"
     "    s = [for i in 3 yield i];\n    y = reshape(t, shape = s);\n}\n",
     "[6:19] expression not iterable"),
    ("length_of_a_tensor", OPERATORS,
     "fragment f( t: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    n = length_of(t);\n    y = relu(t);\n}\n",
     "[6:9] argument of length_of() must be an array or string (found tensor<scalar>)"),
    ("variable_inside_a_fragment", PLAIN,
     "fragment f( t: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n"
     "    y = variable<scalar>(shape = [1], label = 'v');\n}\n",
     "[6:9] operation 'variable' not allowed inside fragments"),
    ("operation_defined_later", PLAIN,
     "fragment f( t: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    y = g(t);\n}\n"
     "fragment g( t: tensor<scalar> ) -> ( y: tensor<scalar> )\n{\n    y = relu(t);\n}\n",
     "[6:9] undefined operation 'g'"),
    ("correct_bodies_read", OPERATORS,
     "fragment f( t: tensor<scalar>, s: integer[] = [2, 3] ) -> ( y: tensor<scalar> )\n{\n"
     "    n = length_of(s);\n    d = [for (i, k) in [(0, 2), (1, 3)] if i < n yield s[i] * k];\n"
     "    (a, b) = (s[0], scalar(n) / 2.0);\n    u = -t * b + 1.0 if n > 1 && !(a == 0) else t;\n"
     "    y = reshape(f(u), shape = d[:1] + [-1]);\n}\n"
     "fragment g<?>( t: tensor<?>, e: ?[] = [] ) -> ( y: tensor<?> )\n{\n    y = copy(t);\n}\n",
     None),
]


@pytest.mark.parametrize("case, extensions, fragments, said", BODIES, ids=[b[0] for b in BODIES])
def test_fragment_bodies_are_checked_as_the_published_parser_checks_them(tmp_path, case, extensions, fragments,
                                                                        said):
    """Invoked or not: refused in the published parser's words and place,
    in one line; read where it reads the text."""
    import json

    from kestrava_bxn import dulmark

    directory = model(tmp_path / "m", body("y = relu(x);", head=FRAGMENTS + extensions + fragments))
    graph_file = str(directory / "graph.nnef")
    request = {"graph": graph_file, "quant": None, "lowered": [], "variables": None}
    child = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "published_parser_child.py")],
                           input=json.dumps(request) + "\n", capture_output=True, text=True, timeout=120)
    theirs = json.loads(child.stdout)
    try:
        dulmark._load_graph(os.fsencode(directory), True, False)
        ours = None
    except Exception as e:  # noqa: BLE001  (the refusal, compared)
        ours = str(e)
    if said is None:
        assert "graph" in theirs and ours is None, (theirs, ours)
    else:
        assert theirs["error"][1] == f"Parse error in '{graph_file}' {said}"
        assert ours == theirs["error"][1]


def test_shapes_are_those_the_parser_infers(tmp_path):
    """The importer's own loop over NNEF's shape functions gives every
    tensor the shape nnef.infer_shapes gives it."""
    import nnef

    from kestrava_bxn.dulmark import NNEFImporter

    text = body("[a, b] = split(x, axis = 1, ratios = [1, 1]);", "[c, d, e, f] = unstack(x, axis = 2);",
                "[g, h] = copy_n(c, times = 2);", "k = concat([a, b], axis = 1);",
                "p = max_pool(k, size = [1, 1, 3, 3], stride = [1, 1, 2, 2]);", "y = add(p, p);",
                "m = mean_reduce(g, axes = [1]);", outputs="y, m")
    directory = model(tmp_path / "m", text)
    with contextlib.redirect_stdout(io.StringIO()):
        imported = NNEFImporter(str(directory), "nchw").graph
    parsed = nnef.parse_string(text)
    nnef.infer_shapes(parsed)
    assert {k: t.shape for k, t in imported.tensors.items()} == {k: t.shape for k, t in parsed.tensors.items()}
    assert imported.tensors["p"].shape == [1, 2, 2, 2] and imported.tensors["m"].shape == [1, 1, 4]


# A child process that converts an NNEF model as a user's program would meet
# it; each case ends in one line on standard output. A crash or a refusal
# shows in the exit status and standard error.
CHILD = r'''
import os, resource, signal, sys, threading, time
import contextlib, io
from kestrava_bxn.convert import convert_to_bytes

case, model = sys.argv[1], sys.argv[2]


def convert():
    with contextlib.redirect_stdout(io.StringIO()):
        return len(convert_to_bytes(model)) > 0


def children():
    """This process's children of any kind (a clone child too), as /proc lists each thread's."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                found += f.read().split()
        except FileNotFoundError:  # (a thread that ended meanwhile)
            pass
    return found


if case in ("interrupt", "terminate"):
    # The ending signal comes while the long text is read.
    number = signal.SIGINT if case == "interrupt" else signal.SIGTERM
    threading.Timer(0.3, os.kill, (os.getpid(), number)).start()
    try:
        convert()
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted", children())
elif case in ("program_timeout", "program_oserror"):
    # The program's handler raises an OSError of its own (a time limit is
    # one) while the text is read: it reaches the caller as itself.
    raised = []

    def on_alarm(signum, frame):
        raised.append(TimeoutError("the program's time limit") if case == "program_timeout" else
                      ChildProcessError("the program's own"))
        raise raised[-1]

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        convert()
        print("not interrupted")
    except BaseException as exc:
        print("the program's" if raised and exc is raised[0] else f"{type(exc).__name__}: {exc}", children())
elif case == "no_process":
    # No process is started, ever: none is seen while a conversion runs in
    # another thread, nor after; no SIGCHLD comes.
    signal.signal(signal.SIGCHLD, lambda signum, frame: print("SIGCHLD"))
    seen = []
    worker = threading.Thread(target=convert)
    worker.start()
    while worker.is_alive():
        seen += children()
        time.sleep(0.001)
    print(convert(), seen, children())
elif case == "many_files":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    held = [os.open(os.devnull, os.O_RDONLY) for _ in range(1100)]
    print(convert(), max(held) > 1024)
elif case == "no_stdin":
    print(convert())
'''


@pytest.mark.parametrize("case, lines, said", [
    ("interrupt", 300000, "interrupted []\n"),
    ("terminate", 300000, ""),
    ("no_process", 2000, "True [] []\n"),
    ("many_files", 1, "True True\n"),
    ("no_stdin", 1, "True\n"),
    ("program_timeout", 300000, "the program's []\n"),
    ("program_oserror", 300000, "the program's []\n"),
])
def test_the_parse_in_a_program(tmp_path, case, lines, said):
    """A signal while the text is read ends the conversion as it would any
    step, and an OSError a handler of the program's raises then (a time
    limit) reaches the caller as itself; no process is started (a program
    that waits for all its children, or reaps them on SIGCHLD, never meets
    one of the package's); descriptors above 1024 and a closed standard
    input take nothing away."""
    directory = model(tmp_path / "m", long_graph(lines) if lines > 1 else body("y = relu(x);"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    stdin = subprocess.DEVNULL
    preexec = None
    if case == "no_stdin":
        stdin, preexec = None, lambda: os.close(0)
    proc = subprocess.run([sys.executable, "-c", CHILD, case, str(directory)], env=env, stdin=stdin,
                          preexec_fn=preexec, capture_output=True, text=True, timeout=600)
    if case == "terminate":  # by SIGTERM's own action
        assert (proc.returncode, proc.stdout) == (-signal.SIGTERM, ""), proc.stderr
    else:
        assert (proc.returncode, proc.stdout) == (0, said), proc.stderr
