"""Structure-aware fuzzer of the bxn reader and the writer.

Two kinds of cases. Damaged ones build bxn files through the schema (a
valid file of every layer type the reader knows, with shapes, parameter
values, inputs, layer types, element types, quantisation, axes and panel
sizes replaced by extreme values or left out), read each and write the graph
back. Written ones start from files the project's writer wrote (small
models of every layer type the reader reads, and the committed TFLite and
ONNX fixtures whose files it reads whole) and change what the reader must
know: a layer's texts (an unknown pooling or activation, a transpose flag
other than "true"), its parameters' names (unknown, near, missing, given
twice, out of the writer's order), their values (another kind, other counts,
a kept dimension, a target other than the layer's Shape; list entries,
integers and numbers that no layer of its type holds: windows, strides and
groups of 0, axes past the rank, padding lists of other lengths, NaN), a
layer's name (another layer's), its Shape (with the "shape" that repeats it:
a reshape to another count), its inputs (itself, a later layer, more or
fewer, none, another earlier layer) and the fields every layer records
(Scale and Zero of other lengths, an Axis or a zero point out of range); the
file is read back and written again as the converter does (keeping its
inputs and outputs), and the file written must compute what the changed file
computes (tests/bxn_eval.py), or the reader must refuse it: a file the
reader reads is one the evaluator computes.

A third kind starts from a written file as well and changes a value into
another form a writer of the format writes for the same meaning: padding
lists of zeros into empty ones, a pooling's padding into [height, width], a
constant's data into another shape of its count, a one-value number into an
array of the Shape [] or [1, 1] (or of int8), the zero points of several
scales, all one, into that one, no quantisation into an empty Scale and Zero.
The reader must read such a file (a refusal is a failure: every value a
writer writes is read), and it must compute what the file it came from
computes, also once written again.

Every case must end in a file or in one of the exception types the reader
and writer give; any other exception, a crash of the process or an error
whose text does not say what is wrong (messages.is_bare; FUZZ_TEXTS=1 lists
the texts instead) is a failure.

    python bxn_fuzz.py SEED COUNT SECONDS [WORKDIR]   (WORKDIR: the current directory)
"""
import contextlib
import copy
import io
import os
import random
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "felquin"))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
from damage_loop import every_layer_type  # noqa: E402
from felquin_files import P, from_written, model_bytes  # noqa: E402
import bxn_eval  # noqa: E402
import bxnfile  # noqa: E402
import fuzz_loop  # noqa: E402
import written_models  # noqa: E402

from kestrava_bxn import convert  # noqa: E402
from kestrava_bxn.convert import ModelGraph  # noqa: E402
from kestrava_bxn.felquin import BXNImporter  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402

EXPECTED = (ValueError, KeyError, IndexError, TypeError, AttributeError, OverflowError)
I32 = [0, 1, -1, 2, 3, 4, 2**31 - 1, -2**31, 65535]
I16 = [0, 1, -1, 2, 27, 2**15 - 1, -2**15]
TYPES = [0, 1, 2, 3, 10, 11, 12, 13, 20, 30, 32, 42, 44, 50, 60, 61, 70, 100, 101, 102, 110, 124, 203, 255, 65535]
# What any layer may record beside its own fields.
FIELDS = {
    "datatype": [None, -128, -1, 0, 1, 4, 6, 8, 9, 10, 127],
    "scale": [None, [], [0.5], [float("nan")], [-1.0], [1e38, 0.0], [0.25] * 5],
    "zero": [None, [], [0], [2**31 - 1], [-2**31, 3], [1] * 5],
    "axis": [None, 0, -1, 3, 2**31 - 1, -2**31],
    "panel": [None, 0, 1, -1, 2**31 - 1],
}


