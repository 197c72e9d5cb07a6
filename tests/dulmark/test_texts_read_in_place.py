"""An NNEF graph text is parsed where its bytes were read (a folder's file,
an archive's member): never copied, so a text takes its own size in memory
once, however large; and a pending signal's handler runs while the text
before a place the reader names (a line number) is walked."""
import io
import os
import subprocess
import sys
import tarfile
import textwrap
import zlib

import pytest

from limited_memory import convert_with_room


SIZE = 768 << 20  # the text: NUL bytes, which the reader refuses at the first


class _Zeros(io.RawIOBase):
    def __init__(self, n):
        self.n = n

    def readable(self):
        return True

    def readinto(self, b):
        k = min(len(b), self.n)
        b[:k] = bytes(k)
        self.n -= k
        return k


def _archive(path):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        info = tarfile.TarInfo("graph.nnef")
        info.size = SIZE
        tar.addfile(info, io.BufferedReader(_Zeros(SIZE), 1 << 20))
    z = zlib.compressobj(1, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    path.write_bytes(z.compress(raw.getvalue()) + z.flush())
    return path


def _folder(path):
    path.mkdir()
    with open(path / "graph.nnef", "wb") as f:
        f.truncate(SIZE)
    return path


@pytest.mark.quiet_process
@pytest.mark.parametrize("make, name", [(_archive, "m.tgz"), (_folder, "m")])
def test_a_text_takes_its_size_in_memory_once(tmp_path, make, name):
    path = make(tmp_path / name)
    # (room for the text once more, and for the rest: not for it twice)
    proc = convert_with_room(path, SIZE + (448 << 20), timeout=300)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr[-2000:]
    assert proc.stdout == f"cannot convert '{path}': the NNEF file '{path}/graph.nnef' holds a NUL character (at " \
                          "line 1, column 1)\n", proc.stdout


# An alarm comes at each of several moments of one conversion; the latest
# a handler ran after its alarm is printed.
ALARMED = textwrap.dedent(r"""
    import contextlib, io, signal, sys, time
    from kestrava_bxn.convert import ConversionError, convert_to_bytes
    class Alarm(BaseException):
        pass
    def handler(signum, frame):
        raise Alarm(time.monotonic())
    signal.signal(signal.SIGALRM, handler)
    worst = 0.0
    for delay in map(float, sys.argv[2:]):
        due = time.monotonic() + delay
        signal.setitimer(signal.ITIMER_REAL, delay)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                convert_to_bytes(sys.argv[1])
        except Alarm as e:
            worst = max(worst, e.args[0] - due)
        except ConversionError:  # (refused before the alarm came)
            signal.setitimer(signal.ITIMER_REAL, 0)
            print("refused before the alarm at", delay)
            break
        else:
            signal.setitimer(signal.ITIMER_REAL, 0)
            print("finished before the alarm at", delay)
            break
    print(worst)
""")


@pytest.mark.quiet_process
@pytest.mark.parametrize("tail", [
    # A fragment declared after the comment: its line is counted.
    "fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> ) { y = relu(x); }\n"
    "graph G( x ) -> ( y )\n{\n  x = external<scalar>(shape = [1, 4]);\n  y = f(x);\n}\n",
    # A refusal after the comment: its place is counted.
    "graph G( x ) -> ( y )\n{\n  x = external<scalar>(shape = [1, 4]);\n  y = relu(z);\n}\n",
])
def test_the_programs_handler_runs_while_the_lines_before_a_place_are_counted(tmp_path, tail):
    head = "version 1.0;\nextension KHR_enable_fragment_definitions;\n"
    lines = ("#" + "c" * 99 + "\n") * 4_000_000  # 400 MB of comment lines
    folder = tmp_path / "m"
    folder.mkdir()
    (folder / "graph.nnef").write_text(head + lines + tail)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    delays = [0.05 * k for k in range(1, 61)]
    proc = subprocess.run([sys.executable, "-c", ALARMED, str(folder), *map(str, delays)], capture_output=True,
                          text=True, env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert float(proc.stdout.split()[-1]) < 0.1, proc.stdout
