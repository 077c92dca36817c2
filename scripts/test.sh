#!/usr/bin/env bash
# The whole test suite: a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build,
# each built and run with CTest. Installs what it needs first. Compiles through ccache when it is
# installed (its cache lives outside the tree, where ccache's own configuration puts it), so that
# a second run only compiles what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
# Most tests wait (on real time, on the services they start) rather than compute: twice as many
# at once as there are processors keeps the processors busy.
test_jobs=$((jobs * 2))
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

run_suite() {
  local dir=$1; shift
  echo "=== ${dir}: configure and build"
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== ${dir}: tests"
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 600)
}

run_suite build -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVIK_SANITIZE=ON

# The reliability campaign's short run against the normal build (README, "Reliability campaign").
scripts/reliability.sh --quick --build build