def mutate_param(rng, p):
    p = dict(p)
    key = rng.choice(["shape", "i16", "f32", "text", "i32", "raw", "name"])
    if key == "shape":
        p["shape"] = [rng.choice(I32) for _ in range(rng.randint(0, 5))] if rng.random() < 0.9 else None
    elif key == "i16":
        p["i16"] = [rng.choice(I16) for _ in range(rng.randint(0, 3))]
    elif key == "f32":
        p["f32"] = [rng.choice([0.0, -1.0, 1e38, float("nan")]) for _ in range(rng.randint(0, 4))]
    elif key == "text":
        p["text"] = [rng.choice(["relu", "MAXIMUM", "", "true", b"\xff", "x" * 300])]
    elif key == "i32":
        p["i32"] = [rng.choice(I32) for _ in range(rng.randint(0, 4))]
    elif key == "raw":
        p["raw"] = [rng.randrange(256) for _ in range(rng.randint(0, 8))]
    else:
        p["name"] = rng.choice([None, "data", "shape", "axes", "head", "tail", "strides", "ksize", "", b"\xfe"])
    for field in ("i16", "f32", "text", "i32", "raw"):  # one data field at a time, mostly
        if field != key and rng.random() < 0.5 and key in ("i16", "f32", "text", "i32", "raw"):
            p[field] = None
    return p


def mutate(rng, layers):
    layers = copy.deepcopy(layers)
    for _ in range(rng.randint(1, 4)):
        i = rng.randrange(len(layers))
        layer = dict(layers[i])
        what = rng.randrange(6)
        if what == 5:
            field = rng.choice(sorted(FIELDS))
            layer[field] = rng.choice(FIELDS[field])
        elif what == 0:
            layer["shape"] = [rng.choice(I32) for _ in range(rng.randint(0, 5))]
        elif what == 1 and layer["params"]:
            k = rng.randrange(len(layer["params"]))
            layer["params"] = list(layer["params"])
            if rng.random() < 0.2:
                del layer["params"][k]
            else:
                layer["params"][k] = mutate_param(rng, layer["params"][k])
        elif what == 2:
            layer["inputs"] = [rng.choice(I32 + [0, 1, 2, i, i + 1]) for _ in range(rng.randint(0, 6))]
        elif what == 3:
            layer["type"] = rng.choice(TYPES)
        else:
            layer["name"] = rng.choice(["in", "w", "x", "", None, b"\xc3"])
        layers[i] = layer
    return layers


# ---------------------------------------------------------------------------
# Written files, changed where the reader must know what it reads

TEXTS = ["AVERAGE", "MAXIMUM", "MINIMUM", "maximum", "average", "linear", "relu", "relu6", "tanh", "sigmoid", "elu",
         "relu_n1_to_1", "RELU", "", "true", "false", "True", "linear ", b"\xff"]
NAMES = ["activation", "groups", "dilations", "strides", "tail", "head", "pooling", "ksize", "axes", "keep_dims",
         "epsilon", "axis", "value", "fusible", "shape", "data", "transpose_a", "transpose_b", "alt_input", "Strides",
         "transposeA", "junk", "", " axes", None]
READABLE = {1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 40, 41, 42, 43, 44, 50, 60, 61, 70, 71, 72, 73, 74,
            100, 101, 102}
FIXTURES = os.path.join(HERE, "..", "fixtures")


def written_bases():
    """(layers, inputs, outputs, name) of every file the changes start from."""
    bases = [written_models.written(*m) for m in written_models.MODELS.values()]
    for root, _, files in sorted(os.walk(FIXTURES)):
        for f in sorted(files):
            path = os.path.join(root, f)
            if not f.endswith((".tflite", ".onnx")) or os.path.getsize(path) > 300000:
                continue
            try:
                with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                    buf = convert.convert_to_bytes(path)
            except Exception:  # noqa: BLE001  (a model the converter refuses: no base)
                continue
            if {L["type"] for L in bxnfile.layers(buf)} <= READABLE:
                bases.append(buf)
    return [from_written(b) for b in bases]


