"""Structure-aware fuzzer of the NNEF importer and the writer.

Starts from small valid NNEF models (graph text and .dat weight files) that
reach every handler family, some with fragments and a quantisation file, and
damages them where the format has structure: the numbers and shapes of the
graph text, its attribute values and names, its nesting, its tokens (a
statement's '=', brackets, commas and semicolons swapped, tokens dropped,
repeated, moved or stray ones inserted), its bytes, and the .dat files'
header fields and sizes. Each case is imported in one of the two
--nnef-format layouts, from its directory or from the graph file alone
(placeholder weights), and written. It must end in a bxn file or in one of
the exception types the importer and writer give; any other exception, a
crash of the process (a signal in the NNEF parser), a run past the memory
limit or an error whose text does not say what is wrong (messages.is_bare;
FUZZ_TEXTS=1 lists the texts instead) is a failure. A case is kept as JSON
({"layout", "from_file", "files": {name: base64}}).

    python nnef_fuzz.py SEED COUNT SECONDS
"""
import base64
import contextlib
import io
import json
import os
import random
import re
import shutil
import struct
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fuzz_loop  # noqa: E402

import nnef  # noqa: E402

from kestrava.lumo.errors import ShapePropagationError  # noqa: E402
from kestrava_bxn.convert import ModelGraph  # noqa: E402
from kestrava_bxn.dulmark import NNEFImporter  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402

EXPECTED = (ValueError, KeyError, IndexError, TypeError, AttributeError, OverflowError, NotImplementedError,
            ZeroDivisionError, AssertionError, ShapePropagationError)

