"""The importer's NNEF parser against the published one: every NNEF text
of the suite (those its tests wrote so far in this session, and the whole
texts its sources hold), NNEF's standard operations each invoked with its
defaults, the NNEF producers' outputs (nnef-tools from ONNX and from
TensorFlow Lite, with their weights) and a fuzz corpus (the NNEF fuzzer's
cases: grammatical oddities, generated graphs, mutated texts, quantised
models) are read by both. The published parser runs in a process of its own
(it ends its process on some texts), with the fragments each text defines
lowered as the importer expands them. Where the published parser gives a
graph, the importer gives the same graph: names, operations with their
attributes (defaults filled, of the same Python types), inputs and results
in order, data types, tensors, quantisations and weights; where it refuses
or crashes, the importer refuses. The importer refuses a few texts the
published parser reads, on purpose, each for a reason of its own (ALLOWED)."""
import ast
import base64
import json
import os
import pathlib
import random
import re
import subprocess
import sys

import pytest

import nnef_canonical
from kestrava_bxn import dulmark

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]

# The importer's refusals of texts the published parser reads: an integer
# it would read as another number; results given as an empty list; operator
# expressions in the graph's body (read in fragment bodies only), a literal
# of several minus signs among them; nesting beyond the limit every importer
# keeps.
ALLOWED = ("beyond the 32 bits the NNEF parser reads integers into", "its results are given as an empty list",
           "operator expressions are read only in fragment bodies", "expected a number after '-', found '-'",
           "nests an expression more than 1000 levels", "nests a type more than 1000 levels")


# What the published parser's process may take for one text: beyond it, it
# counts as crashed (it runs on, or runs away with memory, on some texts).
# A model read with its weights (tens of MB, on a machine shared with other
# work) is given longer.
SECONDS = 20
SECONDS_WITH_WEIGHTS = 120
MEMORY = 4 << 30


