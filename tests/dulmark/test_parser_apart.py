"""The NNEF parser runs apart from the conversion: texts of NNEF's grammar
that end its process (a crash), hold it (a hang) or make it allocate without
end are refused in one line naming the file, with exit status 1 and nothing
left behind; an interrupt ends the parse. Integer literals the parser would
narrow to 32 bits are refused before it reads them. A graph read without
trouble is refused by what is wrong with it, not as a file that could not
be opened."""
import contextlib
import io
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from kestrava_bxn import nnef_parse
from kestrava_bxn.convert import ConversionError, convert_to_bytes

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


# Texts of NNEF's grammar on which the parser ends its process (SIGSEGV): a
# fragment's tuple result taken apart, whatever its items.
CRASHES = [
    ("tuple_result_of_a_fragment",
     body("(y, z) = f(x);", outputs="y, z",
          head=FRAGMENTS + "fragment f( x: tensor<scalar> ) -> ( r: (tensor<scalar>, tensor<scalar>) );\n"), None),
    ("generic_tuple_result_with_a_quantisation",
     body("(y, [z, w]) = f<scalar>(x);", outputs="y, z",
          head=FRAGMENTS + "fragment f<?>( x: tensor<?> ) -> ( r: (tensor<?>, tensor<?>[]) );\n"),
     '"x": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n'),
]


@pytest.mark.parametrize("name, graph, quant", CRASHES, ids=[c[0] for c in CRASHES])
def test_a_parser_crash_ends_in_one_line_naming_the_file(tmp_path, name, graph, quant):
    """From the command line: exit 1, one line, no output, no core file or
    anything else left; from Python: ConversionError, and the caller's
    process lives on."""
    directory = model(tmp_path / "m", graph, quant)
    files = f"'{directory}/graph.nnef'" + (f" and '{directory}/graph.quant'" if quant else "")
    line = f"cannot convert '{directory}': failed to open {directory}: the NNEF parser crashed " \
           f"(signal 11, SIGSEGV) reading {files}"
    assert refusal(directory) == line
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-m", "kestrava_bxn.convert", str(directory), "out.bxn"], cwd=work,
                          env=env, capture_output=True, text=True, timeout=300)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", f"kestrava-convert: error: {line}\n")
    assert os.listdir(work) == [] and sorted(os.listdir(directory)) == sorted(["graph.nnef"] + ["graph.quant"] * bool(quant))


def long_graph(lines):
    """A graph the parser takes a while over: `lines` chained operations."""
    return body("t0 = relu(x);", *(f"t{i} = add(relu(t{i - 1}), mul(t{i - 1}, 0.5));" for i in range(1, lines)),
                f"y = copy(t{lines - 1});")


@pytest.mark.parametrize("limits, text", [
    ({"SECONDS": 0, "SECONDS_PER_MB": 0}, "the NNEF parser ran past its time limit of 0 s reading '{}'"),
    ({"MEMORY_BYTES": 16 << 20, "MEMORY_BYTES_PER_MB": 0},
     "the NNEF parser ran out of memory (its limit is 16 MiB) reading '{}'"),
], ids=["time", "memory"])
def test_a_parse_past_its_limits_is_refused(tmp_path, monkeypatch, limits, text):
    directory = model(tmp_path / "m", long_graph(20000))
    for name, value in limits.items():
        monkeypatch.setattr(nnef_parse, name, value)
    assert refusal(directory).endswith(": " + text.format(directory / "graph.nnef"))
    monkeypatch.undo()
    assert convert(directory)  # within the limits, the same graph converts


def alive(pid):
    """Whether the process still runs 5 s on (SIGKILL takes a moment; a
    zombie that no one has reaped yet does not run)."""
    for _ in range(100):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return False
        except FileNotFoundError:
            return False
        time.sleep(0.05)
    return True