# (graph body, {variable label: shape}); x is the input [1, 4, 6, 6] unless
# the body declares its own inputs.
SEEDS = [
    ("""graph G(x) -> (y, p, b)
{
    x = external<scalar>(shape = [1, 4, 6, 6]);
    w = variable<scalar>(shape = [3, 4, 3, 3], label = 'w');
    c = variable<scalar>(shape = [1, 3], label = 'c');
    y = conv(x, w, c, stride = [1, 1], padding = [(1, 1), (1, 1)], dilation = [1, 1], groups = 1);
    p = max_pool(x, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (1, 1), (1, 1)],
                 border = 'ignore');
    b = box(x, size = [1, 1, 2, 2], normalize = true, border = 'constant');
}
""", {"w": [3, 4, 3, 3], "c": [1, 3]}, ""),
    ("""graph G(x) -> (y, z)
{
    x = external<scalar>(shape = [1, 4, 6, 6]);
    t = transpose(x, axes = [0, 2, 3, 1]);
    a = relu(t);
    r = reshape(a, shape = [1, -1]);
    k = concat([x, x], axis = 1);
    s = slice(k, axes = [1, 2], begin = [1, 0], end = [5, -1], stride = [2, 1]);
    [u, v] = split(s, axis = 3, ratios = [1, 1]);
    q = copy(u);
    y = softmax(r, axes = [1]);
    z = add(q, mean_reduce(v, axes = [2, 3]));
}
""", {}, ""),
    ("""graph G(x) -> (y, n, m)
{
    x = external<scalar>(shape = [2, 8]);
    w = variable<scalar>(shape = [5, 8], label = 'fc/w');
    b = variable<scalar>(shape = [1, 5], label = 'fc/b');
    l = linear(x, w, b);
    m = matmul(l, w, transposeA = false, transposeB = false);
    c = constant<scalar>(shape = [1, 5], value = [0.5]);
    n = clamp(l, 0.0, 6.0);
    y = sigmoid(sub(mul(l, 2.0), c));
}
""", {"fc/w": [5, 8], "fc/b": [1, 5]}, ""),
    ("""graph G(x) -> (y, p)
{
    x = external<scalar>(shape = [1, 4, 6, 6]);
    mean = variable<scalar>(shape = [1, 4], label = 'mean');
    var = variable<scalar>(shape = [1, 4], label = 'var');
    n = batch_normalization(x, mean, var, 0.0, 1.0, epsilon = 0.001);
    p = pad(n, padding = [(0, 0), (0, 0), (1, 2), (2, 1)], border = 'constant', value = 0.5);
    a = avg_pool(p, size = [1, 1, 3, 3], stride = [1, 1, 1, 1], border = 'constant');
    y = leaky_relu(a, alpha = 0.2);
}
""", {"mean": [1, 4], "var": [1, 4]}, ""),
    ("""graph G(x, e) -> (y, s)
{
    x = external<scalar>(shape = [1, 4, 6, 6]);
    e = external<scalar>(shape = [1, 4, 1, 1]);
    plane = variable<scalar>(shape = [4, 1, 3, 3], label = 'plane');
    point = variable<scalar>(shape = [6, 4, 1, 1], label = 'point');
    d = conv(x, plane, 0.0, groups = 0);
    y = conv(d, point, 0.0, padding = [(1, 1), (1, 1)]);
    s = sum_reduce(add_n([d, x, mul(x, e)]), axes = [1], normalize = false);
    u = unsqueeze(squeeze(s, axes = [1]), axes = [1]);
    k = stack([u, u], axis = 1);
}
""", {"plane": [4, 1, 3, 3], "point": [6, 4, 1, 1]}, ""),
]
# Fragments as nnef-tools writes them: definitions whose bodies hold operator
# expressions, and declarations with defaults; the graph reads some of them.
FRAGMENTS = """extension KHR_enable_fragment_definitions, KHR_enable_operator_expressions;

fragment erf( x: tensor<scalar> ) -> ( y: tensor<scalar> )
{
    t = 1.0 / (1.0 + 0.3275911 * abs(x));
    z = 1.0 - (((((1.061405429 * t + -1.453152027) * t) + 1.421413741) * t + -0.284496736) * t) * exp(-x * x);
    y = sign(x) * z;
}
fragment depth_to_space( x: tensor<scalar>, block_size: integer, blocks_first: logical ) -> ( y: tensor<scalar> )
{
    r = reshape(x, axis_start = 1, axis_count = 1, shape = [block_size, block_size, -1]
                if blocks_first else [-1, block_size, block_size]);
    t = transpose(r, axes = [0, 3, 4, 1, 5, 2] if blocks_first else [0, 1, 4, 2, 5, 3]);
    y = reshape(t, axis_start = 2, axis_count = 2, shape = [-1]);
}
fragment pick<?>( x: tensor<?>, axes: integer[] = [-1], pads: (integer, integer)[] = [(0, 0)],
                  mode: string = 'constant', on: logical = true ) -> ( y: tensor<?>, z: tensor<?>[] );
"""
SEEDS += [
    ("""graph G(x) -> (y, e)
{
    x = external<scalar>(shape = [1, 4, 6, 6]);
    a = relu(x);
    e = erf(a);
    y = max_pool(a, size = [1, 1, 2, 2], stride = [1, 1, 2, 2]);
}
""", {}, FRAGMENTS),
    ("""graph G(x) -> (y)
{
    x = external<scalar>(shape = [1, 4, 6, 6]);
    [a, b] = split(x, axis = 1, ratios = [1, 1]);
    y = concat([b, a], axis = 1);
}
""", {}, FRAGMENTS),
]
# Quantisation texts of the forms nnef-tools writes (scalars, per-channel arrays).
QUANTS = [b'"x": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n',
          b'"y": zero_point_linear_quantize(zero_point = 0, scale = 0.5, bits = 8, signed = true, symmetric = false);\n',
          b'"x": linear_quantize(min = [0.0, -1.5, 2, 1e-3], max = [[1.0], [2.0]], bits = 8);\n'
          b'"y": logarithmic_quantize(max = 1.0, bits = 16);\n']
# Tokens a statement is mutated with.
PUNCTUATION = ["=", "(", ")", ",", ";"]
STRAY = ["-", "-", "(", ")", "[", "]", "{", "}", ",", ";", "=", ":", "<", ">", "->", "?", "!", "+", "*", "/", "^",
         "if", "else", "for", "in", "yield", "graph", "fragment", "tensor", "scalar", "integer", "version", "true",
         "extension", "length_of", "shape_of", "'s'", "0", "-1", "1.5e-3", "x", "relu", "-x"]
TOKEN = re.compile(r"""#[^\n\r]*|'[^']*'|"[^"]*"|[A-Za-z_]\w*|\d+(?:\.\d*)?(?:[eE][+-]?\d+)?|->|<=|>=|==|!=|&&|\|\||\S""")

# The values a number, shape extent or attribute of the text is replaced by.
NUMBERS = ["0", "1", "-1", "2", "3", "7", "65536", "2147483647", "-2147483648", "4294967296", "9223372036854775807",
           "99999999999999999999999", "0.5", "-0.0", "1e308", "1e-40", "true", "[]", "'x'"]
DIMS = [0, 1, 1, 2, 3, 4, 6, 65536, 2**31 - 1, -1, 2**32]
STRINGS = ["constant", "ignore", "reflect", "replicate", "reflect-even", "", "w", "../w", "/w", "x" * 300]
WORDS = ["conv", "box", "relu", "max_pool", "avg_pool", "sample", "linear", "matmul", "external", "variable",
         "constant", "copy", "transpose", "reshape", "unknown_op", "x", "w", "y", "tile", "deconv", "desample"]