def _limits():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Published:
    """The published parser's process, started again after a crash."""

    def __init__(self):
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([sys.executable, str(HERE / "published_parser_child.py")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=_limits)

    def ask(self, request):
        import select

        if self.proc is None or self.proc.poll() is not None:
            self.start()
        self.proc.stdin.write(json.dumps(request).encode() + b"\n")
        self.proc.stdin.flush()
        line = b""
        seconds = SECONDS_WITH_WEIGHTS if request.get("variables") else SECONDS
        if select.select([self.proc.stdout], [], [], seconds)[0]:
            line = self.proc.stdout.readline()
        if not line.endswith(b"\n"):
            self.proc.kill()
            self.proc.wait()
            self.proc = None
            return {"crashed": True}
        return json.loads(line)

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait()


@pytest.fixture(scope="module")
def published():
    p = Published()
    yield p
    p.close()


def defined_fragments(text):
    """The fragments the text defines with a body (lowered by the published parser)."""
    names = []
    for m in re.finditer(r"\bfragment\s+([A-Za-z_]\w*)", text):
        rest = text[m.end():]
        semicolon, brace = rest.find(";"), rest.find("{")
        if brace >= 0 and (semicolon < 0 or brace < semicolon):
            names.append(m.group(1))
    return names


def compare(published, path, directory, variables, shapes=False):
    """('same' | 'refused by both' | a difference's text) for the model at path;
    with `shapes`, the shapes of its tensors inferred by each side, and the
    text of a shape check that fails the same."""
    graph_file = os.path.join(path, "graph.nnef") if directory else path
    quant_file = os.path.join(path, "graph.quant")
    try:
        text = pathlib.Path(graph_file).read_text(errors="replace")
    except OSError:
        return "unreadable"
    theirs = published.ask({"graph": graph_file, "quant": quant_file if directory and os.path.isfile(quant_file)
                            else None, "lowered": defined_fragments(text),
                            "variables": path if directory and variables else None, "shapes": shapes})
    try:
        g = dulmark._load_graph(os.fsencode(path), directory, variables)
        if shapes:
            dulmark._infer_shapes(g)
        ours = {"graph": nnef_canonical.graph(g)}
    except Exception as e:  # noqa: BLE001  (a refusal, judged below)
        ours = {"error": [type(e).__name__, str(e)]}
    failed = "while inferring shape of tensor(s)"
    if shapes and "error" in theirs and "error" in ours and theirs["error"][1].startswith(failed):
        # (NNEF's words for the failed check, after the operation's names)
        said = theirs["error"][1].split("): ", 1)[1]
        if not ours["error"][1].endswith("cannot be inferred: " + said):
            return f"{path}: other refusals of the shapes: {ours['error'][1]!r} vs {said!r}"
    if "graph" in theirs and "graph" in ours:
        if assigned_twice(theirs["graph"]) and not assigned_twice(ours["graph"]):
            # The published parser names a result it makes after a name the
            # graph holds (split1_1 beside the graph's own split1_1): no
            # reference; the importer names it afresh.
            return "named alike by the published parser"
        codes_as_values(ours["graph"], theirs["graph"])
        return "same" if theirs == ours else f"{path}: other graphs: {first_difference(ours['graph'], theirs['graph'])}"
    if "graph" in ours:
        return f"{path}: read by the importer, where the published parser {'crashes' if 'crashed' in theirs else 'refuses: ' + str(theirs['error'])}"
    if "graph" in theirs:
        if any(a in ours["error"][1] for a in ALLOWED):
            return "refused on purpose"
        return f"{path}: refused by the importer ({ours['error']}), read by the published parser"
    assert "\n" not in ours["error"][1], ours  # one line
    return "refused by both"


def assigned_twice(graph):
    """Whether two results of the graph's operations bear one name."""
    names = []

    def walk(value):
        if value[0] == "id":
            names.append(value[1])
        elif value[0] in ("list", "tuple"):
            for v in value[1]:
                walk(v)

    for operation in graph["operations"]:
        for _, result in operation[3][1]:
            walk(result)
    return len(names) != len(set(names))


def codes_as_values(ours, theirs):
    """A variable the published parser gives as quantised codes (integers,
    its tensor quantised) the importer gives as the values they stand for
    (the tests of weights check those): such data is set aside on both
    sides."""
    for mine, other in zip(ours["tensors"], theirs["tensors"]):
        data, quantization = other[4], other[5]
        if data[0] == "ndarray" and data[1][1] in "iu" and quantization[1] and mine[4][0] == "ndarray":
            mine[4] = other[4] = ["codes", data[2]]


def first_difference(a, b, where="graph"):
    if type(a) is not type(b):
        return f"{where}: {a!r:.300} vs {b!r:.300}"
    if isinstance(a, dict):
        for k in a:
            if a[k] != b.get(k):
                return first_difference(a[k], b.get(k), f"{where}.{k}")
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{where}: {len(a)} items vs {len(b)}: {a!r:.300} vs {b!r:.300}"
        for k, (x, y) in enumerate(zip(a, b)):
            if x != y:
                return first_difference(x, y, f"{where}[{k}]")
    return f"{where}: {a!r:.300} vs {b!r:.300}"


def judge(published, paths, directory=False, variables=False, shapes=False):
    outcomes, differences = {}, []
    for path in paths:
        said = compare(published, str(path), directory, variables, shapes)
        if said in ("same", "refused by both", "refused on purpose", "unreadable", "named alike by the published parser"):
            outcomes[said] = outcomes.get(said, 0) + 1
        else:
            differences.append(said)
    assert differences == [], f"{len(differences)} differences, {outcomes}:\n" + "\n".join(differences[:10])
    return outcomes


def write(directory, files):
    directory.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        path = directory / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return directory


# ---- NNEF's standard operations ---------------------------------------------------

STANDARD = (ROOT / "src" / "dulmark" / "standard_operations.cpp").read_text()

ARGUMENTS = {"tensor<scalar>": "x", "tensor<?>": "x", "tensor<>": "x", "tensor<integer>": "i",
             "tensor<logical>": "b", "tensor<scalar>[]": "[x, x]", "tensor<?>[]": "[x, x]", "integer": "1",
             "integer[]": "[1]", "scalar": "0.5", "logical": "true", "string": "'a'", "?[]": "[1.0]",
             "(integer, integer)[]": "[(0, 0)]"}


def standard_invocations():
    """(name, statement) for each standard operation: its parameters without
    a default given, the tensors by position and the attributes by name."""
    import nnef

    found = {}
    for m in re.finditer(r"fragment (\w+)(<[^>]*>)?\((.*?)\)\s*->\s*\((.*?)\);", STANDARD, re.S):
        name, params, results = m.group(1), m.group(3), m.group(4)
        args = []
        for p in re.split(r",\s*(?![^()]*\))", " ".join(params.split())):
            pname, ptype = [s.strip() for s in p.split(":", 1)]
            if "=" in ptype:
                continue
            value = ARGUMENTS[ptype]
            args.append(value if ptype.startswith("tensor") else f"{pname} = {value}")
        outs = [r.split(":")[0].strip() for r in results.split(",")]
        lhs = ", ".join(f"[{o}1, {o}2]" if "[]" in r else f"{o}1"
                        for o, r in zip(outs, results.split(",")))
        found[name] = f"{lhs} = {name}({', '.join(args)});"
    # The operations the nnef package has shape functions for, invoked as a
    # one-input operation where the declarations lack them (max_unpool and
    # avg_unpool, which NNEF does not declare: both parsers refuse them).
    for name in set(nnef.StandardOperations) - set(found):
        found[name] = f"x1 = {name}(x);"
    return found


def test_standard_operations_read_alike(published, tmp_path):
    paths = []
    for name, statement in standard_invocations().items():
        if name in ("external", "variable"):
            continue
        text = ("version 1.0;\ngraph G( x, i, b ) -> ( y )\n{\n    x = external<scalar>(shape = [1, 2, 4, 4]);\n"
                "    i = external<integer>(shape = [1, 2, 4, 4]);\n    b = external<logical>(shape = [1, 2, 4, 4]);\n"
                f"    {statement}\n    y = copy(x);\n}}\n")
        paths.append(write(tmp_path / name, {"graph.nnef": text}) / "graph.nnef")
    outcomes = judge(published, paths)
    assert outcomes.get("same", 0) >= 100, outcomes


# ---- the suite's texts -----------------------------------------------------------------

def source_texts():
    """The whole NNEF texts the suite's sources hold as string literals."""
    texts = set()
    for source in sorted((ROOT / "tests").rglob("*.py")):
        try:
            tree = ast.parse(source.read_text())
        except (SyntaxError, UnicodeDecodeError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.Constant) and isinstance(node.value, str) and \
                    node.value.lstrip().startswith("version ") and "graph" in node.value:
                texts.add(node.value)
    return sorted(texts)


def test_the_suites_texts_read_alike(published, tmp_path, tmp_path_factory):
    paths = [write(tmp_path / f"source{k}", {"graph.nnef": t}) / "graph.nnef" for k, t in enumerate(source_texts())]
    # What the suite's tests wrote so far in this session (each graph file
    # once, without its weights).
    base = tmp_path_factory.getbasetemp()
    seen = set()
    for path in sorted(base.rglob("*.nnef")):
        if path.is_file() and not str(path).startswith(str(tmp_path)):
            data = path.read_bytes()
            if data not in seen and len(data) < 2 << 20:
                seen.add(data)
                paths.append(path)
    assert len(paths) >= 5
    judge(published, paths)


# ---- the NNEF producers' outputs --------------------------------------------------------

def _make_models():
    import importlib.util

    spec = importlib.util.spec_from_file_location("make_nnef_models", ROOT / "tests" / "fixtures" / "nnef" /
                                                  "make_models.py")
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    return script


MAKE_MODELS = _make_models()


@pytest.mark.quiet_process
@pytest.mark.parametrize("model", MAKE_MODELS.MODELS + MAKE_MODELS.TFLITE_MODELS)
def test_the_producers_outputs_read_alike(published, model):
    """nnef-tools' conversions of torchvision models (through ONNX) and of
    TensorFlow Lite models, with their weights and quantisation."""
    pytest.importorskip("torchvision")
    pytest.importorskip("nnef_tools")
    cache = pathlib.Path(MAKE_MODELS.cached(ROOT / "build" / "test-cache" / "nnef"))
    assert sorted(p.stem for p in cache.iterdir() if p.suffix == ".nnef" and p.is_dir()) == \
        sorted(MAKE_MODELS.MODELS + MAKE_MODELS.TFLITE_MODELS)
    outcomes = judge(published, [cache / (model + ".nnef")], directory=True, variables=True)
    assert outcomes == {"same": 1}, outcomes


# ---- a fuzz corpus ---------------------------------------------------------------------

def test_a_fuzz_corpus_reads_alike(published, tmp_path):
    """The NNEF fuzzer's cases (seeded), their texts with graph.quant where
    they have one; the weights are left to the tests of the weights."""
    sys.path.insert(0, str(ROOT / "tests" / "fuzz"))
    import nnef_fuzz

    rng = random.Random(20261216)
    paths = []
    for k in range(400):
        case = json.loads(nnef_fuzz.generate(rng))
        files = {name: base64.b64decode(data) for name, data in case["files"].items()
                 if name in ("graph.nnef", "graph.quant")}
        paths.append(write(tmp_path / f"case{k}", files))
    outcomes = judge(published, paths, directory=True, variables=False)
    assert outcomes.get("same", 0) > 100 and outcomes.get("refused by both", 0) > 20, outcomes


# ---- texts hostile users tried -----------------------------------------------------------

FRAGMENTS_HEAD = "version 1.0;\nextension KHR_enable_fragment_definitions, KHR_enable_operator_expressions;\n"


def _graph(*lines, head=FRAGMENTS_HEAD, fragments=""):
    return (head + fragments + "graph G(x) -> (y)\n{\n    x = external<scalar>(shape = [1, 2, 4, 4]);\n" +
            "".join(f"    {line}\n" for line in lines) + "}\n")


def _deep_type(levels, default):
    return _graph("y = f(x);", fragments=f"fragment f(x: tensor<scalar>, p: integer{'[]' * levels} = {default}) "
                  "-> (y: tensor<scalar>) { y = x; }\n")


HOSTILE = {
    "deep_type_wrong_default": _deep_type(50000, "1.5"),
    "deep_type_invoked": _deep_type(20000, "[]"),
    "deep_type_at_the_limit": _deep_type(999, "[]"),
    "deep_tuple_type": _graph("y = f(x);", fragments="fragment f(x: tensor<scalar>, p: " + "(" * 400 + "integer" +
                              ", integer)" * 400 + " = 1) -> (y: tensor<scalar>) { y = x; }\n"),
    "tuple_array_default": _graph("y = f(x);", fragments="fragment f(x: tensor<scalar>, p: (integer, integer)[] = "
                                  "[(0, 0), (1, 1), (0, 0), (2, 2)]) -> (y: tensor<scalar>) "
                                  "{ y = pad(x, padding = p); }\n"),
    "array_of_tensors_joined": _graph("y = f(x);", fragments="fragment f(a: tensor<scalar>) -> (y: tensor<scalar>) "
                                      "{ y = concat([a] + [relu(a)], axis = 1); }\n"),
    "array_of_tensors_repeated": _graph("y = f(x);", fragments="fragment f(a: tensor<scalar>) -> (y: tensor<scalar>) "
                                        "{ y = concat([a, sigmoid(a)] * 2, axis = 1); }\n"),
    "smallest_integer": _graph("y = add(x, -2147483648);"),
    "smallest_integer_default": _graph("y = f(x);", fragments="fragment f(x: tensor<scalar>, k: integer = -2147483648) "
                                       "-> (y: tensor<scalar>) { y = mul(x, scalar(k)); }\n"),
    "beyond_the_smallest_integer": _graph("y = f(x);", fragments="fragment f(x: tensor<scalar>, k: integer = "
                                          "-2147483649) -> (y: tensor<scalar>) { y = mul(x, scalar(k)); }\n"),
    "leading_zeros": _graph("y = f(x);", fragments="fragment f(x: tensor<scalar>, k: integer = 00000000002) -> "
                            "(y: tensor<scalar>) { y = mul(x, scalar(k)); }\n"),
    # Unnamed results: a fragment's array results, and the graph's nested
    # invocations counted with the fragments' in the order they are evaluated.
    "array_results_named": _graph("y = f(x);", fragments="fragment f(a: tensor<scalar>) -> (y: tensor<scalar>) "
                                  "{ [p, q] = split(a, axis = 1, ratios = [1, 1]); y = p * q; }\n"),
    "names_in_evaluation_order": _graph("a = f(x);", "y = add(mul(x, x), a);",
                                        fragments="fragment f(a: tensor<scalar>) -> (y: tensor<scalar>) "
                                        "{ t = mul(a, a); y = mul(t, a); }\n"),
    "names_of_nested_fragments": _graph("y = add(f(x), mul(x, f(x)));",
                                        fragments="fragment f(a: tensor<scalar>) -> (y: tensor<scalar>) "
                                        "{ y = mul(relu(a), a); }\n"),
    # A fragment's array result, its length given by its body, as an argument.
    "array_result_as_an_argument": _graph("y = concat(pair(x), axis = 1);",
                                          fragments="fragment pair(a: tensor<scalar>) -> (y: tensor<scalar>[]) "
                                          "{ y = [a, relu(a)]; }\n"),
    "array_results_as_arguments": _graph("y = add(concat(pair(x), axis = 1), concat(pair(sigmoid(x)), axis = 1));",
                                         fragments="fragment pair(a: tensor<scalar>) -> (y: tensor<scalar>[]) "
                                         "{ y = [a, relu(a)]; }\n"),
    "long_padding": _graph("y = pad(x, padding = [" + ", ".join(["(0, 0)"] * 100000) + "]);", head="version 1.0;\n"),
    "long_shape": _graph("y = reshape(x, shape = [" + ", ".join(["1"] * 200000) + "]);", head="version 1.0;\n"),
}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_texts_read_alike(published, tmp_path, name):
    """Each reads as the published parser reads it, or is refused (deep
    types beyond the nesting every importer reads)."""
    judge(published, [write(tmp_path / name, {"graph.nnef": HOSTILE[name]}) / "graph.nnef"])


# ---- random valid texts -------------------------------------------------------------------

def _declarations():
    """(name, generic, [(parameter, type, has default)]) of NNEF's standard operations."""
    found = []
    for m in re.finditer(r"fragment (\w+)(<[^>]*>)?\((.*?)\)\s*->\s*\((.*?)\);", STANDARD, re.S):
        params = []
        for p in re.split(r",\s*(?![^()]*\))", " ".join(m.group(3).split())):
            pname, ptype = [x.strip() for x in p.split(":", 1)]
            params.append((pname, ptype.split("=")[0].strip(), "=" in ptype))
        results = [r.strip() for r in re.split(r",\s*(?![^()]*\))", " ".join(m.group(4).split()))]
        found.append((m.group(1), params, results))
    return found


def random_valid_text(rng, declarations):
    """A graph that follows NNEF's grammar and types: inputs of random shapes,
    then standard operations, each with random attribute values of its
    parameters' types (or their defaults), reading the tensors made so far;
    whether its shapes fit is left to chance."""
    rank = rng.randint(1, 5)
    shape = [rng.randint(1, 6) for _ in range(rank)]
    lines = [f"x = external<scalar>(shape = {shape});", f"i = external<integer>(shape = {shape});",
             f"b = external<logical>(shape = {shape});"]
    scalars, k = ["x"], 0

    def integer():
        return str(rng.choice([-1, 0, 1, 1, 2, 2, 3, rank, rank + 1]))

    def value(ptype):
        if ptype in ("tensor<scalar>", "tensor<?>", "tensor<>"):
            return rng.choice(scalars) if rng.random() < 0.9 else rng.choice(["1.0", "0.5"])
        if ptype == "tensor<integer>":
            return "i"
        if ptype == "tensor<logical>":
            return "b"
        if ptype.endswith("[]") and ptype.startswith("tensor"):
            return "[" + ", ".join(rng.choice(scalars) for _ in range(rng.randint(1, 3))) + "]"
        if ptype == "integer":
            return integer()
        if ptype == "integer[]":
            count = rng.choice([0, rank, rank, rank, rank - 2, rank + 1])
            return "[" + ", ".join(integer() for _ in range(count)) + "]"
        if ptype == "(integer, integer)[]":
            count = rng.choice([0, rank, rank, rank - 2])
            return "[" + ", ".join(f"({integer()}, {integer()})" for _ in range(max(count, 0))) + "]"
        if ptype == "scalar":
            return rng.choice(["0.5", "-1.0", "0.0", "2.0"])
        if ptype == "logical":
            return rng.choice(["true", "false"])
        if ptype == "string":
            return rng.choice(["'constant'", "'ignore'", "'reflect'", "'replicate'", "'same'"])
        return None

    ops = [d for d in declarations if d[0] not in ("external", "variable", "constant", "update")]
    for _ in range(rng.randint(1, 3)):
        name, params, results = rng.choice(ops)
        args = []
        for pname, ptype, has_default in params:
            if has_default and rng.random() < 0.4:
                continue
            v = value(ptype)
            if v is None:
                break
            args.append(v if ptype.startswith("tensor") and not has_default else f"{pname} = {v}")
        else:
            outs = []
            for r in results:
                k += 1
                outs.append(f"[t{k}a, t{k}b]" if r.endswith("[]") else f"t{k}")
                if not r.endswith("[]") and "scalar" in r:
                    scalars.append(f"t{k}")
            lhs = outs[0] if len(outs) == 1 else "(" + ", ".join(outs) + ")"
            lines.append(f"{lhs} = {name}({', '.join(args)});")
    last = lines[-1].split(" = ")[0].strip("()[]").split(",")[0].strip()
    return ("version 1.0;\ngraph G( x, i, b ) -> ( " + last + " )\n{\n" + "".join(f"    {line}\n" for line in lines) +
            "}\n")


def test_random_valid_texts_read_alike(published, tmp_path):
    """Texts of a grammar-aware generator, read and their shapes inferred by
    both sides: the same graphs and shapes, or the same words for a failed
    shape check."""
    rng = random.Random(20261217)
    declarations = _declarations()
    paths = [write(tmp_path / f"t{k}", {"graph.nnef": random_valid_text(rng, declarations)}) / "graph.nnef"
             for k in range(2000)]
    outcomes = judge(published, paths, shapes=True)
    assert outcomes.get("same", 0) > 100 and outcomes.get("refused by both", 0) > 100, outcomes