def test_an_interrupt_ends_the_parse_and_its_process(tmp_path):
    directory = model(tmp_path / "m", long_graph(150000))
    convert(model(tmp_path / "small", body("y = relu(x);")))  # the server is up, and free
    server = nnef_parse._idle[-1].pid
    seen = {}

    def interrupt():
        # Once the server has forked the parse.
        for _ in range(200):
            seen["parse"] = subprocess.run(["pgrep", "-P", str(server)], capture_output=True, text=True).stdout.split()
            if seen["parse"]:
                break
            time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=interrupt)
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        convert(directory)
    timer.join()
    assert seen["parse"] and time.monotonic() - started < 30
    for pid in [server] + [int(p) for p in seen["parse"]]:
        assert not alive(pid), pid
    assert server not in [s.pid for s in nnef_parse._live]
    assert convert(model(tmp_path / "again", body("y = relu(x);")))  # a new server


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
    (body("y = relu(x);", head=FRAGMENTS + "fragment f( x: tensor<scalar>, n: integer = -2147483648 ) -> "
                                         "( y: tensor<scalar> );\n"), None, "-2147483648"),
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
        f"cannot convert '{directory}': failed to open {directory}: the NNEF file '{directory}/{name}' holds the "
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
# it; each case ends in one line on standard output. A segfault or a refusal
# shows in the exit status and standard error.
CHILD = r'''
import os, resource, signal, sys, threading, time
import contextlib, io
from kestrava_bxn import nnef_parse
from kestrava_bxn.convert import convert_to_bytes

case, model = sys.argv[1], sys.argv[2]


def convert():
    with contextlib.redirect_stdout(io.StringIO()):
        return len(convert_to_bytes(model)) > 0


def children():
    """This process's children (running or not reaped) beyond the keepers of the free servers."""
    free = {server.keeper_pid for server in nnef_parse._idle}
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == os.getpid() and int(pid) not in free:
                    found.append(int(pid))
        except (OSError, IndexError):
            pass
    return found


if case in ("interrupt", "terminate"):
    # The ending signal comes while the parse apart runs.
    parse = nnef_parse.parse

    def signal_then_parse(*args):
        number = signal.SIGINT if case == "interrupt" else signal.SIGTERM
        threading.Timer(0.2, os.kill, (os.getpid(), number)).start()
        return parse(*args)

    nnef_parse.parse = signal_then_parse
    try:
        convert()
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted")
elif case == "thread_then_main":
    # The server started by a thread that then ends serves the main thread.
    worker = threading.Thread(target=convert)
    worker.start()
    worker.join()
    print(convert())
elif case == "server_killed":
    convert()
    os.kill(nnef_parse._idle[-1].pid, signal.SIGKILL)
    while not nnef_parse._ended(nnef_parse._idle[-1].process):  # ended, its keeper not reaped
        time.sleep(0.01)
    print(convert())
elif case in ("program_timeout", "program_oserror"):
    # The program's handler raises an OSError of its own (a time limit is
    # one) while the parse is awaited: it reaches the caller as itself.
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
elif case == "sigchld_ignored":
    # The kernel reaps this process's children at once: the servers' parses,
    # a server killed from outside, one ended by an interrupt.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    said = [convert(), convert()]
    os.kill(nnef_parse._idle[-1].pid, signal.SIGKILL)
    said.append(convert())
    signal.signal(signal.SIGALRM, lambda signum, frame: os.kill(os.getpid(), signal.SIGINT))
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            convert_to_bytes(sys.argv[3])
        said.append("not interrupted")
    except KeyboardInterrupt:
        said.append("interrupted")
    said.append(convert())
    print(said, children())
elif case == "many_files":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    held = [os.open(os.devnull, os.O_RDONLY) for _ in range(1100)]
    print(convert(), max(held) > 1024)
elif case == "no_stdin":
    print(convert())
'''


@pytest.mark.parametrize("case, lines, said", [
    ("interrupt", 20000, "interrupted\n"),
    ("terminate", 20000, ""),
    ("thread_then_main", 1, "True\n"),
    ("server_killed", 1, "True\n"),
    ("many_files", 1, "True True\n"),
    ("no_stdin", 1, "True\n"),
    ("program_timeout", 20000, "the program's []\n"),
    ("program_oserror", 20000, "the program's []\n"),
    ("sigchld_ignored", 1, "[True, True, True, 'interrupted', True] []\n"),
])
def test_the_parse_apart_as_a_process_meets_it(tmp_path, case, lines, said):
    """A signal while the parse apart runs ends the conversion as it would
    any step (the parser never runs in this process, where it would crash
    on it), and an OSError a handler of the program's raises then (a time
    limit) reaches the caller as itself, the server ended and reaped; a
    server started by a thread that ended serves the next conversion; one
    killed from outside is started anew; descriptors above 1024 and a closed
    standard input take nothing away; a program that ignores SIGCHLD (the
    kernel then reaps every child at once) converts, its servers started
    anew and ended as any other's."""
    directory = model(tmp_path / "m", long_graph(lines) if lines > 1 else body("y = relu(x);"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    stdin = subprocess.DEVNULL
    preexec = None
    if case == "no_stdin":
        stdin, preexec = None, lambda: os.close(0)
    long = model(tmp_path / "long", long_graph(20000))
    proc = subprocess.run([sys.executable, "-c", CHILD, case, str(directory), str(long)], env=env, stdin=stdin,
                          preexec_fn=preexec, capture_output=True, text=True, timeout=600)
    if case == "terminate":  # by SIGTERM's own action
        assert (proc.returncode, proc.stdout) == (-signal.SIGTERM, ""), proc.stderr
    else:
        assert (proc.returncode, proc.stdout) == (0, said), proc.stderr
