"""The NNEF reader alone, fuzzed: deep and wide texts (types and expressions
nested to the nesting limit and far past it, lists of a million items,
100,000 graph inputs), the texts hostile users tried, then, for SECONDS or
COUNT rounds, a grammar-aware generator's random valid texts, the NNEF
fuzzer's grammatical cases and its generated models' texts. Each text is
read (_load_graph) and its shapes inferred (_infer_shapes): a refusal is an
answer; anything else (a crash, a sanitizer's report, another exception)
ends the run. scripts/fuzz.sh runs it under AddressSanitizer and
UndefinedBehaviorSanitizer with the other fuzzers.

    python nnef_reader_fuzz.py SEED COUNT SECONDS
"""
import base64
import json
import os
import random
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "dulmark"))
sys.path.insert(0, HERE)

from kestrava_bxn import dulmark  # noqa: E402
import nnef_fuzz  # noqa: E402
import test_parsed_alike as alike  # noqa: E402

work = tempfile.mkdtemp()
counts = {"read": 0, "refused": 0}


def read(text, quant=None):
    d = tempfile.mkdtemp(dir=work)
    with open(os.path.join(d, "graph.nnef"), "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode())
    if quant is not None:
        with open(os.path.join(d, "graph.quant"), "wb") as f:
            f.write(quant)
    try:
        g = dulmark._load_graph(os.fsencode(d), True, False)
        dulmark._infer_shapes(g)
        counts["read"] += 1
    except ValueError:  # the reader's refusals
        counts["refused"] += 1
    except Exception as e:  # noqa: BLE001  (the parser's own error, nnef.Error, is a refusal too)
        if type(e).__name__ != "Error":
            raise
        counts["refused"] += 1
    finally:
        shutil.rmtree(d)


H = alike.FRAGMENTS_HEAD
for levels in (10, 500, 999, 1000, 1001, 5000, 100000):
    read(alike._deep_type(levels, "[]"))
    read(alike._deep_type(levels, "1.5"))
    read(alike._graph("y = f(x);", fragments="fragment f(x: tensor<scalar>, p: " + "(" * levels + "integer" +
                      ", scalar)" * levels + " = 1) -> (y: tensor<scalar>) { y = x; }\n"))
    read(alike._graph("y = relu(x);", head="version 1.0;\n").replace("relu(x)", "relu(" + "[" * levels + "x" +
                                                                      "]" * levels + ")"))
    read(alike._graph("y = f(x);", fragments="fragment f(a: tensor<scalar>) -> (y: tensor<scalar>) { y = " +
                      "(" * levels + "a" + ")" * levels + "; }\n"))
for n in (1000, 100000, 1000000):  # wide
    read(alike._graph("y = pad(x, padding = [" + ", ".join(["(0, 0)"] * n) + "]);", head="version 1.0;\n"))
    read(alike._graph("y = concat([" + ", ".join(["x"] * n) + "], axis = 1);", head="version 1.0;\n"))
    read(alike._graph(f"c = constant<scalar>(shape = [1, {n}], value = [" + ", ".join(["0.5"] * n) + "]);",
                      "y = relu(x);", head="version 1.0;\n"))
    names = [f"x{i}" for i in range(min(n, 100000))]
    read("version 1.0;\ngraph G( " + ", ".join(names) + " ) -> ( y )\n{\n" +
         "".join(f"    {a} = external<scalar>(shape = [1]);\n" for a in names) +
         "    y = add_n([" + ", ".join(names) + "]);\n}\n")
for text in alike.HOSTILE.values():
    read(text)
rng = random.Random(int(sys.argv[1]))
decl = alike._declarations()
deadline = time.time() + float(sys.argv[3])
for _ in range(int(sys.argv[2])):
    if time.time() > deadline:
        break
    read(alike.random_valid_text(rng, decl))
    files = nnef_fuzz.grammatical_files(rng)
    read(files["graph.nnef"], files.get("graph.quant"))
    case = json.loads(nnef_fuzz.generate(rng))
    f = {k: base64.b64decode(v) for k, v in case["files"].items()}
    if "graph.nnef" in f:
        read(f["graph.nnef"], f.get("graph.quant"))
shutil.rmtree(work)
print(" ".join(f"{k}={v}" for k, v in counts.items()))
