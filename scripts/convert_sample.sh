#!/usr/bin/env bash
# Sets everything up, then converts the bundled sample model (MobileNetV2,
# TensorFlow Lite, float32) into mobilenet_v2.bxn.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
${PYTHON:-python3} -m kestrava_bxn.convert tests/fixtures/tflite/models/mobilenet_v2_f32.tflite mobilenet_v2.bxn
