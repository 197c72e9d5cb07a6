"""A second Python process that works beside a test (it writes, renames or
swaps what the test reads) until the test is done."""
import contextlib
import subprocess
import sys


@contextlib.contextmanager
def another_process(code, *args):
    """Runs `code` (its sys.argv[1:] the args) and waits for the empty line
    it prints once it has begun; kills it at the end. It must still have
    been running then: one that stopped on its own (an error of its loop)
    fails the test."""
    proc = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == b"\n", "the other process did not begin"
        yield proc
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
    assert proc.returncode == -9, f"the other process stopped on its own (exit status {proc.returncode})"
