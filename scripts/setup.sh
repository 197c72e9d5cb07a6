#!/usr/bin/env bash
# Installs what building and converting need on a fresh machine, then builds
# and installs the package into the Python that runs it ($PYTHON, else
# python3: the active virtual environment when one is active). With --tests
# it also installs the packages the test suite needs (large: torch); with
# --program-tests only those of the tests of the package inside a program
# (exits, daemon threads, signals, interrupted loading: no torch, no
# runtimes), which CI runs on every other Python the package supports.
# Safe to run again: it only does what is missing, and the build is
# incremental (its own build directory per Python, build/wheel/<cache tag>
# such as build/wheel/cpython-311, which a plain `pip install .` does not
# use; $BUILD_DIR names another, as CI's build with another pybind11 does).
set -euo pipefail
cd "$(dirname "$0")/.."
say() { printf 'setup: %s\n' "$*"; }

WITH_TESTS=0
if [ "${1:-}" = "--tests" ]; then
  WITH_TESTS=1
elif [ "${1:-}" = "--program-tests" ]; then
  WITH_TESTS=2
elif [ -n "${1:-}" ]; then
  echo "usage: $0 [--tests | --program-tests]" >&2
  exit 2
fi

PY=${PYTHON:-python3}
DEBS="libflatbuffers-dev flatbuffers-compiler libprotobuf-dev protobuf-compiler"
if ! dpkg -s $DEBS >/dev/null 2>&1; then
  say "installing Debian packages with apt-get: $DEBS"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $DEBS >/dev/null
else
  say "Debian packages present: $DEBS"
fi

# pip_needs "what for" "pip names" "import names": installs the pip names
# unless every import name is found.
pip_needs() {
  local what=$1 packages=$2 modules=$3
  if $PY - $modules <<'PYCHECK' 2>/dev/null; then
import importlib.util, sys
sys.exit(0 if all(importlib.util.find_spec(m) for m in sys.argv[1:]) else 1)
PYCHECK
    say "Python packages for $what present: $packages"
  else
    say "installing Python packages for $what with pip into $($PY -c 'import sys; print(sys.prefix)'): $packages"
    # pip's own progress shows: the first install takes minutes.
    $PY -m pip install --disable-pip-version-check $packages
  fi
}

# Building: the build backend, pybind11 and its stub generator, CMake and
# Ninja, and the onnx package (the build compiles its published schema).
# Converting: NumPy, FlatBuffers, protobuf, matplotlib (memory-map images)
# and the NNEF parser.
pip_needs "building and converting" \
  "numpy flatbuffers matplotlib protobuf nnef onnx scikit-build-core pybind11 pybind11-stubgen cmake ninja" \
  "numpy flatbuffers matplotlib google.protobuf nnef onnx scikit_build_core pybind11 pybind11_stubgen cmake ninja"

# pybind11 in the range pyproject.toml declares (the build reaches one of its
# internals, tried with those versions: src/core/include/kestrava/internals.hpp):
# one outside it, kept from before, is replaced by one inside it.
PYBIND11=$($PY - <<'PYCHECK'
import tomllib
print(next(r for r in tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]
           if r.split(">")[0].split("<")[0].split("=")[0] == "pybind11"))
PYCHECK
)
if $PY - "$PYBIND11" <<'PYCHECK' 2>/dev/null; then
import importlib.metadata, sys
def version(text):
    return tuple(int(part) for part in text.split(".")[:3])
have = version(importlib.metadata.version("pybind11"))
limits = sys.argv[1][len("pybind11"):].split(",")
sys.exit(0 if all(have >= version(l[2:]) if l.startswith(">=") else have < version(l[1:]) for l in limits) else 1)
PYCHECK
  say "pybind11 present in the declared range ($PYBIND11)"
else
  say "installing $PYBIND11 with pip (the range the build is made with)"
  $PY -m pip install --disable-pip-version-check "$PYBIND11"
fi

# The ONNX importer's table of operator versions is generated from onnx's
# operator schemas: the build reads the onnx that pyproject.toml pins, so
# every machine builds the same table (another installed version is replaced).
ONNX_PIN=$(sed -n 's/.*"\(onnx==[^"]*\)".*/\1/p' pyproject.toml | head -n 1)
if ! $PY -c 'import onnx, sys; sys.exit(onnx.__version__ != sys.argv[1])' "${ONNX_PIN#onnx==}" 2>/dev/null; then
  say "installing $ONNX_PIN, the ONNX schema the build reads"
  $PY -m pip install --disable-pip-version-check "$ONNX_PIN"
fi

if [ $WITH_TESTS -eq 1 ]; then
  # pytest and Hypothesis run the suite; ONNX Runtime, nnef-tools (NNEF
  # converter and reference interpreter) and torch/torchvision make and
  # check the real ONNX and NNEF models; LiteRT (TensorFlow Lite's
  # interpreter) runs the TFLite models the converted files are checked on;
  # gevent and eventlet are the hosts whose monkey patches the NNEF parse
  # servers are tried under; pytest-xdist runs the suite in parallel workers.
  pip_needs "the tests (large: several minutes the first time)" \
    "pytest pytest-xdist hypothesis onnxruntime nnef-tools ai-edge-litert torch==2.14.1 torchvision==0.29.1 gevent eventlet" \
    "pytest xdist hypothesis onnxruntime nnef_tools ai_edge_litert torch torchvision gevent eventlet"
elif [ $WITH_TESTS -eq 2 ]; then
  pip_needs "the tests of the package inside a program" \
    "pytest pytest-xdist hypothesis gevent eventlet" "pytest xdist hypothesis gevent eventlet"
fi

say "building and installing kestrava_bxn into $($PY -c 'import sys; print(sys.prefix)'): the first time about 30 minutes of compiling on one core, 5 to 10 with 3 jobs (CMAKE_BUILD_PARALLEL_LEVEL); each compile step shows as [N/M]"
# pip alone says only that the build is still running: its whole output
# (-v: the build's own) goes to a log, and the compile steps are shown.
mkdir -p build
LOG=build/setup-build-$($PY -c 'import sys; print(sys.implementation.cache_tag)').log
set +e
$PY -m pip install -v --disable-pip-version-check --no-build-isolation -C "build-dir=${BUILD_DIR:-build/wheel/{cache_tag\}}" . 2>&1 \
  | tee "$LOG" | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] '
STATUS=${PIPESTATUS[0]}
set -e
if [ "$STATUS" -ne 0 ]; then
  tail -n 40 "$LOG"
  say "the build failed (status $STATUS): its whole output is in $LOG"
  exit "$STATUS"
fi
say "done: $($PY -c 'import kestrava_bxn; print("kestrava_bxn", kestrava_bxn.__version__)' 2>&1)"