def _random_param(rng):
    kind = rng.randrange(5)
    name = rng.choice(NAMES)
    if kind == 0:
        return P(name, [rng.choice([0, 1, 2, 3, -1]) for _ in range(rng.randint(0, 4))])
    if kind == 1:
        return P(name, [1], i16=[rng.choice([0, 1, -1, 2])])
    if kind == 2:
        return P(name, [1], f32=[rng.choice([0.0, 0.5, -1.0])])
    if kind == 3:
        return P(name, [1], text=[rng.choice(TEXTS)])
    return P(name, None)


# Values of the fields the reader reads, to one that no layer of its type
# holds or to another it may hold: list entries (windows, strides, padding,
# axes, bounds) of 0, below 0, past a rank or a size; integers (groups, axis);
# numbers that are no finite number.
VALUES = [0, -1, -2, 1, 2, 3, 4, 5, 7, 2**15 - 1, -2**15]
DATA = ("text", "raw", "i8", "i16", "i32", "f32")


def change_value(rng, layers, i):
    """Changes one value of layer i: of a parameter, its Shape (with the
    "shape" parameter that repeats it), its inputs or its quantisation."""
    layer = layers[i]
    params = layer["params"]
    lists = [p for p in params if p["shape"] is not None and all(p[k] is None for k in DATA)]
    ints = [p for p in params if p["i16"] is not None and len(p["i16"]) == 1]
    reals = [p for p in params if p["f32"] is not None and len(p["f32"]) == 1]
    how = rng.randrange(7)
    if how == 0 and lists:
        p = rng.choice(lists)
        shape = list(p["shape"])
        r = rng.random()
        if shape and r < 0.6:
            shape[rng.randrange(len(shape))] = rng.choice(VALUES)
        elif shape and r < 0.8:
            del shape[rng.randrange(len(shape))]
        else:
            shape.insert(rng.randint(0, len(shape)), rng.choice(VALUES))
        p["shape"] = shape
    elif how == 1 and ints:
        rng.choice(ints)["i16"] = [rng.choice(VALUES)]
    elif how == 2 and reals:
        rng.choice(reals)["f32"] = [rng.choice([float("nan"), float("inf"), -1.0, 0.0, 1e-3])]
    elif how == 3 and layer["shape"] is not None:
        shape = list(layer["shape"])
        if shape and rng.random() < 0.7:
            shape[rng.randrange(len(shape))] = rng.choice([0, 1, 2, 3, 5, 37, -1, -2])
        elif shape and rng.random() < 0.5:
            del shape[rng.randrange(len(shape))]
        else:
            shape.append(1)
        layer["shape"] = shape
        for p in params:
            if p["name"] == "shape":
                p["shape"] = shape
    elif how == 4:
        # none at all (a concatenation of nothing), or all from one earlier layer
        layer["inputs"] = [] if i == 0 or rng.random() < 0.5 else [rng.randrange(i)] * len(layer["inputs"] or [1])
    elif how == 5:
        n = rng.choice([0, 1, 2, 3, 4])
        layer["scale"] = [rng.choice([0.5, 0.0, -0.5, float("nan")]) for _ in range(n)]
        layer["zero"] = [rng.choice([0, 128, 255, 256, -129]) for _ in range(rng.choice([n, n, 1, n + 1]))]
        layer["axis"] = rng.choice([None, 0, 1, 3, 4, -1])
        layer["datatype"] = rng.choice([None, 0, 1, 8])
    else:
        layer["panel"] = rng.choice([None, -1, 0, 4])