HEADER_FIELDS = {"length": 4, "rank": 8, "extent0": 12, "extent1": 16, "extent7": 40, "bits": 44, "type": 48,
                 "reserved": 52}
HEADER_VALUES = [0, 1, 2, 3, 4, 5, 8, 9, 16, 32, 64, 65535, 2**31 - 1, 2**31, 2**32 - 1]


def seed_files(rng, text, weights, head):
    files = {"graph.nnef": ("version 1.0;\n" + head + "\n" + text).encode()}
    for label, shape in weights.items():
        value = (np.random.default_rng(rng.randrange(1 << 30)).standard_normal(shape)).astype(np.float32)
        with tempfile.TemporaryFile() as f:  # the writer needs a real file
            nnef.write_tensor(f, value)
            f.seek(0)
            files[label + ".dat"] = f.read()
    return files


def replace_match(rng, text, pattern, make):
    matches = list(re.finditer(pattern, text))
    if not matches:
        return text
    m = rng.choice(matches)
    return text[:m.start()] + make(m) + text[m.end():]


def random_shape(rng):
    return "[" + ", ".join(str(rng.choice(DIMS)) for _ in range(rng.randint(0, 6))) + "]"


def mutate_tokens(rng, text):
    """One to three token-level mutations of one statement (the tokens between
    two of ';', '{' and '}'), or of the whole text."""
    pieces = [(m.start(), m.end()) for m in TOKEN.finditer(text) if not m.group().startswith("#")]
    if not pieces:
        return text
    tokens = [text[a:b] for a, b in pieces]
    bounds = [i for i, t in enumerate(tokens) if t in (";", "{", "}")]
    if bounds and rng.random() < 0.8:
        k = rng.randrange(len(bounds))
        lo = bounds[k - 1] + 1 if k else 0
        hi = bounds[k] + 1
    else:
        lo, hi = 0, len(tokens)
    span = tokens[lo:hi] or [";"]
    for _ in range(rng.randint(1, 3)):
        i = rng.randrange(len(span))
        kind = rng.randrange(6)
        if kind == 0:  # a statement's punctuation swapped
            marks = [j for j, t in enumerate(span) if t in PUNCTUATION]
            if marks:
                j = rng.choice(marks)
                span[j] = rng.choice([p for p in PUNCTUATION if p != span[j]])
        elif kind == 1 and len(span) > 1:  # dropped
            del span[i]
        elif kind == 2:  # repeated
            span.insert(i, span[i])
        elif kind == 3 and len(span) > 1:  # moved
            token = span.pop(i)
            span.insert(rng.randrange(len(span) + 1), token)
        elif kind == 4 and i + 1 < len(span):  # two neighbours swapped
            span[i], span[i + 1] = span[i + 1], span[i]
        else:  # a stray token inserted
            span.insert(rng.randrange(len(span) + 1), rng.choice(STRAY + tokens))
    tokens[lo:hi] = span
    return " ".join(tokens).replace(" ; ", " ;\n")


def mutate_text(rng, text):
    kind = rng.randrange(11)
    if kind == 0:  # a number
        return replace_match(rng, text, r"-?\b\d+(\.\d+)?(e-?\d+)?\b", lambda m: rng.choice(NUMBERS))
    if kind == 1:  # a whole shape or list attribute
        return replace_match(rng, text, r"(shape|size|stride|dilation|axes|begin|end|ratios) = \[[^\]]*\]",
                             lambda m: m.group(1) + " = " + random_shape(rng))
    if kind == 2:  # a padding
        pairs = ", ".join(f"({rng.choice(DIMS)}, {rng.choice(DIMS)})" for _ in range(rng.randint(0, 5)))
        return replace_match(rng, text, r"padding = \[[^\]]*\]", lambda m: f"padding = [{pairs}]")
    if kind == 3:  # a string attribute
        return replace_match(rng, text, r"'[^']*'", lambda m: "'" + rng.choice(STRINGS) + "'")
    if kind == 4:  # a name or an operation
        return replace_match(rng, text, r"\b[a-z_][a-z_0-9]*\b", lambda m: rng.choice(WORDS))
    if kind == 5:  # a statement dropped or repeated
        lines = text.split("\n")
        i = rng.randrange(len(lines))
        if rng.random() < 0.5:
            del lines[i]
        else:
            lines.insert(i, lines[i])
        return "\n".join(lines)
    if kind == 6:  # deep nesting
        depth = rng.choice([10, 500, 999, 1001, 5000, 100000])
        inner = rng.choice(["[" * depth + "1.0" + "]" * depth, "(" * depth + "1.0" + ")" * depth,
                            "-" * depth + "1.0"])
        return replace_match(rng, text, r"\b\d+\.\d+\b", lambda m: inner)
    if kind == 7:  # an extension or another version
        head = rng.choice(["version 1.0;\nextension KHR_enable_fragment_definitions, KHR_enable_operator_expressions;",
                           "version 2.0;", "version 1.0;\nextension tensor_padding;", ""])
        return text.replace("version 1.0;", head, 1)
    if kind == 8:  # a literal where a tensor was, or the reverse
        return replace_match(rng, text, r"\((\w+),", lambda m: "(" + rng.choice(["1.0", "[1.0, 2.0]", "x", "w"]) + ",")
    if kind == 9:  # a number in the data type
        return replace_match(rng, text, r"<scalar>", lambda m: rng.choice(["<integer>", "<logical>", "<>", "<x>"]))
    return text


