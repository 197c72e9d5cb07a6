"""What the fuzzers and damage loops ask of an error's text: that it names
what is wrong (the tensor, operator, node, layer or file), not a bare key or
index and not one of Python's own texts that name nothing of the model.

    is_bare(exc)   True for an error a user cannot act on
    Texts          collects the distinct texts of a run; with FUZZ_TEXTS=1 in
                   the environment it prints them to standard error at the
                   end and keeps the first input of each bare one, instead of
                   failing on it
"""
import os
import re
import sys

# Texts Python, NumPy and pybind11 give with no word of the model in them.
INTERNAL = [re.compile(p) for p in (
    r"^-?\d+ is not in list$",
    r"^.* is not in list$",
    r"^invalid index to scalar variable\.?$",
    r"^object of type '\w+' has no len\(\)$",
    r"^(list|tuple|string|array) index out of range$",
    r"^index -?\d+ is out of bounds for axis \d+ with size \d+$",
    r"^'\w+' object (is not subscriptable|is not iterable|has no attribute '\w+')$",
    r"^'\w+' object cannot be interpreted as an integer$",
    r"^unhashable type: '\w+'$",
    r"^unsupported operand type\(s\) for .*$",
    r"^can't multiply sequence by non-int of type '\w+'$",
    r"^cannot convert float (NaN|infinity) to integer$",
    r"^(Python )?int too (large|big) to convert( to C \w+)?$",
    r"^Unable to cast Python instance.*$",
    r"^Unable to convert function return value to a Python type!.*$",
    r"^(list|dict|set) (changed size|is empty).*$",
    r"^pop from (an )?empty (list|set)$",
    r"^(min|max)\(\) (arg|iterable argument) is (an )?empty( sequence)?$",
    r"^local variable .* referenced before assignment$",
    r"^(argument|arguments) .* must be .*$",
    r"^division by zero$",
    r"^(integer |float )?(division|modulo) by zero$",
    r"^Unable to allocate .* for an array with shape .*$",
    r"^array is too big; .*$",
    r"^Maximum allowed dimension exceeded$",
    r"^maximum supported dimension for an ndarray is \d+, found \d+$",
    # The NNEF importer's wrapper around an error whose text is empty.
    r"^failed to open .*:$",
    # The writer's range checks and data kinds, without the node or field.
    r"^value -?\d+ out of range for u?int\d+$",
    r"^float too large to pack with f format$",
    r"^(Tensor data is unsupported|Numpy NDArray has unsupported type|Unsupported data type|"
    r"Sequence has inconsistent or unsupported data):? ",
)]


def _noted(exc):
    return any(len(str(n).split()) >= 3 for n in getattr(exc, "__notes__", ()))


def _key_is_bare(key):
    # A KeyError's key is its whole message: a number, None or a single word
    # (a bare node or field name) does not say what was looked up, or where.
    if not isinstance(key, str):
        return True
    return len(key.split()) < 2


def is_bare(exc):
    # The key, with a note saying what was looked up where (a KeyError with
    # a text of its own is judged by its text).
    if isinstance(exc, KeyError) and type(exc).__str__ is KeyError.__str__:
        return not _noted(exc) and (len(exc.args) != 1 or _key_is_bare(exc.args[0]))
    text = str(exc).strip()
    if not text or len(text.split()) < 2:
        return True
    return any(p.match(text) for p in INTERNAL)


class Texts:
    """The distinct error texts of a run (numbers folded, so that one fault
    with many values counts once), each with its first full text."""

    def __init__(self):
        self.seen = {}

    def add(self, exc):
        """Counts the text; gives its number when it is new, else None."""
        text = str(exc)
        key = (type(exc).__name__, re.sub(r"-?\d+", "#", text)[:160])
        new = key not in self.seen
        if new:
            self.seen[key] = [0, text[:300], is_bare(exc), len(self.seen)]
        self.seen[key][0] += 1
        return self.seen[key][3] if new else None

    def print(self, out):
        for (kind, _), (n, text, bare, number) in sorted(self.seen.items(), key=lambda kv: -kv[1][0]):
            print(f"{n:6d} {'BARE ' if bare else ''}#{number} {kind}: {text}", file=out)

    def attempt(self, call, expected, outcomes, data, workdir, suffix):
        """Runs call(), which counts its own successes in `outcomes`; counts an
        error of the `expected` types by its type name. Gives the failure
        text (another error, or a bare text: check) or None."""
        try:
            call()
        except expected as e:
            outcomes[type(e).__name__] = outcomes.get(type(e).__name__, 0) + 1
            return self.check(e, data, workdir, suffix)
        except BaseException as e:  # noqa: BLE001
            return f"unexpected {type(e).__name__}: {e}"
        return None

    def check(self, exc, data, workdir, suffix):
        """Records the error; gives the failure text for a bare one, unless
        FUZZ_TEXTS is set, when it keeps the input as bare_N<suffix>."""
        number = self.add(exc)
        if not is_bare(exc):
            return None
        if not os.environ.get("FUZZ_TEXTS"):
            return f"{type(exc).__name__} that names nothing: {exc!r} {getattr(exc, '__notes__', '')}"
        if number is not None:
            with open(os.path.join(workdir, f"bare_{number}{suffix}"), "wb") as f:
                f.write(data)
        return None

    def finish(self):
        if os.environ.get("FUZZ_TEXTS"):
            self.print(sys.stderr)