def change_written(rng, base):
    layers, inputs, outputs, name = copy.deepcopy(base)
    for _ in range(rng.randint(1, 3)):
        i = rng.randrange(len(layers))
        layer = layers[i]
        params = layer["params"] = list(layer["params"] or [])
        what = rng.randrange(13)
        texts = [p for p in params if p["text"]]
        if what == 0 and texts:  # a text
            rng.choice(texts)["text"] = [rng.choice(TEXTS)] * rng.choice([1, 1, 1, 2])
        elif what == 1 and params:  # a parameter's name
            rng.choice(params)["name"] = rng.choice(NAMES)
        elif what == 2:  # a parameter more: new, or one of another layer
            others = [p for L in layers for p in (L["params"] or [])]
            extra = copy.deepcopy(rng.choice(others)) if others and rng.random() < 0.5 else _random_param(rng)
            params.insert(rng.randint(0, len(params)), extra)
        elif what == 3 and params:  # one less, twice, or two swapped
            k = rng.randrange(len(params))
            how = rng.randrange(3)
            if how == 0:
                del params[k]
            elif how == 1:
                params.insert(k, copy.deepcopy(params[k]))
            else:
                j = rng.randrange(len(params))
                params[k], params[j] = params[j], params[k]
        elif what == 4 and params:  # a parameter's value
            p = rng.choice(params)
            field = rng.choice(["shape", "i16", "f32", "text", "i8"])
            if field == "shape":
                p["shape"] = rng.choice([None, [], [1], [2], [3, 1], list(p["shape"] or []) + [1]])
            elif field == "i16":
                p["i16"] = rng.choice([None, [0], [1], [2], [-1], [0, 1]])
            elif field == "f32":
                p["f32"] = rng.choice([None, [0.5], [1.0, 2.0], []])
            elif field == "text":
                p["text"] = rng.choice([None, ["relu"], ["true", "true"]])
            else:
                p["i8"] = rng.choice([None, [1], [1, 2, 3, 4]])
        elif what == 5:  # a layer's name
            layer["name"] = rng.choice([L["name"] for L in layers] + ["fresh", ""])
        elif what == 6 and i > 0:  # its inputs
            ins = list(layer["inputs"] or [])
            how = rng.randrange(5)
            if how == 0 and ins:
                ins[rng.randrange(len(ins))] = rng.randrange(i)  # another earlier layer
            elif how == 1 and ins:
                ins[rng.randrange(len(ins))] = rng.choice([i, i + 1])  # itself, a later one
            elif how == 2:
                ins.append(rng.randrange(i))
            elif how == 3 and ins:
                del ins[rng.randrange(len(ins))]
            else:
                ins = ins[::-1]
            layer["inputs"] = ins
        elif what == 7:  # what every layer may record
            field = rng.choice(["scale", "zero", "panel", "datatype", "axis"])
            layer[field] = rng.choice({"scale": [None, [0.5], [0.1, 0.2]], "zero": [None, [0], [3]],
                                       "panel": [None, 0, 4], "datatype": [None, 0, 1, 8],
                                       "axis": [None, 0, 3]}[field])
        elif what == 8:  # its type, one the reader reads
            layer["type"] = rng.choice(sorted(READABLE))
        elif what == 9 and layer["shape"]:  # its Shape
            shape = list(layer["shape"])
            shape[rng.randrange(len(shape))] = rng.choice([1, 2, 3, -1])
            layer["shape"] = shape
        elif what >= 10:  # a value
            change_value(rng, layers, i)
    return model_bytes(layers, inputs=inputs, outputs=outputs, name=name)


# ---------------------------------------------------------------------------
# Written files, a value in another form a writer writes for it

def _zeros(p):
    return p["shape"] is not None and not any(p["shape"])


