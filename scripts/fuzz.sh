#!/usr/bin/env bash
# Builds the extension modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into build/asan and runs the structure-aware fuzzers under them.
#
#   scripts/fuzz.sh [SECONDS] [SEED]   each fuzzer runs SECONDS (default 300)
#   scripts/fuzz.sh --suite            the whole test suite under the sanitizers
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
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRAVA_STUBS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=$sanitizers" -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=$sanitizers" >/dev/null
cmake --build build/asan -j"${JOBS:-3}"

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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# keep FAILURE CASE: the input of an unexpected exception, or else (a crash,
# a sanitizer report) the case the fuzzer was running, as FAILURE here.
keep() {
  if [ -e "$work/$1" ]; then cp "$work/$1" "$1"; else cp "$work/$2" "$1"; fi
  echo "failing input kept in $PWD/$1"
}
echo "seed $seed, $seconds s per fuzzer"
(cd "$work" && "$PY" "$OLDPWD/tests/fuzz/tflite_fuzz.py" "$seed" 1000000000 "$seconds") ||
  { keep tflite_fuzz_failure.tflite tflite_fuzz_case.tflite; exit 1; }
"$PY" tests/fuzz/bxn_fuzz.py "$seed" 1000000000 "$seconds" "$work" ||
  { keep bxn_fuzz_failure.bxn fuzzed.bxn; exit 1; }
