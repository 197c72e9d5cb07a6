#!/usr/bin/env bash
# Times the test command, scripts/test.sh, on the first N cores of the
# machine (taskset), for each N given:
#
#     bash bench/suite_time.sh 1 4
#
# Each run prints its wall time, the closing line of each of its two pytest
# runs (the parallel workers, then the tests that hold a time bound) and the
# load average before and after: on a machine shared with other work the
# load says what the figure is worth. The build and the models the tests
# export (build/onnx-models, build/test-cache) are kept between runs; remove
# them first to time a clean clone.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || { echo "usage: $0 CORES..." >&2; exit 2; }
for cores in "$@"; do
  log=build/suite-time-$cores.log
  mkdir -p build
  before=$(cut -d' ' -f1-3 /proc/loadavg)
  start=$(date +%s)
  set +e
  taskset -c "0-$((cores - 1))" bash scripts/test.sh > "$log" 2>&1
  status=$?
  set -e
  took=$(($(date +%s) - start))
  after=$(cut -d' ' -f1-3 /proc/loadavg)
  printf '%s core(s): %d min %d s, status %d; load %s before, %s after\n' "$cores" $((took / 60)) $((took % 60)) \
    "$status" "$before" "$after"
  grep -E '^[0-9]+ (passed|failed)|no tests ran| in [0-9.]+s' "$log" | sed 's/^/  /'
done