def writer_form(rng, layers):
    """Changes one value of `layers` into another form of the same meaning
    that a writer of the format writes; False when the layers hold none that
    has one."""
    changes = []
    for layer in layers:
        params = {p["name"]: p for p in layer["params"] or []}
        pads = [params[n] for n in ("head", "tail") if n in params]
        if layer["type"] in (60, 61) and pads:
            # zero padding lists: empty (no padding)
            for p in pads:
                if _zeros(p):
                    changes.append(lambda p=p: p.update(shape=[]))
            # a pooling's per-dimension padding: [height, width]
            if layer["type"] == 61:
                for p in pads:
                    if p["shape"] is not None and len(p["shape"]) == 4 and not p["shape"][0] and not p["shape"][3]:
                        changes.append(lambda p=p: p.update(shape=p["shape"][1:3]))
        if layer["type"] in (2, 3) and layer["params"]:
            data = layer["params"][0]
            count = int(np.prod(layer["shape"] or [], dtype=np.int64))
            if data["shape"] is not None and count >= 0:
                forms = [[count], [1, count], [count, 1]] + ([[], [1, 1]] if count == 1 else [])
                changes.append(lambda data=data, forms=forms: data.update(shape=rng.choice(forms)))
        for name in ("value", "epsilon"):
            p = params.get(name)
            if p is not None and p["shape"] == [1] and layer["type"] in (10, 32):
                if p["f32"] is not None:
                    changes.append(lambda p=p: p.update(shape=rng.choice([[], [1, 1]])))
                elif p["i16"] is not None and -128 <= p["i16"][0] <= 127:
                    changes.append(lambda p=p: p.update(shape=rng.choice([[], [1]]), i16=None, i8=p["i16"]))
        zero = layer.get("zero")
        if layer.get("scale") and zero and len(zero) > 1 and len(set(zero)) == 1:
            changes.append(lambda layer=layer: layer.update(zero=layer["zero"][:1]))
        if layer.get("scale") is None and layer.get("zero") is None and layer["type"] not in (100,):
            changes.append(lambda layer=layer: layer.update(scale=[], zero=[]))
    if not changes:
        return False
    for change in rng.sample(changes, min(len(changes), rng.randint(1, 3))):
        change()
    return True


class Unsound(Exception):
    """A file read back and written again that computes something else
    than the file it was read from."""


MAX_ELEMENTS = 1 << 16


def _evaluate(buf, inputs):
    """{output: value}, or the text of why the evaluator cannot compute it."""
    try:
        with np.errstate(all="ignore"):
            return bxn_eval.evaluate(buf, inputs)
    except Exception as e:  # noqa: BLE001  (the evaluator's own failures: a file it cannot compute)
        return f"{type(e).__name__}: {e}"


def read_and_write_again(path, data, outcomes):
    """A written file, changed: read back and written again, the two
    compared."""
    graph = BXNImporter(path).run()
    outcomes["read"] += 1
    m = bxnfile.model(data)
    layers = bxnfile.layers(data)
    names = [L["name"] for L in layers]
    ins = [names[m.Inputs(i)] for i in range(m.InputsLength())]
    outs = [names[m.Outputs(i)] for i in range(m.OutputsLength())]
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        again = KestravaExporter(ModelGraph(graph, ins, outs), "m", mem_map=False).run()
    outcomes["rewritten"] += 1
    if any(np.prod([max(d, 1) for d in L["shape"] or []]) > MAX_ELEMENTS for L in layers):
        outcomes["large"] = outcomes.get("large", 0) + 1
        return
    rng = np.random.default_rng(7)
    values = {names[k]: rng.standard_normal([max(d, 1) for d in layers[k]["shape"] or []])
              for k in (m.Inputs(i) for i in range(m.InputsLength()))}
    before, after = _evaluate(data, values), _evaluate(again, values)
    if isinstance(before, str) or isinstance(after, str):
        # A file the reader reads is one the evaluator computes, unless a
        # size is not known (the evaluator takes 1 for it) or a layer reads
        # an input the file does not list (given no value here).
        unknown = any(d < 0 for L in layers for d in L["shape"] or [])
        if isinstance(before, str) and not unknown and not before.startswith("KeyError"):
            raise Unsound(f"read a file the evaluator cannot compute: {before}")
        if isinstance(before, str) and isinstance(after, str):
            outcomes["neither_computed"] = outcomes.get("neither_computed", 0) + 1
            if os.environ.get("FUZZ_TEXTS"):
                print("neither computed:", before[:200], file=sys.stderr)
            return
        raise Unsound(f"read back, the file {'became' if isinstance(before, str) else 'no longer is'} one the "
                      f"evaluator computes: {before if isinstance(before, str) else after}")
    if list(before) != list(after):
        raise Unsound(f"outputs {list(before)} written again as {list(after)}")
    for k in before:
        if before[k].shape != after[k].shape or not np.array_equal(before[k], after[k], equal_nan=True):
            raise Unsound(f"output {k!r} computes other values once read back and written again")
    outcomes["compared"] = outcomes.get("compared", 0) + 1


