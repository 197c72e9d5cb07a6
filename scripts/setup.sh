#!/usr/bin/env bash
# Installs everything kestrava_bxn needs on a fresh machine, then builds and
# installs the package into the Python that runs it ($PYTHON, else python3:
# the active virtual environment when one is active). Safe to run again: it
# only does what is missing, and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."
say() { printf 'setup: %s\n' "$*"; }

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

PIP_PACKAGES="numpy flatbuffers matplotlib protobuf pytest hypothesis onnx onnxruntime nnef scikit-build-core pybind11 cmake ninja"
if ! $PY - <<'PYCHECK' 2>/dev/null; then
import importlib.util, sys
mods = ["numpy", "flatbuffers", "matplotlib", "google.protobuf", "pytest", "hypothesis", "onnx", "onnxruntime", "nnef", "scikit_build_core", "pybind11", "cmake", "ninja"]
sys.exit(0 if all(importlib.util.find_spec(m) for m in mods) else 1)
PYCHECK
  say "installing Python packages with pip into $($PY -c 'import sys; print(sys.prefix)'): $PIP_PACKAGES"
  $PY -m pip install -q --disable-pip-version-check $PIP_PACKAGES
else
  say "Python packages present: $PIP_PACKAGES"
fi

# Test-only: nnef-tools (NNEF converter and reference interpreter), ONNX
# Runtime and torch/torchvision make and check the real NNEF and ONNX models.
if ! $PY -c "import nnef_tools, onnxruntime, torch, torchvision" 2>/dev/null; then
  say "installing test packages with pip: nnef-tools onnxruntime torch torchvision (large: several minutes)"
  $PY -m pip install -q --disable-pip-version-check nnef-tools onnxruntime torch==2.14.1 torchvision==0.29.1
fi

# The build generates the type stubs (.pyi) of the extension modules with it.
if ! $PY -c "import pybind11_stubgen" 2>/dev/null; then
  say "installing pybind11-stubgen with pip"
  $PY -m pip install -q --disable-pip-version-check pybind11-stubgen
fi

say "building and installing kestrava_bxn into $($PY -c 'import sys; print(sys.prefix)') (a few minutes the first time)"
$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
say "done: $($PY -c 'import kestrava_bxn; print("kestrava_bxn", kestrava_bxn.__version__)' 2>&1)"