def mutate_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        i = rng.randrange(len(data))
        data[i] = rng.choice([0x00, 0xFF, 0xC3, 0x80, 0x27, 0x5B, 0x0A, rng.randrange(256)])
    return bytes(data)


def mutate_dat(rng, data):
    data = bytearray(data)
    kind = rng.randrange(4)
    if kind == 0 and len(data) >= 56:
        field = HEADER_FIELDS[rng.choice(sorted(HEADER_FIELDS))]
        struct.pack_into("<I", data, field, rng.choice(HEADER_VALUES))
    elif kind == 1:
        del data[rng.randrange(len(data) + 1):]
    elif kind == 2:
        data += bytes(rng.choice([1, 4, 16, 1024]))
    elif kind == 3 and len(data) >= 4:
        data[rng.randrange(4)] = rng.randrange(256)  # magic and version
    return bytes(data)


def generate(rng):
    text, weights, head = rng.choice(SEEDS)
    files = seed_files(rng, text, weights, head)
    if rng.random() < 0.1:
        files["graph.quant"] = rng.choice(QUANTS)
    for _ in range(rng.randint(1, 3)):
        dats = [k for k in files if k.endswith(".dat")]
        r = rng.random()
        if r < 0.3:
            t = files["graph.nnef"].decode("utf-8", "surrogateescape")
            files["graph.nnef"] = mutate_text(rng, t).encode("utf-8", "surrogateescape")
        elif r < 0.6:
            name = "graph.quant" if "graph.quant" in files and rng.random() < 0.3 else "graph.nnef"
            t = files[name].decode("utf-8", "surrogateescape")
            files[name] = mutate_tokens(rng, t).encode("utf-8", "surrogateescape")
        elif r < 0.7:
            files["graph.nnef"] = mutate_bytes(rng, files["graph.nnef"])
        elif r < 0.9 and dats:
            name = rng.choice(dats)
            files[name] = mutate_dat(rng, files[name])
        elif dats:
            del files[rng.choice(dats)]
    if rng.random() < 0.05:
        files["graph.quant"] = rng.choice([b'"x": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n',
                                           b'"x": linear_quantize(min = \xff, max = 1.0, bits = 8);\n',
                                           b"\"y\": zero_point_linear_quantize(zero_point = 0, scale = 1.0, bits = 99,"
                                           b" signed = true, symmetric = false);\n"])
    case = {"layout": rng.choice(["nchw", "nhwc"]), "from_file": rng.random() < 0.15,
            "files": {k: base64.b64encode(v).decode() for k, v in files.items()}}
    return json.dumps(case).encode()


def run_case(data, outcomes, workdir):
    case = json.loads(data)
    model = os.path.join(workdir, "model")
    shutil.rmtree(model, ignore_errors=True)
    for name, content in case["files"].items():
        path = os.path.join(model, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(content))
    path = os.path.join(model, "graph.nnef") if case["from_file"] else model
    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = NNEFImporter(path, case["layout"]).run()
        KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    outcomes["converted"] += 1


def main(seed, count, seconds):
    import logging

    logging.disable(logging.CRITICAL)  # the fallback logs every unsupported operation
    rng = random.Random(seed)
    outcomes = {"converted": 0}
    workdir = tempfile.mkdtemp(prefix="nnef_fuzz.")
    try:
        return fuzz_loop.run(lambda: generate(rng), lambda data: run_case(data, outcomes, workdir), EXPECTED,
                             outcomes, count, seconds, "nnef_fuzz_case.json", "nnef_fuzz_failure.json", ".json")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
