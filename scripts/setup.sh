#!/usr/bin/env bash
# Installs everything kestrava_bxn needs on a fresh machine, then builds and
# installs the package. Safe to run again: it only does what is missing, and
# the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PYTHON:-python3}
DEBS="libflatbuffers-dev flatbuffers-compiler libprotobuf-dev protobuf-compiler"
if ! dpkg -s $DEBS >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $DEBS >/dev/null
fi

PIP_PACKAGES="numpy flatbuffers matplotlib pytest hypothesis onnx nnef scikit-build-core pybind11 cmake ninja"
if ! $PY - <<'PYCHECK' 2>/dev/null; then
import importlib.util, sys
mods = ["numpy", "flatbuffers", "matplotlib", "pytest", "hypothesis", "onnx", "nnef", "scikit_build_core", "pybind11", "cmake", "ninja"]
sys.exit(0 if all(importlib.util.find_spec(m) for m in mods) else 1)
PYCHECK
  $PY -m pip install -q --disable-pip-version-check $PIP_PACKAGES
fi

# Test-only: nnef-tools (NNEF converter and reference interpreter), ONNX
# Runtime and torch/torchvision make and check the real NNEF models.
if ! $PY -c "import nnef_tools, onnxruntime, torch, torchvision" 2>/dev/null; then
  $PY -m pip install -q --disable-pip-version-check nnef-tools onnxruntime torch==2.14.1 torchvision==0.29.1
fi

$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