def read_and_write(path, outcomes):
    graph = BXNImporter(path).run()
    for _, rec in graph.nodes(data=True):
        for value in rec.values():
            if isinstance(value, np.ndarray):
                value.sum()
    outcomes["read"] += 1
    inputs = [n for n, r in graph.nodes(data=True) if r.get("op") == "external"]
    with contextlib.redirect_stdout(io.StringIO()):
        KestravaExporter(ModelGraph(graph, inputs, [n for n in graph.nodes][-1:]), "m", mem_map=False).run()
    outcomes["rewritten"] += 1


def read_in_another_form(path, data, base, outcomes):
    """A written file with a value in another form a writer writes: read,
    and computing what the file it came from computes."""
    try:
        BXNImporter(path).run()
    except EXPECTED as e:
        raise Unsound(f"refused a value in a form a writer writes: {type(e).__name__}: {e}") from None
    layers = bxnfile.layers(data)
    m = bxnfile.model(data)
    rng = np.random.default_rng(7)
    values = {layers[k]["name"]: rng.standard_normal([max(d, 1) for d in layers[k]["shape"] or []])
              for k in (m.Inputs(i) for i in range(m.InputsLength()))}
    before, after = _evaluate(base, values), _evaluate(data, values)
    if isinstance(before, str) or isinstance(after, str) or list(before) != list(after) or any(
            not np.array_equal(before[k], after[k], equal_nan=True) for k in before):
        raise Unsound("a value in another form a writer writes computes something else: "
                      f"{before if isinstance(before, str) else after if isinstance(after, str) else list(before)}")
    outcomes["other_forms"] = outcomes.get("other_forms", 0) + 1
    read_and_write_again(path, data, outcomes)


def main(seed, count, seconds, workdir):
    rng = random.Random(seed)
    original = every_layer_type()
    bases = written_bases()
    path = os.path.join(workdir, "fuzzed.bxn")
    outcomes = {"read": 0, "rewritten": 0}
    # The file a case in another form came from (none for the other kinds).
    formed_from = {}

    def next_case():
        formed_from.clear()
        try:
            draw = rng.random()
            if draw < 0.4:
                return model_bytes(mutate(rng, original))
            if draw < 0.8:
                return change_written(rng, rng.choice(bases))
            layers, inputs, outputs, name = copy.deepcopy(rng.choice(bases))
            base = model_bytes(layers, inputs=inputs, outputs=outputs, name=name)
            if not writer_form(rng, layers):
                return None
            formed_from["base"] = base
            return model_bytes(layers, inputs=inputs, outputs=outputs, name=name)
        except Exception:  # noqa: BLE001  (a value outside its schema type: not a case)
            return None

    def run_case(data):
        # The written files name their inputs and outputs; the damaged ones do not.
        if "base" in formed_from:
            read_in_another_form(path, data, formed_from["base"], outcomes)
        elif bxnfile.model(data).OutputsLength():
            read_and_write_again(path, data, outcomes)
        else:
            read_and_write(path, outcomes)

    return fuzz_loop.run(next_case, run_case, EXPECTED, outcomes, count, seconds, path,
                         os.path.join(workdir, "bxn_fuzz_failure.bxn"), ".bxn")


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else "."))
