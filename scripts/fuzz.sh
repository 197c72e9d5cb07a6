#!/usr/bin/env bash
# Builds the extension modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into build/asan and runs the structure-aware fuzzers under them.
#
#   scripts/fuzz.sh [SECONDS] [SEED]   each fuzzer (tests/fuzz/*_fuzz.py) runs
#                                      SECONDS (default 300)
#   scripts/fuzz.sh --suite            the whole test suite under the sanitizers
#
# PYTHON (default python3) is the interpreter the modules are built for and
# the fuzzers run in.
#
# Python itself is not built with ASan, so libasan (and libstdc++, for C++
# exceptions to pass through the ASan runtime) is preloaded. Leak checking is
# off: the interpreter keeps memory to its end. Any sanitizer report ends the
# run with an error.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
# GCC leaves float-to-integer conversion out of -fsanitize=undefined: it is
# named on its own. Debug keeps -O1 (RelWithDebInfo would override it) and the
# library's assertions. In a debug build pybind11 warns on stderr about the
# writer's and the NNEF importer's wrapping __init__ (a deliberate old-style
# one): tests that read stderr would see it.
sanitizers="address,undefined,float-cast-overflow"
flags="-fsanitize=$sanitizers -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
flags="$flags -DPYBIND11_DISABLE_NEW_STYLE_INIT_WARNING"
# CMake is configured with the chosen interpreter (and its pybind11), so that
# the modules are built for the Python that runs the fuzzers.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRAVA_STUBS=OFF \
  -DPython_EXECUTABLE="$(command -v "$PY")" \
  -Dpybind11_DIR="$("$PY" -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=$sanitizers" -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=$sanitizers" >/dev/null
# As many jobs as CMAKE_BUILD_PARALLEL_LEVEL says (CMake reads it), else Ninja's choice.
cmake --build build/asan

export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONPATH="$PWD/build/asan/pkg"

if [ "${1:-}" = "--suite" ]; then
  shift
  exec "$PY" -m pytest -q -p no:cacheprovider tests "$@"
fi
seconds=${1:-300}
seed=${2:-$(date +%s)}
echo "seed $seed, $seconds s per fuzzer"
# Every tests/fuzz/*_fuzz.py, one after the other, each in a work directory
# of its own: SEED COUNT SECONDS, its case files written where it runs.
# keep: the input of an unexpected exception (*_failure.*), or else (a crash,
# a sanitizer report) the case the fuzzer was running, kept here.
status=0
for script in tests/fuzz/*_fuzz.py; do
  name=$(basename "$script" .py)
  [ "$name" != test_fuzz ] || continue  # the suite's test of the fuzzers, no fuzzer
  work=$(mktemp -d)
  echo "== $name"
  if ! (cd "$work" && "$PY" "$OLDPWD/$script" "$seed" 1000000000 "$seconds"); then
    status=1
    kept=$(ls "$work"/*_failure.* 2>/dev/null | head -1 || true)
    [ -n "$kept" ] || kept=$(ls -t "$work"/* 2>/dev/null | head -1 || true)
    if [ -n "$kept" ]; then
      cp "$kept" "${name}_$(basename "$kept")"
      echo "failing input kept in $PWD/${name}_$(basename "$kept")"
    fi
  fi
  rm -rf "$work"
  [ "$status" -eq 0 ] || exit "$status"
done
