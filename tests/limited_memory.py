"""A conversion in a process of its own whose address space holds what the
interpreter and the package hold once loaded, and `room` bytes more."""
import os
import subprocess
import sys

CHILD = r"""
import contextlib, io, resource, sys
from kestrava_bxn.convert import ConversionError, convert_to_bytes
import kestrava_bxn.dulmark, nnef, numpy  # noqa: F401  (loaded before the limit)
size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[2]), resource.RLIM_INFINITY))
try:
    with contextlib.redirect_stdout(io.StringIO()):
        convert_to_bytes(sys.argv[1])
    print("converted")
except ConversionError as e:
    print(e)
"""


def convert_with_room(path, room, timeout=600):
    """The child's outcome: its stdout holds "converted" or the refusal."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), OPENBLAS_NUM_THREADS="1")
    return subprocess.run([sys.executable, "-c", CHILD, str(path), str(room)], env=env, capture_output=True,
                          text=True, timeout=timeout)


COMMAND = r"""
import resource, sys
import kestrava_bxn.cli, kestrava_bxn.conversion, nnef, numpy, onnx  # noqa: F401  (loaded before the limit)
from kestrava_bxn import corvish, dulmark, gastrel, pilvane, wenlor  # noqa: F401
size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[2]), resource.RLIM_INFINITY))
sys.argv = ["kestrava-convert", "-q", sys.argv[1], sys.argv[3]]
kestrava_bxn.cli.run()
"""


def command_with_room(path, output, room, timeout=600):
    """The command (kestrava-convert -q path output) in a process of its own
    with `room` bytes of address space beyond what it holds once loaded."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), OPENBLAS_NUM_THREADS="1")
    return subprocess.run([sys.executable, "-c", COMMAND, str(path), str(room), str(output)], env=env,
                          capture_output=True, text=True, timeout=timeout)
