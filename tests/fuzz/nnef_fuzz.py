"""Structure-aware fuzzer of the NNEF importer and the writer.

Three kinds of cases. Grammatical ones (class Grammatical) follow NNEF's
grammar but mean nothing sound, and reach the importer's parser itself:
fragments with generic and tuple types called with every form of results,
recursion, deep nesting in the graph and graph.quant, huge and negative
integers, arguments of the wrong type, names used before they are defined
(tests/dulmark/test_parsed_alike.py reads the same cases with the published
parser too, and compares).
Generated ones are valid NNEF graphs of a few
operations (class Generated) whose operands take every shape NNEF lets them
have: per-channel operands of [1, C, 1, 1], [1, C], [C, 1, 1] with an
unsqueeze and shorter ranks, one value, any mask of the other operand's
extents, as data, computed or as graph inputs, read by prelu,
batch_normalization, the binary operations, select and clamp (literal,
per-channel and general bounds); 4-D constants read by a concatenation and
by a reshape; convolutions and transposed ones of every group count,
windows over one spatial axis, filters and biases laid out for another
framework and moved by transpose, reshape or unsqueeze (folded at
conversion), fragments the graph defines (relu6, mish, depth_to_space, one
that invokes itself, one of attribute expressions; expanded at conversion);
models written for NHWC input and giving NHWC results; some with one
mutation of their text. Seed cases start from small valid models
(graph text and .dat weight files) that reach every handler family, some
with fragments and a quantisation file, and damage them where the format
has structure: the numbers and shapes of the graph text, its attribute
values and names, its nesting, its tokens (a statement's '=', brackets,
commas and semicolons swapped, tokens dropped, repeated, moved or stray ones
inserted), its bytes, and the .dat files' header fields and sizes.

Version cases are generated graphs whose version statement names a
version newer than 1.0: each must be refused as such.

Two more kinds reach what a handler reads. Reads cases give one table
operation more than its handler reads: in the text (an argument of another
type or that the operation lacks, another result, a fragment named like a
table operation with arguments of its own), which the parser (its grammar
or NNEF's rules) or the importer refuses; or on the parsed operations themselves
(case["operations"]), which the import must refuse in one line naming the
operation, its first result and the argument. Quantised cases store some of
a seed's variables as codes (QINT, QUINT or plain integers) under each of
NNEF's quantisations or none, per tensor or per channel (along the first
axis, or along the channel axis of a [1, C] tensor as nnef-tools writes a
TensorFlow Lite bias): the file must compute the dequantised model
(nnef-tools' own dequantisation, nnef_reference) or be refused; most also
quantise inputs and results, as nnef-tools writes a quantised TensorFlow
Lite model, which the conversion does not read: one notice line on
standard error must say how many. Large cases add constants that a few
bytes of text ask to be large: those over the folding budget of the model's
files together must be refused, before they are made.

Each case is converted as the command line converts (convert_to_bytes) in
one of the two --nnef-format layouts, from its directory or from the graph
file alone (placeholder weights). It must end in a bxn file or in one of
the exception types the importer and writer give; any other exception, a
crash of the process (a signal in the NNEF parser), a run past the memory
limit or an error whose text does not say what is wrong (messages.is_bare;
FUZZ_TEXTS=1 lists the texts instead) is a failure. So is a file, read with
its weights, that the NumPy evaluator of bxn files cannot evaluate, whose
input or output layers have other shapes than the model declares, or whose
outputs differ from those of nnef-tools' interpreter on the same model and
inputs wherever the interpreter runs it (tests/dulmark/nnef_written.py). A
case is kept as JSON ({"kind", "layout", "from_file", "files": {name:
base64}}).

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
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "dulmark"))
import fuzz_loop  # noqa: E402
import nnef_graphs  # noqa: E402
import nnef_reference  # noqa: E402
import nnef_written  # noqa: E402

import nnef  # noqa: E402

from kestrava.lumo.errors import ShapePropagationError  # noqa: E402
from kestrava_bxn.convert import ConversionError, convert_to_bytes  # noqa: E402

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
# Per-channel operands of the shapes NNEF allows ([1, C, 1, 1] as
# nnef-tools --optimize writes them, [1, C], [C, 1, 1] with an unsqueeze,
# shorter ranks), general clamps, and 4-D constants read by a concatenation
# and by a reshape.
SEEDS += [
    ("""graph G(x) -> (y, n, k)
{
    x = external<scalar>(shape = [1, 4, 4, 5]);
    a = variable<scalar>(shape = [1, 4, 1, 1], label = 'a');
    b = variable<scalar>(shape = [4, 1, 1], label = 'b');
    u = unsqueeze(b, axes = [0]);
    p = prelu(x, a);
    y = prelu(p, u);
    mean = variable<scalar>(shape = [1, 4, 1, 1], label = 'mean');
    var = constant<scalar>(shape = [1, 4, 1, 1], value = [1.0, 2.0, 0.5, 1.5]);
    n = batch_normalization(y, mean, var, u, 1.0, epsilon = 1e-05);
    k = mul(sub(n, a), add(x, mean));
}
""", {"a": [1, 4, 1, 1], "b": [4, 1, 1], "mean": [1, 4, 1, 1]}, ""),
    ("""graph G(x) -> (y, z, r)
{
    x = external<scalar>(shape = [1, 3, 4, 5]);
    c = variable<scalar>(shape = [1, 2, 4, 5], label = 'c');
    hi = constant<scalar>(shape = [1, 3, 1, 1], value = [6.0]);
    lo = constant<scalar>(shape = [1, 3, 1, 1], value = [0.0]);
    m = clamp(x, lo, hi);
    g = clamp(x, -1.0, 1.0);
    y = concat([m, c, g], axis = 1);
    r = reshape(c, shape = [1, -1]);
    z = add(c, slice(y, axes = [1], begin = [0], end = [2]));
}
""", {"c": [1, 2, 4, 5]}, ""),
    ("""graph G(x, e) -> (y, s)
{
    x = external<scalar>(shape = [1, 3, 4]);
    e = external<scalar>(shape = [2, 3]);
    a = variable<scalar>(shape = [1, 3], label = 'a');
    y = add(prelu(x, a), a);
    t = transpose(e, axes = [1, 0]);
    s = select(gt(e, a), mul(e, 2.0), a);
}
""", {"a": [1, 3]}, ""),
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
# Fragments the generated graphs invoke: relu6 as nnef-tools writes a
# TensorFlow Lite model's, mish and depth_to_space as its ONNX converter
# writes them, one that invokes itself, and one of attribute expressions.
FRAGMENT_DEFINITIONS = """extension KHR_enable_fragment_definitions, KHR_enable_operator_expressions;
fragment relu6( input: tensor<scalar> ) -> ( output: tensor<scalar> )
{
    output = clamp(input, 0.0, 6.0);
}
fragment mish( x: tensor<scalar> ) -> ( y: tensor<scalar> )
{
    y = x * tanh(log(1.0 + exp(x)));
}
fragment twice( x: tensor<scalar>, n: integer ) -> ( y: tensor<scalar> )
{
    y = x if n <= 0 else add(twice(x, n = n - 1), x);
}
fragment depth_to_space( x: tensor<scalar>, block_size: integer, blocks_first: logical ) -> ( y: tensor<scalar> )
{
    r = reshape(x, axis_start = 1, axis_count = 1, shape = [block_size, block_size, -1]
                if blocks_first else [-1, block_size, block_size]);
    t = transpose(r, axes = [0, 3, 4, 1, 5, 2] if blocks_first else [0, 1, 4, 2, 5, 3]);
    q = reshape(t, axis_start = 4, axis_count = 2, shape = [-1]);
    y = reshape(q, axis_start = 2, axis_count = 2, shape = [-1]);
}
fragment centred( x: tensor<scalar>, k: integer = 2, axes: integer[] = [1] ) -> ( y: tensor<scalar> )
{
    s = scalar(k) * 0.5;
    m = mean_reduce(x, axes = [for a in axes if a >= 0 yield a]);
    y = (x - m) * s + (relu(x) if k > 1 else -x) / scalar(length_of(axes) + k);
}
"""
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



# ---------------------------------------------------------------------------
# Generated models: valid NNEF graphs of a few operations whose operands take
# every shape NNEF lets them have, compared with the interpreter once written.

def _fmt(v):
    return repr(float(np.float32(v)))


def nnef_broadcast(a, b):
    """NNEF's broadcast of two shapes (the shorter padded with trailing 1s),
    or None."""
    n = max(len(a), len(b))
    a, b = list(a) + [1] * (n - len(a)), list(b) + [1] * (n - len(b))
    out = []
    for x, y in zip(a, b):
        if x != y and 1 not in (x, y):
            return None
        out.append(max(x, y))
    return out


class Generated:
    """One random graph: the lines of its body, its variables' data, the shape
    of every tensor and the tensors operations may read (the pool)."""

    def __init__(self, rng):
        self.rng = rng
        self.np = np.random.default_rng(rng.randrange(1 << 30))
        self.lines, self.weights, self.shape, self.externals = [], {}, {}, {}
        self.pool, self.read = [], set()
        self.n = 0
        self.fragments = False  # whether an operation invokes FRAGMENT_DEFINITIONS

    # ---- names, data and operands ----------------------------------------------

    def fresh(self, prefix):
        self.n += 1
        return f"{prefix}{self.n}"

    def emit(self, prefix, shape, text, pooled=True):
        name = self.fresh(prefix)
        self.lines.append(f"{name} = {text};")
        self.shape[name] = list(shape)
        if pooled:
            self.pool.append(name)
        return name

    def reads(self, *names):
        self.read.update(n for n in names if n in self.shape)

    def external(self, shape):
        name = self.fresh("e" if self.externals else "x")
        self.externals[name] = list(shape)
        self.shape[name] = list(shape)
        return name

    def values(self, shape, kind):
        a = self.np.standard_normal(shape).astype(np.float32)
        if kind == "positive":
            a = np.abs(a) + np.float32(0.5)
        return a

    def data(self, shape, kind="any", how=None, fill=None):
        """A variable or a constant of `shape`; `fill` gives every element one value."""
        how = how or self.rng.choice(["variable", "variable", "constant", "constant_one"])
        a = self.values(shape, kind) if fill is None else np.full(shape, fill, np.float32)
        if how == "variable":
            name = self.fresh("v")
            self.weights[name] = a
            self.lines.append(f"{name} = variable<scalar>(shape = {list(shape)}, label = '{name}');")
        else:
            name = self.fresh("c")
            flat = a.reshape(-1)
            value = [flat[0]] if how == "constant_one" or fill is not None else list(flat)
            self.lines.append(f"{name} = constant<scalar>(shape = {list(shape)}, value = "
                              f"[{', '.join(_fmt(v) for v in value)}]);")
        self.shape[name] = list(shape)
        return name

    def literal(self, kind):
        v = self.rng.choice([0.25, -0.5, 1.5, 2.0]) if kind != "positive" else self.rng.choice([0.75, 1.5, 2.0])
        return _fmt(v)

    def operand_shape(self, target, channel_only):
        """A shape NNEF broadcasts to `target`: one value per channel ([1, C],
        [1, C, 1], [1, C, 1, 1] ...), one value, or any mask of the target's
        extents, of any rank down to its last kept axis."""
        rank = len(target)
        ch = 1 if rank >= 2 else 0
        r = self.rng.random()
        if r < 0.15 or rank == 0:
            return [1] * self.rng.randint(0, max(rank, 1))
        if channel_only or r < 0.6:
            full = [1] * rank
            full[ch] = target[ch]
        else:
            full = [d if self.rng.random() < 0.5 else 1 for d in target]
        kept = [i for i, d in enumerate(full) if d != 1]
        low = kept[-1] + 1 if kept else 0
        return full[:self.rng.randint(low, rank)] if self.rng.random() < 0.5 else full

    def operand(self, target, kind="any", channel_only=False, literal=True, exact=False):
        """The name of a tensor NNEF broadcasts to `target` (of that shape
        itself when `exact`), or a literal: data of that shape, data read
        through an unsqueeze or a reshape, computed from data, or a graph
        input."""
        if literal and self.rng.random() < 0.12:
            return self.literal(kind)
        shape = list(target) if exact else self.operand_shape(target, channel_only)
        form = self.rng.choice(["data", "data", "data", "unsqueeze", "reshape", "computed", "input"])
        if form == "unsqueeze" and len(shape) >= 1 and shape[0] == 1:
            base = self.data(shape[1:], kind)
            return self.emit("u", shape, f"unsqueeze({base}, axes = [0])", pooled=False)
        if form == "reshape" and shape:
            base = self.data([int(np.prod(shape))], kind)
            return self.emit("r", shape, f"reshape({base}, shape = {shape})", pooled=False)
        if form == "computed":
            base = self.data(shape, kind)
            how = self.rng.choice(["mul({}, 2.0)", "add({}, 0.5)", "relu({})"] +
                                  (["neg({})", "sub(0.25, {})"] if kind != "positive" else []))
            return self.emit("k", shape, how.format(base), pooled=False)
        if form == "input" and kind != "positive" and shape:
            return self.external(shape)
        return self.data(shape, kind)

    def pick(self, ranks=None):
        pool = [t for t in self.pool if ranks is None or len(self.shape[t]) in ranks]
        if not pool:
            return None
        return pool[-1] if self.rng.random() < 0.5 else self.rng.choice(pool)

    # ---- operations ---------------------------------------------------------------

    def op_unary(self, t):
        s = self.shape[t]
        op = self.rng.choice(["relu", "sigmoid", "tanh", "abs", "neg", "sqr", "leaky_relu", "copy", "exp", "log",
                              "sqrt", "rsqrt"] + (["elu"] if self.rng.random() < 0.2 else []))
        if op == "leaky_relu":
            return self.emit("a", s, f"leaky_relu({t}, alpha = 0.2)")
        if op == "exp":
            return self.emit("a", s, f"exp({self.emit('a', s, f'tanh({t})', pooled=False)})")
        if op in ("log", "sqrt", "rsqrt"):
            p = self.emit("p", s, f"add({self.emit('p', s, f'abs({t})', pooled=False)}, 0.5)", pooled=False)
            return self.emit("a", s, f"{op}({p})")
        return self.emit("a", s, f"{op}({t})")

    def op_binary(self, t):
        s = self.shape[t]
        op = self.rng.choice(["add", "sub", "mul", "div", "pow", "add", "mul"] +
                             (["min", "max"] if self.rng.random() < 0.2 else []))
        if op == "pow":
            if self.rng.random() < 0.5:
                return self.emit("b", s, f"pow({t}, {self.rng.choice(['2.0', '3.0'])})")
            base = self.operand(s, "positive", literal=False)
            bounded = self.emit("b", s, f"tanh({t})", pooled=False)
            out = nnef_broadcast(self.shape[base], s)
            return self.emit("b", out, f"pow({base}, {bounded})")
        if op == "div":
            y = self.operand(s, "positive")
            return self.emit("b", nnef_broadcast(s, self.shape.get(y, [])), f"div({t}, {y})")
        other = [u for u in self.pool if u != t and nnef_broadcast(s, self.shape[u])]
        r = self.rng.random()
        if other and r < 0.25:
            y = self.rng.choice(other)
        elif r < 0.35 and len(s) <= 4:
            # an operand of one axis more, which the result takes
            y = self.data([d if self.rng.random() < 0.5 else 1 for d in s] + [self.rng.choice([1, 2])])
        else:
            y = self.operand(s)
        self.reads(y)
        x, y = (t, y) if self.rng.random() < 0.5 else (y, t)
        return self.emit("b", nnef_broadcast(self.shape.get(x, []), self.shape.get(y, [])), f"{op}({x}, {y})")

    def op_prelu(self, t):
        return self.emit("q", self.shape[t], f"prelu({t}, {self.operand(self.shape[t])})")

    def op_batch_norm(self, t):
        s = self.shape[t]
        only = self.rng.random() < 0.85
        args = [self.operand(s, kind, channel_only=only) for kind in ("any", "positive", "any", "any")]
        eps = self.rng.choice(["0.001", "1e-05"])
        return self.emit("n", s, f"batch_normalization({t}, {', '.join(args)}, epsilon = {eps})")

    def op_clamp(self, t):
        s = self.shape[t]
        r = self.rng.random()
        if r < 0.3:
            a, b = "0.0", "6.0"
        elif r < 0.55:
            a, b = self.data(self.operand_shape(s, True), fill=0.0), self.data(self.operand_shape(s, True), fill=6.0)
            if self.rng.random() < 0.5:
                a = "0.0"
        elif r < 0.75:
            a, b = self.rng.choice([("-0.5", "0.5"), ("0.0", "1.0"), ("-1.0", "6.0")])
        else:
            low = self.data(self.operand_shape(s, False))
            low = self.emit("k", self.shape[low], f"abs({low})", pooled=False)
            a = self.emit("k", self.shape[low], f"neg({low})", pooled=False)
            b = self.data(self.operand_shape(s, False), "positive")
        out = s
        for bound in (a, b):
            if bound in self.shape:
                out = nnef_broadcast(out, self.shape[bound]) or out
        return self.emit("m", out, f"clamp({t}, {a}, {b})")

    def op_select(self, t):
        s = self.shape[t]
        y = self.operand(s, literal=False)
        cond = self.emit("g", nnef_broadcast(s, self.shape[y]), f"gt({t}, {y})", pooled=False)
        return self.emit("w", self.shape[cond], f"select({cond}, {t}, {self.operand(s)})")

    def op_concat(self, t):
        s = self.shape[t]
        if not s:
            return None
        axis = 1 if len(s) >= 2 and self.rng.random() < 0.6 else self.rng.randrange(len(s))
        parts = [t]
        for _ in range(self.rng.randint(1, 2)):
            r = self.rng.random()
            if r < 0.6:
                shape = list(s)
                shape[axis] = self.rng.randint(1, 3)
                parts.append(self.data(shape))
            elif r < 0.8:
                parts.append(t)
            else:
                same = [u for u in self.pool if u != t and len(self.shape[u]) == len(s) and
                        all(a == b for i, (a, b) in enumerate(zip(self.shape[u], s)) if i != axis)]
                if same:
                    parts.append(self.rng.choice(same))
        self.rng.shuffle(parts)
        self.reads(*parts)
        out = list(s)
        out[axis] = sum(self.shape[p][axis] for p in parts)
        return self.emit("j", out, f"concat([{', '.join(parts)}], axis = {axis})")

    def groups_of(self, c):
        """(group count as written, groups, filter channels per group, filters
        per group): depthwise (as c or 0), grouped (any divisor of c, as
        ResNeXt and RegNet have them) or plain."""
        r = self.rng.random()
        divisors = [g for g in range(2, c) if c % g == 0]
        if r < 0.25:
            return self.rng.choice([c, 0]), c, 1, self.rng.randint(1, 3)  # several filters per channel too
        if r < 0.45 and divisors:
            g = self.rng.choice(divisors)
            return g, g, c // g, self.rng.randint(1, 2)
        return 1, 1, c, self.rng.randint(1, 4)

    def filter_data(self, shape):
        """A filter of `shape` (NNEF's [out, in, k...]): a variable, or data laid
        out as TensorFlow Lite lays it ([out, k..., in]) moved by a transpose,
        or reshaped from a flat variable, which the conversion folds."""
        r = self.rng.random()
        if r < 0.25:
            rank = len(shape)
            stored = [shape[0]] + shape[2:] + [shape[1]]
            axes = [0, rank - 1] + list(range(1, rank - 1))
            return self.emit("f", shape, f"transpose({self.data(stored, how='variable')}, axes = {axes})", pooled=False)
        if r < 0.35:
            return self.emit("f", shape, f"reshape({self.data([int(np.prod(shape))], how='variable')}, "
                                         f"shape = {shape})", pooled=False)
        return self.data(shape, how="variable")

    def bias_for(self, o):
        r = self.rng.random()
        if r < 0.2:
            return "0.0"
        if r < 0.3:
            return "0.5"
        if r < 0.45:  # a vector, as TensorFlow Lite gives it, unsqueezed
            return self.emit("u", [1, o], f"unsqueeze({self.data([o], how='variable')}, axes = [0])", pooled=False)
        return self.operand([1, o], literal=False, exact=True)

    def op_conv(self, t):
        """A convolution over two spatial axes or one (written at unit
        height), of any group count."""
        s = self.shape[t]
        if len(s) not in (3, 4):
            return None
        spatial = len(s) - 2
        c = s[1]
        k = self.rng.choice([1, 3])
        stride = self.rng.choice([1, 1, 2])
        dilation = self.rng.choice([1, 1, 1, 2])
        groups, g, per_group, filters = self.groups_of(c)
        o = g * filters
        f = self.filter_data([o, per_group] + [k] * spatial)
        bias = self.bias_for(o)
        extent = (k - 1) * dilation + 1
        if self.rng.random() < 0.3:  # NNEF's automatic padding
            padding, out = "[]", [-(-d // stride) for d in s[2:]]
        else:
            pad = extent // 2 if self.rng.random() < 0.7 else 0
            padding = "[" + ", ".join([f"({pad}, {pad})"] * spatial) + "]"
            out = [(d + 2 * pad - extent) // stride + 1 for d in s[2:]]
        if min(out) < 1:
            return None
        border = self.rng.choice(["constant", "constant", "ignore"])
        return self.emit("y", [s[0], o] + out,
                         f"conv({t}, {f}, {bias}, border = '{border}', padding = {padding}, "
                         f"stride = {[stride] * spatial}, dilation = {[dilation] * spatial}, groups = {groups})")

    def op_deconv(self, t):
        """NNEF's transposed convolution over two spatial axes or one: the
        output size of the explicit padding (an after below 0 included, as
        nnef-tools writes ONNX's output_padding), of the automatic rule, or
        of an output_shape."""
        s = self.shape[t]
        if len(s) not in (3, 4):
            return None
        spatial = len(s) - 2
        c = s[1]
        k = self.rng.choice([1, 2, 3])
        stride = self.rng.choice([1, 2, 2, 3])
        dilation = self.rng.choice([1, 1, 2])
        divisors = [g for g in range(1, c + 1) if c % g == 0]
        g = self.rng.choice(divisors)
        groups = 0 if g == c and self.rng.random() < 0.5 else g
        per_group = self.rng.randint(1, 2)
        f = self.filter_data([c, per_group] + [k] * spatial)
        o = per_group * g
        bias = self.bias_for(o)
        extent = (k - 1) * dilation + 1
        r = self.rng.random()
        attrs = ""
        if r < 0.3:
            out = [d * stride for d in s[2:]]
            padding = "[]"
        elif r < 0.45 and groups != 0:
            out = [d * stride - self.rng.randint(0, stride - 1) for d in s[2:]]
            padding = "[]"
            attrs = f", output_shape = {[s[0], o] + out}"
        else:
            pads = [(self.rng.randint(0, extent - 1), self.rng.randint(-1 if stride > 1 else 0, extent - 1))
                    for _ in range(spatial)]
            out = [(d - 1) * stride + extent - p - q for d, (p, q) in zip(s[2:], pads)]
            padding = str(pads)
        if min(out) < 1:
            return None
        return self.emit("v", [s[0], o] + out,
                         f"deconv({t}, {f}, {bias}, padding = {padding}, stride = {[stride] * spatial}, "
                         f"dilation = {[dilation] * spatial}, groups = {groups}{attrs})")

    def op_fragment(self, t):
        """A fragment the graph defines (FRAGMENT_DEFINITIONS), expanded at
        conversion."""
        s = self.shape[t]
        self.fragments = True
        r = self.rng.random()
        if r < 0.3:
            return self.emit("g", s, f"relu6({t})")
        if r < 0.5:
            return self.emit("g", s, f"mish({t})")
        if r < 0.65:
            return self.emit("g", s, f"twice({t}, n = {self.rng.randint(0, 3)})")
        if r < 0.8 and len(s) == 4 and s[1] % 4 == 0:
            first = self.rng.choice(["true", "false"])
            return self.emit("g", [s[0], s[1] // 4, s[2] * 2, s[3] * 2],
                             f"depth_to_space({t}, block_size = 2, blocks_first = {first})")
        if not s:
            return None
        axes = sorted(self.rng.sample(range(len(s)), self.rng.randint(1, len(s))))
        return self.emit("g", s, f"centred({t}, k = {self.rng.randint(1, 3)}, axes = {axes})")

    def op_linear(self, t):
        s = self.shape[t]
        if len(s) != 2:
            return None
        o = self.rng.randint(1, 5)
        f = self.data([o, s[1]], how="variable")
        bias = self.rng.choice(["0.0", None, None])
        bias = bias or self.operand([1, o], literal=False, exact=True)
        return self.emit("l", [s[0], o], f"linear({t}, {f}, {bias})")

    def op_matmul(self, t):
        s = self.shape[t]
        if len(s) != 2:
            return None
        k = self.rng.randint(1, 4)
        if self.rng.random() < 0.5:
            return self.emit("l", [s[0], k], f"matmul({t}, {self.data([s[1], k])}, transposeA = false, "
                                             f"transposeB = false)")
        return self.emit("l", [s[0], k], f"matmul({t}, {self.data([k, s[1]])}, transposeA = false, transposeB = true)")

    def op_reshape(self, t):
        s = self.shape[t]
        n = int(np.prod(s))
        if not s:
            return None
        choices = [[s[0], -1]]
        if len(s) == 4:
            choices += [[s[0], s[1], s[2] * s[3]], [s[0], s[1] * s[2], s[3], 1], [s[0], s[3], s[1], s[2]]]
        if len(s) in (2, 3):
            choices += [list(s) + [1] * (4 - len(s)), [s[0], 1, 1, n // s[0]]]
        shape = self.rng.choice(choices)
        out = [d if d != -1 else n // s[0] for d in shape]
        return self.emit("r", out, f"reshape({t}, shape = {shape})")

    def op_transpose(self, t):
        s = self.shape[t]
        perms = {2: [[1, 0]], 3: [[0, 2, 1], [1, 0, 2]],
                 4: [[0, 2, 3, 1], [0, 3, 1, 2], [0, 1, 3, 2], [0, 2, 1, 3], [0, 2, 3, 1]]}.get(len(s))
        if not perms:
            return None
        p = self.rng.choice(perms)
        return self.emit("t", [s[i] for i in p], f"transpose({t}, axes = {p})")

    def op_squeeze(self, t):
        s = self.shape[t]
        ones = [i for i, d in enumerate(s) if d == 1]
        if ones and self.rng.random() < 0.5:
            axes = sorted(self.rng.sample(ones, self.rng.randint(1, len(ones))))
            return self.emit("s", [d for i, d in enumerate(s) if i not in axes], f"squeeze({t}, axes = {axes})")
        if len(s) >= 5:
            return None
        at = self.rng.randint(0, len(s))
        return self.emit("s", s[:at] + [1] + s[at:], f"unsqueeze({t}, axes = [{at}])")

    def op_reduce(self, t):
        s = self.shape[t]
        if not s:
            return None
        op = self.rng.choice(["sum_reduce", "mean_reduce", "max_reduce", "min_reduce"])
        axes = sorted(self.rng.sample(range(len(s)), self.rng.randint(1, len(s))))
        if len(s) == 4 and self.rng.random() < 0.5:
            axes = self.rng.choice([[2, 3], [1], [1, 2, 3]])
        return self.emit("d", [1 if i in axes else d for i, d in enumerate(s)], f"{op}({t}, axes = {axes})")

    def op_softmax(self, t):
        s = self.shape[t]
        if not s:
            return None
        axes = self.rng.choice([[min(1, len(s) - 1)], [len(s) - 1]] + ([[2, 3]] if len(s) == 4 else []))
        return self.emit("o", s, f"softmax({t}, axes = {axes})")

    def op_slice(self, t):
        s = self.shape[t]
        axes = [i for i, d in enumerate(s) if d > 1]
        if not axes:
            return None
        a = self.rng.choice(axes)
        b = self.rng.randrange(s[a] - 1)
        e = self.rng.randint(b + 1, s[a])
        st = self.rng.choice([1, 1, 2])
        out = list(s)
        out[a] = (e - b + st - 1) // st
        return self.emit("i", out, f"slice({t}, axes = [{a}], begin = [{b}], end = [{e}], stride = [{st}])")

    def op_pad(self, t):
        s = self.shape[t]
        if len(s) != 4:
            return None
        p = [(0, 0), (0, self.rng.choice([0, 0, 1])), (self.rng.randint(0, 1), self.rng.randint(0, 2)),
             (self.rng.randint(0, 2), self.rng.randint(0, 1))]
        value = self.rng.choice(["0.0", "0.5"])
        out = [d + a + b for d, (a, b) in zip(s, p)]
        return self.emit("h", out, f"pad({t}, padding = {p}, border = 'constant', value = {value})")

    def op_pool(self, t):
        """A pooling window over two spatial axes or one (unit height)."""
        s = self.shape[t]
        if len(s) not in (3, 4) or min(s[2:]) < 2:
            return None
        spatial = len(s) - 2
        op = self.rng.choice(["max_pool", "avg_pool", "box"])
        k = self.rng.choice([2, 2, 3]) if min(s[2:]) >= 3 else 2
        stride = self.rng.choice([1, 2])
        border = self.rng.choice(["constant", "ignore"])
        extra = ", normalize = true" if op == "box" and self.rng.random() < 0.6 else ""
        if self.rng.random() < 0.3:  # NNEF's automatic padding
            padding, out = "[]", [-(-d // stride) for d in s[2:]]
        else:
            pad = self.rng.choice([(0, 0), (0, 1), (1, 1)])
            padding = "[(0, 0), (0, 0)" + f", {pad}" * spatial + "]"
            out = [(d + sum(pad) - k) // stride + 1 for d in s[2:]]
        return self.emit("w", [s[0], s[1]] + out,
                         f"{op}({t}, size = {[1, 1] + [k] * spatial}, stride = {[1, 1] + [stride] * spatial}, "
                         f"padding = {padding}, border = '{border}'{extra})")

    def op_split(self, t):
        s = self.shape[t]
        axes = [i for i, d in enumerate(s) if d % 2 == 0]
        if not axes:
            return None
        a = self.rng.choice(axes)
        half = list(s)
        half[a] //= 2
        one, two = self.fresh("z"), self.fresh("z")
        self.lines.append(f"[{one}, {two}] = split({t}, axis = {a}, ratios = [1, 1]);")
        for n in (one, two):
            self.shape[n] = list(half)
            self.pool.append(n)
        return two

    def op_add_n(self, t):
        s = self.shape[t]
        other = self.data(s) if self.rng.random() < 0.6 else t
        self.reads(other)
        return self.emit("b", s, f"add_n([{t}, {other}, {t}])")

    def op_shared_constant(self, t):
        """A 4-D constant read by an operation converted to NHWC and by a
        reshape, which reads it in NNEF order."""
        s = self.shape[t]
        if len(s) != 4:
            return None
        c = self.data(self.rng.choice([list(s), [1, s[1], s[2], s[3]], [1, 1, s[2], s[3]]]))
        out = nnef_broadcast(s, self.shape[c])
        self.emit("b", out, f"{self.rng.choice(['add', 'mul'])}({t}, {c})")
        return self.emit("r", [1, int(np.prod(self.shape[c]))], f"reshape({c}, shape = [1, -1])")

    def op_stack(self, t):
        s = self.shape[t]
        if len(s) >= 4:
            if s[0] != 1:
                return None
            # unstack of the batch axis, then stacked again
            parts = [self.fresh("z")]
            self.lines.append(f"[{parts[0]}] = unstack({t}, axis = 0);")
            self.shape[parts[0]] = s[1:]
            return self.emit("k", s, f"stack([{parts[0]}], axis = 0)")
        axis = self.rng.randint(0, len(s))
        other = self.data(s) if self.rng.random() < 0.5 else t
        self.reads(other)
        return self.emit("k", s[:axis] + [2] + s[axis:], f"stack([{t}, {other}], axis = {axis})")

    def op_unstack(self, t):
        s = self.shape[t]
        axes = [i for i, d in enumerate(s) if 1 < d <= 4]
        if not axes or len(s) < 2:
            return None
        a = self.rng.choice(axes)
        names = [self.fresh("z") for _ in range(s[a])]
        self.lines.append(f"[{', '.join(names)}] = unstack({t}, axis = {a});")
        for n in names:
            self.shape[n] = s[:a] + s[a + 1:]
            self.pool.append(n)
        return names[-1]

    def op_reshape_part(self, t):
        s = self.shape[t]
        if len(s) < 3:
            return None
        start = self.rng.randint(1, len(s) - 2)
        merged = s[start] * s[start + 1]
        return self.emit("r", s[:start] + [merged] + s[start + 2:],
                         f"reshape({t}, shape = [-1], axis_start = {start}, axis_count = 2)")

    def op_slice_from_end(self, t):
        s = self.shape[t]
        axes = [i for i, d in enumerate(s) if d > 2]
        if not axes:
            return None
        a = self.rng.choice(axes)
        out = list(s)
        out[a] = s[a] - 2
        return self.emit("i", out, f"slice({t}, axes = [{a}], begin = [-{s[a] - 1}], end = [-1])")

    def op_copy_out(self, t):
        """An output that is a copy (of an input too)."""
        src = t if self.rng.random() < 0.6 else next(iter(self.externals))
        return self.emit("y", self.shape[src], f"copy({src})")

    def op_matmul_transposed(self, t):
        s = self.shape[t]
        if len(s) != 2:
            return None
        k = self.rng.randint(1, 4)
        return self.emit("l", [s[1], k], f"matmul({t}, {self.data([s[0], k])}, transposeA = true, transposeB = false)")

    def op_mean_sum(self, t):
        s = self.shape[t]
        if not s:
            return None
        axes = [len(s) - 1] if len(s) != 4 else self.rng.choice([[1], [2, 3], [3]])
        return self.emit("d", [1 if i in axes else d for i, d in enumerate(s)],
                         f"sum_reduce({t}, axes = {axes}, normalize = true)")

    def op_bias_shared(self, t):
        """A [1, C] variable that is a convolution's bias and the operand of
        an operation of another rank."""
        s = self.shape[t]
        if len(s) != 4:
            return None
        o = self.rng.randint(2, 4)
        b = self.data([1, o])
        y = self.emit("y", [s[0], o, s[2], s[3]], f"conv({t}, {self.data([o, s[1], 1, 1], how='variable')}, {b})")
        self.emit("k", [1, o, 2], f"add({self.external([1, o, 2])}, {b})")
        return y

    OPS = [("op_unary", 3), ("op_binary", 6), ("op_prelu", 5), ("op_batch_norm", 5), ("op_clamp", 4),
           ("op_select", 0.3), ("op_concat", 4), ("op_conv", 3), ("op_linear", 2), ("op_matmul", 1),
           ("op_matmul_transposed", 1), ("op_reshape", 3), ("op_reshape_part", 1), ("op_transpose", 3),
           ("op_squeeze", 2), ("op_reduce", 2), ("op_mean_sum", 1), ("op_softmax", 1), ("op_slice", 2),
           ("op_slice_from_end", 1), ("op_pad", 1), ("op_pool", 2), ("op_split", 1), ("op_stack", 1),
           ("op_unstack", 1), ("op_add_n", 1), ("op_copy_out", 1), ("op_shared_constant", 2), ("op_bias_shared", 1),
           ("op_deconv", 2), ("op_fragment", 2)]

    def build(self):
        r = self.rng.random()
        c, h, w = self.rng.choice([2, 3, 4, 5]), self.rng.choice([3, 4, 5]), self.rng.choice([3, 4, 6])
        if r < 0.6:
            shape = [1, c, h, w]
        elif r < 0.75:
            shape = [self.rng.choice([1, 2]), c]
        elif r < 0.9:  # one spatial axis: windows of unit height
            shape = [self.rng.choice([1, 2]), c, h * w]
        else:
            shape = self.rng.choice([[1, c, h], [c], [2, c, h, w]])
        if len(shape) == 4 and self.rng.random() < 0.3:
            # A model written for NHWC input: transposed to NCHW first.
            x = self.external([shape[0], h, w, c])
            self.emit("t", shape, f"transpose({x}, axes = [0, 3, 1, 2])")
        else:
            self.pool.append(self.external(shape))
        names = [n for n, _ in self.OPS]
        weights = [k for _, k in self.OPS]
        for _ in range(self.rng.randint(1, 5)):
            for _attempt in range(10):
                t = self.pick()
                made = getattr(self, self.rng.choices(names, weights)[0])(t)
                if made:
                    self.reads(t)
                    break
        leaves = [t for t in self.pool if t not in self.read and t not in self.externals]
        outputs = leaves[-4:] or [self.pool[-1]]
        if outputs == [next(iter(self.externals))]:
            outputs = [self.emit("a", self.shape[outputs[0]], f"relu({outputs[0]})")]
        # Results given in NHWC order, as models written for it give them.
        for k, o in enumerate(outputs):
            s = self.shape[o]
            if len(s) == 4 and self.rng.random() < 0.2:
                outputs[k] = self.emit("t", [s[0], s[2], s[3], s[1]], f"transpose({o}, axes = [0, 2, 3, 1])")
        ext = list(self.externals)
        head = [f"graph G( {', '.join(ext)} ) -> ( {', '.join(outputs)} )", "{"]
        head += [f"    {n} = external<scalar>(shape = {s});" for n, s in self.externals.items()]
        return "\n".join(head + [f"    {line}" for line in self.lines] + ["}", ""])


def generated_files(rng):
    g = Generated(rng)
    text = g.build()
    head = "version 1.0;\n" + (FRAGMENT_DEFINITIONS if g.fragments else "")
    if os.environ.get("NNEF_FUZZ_CHECK_GENERATOR"):  # the generator's own shapes against the parser's
        parsed = nnef.parse_string(head + text, lowered=["relu6", "mish", "twice", "depth_to_space", "centred"])
        nnef.infer_shapes(parsed)
        for name, shape in g.shape.items():
            assert list(parsed.tensors[name].shape) == shape, (name, shape, parsed.tensors[name].shape, text)
    files = {"graph.nnef": (head + "\n" + text).encode()}
    for label, value in g.weights.items():
        with tempfile.TemporaryFile() as f:
            nnef.write_tensor(f, value)
            f.seek(0)
            files[label + ".dat"] = f.read()
    return files


# ---------------------------------------------------------------------------
# Grammatical cases: texts that follow NNEF's grammar but mean nothing
# sound, which reach the parser's checks beyond the grammar:
# fragments with generic and tuple types called with every kind of result,
# recursion, deep nesting in the graph and in graph.quant, integers beyond
# 32 bits and negative ones in every integer slot, arguments of the wrong
# type, names used before they are defined or never, results listed twice.

G_INTS = [0, 1, -1, 2, 3, 7, 65536, 2147483647, -2147483647, 2147483648, -2147483648, 4294967296, 4294967300,
          -4294967297, 9223372036854775808, 10 ** 20]
G_TYPES = ["tensor<scalar>", "tensor<?>", "tensor<>", "tensor<integer>", "tensor<logical>", "scalar", "integer",
           "logical", "string", "?", "tensor<scalar>[]", "tensor<?>[]", "(tensor<scalar>, tensor<scalar>)",
           "(tensor<?>, integer)", "(integer, scalar)[]", "integer[]", "(tensor<scalar>, (tensor<scalar>, scalar))"]
G_DEPTHS = [2, 8, 32, 63, 64, 65, 66, 100, 256, 999]
# Standard operations, with their tensor parameters and their attributes.
G_OPS = [("relu", ["x"], {}), ("add", ["x", "y"], {}), ("copy", ["x"], {}), ("softmax", ["x"], {"axes": "ints"}),
         ("reshape", ["input"], {"shape": "ints", "axis_start": "int", "axis_count": "int"}),
         ("transpose", ["input"], {"axes": "ints"}), ("squeeze", ["input"], {"axes": "ints"}),
         ("unsqueeze", ["input"], {"axes": "ints"}), ("sum_reduce", ["input"], {"axes": "ints", "normalize": "bool"}),
         ("slice", ["input"], {"axes": "ints", "begin": "ints", "end": "ints", "stride": "ints"}),
         ("max_pool", ["input"], {"size": "ints", "border": "str", "padding": "pairs", "stride": "ints",
                                  "dilation": "ints"}),
         ("conv", ["input", "filter", "bias"], {"border": "str", "padding": "pairs", "stride": "ints",
                                                "dilation": "ints", "groups": "int"}),
         ("pad", ["input"], {"padding": "pairs", "border": "str", "value": "real"}),
         ("concat", ["values"], {"axis": "int"}), ("split", ["value"], {"axis": "int", "ratios": "ints"}),
         ("stack", ["values"], {"axis": "int"}), ("unstack", ["value"], {"axis": "int"}),
         ("copy_n", ["x"], {"times": "int"}), ("clamp", ["x", "a", "b"], {}), ("matmul", ["A", "B"], {}),
         ("linear", ["input", "filter", "bias"], {}), ("tile", ["input"], {"repeats": "ints"}),
         ("box", ["input"], {"size": "ints", "normalize": "bool"}), ("select", ["condition", "true_value",
                                                                             "false_value"], {})]


class Grammatical:
    def __init__(self, rng):
        self.rng = rng
        self.defined = ["x"]
        self.fragments = []  # (name, result count, generic, parameter types)

    def integer(self):
        if self.rng.random() < 0.9:  # mostly integers the parser reads as written
            return str(self.rng.choice(G_INTS[:9]))
        return str(self.rng.choice(G_INTS))

    def nested(self, depth=None):
        depth = depth or self.rng.choice(G_DEPTHS)
        inner = self.rng.choice(["1.0", self.integer(), "x", "'s'", "true"])
        return "[" * depth + inner + "]" * depth

    def value(self, depth=0):
        """Any value of the grammar, of any type."""
        r = self.rng.random()
        if r < 0.15:
            return self.integer()
        if r < 0.25:
            return self.rng.choice(["0.5", "-1.5", "1e39", "-0.0", "1e-50"])
        if r < 0.3:
            return self.rng.choice(["'constant'", "''", "'x'", '"ignore"'])
        if r < 0.35:
            return self.rng.choice(["true", "false"])
        if r < 0.55:
            return self.name()
        if r < 0.65:
            return self.nested()
        if depth < 3 and r < 0.85:
            return "[" + ", ".join(self.value(depth + 1) for _ in range(self.rng.randint(0, 4))) + "]"
        if depth < 3:
            return "(" + ", ".join(self.value(depth + 1) for _ in range(self.rng.randint(2, 3))) + ")"
        return self.integer()

    def typed(self, type_):
        """A value of the type (mostly), as a sound call would pass it."""
        rng = self.rng
        if rng.random() < 0.1:
            return self.value()
        if type_.endswith("[]"):
            return "[" + ", ".join(self.typed(type_[:-2]) for _ in range(rng.randint(0, 3))) + "]"
        if type_.startswith("("):
            inner, depth, items = type_[1:-1], 0, [""]
            for c in inner:
                depth += (c in "(<") - (c in ")>")
                if c == "," and depth == 0:
                    items.append("")
                else:
                    items[-1] += c
            return "(" + ", ".join(self.typed(i.strip()) for i in items) + ")"
        if type_.startswith("tensor"):
            return rng.choice(self.defined)
        return {"scalar": "1.5", "integer": self.integer(), "logical": "true", "string": "'s'"}.get(
            type_, rng.choice(["1.0", "x", "2"]))

    def name(self):
        r = self.rng.random()
        if r < 0.75:
            return self.rng.choice(self.defined)
        return self.rng.choice(["later", "never", "y", "G", "x1"])  # before its definition, or never defined

    def attribute(self, kind):
        rng = self.rng
        if rng.random() < 0.1:
            return self.value()  # of the wrong type, often
        if kind == "ints":
            return "[" + ", ".join(self.integer() for _ in range(rng.randint(0, 5))) + "]"
        if kind == "pairs":
            return "[" + ", ".join(f"({self.integer()}, {self.integer()})" for _ in range(rng.randint(0, 5))) + "]"
        if kind == "int":
            return self.integer()
        if kind == "bool":
            return rng.choice(["true", "false"])
        if kind == "str":
            return rng.choice(["'constant'", "'ignore'", "'reflect'", "'x'"])
        return rng.choice(["0.0", "1.5", "-2.0"])

    def results(self, count=None):
        rng = self.rng
        count = rng.randint(0, 3) if count is None else count
        names = [f"r{rng.randrange(1000)}" for _ in range(count)]
        form = rng.random()
        if count == 1 and form < 0.85:
            text = names[0]
        elif form < 0.75 and count >= 2:
            text = "(" + ", ".join(names) + ")"
        elif count >= 2 and form < 0.85:
            text = "(" + names[0] + ", [" + ", ".join(names[1:]) + "])"
        else:
            text = "[" + ", ".join(names) + "]"
        return text, names

    def invocation(self):
        rng = self.rng
        if self.fragments and rng.random() < 0.5:
            name, count, generic, types = rng.choice(self.fragments)
            typed = f"<{rng.choice(['scalar', 'integer', 'logical'])}>" if generic and rng.random() < 0.5 else ""
            if rng.random() < 0.7:  # as the declaration says, but for the results
                args = [self.typed(t) for t in types[:rng.randint(1, len(types))]]
            else:
                args = [self.value() for _ in range(rng.randint(1, 3))]
            return f"{name}{typed}({', '.join(args)})", count if rng.random() < 0.4 else rng.randint(1, 3)
        op, tensors, attributes = rng.choice(G_OPS)
        args = []
        for t in tensors:
            args.append(rng.choice(self.defined) if rng.random() < 0.95 else self.value())
        for key, kind in attributes.items():
            if rng.random() < 0.6:
                args.append(f"{key} = {self.attribute(kind)}")
        if rng.random() < 0.03:
            args.append(f"unknown = {self.value()}")
        count = {"split": 2, "unstack": 2, "copy_n": 2}.get(op, 1)
        return f"{op}({', '.join(args)})", count

    def fragment(self, k):
        rng = self.rng
        name = f"f{k}"
        generic = rng.random() < 0.4
        head = name + (rng.choice(["<?>", "<?=scalar>", "<?=integer>"]) if generic else "")
        tensor = "tensor<?>" if generic else "tensor<scalar>"
        if rng.random() < 0.9:  # as the parser wants a declaration: tensors first, results of one kind
            types = [tensor] * rng.randint(1, 2) + [rng.choice(["scalar", "integer", "logical", "string", "integer[]",
                                                                "(integer, scalar)[]", "(integer, integer)"])
                                                    for _ in range(rng.randint(0, 2))]
            results = rng.choice([[tensor] * rng.randint(1, 3), [f"({', '.join([tensor] * rng.randint(2, 3))})"],
                                  [tensor + "[]"]])
        else:
            types = [rng.choice(G_TYPES) for _ in range(rng.randint(1, 3))]
            results = [rng.choice(G_TYPES) for _ in range(rng.randint(1, 3))]
        params = []
        deep_param = None
        if rng.random() < 0.1:  # a deep type: arrays or tuples nested to the nesting limit and past it
            depth = rng.choice(G_DEPTHS + [1000, 1001, 5000])
            deep = rng.choice(["integer" + "[]" * depth, "(" * depth + "integer" + ", scalar)" * depth])
            deep_param = f"d: {deep}" + rng.choice(["", " = []", " = 1.5", " = (1, 2.0)"])
        for i, type_ in enumerate(types):
            param = f"p{i}: {type_}"
            if i and rng.random() < 0.4 and not type_.startswith("tensor"):
                param += " = " + (self.typed(type_).replace("x", "1") if rng.random() < 0.7 else rng.choice(
                    [self.integer(), "1.0", "[" + self.integer() + "]", "'s'", "true",
                     self.nested(rng.choice([2, 64, 65])).replace("x", "1")]))
            params.append(param)
        if deep_param:
            params.append(deep_param)
        count = len(results)
        text = f"fragment {head}( {', '.join(params)} ) -> ( {', '.join(f'q{i}: {r}' for i, r in enumerate(results))} )"
        if rng.random() < 0.5:
            text += ";"
        else:  # a body: recursion, another fragment, or a standard operation
            callee = rng.choice([name, f"f{max(k - 1, 0)}", "relu", "add"])
            outs = ", ".join(f"q{i}" for i in range(count))
            lhs = outs if count == 1 else rng.choice([f"({outs})", f"[{outs}]"])
            text += f"\n{{\n    {lhs} = {callee}(p0);\n}}"
        self.fragments.append((name, count, generic, types))
        return text

    def build(self):
        rng = self.rng
        head = ["version 1.0;"]
        fragments = []
        if rng.random() < 0.6:
            head.append("extension KHR_enable_fragment_definitions" +
                        (", KHR_enable_operator_expressions;" if rng.random() < 0.3 else ";"))
            fragments = [self.fragment(k) for k in range(rng.randint(1, 3))]
        lines = [f"x = external<{rng.choice(['scalar'] * 6 + ['integer', 'logical'])}>(shape = "
                 f"{rng.choice(['[1, 2, 4, 4]', '[2, 3]', '[' + self.integer() + ', 3]', '[]', self.nested(2)])});"]
        for _ in range(rng.randint(1, 3)):
            call, count = self.invocation()
            lhs, names = self.results(count if rng.random() < 0.6 else None)
            lines.append(f"{lhs} = {call};")
            self.defined += names
        if fragments and rng.random() < 0.5:  # a fragment of tuple results, its results taken apart
            item = rng.choice(["tensor<scalar>"] * 4 + ["tensor<scalar>[]", "(tensor<scalar>, tensor<scalar>)"])
            fragments.append(f"fragment t( x: tensor<scalar> ) -> ( r: (tensor<scalar>, {item}) );")
            second = {"tensor<scalar>": "u2", "tensor<scalar>[]": "[u2, u3]",
                      "(tensor<scalar>, tensor<scalar>)": "(u2, u3)"}[item]
            lhs = rng.choice(["({})", "[{}]"]).format("u1, " + second)
            lines.append(f"{lhs} = t(x);")
            self.defined += ["u1", "u2"]
        if rng.random() < 0.05:  # wide: an invocation of thousands of arguments, a constant of as many values
            n = rng.choice([1000, 20000])
            lines.append(rng.choice([f"w = concat([{', '.join(['x'] * n)}], axis = 1);",
                                     f"w = constant<scalar>(shape = [1, {n}], value = [{', '.join(['0.5'] * n)}]);"]))
        if rng.random() < 0.1:  # a name used before its definition
            lines.insert(1, f"y = relu(later);")
            lines.append("later = copy(x);")
        if rng.random() < 0.1:  # a result defined twice
            lines.append(rng.choice(lines[1:]))
        results = [n for n in self.defined if n != "x"] or ["x"]
        outputs = rng.sample(results, min(len(results), rng.randint(1, 2)))
        if rng.random() < 0.1:
            outputs.append("never")
        text = "\n".join(head + fragments +
                         [f"graph G( x ) -> ( {', '.join(outputs)} )", "{"] + ["    " + line for line in lines] + ["}", ""])
        files = {"graph.nnef": text.encode()}
        if rng.random() < 0.5:
            files["graph.quant"] = self.quantisation().encode()
        return files

    def quantisation(self):
        rng = self.rng
        lines = []
        for _ in range(rng.randint(1, 3)):
            tensor = rng.choice(self.defined + ["never"])
            op = rng.choice(["linear_quantize", "zero_point_linear_quantize", "logarithmic_quantize", "unknown"])
            args = {"linear_quantize": ["min", "max", "bits"], "logarithmic_quantize": ["max", "bits"],
                    "zero_point_linear_quantize": ["zero_point", "scale", "bits", "signed", "symmetric"],
                    "unknown": ["a"]}[op]
            values = []
            for a in args:
                if rng.random() < 0.3:
                    depth = rng.choice(G_DEPTHS + [64, 65])
                    v = self.nested(depth).replace("x", "1.0").replace("'s'", "2.0")
                elif rng.random() < 0.3:
                    v = self.integer()
                else:
                    v = rng.choice(["0.0", "1.0", "8", "true", "[0.5, 1.5]", "[[1.0], [2.0]]", "'s'"])
                values.append(f"{a} = {v}")
            if rng.random() < 0.2:
                values.pop(rng.randrange(len(values)))
            lines.append(f'"{tensor}": {op}({", ".join(values) or "bits = 8"});')
        return "\n".join(lines) + "\n"


def grammatical_files(rng):
    return Grammatical(rng).build()


def seed_case(rng):
    """A seed model damaged by one to three mutations."""
    text, weights, head = rng.choice(SEEDS)
    files = seed_files(rng, text, weights, head)
    if rng.random() < 0.1:
        files["graph.quant"] = rng.choice(QUANTS)
    for _ in range(rng.randint(1, 3)):
        mutate(rng, files)
    if rng.random() < 0.05:
        files["graph.quant"] = rng.choice([b'"x": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n',
                                           b'"x": linear_quantize(min = \xff, max = 1.0, bits = 8);\n',
                                           b"\"y\": zero_point_linear_quantize(zero_point = 0, scale = 1.0, bits = 99,"
                                           b" signed = true, symmetric = false);\n"])
    return files


def mutate(rng, files):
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


# ---------------------------------------------------------------------------
# What a handler reads: every table operation declares the arguments its
# handler reads (dulmark._declared_reads); an operation holding more is
# refused. Reached from the text (a literal or a value of another type in an
# argument, an argument or a result the operation does not have, a fragment
# named like a table operation with arguments of its own), and on the parsed
# operations themselves, where the parser's own checks cannot stand between
# (case["operations"]: each such change must be refused, naming the
# operation).

# Values an argument is given in place of its own: of every kind.
OTHER_VALUES = [1, -1, 0, 2.5, True, False, "x", "nothing", [], [1, 2], [1.5], [True], ["x"], [[0, 0]], [[0, 0, 0]],
                None]
ARGUMENT_TEXTS = ["1", "1.5", "true", "'x'", "[1, 2]", "[1.0]", "[(0, 0)]", "x", "[x, x]", "[]"]
FRAGMENT_NAMED_LIKE_A_TABLE_OPERATION = """extension KHR_enable_fragment_definitions;
fragment softsign( x: tensor<scalar>, beta: scalar = 1.0 ) -> ( y: tensor<scalar>, z: tensor<scalar> );
"""


def reads_text_case(rng):
    """A seed whose text gives one table operation more than its handler
    reads: the parser refuses most, and the importer the rest."""
    text, weights, head = rng.choice(SEEDS)
    files = seed_files(rng, text, weights, head)
    t = files["graph.nnef"].decode()
    kind = rng.randrange(4)
    if kind == 0:  # an argument the operation does not have
        name = rng.choice(["beta", "axis", "border", "bias", "groups", "x", "index", "output_shape"])
        t = replace_match(rng, t, r"\b(\w+)\(([^()\n]*)\);",
                          lambda m: f"{m.group(1)}({m.group(2)}, {name} = {rng.choice(ARGUMENT_TEXTS)});")
    elif kind == 1:  # an argument's value of another type
        t = replace_match(rng, t, r"(\b\w+ = )([^,()\n;]+|\[[^\]]*\])(?=[,)])",
                          lambda m: m.group(1) + rng.choice(ARGUMENT_TEXTS))
    elif kind == 2:  # a result the operation does not give
        t = replace_match(rng, t, r"(?m)^(\s*)(\w+) = (\w+)\(",
                          lambda m: f"{m.group(1)}{m.group(2)}, extra = {m.group(3)}(")
    else:  # a fragment of a table operation's name, with arguments and results of its own
        t = t.replace("version 1.0;\n", "version 1.0;\n" + FRAGMENT_NAMED_LIKE_A_TABLE_OPERATION, 1)
        call = rng.choice(["y, z = softsign(x, beta = 2.0);", "y, z = softsign(x);"])
        t = replace_match(rng, t, r"(?m)^(\s*)y = [^;]*;", lambda m: m.group(1) + call)
    files["graph.nnef"] = t.encode()
    return files


def reads_operation_changes(rng, files):
    """Changes of parsed operations (index into the graph's operations,
    what, the argument's name, the value), each of which holds more than
    the operation's handler reads."""
    from kestrava_bxn import dulmark

    declared = dulmark._declared_reads()
    graph = nnef.parse_string(files["graph.nnef"].decode())
    table = [(k, op) for k, op in enumerate(graph.operations) if op.name in declared]
    if not table:
        return []
    k, op = rng.choice(table)
    arguments, results = declared[op.name]
    kinds = {name: kind for name, kind, _ in arguments}
    given = list(op.inputs) + list(op.attribs)
    what = rng.randrange(3)
    if what == 0 and given:  # a value of another kind
        name = rng.choice(given)
        values = [v for v in OTHER_VALUES if not nnef_graphs.kind_fits(v, kinds[name])]
        return [(k, "value", name, rng.choice(values))]
    if what == 1:  # an argument it does not declare
        name = rng.choice(["beta", "mode", "on", "index2", "axes_", "scale_", "x0"])
        return [(k, "argument", name, rng.choice(OTHER_VALUES))]
    return [(k, "result", rng.choice(["index", "extra", "y2"]), "extra_" + str(k))]


def apply_operation_changes(graph, changes):
    for k, what, name, value in changes:
        op = graph.operations[k]
        if isinstance(value, list) and value and all(isinstance(p, list) for p in value):
            value = [tuple(p) for p in value]
        if what == "result":
            graph.operations[k] = op._replace(outputs={**op.outputs, name: value})
        elif name in op.inputs or (what == "argument" and _among_inputs(name)):
            graph.operations[k] = op._replace(inputs={**op.inputs, name: value})
        else:
            graph.operations[k] = op._replace(attribs={**op.attribs, name: value})


def _among_inputs(name):
    """Whether an argument a change adds goes among the inputs (tensor-like
    names) or the attributes."""
    return name.startswith("x") or name.startswith("index")


# Quantisation of a variable's data, as graph.quant gives it, and the codes
# stored for it: (algorithm, how its arguments are made).
def _quantised(rng, value, algorithm, signed, bits):
    """(codes, graph.quant arguments) of float data `value`; per-channel
    arrays lie along its first axis (NNEF's broadcast), or, for a tensor of
    [1, C] as nnef-tools writes a TensorFlow Lite bias, along its one axis of
    extent C."""
    axis = 0
    if value.ndim >= 2 and value.shape[0] == 1:
        along = [i for i, d in enumerate(value.shape) if d > 1 and list(value.shape).count(d) == 1]
        axis = along[0] if along else 0
    channels = value.shape[axis] if value.ndim else 1
    per_channel = value.ndim > 0 and rng.random() < 0.4
    info = np.iinfo(f"{'int' if signed else 'uint'}{bits}")
    if algorithm == "zero_point_linear_quantize":
        moved = np.moveaxis(value, axis, 0) if value.ndim else value
        scale = (np.abs(moved).reshape(channels, -1).max(axis=1) if per_channel else np.abs(value).max()) / 100 + 1e-3
        zero = rng.choice([0, 3, -5 if signed else 128])
        s = scale.reshape([-1 if i == axis else 1 for i in range(value.ndim)]) if per_channel else scale
        codes = np.clip(np.round(value / s) + zero, info.min, info.max).astype(info.dtype)
        scale_text = "[" + ", ".join(repr(float(v)) for v in scale) + "]" if per_channel else repr(float(scale))
        return codes, (f"zero_point = {zero}, scale = {scale_text}, bits = {bits}, "
                       f"signed = {'true' if signed else 'false'}, symmetric = {rng.choice(['true', 'false'])}")
    lo, hi = float(value.min()) - 0.1, float(value.max()) + 0.1
    codes = np.random.default_rng(rng.randrange(1 << 30)).integers(
        max(int(info.min), -1000), min(int(info.max), 1000) + 1, value.shape).astype(info.dtype)
    if algorithm == "min_max_linear_quantize":
        return codes, (f"min = {lo}, max = {hi}, bits = {bits}, signed = {rng.choice(['true', 'false'])}, "
                       f"symmetric = {rng.choice(['true', 'false'])}")
    if algorithm == "linear_quantize":
        return codes, f"min = {lo}, max = {hi}, bits = {bits}"
    return codes, f"max = {hi}, bits = {bits}"


def quantised_case(rng):
    """A seed with weights, some of whose variables are stored as codes
    (QINT, QUINT, or plain integers) with a quantisation in graph.quant, or
    without one: dequantised exactly as NNEF defines it, or refused."""
    text, weights, head = rng.choice([s for s in SEEDS if s[1]])
    files = seed_files(rng, text, weights, head)
    quant = []
    for label in rng.sample(sorted(weights), rng.randint(1, len(weights))):
        value = np.frombuffer(files[label + ".dat"][128:], np.float32).reshape(weights[label])
        algorithm = rng.choice(["zero_point_linear_quantize"] * 3 + ["min_max_linear_quantize", "linear_quantize",
                                                                     "logarithmic_quantize", None])
        signed = rng.random() < 0.5
        bits = rng.choice([8, 8, 16, 32])
        codes, arguments = _quantised(rng, value, algorithm or "linear_quantize", signed, bits)
        with tempfile.TemporaryFile() as f:
            nnef.write_tensor(f, codes, quantized=rng.random() < 0.85)
            f.seek(0)
            files[label + ".dat"] = f.read()
        tensor = re.search(rf"(\w+) = variable<scalar>\([^)]*label = '{re.escape(label)}'", text).group(1)
        if algorithm:
            quant.append(f'"{tensor}": {algorithm}({arguments});')
    # As nnef-tools writes a quantised TensorFlow Lite model: a quantisation
    # for the inputs and results too, which the conversion does not read
    # (one notice line says how many).
    computed = []
    if rng.random() < 0.6:
        for name, op in re.findall(r"^\s*(\w+)\s*=\s*(\w+)\s*[<(]", text, re.M):
            if op != "variable" and name not in computed and rng.random() < 0.7:
                computed.append(name)
                zero = rng.choice([0, -3, 5])
                quant.append(f'"{name}": zero_point_linear_quantize(zero_point = {zero}, scale = 0.0625, bits = 8, '
                             f'signed = true, symmetric = false);')
    if quant:
        files["graph.quant"] = ("\n".join(quant) + "\n").encode()
    return files, len(computed)


FOLD_BUDGET_FLOOR = 256 << 20
MAX_BXN_BYTES = (1 << 31) - 1


def fold_budget(model_bytes):
    return min(MAX_BXN_BYTES, max(FOLD_BUDGET_FLOOR, 64 * model_bytes))


def large_case(rng):
    """A seed with constants that a few bytes of text ask to be large: over
    the folding budget of the model's files together (each of them below
    what a bxn file can hold, or one above it), or small enough to be made.
    Those over it must be refused before they are made (the fuzzer runs
    under a 3 GiB address-space limit)."""
    text, weights, head = rng.choice([s for s in SEEDS if not s[2]])
    files = seed_files(rng, text, weights, head)
    statements, total = [], 0
    over = rng.random() < 0.8
    budget = fold_budget(sum(len(v) for v in files.values()) + 400)  # with the statements below
    for k in range(rng.randint(1, 4)):
        kind, item = rng.choice([("scalar", 4), ("integer", 8), ("logical", 1)])
        if over:
            target = rng.choice([budget // 3, budget // 2, budget, budget + 4096, MAX_BXN_BYTES + 1, 1 << 40])
        else:
            target = rng.choice([0, 64, 4096, 1 << 16])
        count = max(target // item, 0)
        cols = rng.choice([1, 7, 1024, 65536])
        shape = [max(count // cols, 1 if target else 0), cols] if count >= cols else [count]
        elements = int(np.prod(shape)) if shape else 1
        total += elements * item
        value = {"scalar": "1.0", "integer": "1", "logical": "true"}[kind]
        statements.append(f"    big{k} = constant<{kind}>(shape = {shape}, value = [{value}]);\n")
    t = files["graph.nnef"].decode()
    end = t.rstrip().rfind("}")
    files["graph.nnef"] = (t[:end] + "".join(statements) + t[end:]).encode()
    return files, total > fold_budget(sum(len(v) for v in files.values()))


def generate(rng):
    r = rng.random()
    if r < 0.25:
        kind, files = "grammatical", grammatical_files(rng)
    elif r < 0.6:
        kind, files = "generated", generated_files(rng)
    elif r < 0.7:
        kind, files = "generated, mutated", generated_files(rng)
        # Numbers, shapes and names only: the model stays near a valid one.
        t = files["graph.nnef"].decode()
        files["graph.nnef"] = mutate_text(rng, t).encode("utf-8", "surrogateescape")
    elif r < 0.78:
        kind, files = "reads", reads_text_case(rng)
    elif r < 0.84:
        kind, (files, computed) = "quantised", quantised_case(rng)
    elif r < 0.88:
        kind, (files, over) = "large", large_case(rng)
    elif r < 0.9:
        # A valid graph of an NNEF version newer than 1.0, the only one
        # there is: refused (run_case fails a conversion).
        kind, files = "version", generated_files(rng)
        newer = rng.choice(["1.1", "1.01", "2.0", "1.10", "10.0", "99.99"])
        files["graph.nnef"] = files["graph.nnef"].replace(b"version 1.0;", b"version %s;" % newer.encode(), 1)
    else:
        kind, files = "seed", seed_case(rng)
    case = {"kind": kind, "layout": rng.choice(["nchw", "nhwc"]),
            "from_file": kind == "seed" and rng.random() < 0.15,
            "files": {k: base64.b64encode(v).decode() for k, v in files.items()}}
    if kind == "quantised":
        case["computed_quant"] = computed
    if kind == "large":
        case["over_budget"] = over
    if kind == "reads" and rng.random() < 0.5:
        # The same seed unchanged in its text, changed once parsed.
        text, weights, head = rng.choice(SEEDS)
        files = seed_files(rng, text, weights, head)
        case["kind"] = "reads, parsed"
        case["files"] = {k: base64.b64encode(v).decode() for k, v in files.items()}
        case["operations"] = reads_operation_changes(rng, files)
    return json.dumps(case).encode()


class Unsound(Exception):
    """A conversion that ended in a file no runtime computes, or one that
    computes something else than the model."""


GRAMMAR_REFUSALS = ("does not follow NNEF's grammar", "beyond the 32 bits the NNEF parser reads", "nests an expression",
                    "nests a type")


def run_case(data, outcomes, workdir, reference=nnef_reference.reference):
    """Converts the case as the command line does (convert_to_bytes): a
    refusal re-raises what the importer or writer raised (its type and text
    are judged), a file is evaluated and compared (nnef_written.check)."""
    case = json.loads(data)
    model = os.path.join(workdir, "model")
    shutil.rmtree(model, ignore_errors=True)
    for name, content in case["files"].items():
        path = os.path.join(model, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(content))
    path = os.path.join(model, "graph.nnef") if case["from_file"] else model
    kind = case.get("kind", "seed")
    counted = kind.replace(", ", "_")
    outcomes[counted] = outcomes.get(counted, 0) + 1
    if case.get("operations"):
        run_changed_operations(path, case, outcomes)
        return
    err = io.StringIO()
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
            buf = convert_to_bytes(path, nnef_format=case["layout"])
    except ConversionError as e:
        if kind == "version":
            if "unsupported version" not in str(e):
                raise Unsound(f"a graph of a newer NNEF version refused otherwise: {e}") from None
            outcomes["version_refused"] = outcomes.get("version_refused", 0) + 1
        if "over the budget of" in str(e):
            outcomes["over_budget_refused"] = outcomes.get("over_budget_refused", 0) + 1
        if kind == "grammatical" and not any(t in str(e) for t in GRAMMAR_REFUSALS):
            outcomes["grammatical_past_the_check"] = outcomes.get("grammatical_past_the_check", 0) + 1
        if e.__cause__ is not None:
            raise e.__cause__ from None
        raise
    outcomes["converted"] += 1
    if kind == "version":
        raise Unsound("a graph of a newer NNEF version than 1.0 converted")
    if case.get("over_budget"):
        raise Unsound("constants over the folding budget of the model were made and written")
    notices = [line for line in err.getvalue().splitlines() if "graph.quant quantises" in line]
    computed = case.get("computed_quant", 0)
    if kind == "quantised" and (len(notices) != (1 if computed else 0) or
                                (computed and f" quantises {computed} tensor" not in notices[0])):
        raise Unsound(f"{computed} tensors other than variables quantised in graph.quant, but the notices are "
                      f"{notices}")
    if notices:
        outcomes["quant_noticed"] = outcomes.get("quant_noticed", 0) + 1
    if case["from_file"]:
        return  # read without weights: NNEF's values are not the file's
    try:
        outcome = nnef_written.check(buf, model, case["layout"], reference=reference)
    except Exception as e:  # noqa: BLE001  (also a failure of the check itself: never an expected refusal)
        raise Unsound(f"{case.get('kind', 'seed')} case, layout {case['layout']}: {type(e).__name__}: {e}") from None
    outcomes[outcome.replace(" ", "_")] = outcomes.get(outcome.replace(" ", "_"), 0) + 1


def run_changed_operations(path, case, outcomes):
    """Parsed operations that hold more than their handlers read: the import
    must refuse the changed one in one line naming it (its operation and
    first result) and the argument or results. The seeds' other operations
    convert, or are refused only once every operation has been read."""
    from kestrava_bxn.dulmark import NNEFImporter

    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        importer = NNEFImporter(path, case["layout"])
        changes = case["operations"]
        apply_operation_changes(importer.graph, changes)
        op = importer.graph.operations[changes[0][0]]
        results = [n for v in op.outputs.values() for n in (v if isinstance(v, list) else [v])]
        try:
            importer.run()
        except ValueError as e:
            text = str(e)
            # (an operation a fragment's expansion made is named with the
            # invocation it came from)
            if re.match(re.escape(f"NNEF operation {op.name} ({results[0]})") + r"(, made by .*)?: ", text) and (
                    f"its argument '{changes[0][2]}'" in text or "it gives the results" in text):
                outcomes["reads_refused"] = outcomes.get("reads_refused", 0) + 1
                raise
            raise Unsound(f"changed operation {op.name} ({changes}) refused otherwise: {text}") from None
        except Exception as e:  # noqa: BLE001
            raise Unsound(f"changed operation {op.name} ({changes}) gave {type(e).__name__}: {e}") from None
    raise Unsound(f"changed operation {op.name} ({changes}) was converted")


def main(seed, count, seconds):
    import logging

    logging.disable(logging.CRITICAL)  # the fallback logs every unsupported operation
    rng = random.Random(seed)
    outcomes = {"converted": 0}
    workdir = tempfile.mkdtemp(prefix="nnef_fuzz.")
    # Started before the loop limits this process's address space.
    server = nnef_reference.Server()
    try:
        return fuzz_loop.run(lambda: generate(rng), lambda data: run_case(data, outcomes, workdir, server), EXPECTED,
                             outcomes, count, seconds, "nnef_fuzz_case.json", "nnef_fuzz_failure.json", ".json")
    finally:
        server.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
