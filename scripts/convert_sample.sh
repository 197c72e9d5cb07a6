#!/usr/bin/env bash
# Sets everything up, then converts the bundled sample into sample.bxn.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
${PYTHON:-python3} -m kestrava_bxn.convert --sample sample.bxn
