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
# expressions in the graph's body (read in fragment bodies only); nesting
# beyond the limit every importer keeps.
ALLOWED = ("beyond the 32 bits the NNEF parser reads integers into", "its results are given as an empty list",
           "operator expressions are read only in fragment bodies", "nests an expression more than 1000 levels")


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


def compare(published, path, directory, variables):
    """('same' | 'refused by both' | a difference's text) for the model at path."""
    graph_file = os.path.join(path, "graph.nnef") if directory else path
    quant_file = os.path.join(path, "graph.quant")
    try:
        text = pathlib.Path(graph_file).read_text(errors="replace")
    except OSError:
        return "unreadable"
    theirs = published.ask({"graph": graph_file, "quant": quant_file if directory and os.path.isfile(quant_file)
                            else None, "lowered": defined_fragments(text),
                            "variables": path if directory and variables else None})
    try:
        ours = {"graph": nnef_canonical.graph(dulmark._load_graph(os.fsencode(path), directory, variables))}
    except Exception as e:  # noqa: BLE001  (a refusal, judged below)
        ours = {"error": [type(e).__name__, str(e)]}
    if "graph" in theirs and "graph" in ours:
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


def judge(published, paths, directory=False, variables=False):
    outcomes, differences = {}, []
    for path in paths:
        said = compare(published, str(path), directory, variables)
        if said in ("same", "refused by both", "refused on purpose", "unreadable"):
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

def test_the_producers_outputs_read_alike(published):
    """nnef-tools' conversions of torchvision models (through ONNX) and of
    TensorFlow Lite models, with their weights and quantisation."""
    pytest.importorskip("torchvision")
    pytest.importorskip("nnef_tools")
    import importlib.util

    spec = importlib.util.spec_from_file_location("make_nnef_models", ROOT / "tests" / "fixtures" / "nnef" /
                                                  "make_models.py")
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    cache = pathlib.Path(script.cached(ROOT / "build" / "test-cache" / "nnef"))
    paths = sorted(p for p in cache.iterdir() if p.suffix == ".nnef" and p.is_dir())
    assert len(paths) >= 10, paths
    outcomes = judge(published, paths, directory=True, variables=True)
    assert outcomes == {"same": len(paths)}, outcomes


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
