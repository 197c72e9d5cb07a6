"""What the damage loops share: the byte-level mutations of a file and the
driver that reads damaged copies, with a fixed seed, and counts how each read
ended. Every read must end either in a result or in one of the expected
exception types; anything else (another exception type, or a crash of the
process) is a failure. The loops run in a child interpreter so that a crash
is reported as a failure of the test that started them.
"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz"))
from messages import Texts  # noqa: E402


def mutate(rng, data):
    """A damaged copy of `data`: random bytes, an aligned 32-bit word, a
    truncation or a 16-bit value replaced."""
    buf = bytearray(data)
    kind = rng.randrange(4)
    if kind == 0:  # a few random bytes
        for _ in range(rng.randint(1, 8)):
            buf[rng.randrange(len(buf))] = rng.randrange(256)
    elif kind == 1:  # one aligned 32-bit word (offsets, lengths, counts)
        pos = rng.randrange(len(buf) // 4) * 4
        word = rng.choice([0, 1, 2, 3, 4, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFC, len(buf), len(buf) - 4,
                           rng.randrange(1 << 32)])
        buf[pos:pos + 4] = word.to_bytes(4, "little")
    elif kind == 2:  # truncation
        del buf[rng.randrange(len(buf)):]
    else:  # a 16-bit value (vtable entries, int16 data)
        pos = rng.randrange(len(buf) // 2) * 2
        buf[pos:pos + 2] = rng.choice([0, 4, 0x7FFF, 0xFFFF, rng.randrange(1 << 16)]).to_bytes(2, "little")
    return bytes(buf)


def touch_arrays(graph):
    """Reads every array in the graph's records, so that a view past the end
    of its buffer shows."""
    for _, rec in graph.nodes(data=True):
        for value in rec.values():
            if isinstance(value, np.ndarray):
                value.sum()


def run(count, damage, read, expected, describe=lambda i: f"case {i}"):
    """Case i is damage(i), made before the read; read(case) must return or
    raise one of `expected`, whose text says what is wrong (messages.is_bare).
    Prints the count of each outcome ("read" and the exception type names)
    and returns 0, or at the first other exception or bare text prints
    describe(i) with it and returns 1 (FUZZ_TEXTS=1 lists the texts instead,
    messages.Texts)."""
    outcomes = {"read": 0}
    texts = Texts()
    for i in range(count):
        case = damage(i)
        failure = None
        try:
            read(case)
            outcomes["read"] += 1
        except expected as e:
            outcomes[type(e).__name__] = outcomes.get(type(e).__name__, 0) + 1
            failure = texts.check(e, case if isinstance(case, bytes) else b"", os.getcwd(), ".damaged")
        except BaseException as e:  # noqa: BLE001
            failure = f"unexpected {type(e).__name__}: {e}"
        if failure:
            print(f"{describe(i)}: {failure}")
            return 1
    texts.finish()
    print(" ".join(f"{k}={v}" for k, v in sorted(outcomes.items())))
    return 0


def run_child(script, *args):
    """Runs a loop script in a child interpreter on this one's import path,
    asserts that it ended with status 0 and returns its outcome counts
    (name -> count as text)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, script, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=600)
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-2000:])
    return dict(item.split("=") for item in proc.stdout.split())
