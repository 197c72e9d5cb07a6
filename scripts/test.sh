#!/usr/bin/env bash
# Sets everything up, test packages included, then runs the whole test suite:
# first the tests that may share the machine, in parallel worker processes
# (one per core this process may run on: `taskset -c 0-3 scripts/test.sh`
# uses four; TEST_WORKERS=N sets the count), then those that hold a time
# bound and need a quiet machine (marked quiet_process), one after the other.
# Arguments go to both runs (tests/ by default; a folder or file, -k, -x ...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
PY=${PYTHON:-python3}
workers=${TEST_WORKERS:-$($PY -c 'import os; print(len(os.sched_getaffinity(0)))')}
# (one core: no worker process, the tests run in pytest's own)
[ "$workers" -gt 1 ] && parallel=(-n "$workers" --dist worksteal) || parallel=(-n 0)

status=0 collected=0
run() {
  set +e
  $PY -m pytest -q -p no:cacheprovider "$@"
  local rc=$?
  set -e
  # pytest's "no tests collected" (5) is not a failure of one of the runs
  # alone: a selection may hold no test of a kind.
  if [ $rc -eq 5 ]; then return; fi
  collected=1
  [ $rc -ne 0 ] && status=$rc
  return 0
}
run "${parallel[@]}" -m "not quiet_process" "$@"
run -m quiet_process "$@"
# pytest's "no tests collected" is not a pass.
[ $collected -eq 0 ] && { echo "no tests were collected"; exit 1; }
exit $status
