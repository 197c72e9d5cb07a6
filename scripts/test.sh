#!/usr/bin/env bash
# Sets everything up, test packages included, then runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
set +e
${PYTHON:-python3} -m pytest -q -p no:cacheprovider tests "$@"
rc=$?
set -e
# pytest's "no tests collected" is not a pass.
[ $rc -eq 5 ] && { echo "no tests were collected"; exit 1; }
exit $rc
