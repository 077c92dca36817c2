#!/usr/bin/env bash
# Builds the supervisor and runs it in the foreground with a home directory of its own
# (default: ./run-home). Extra arguments are passed to the executable.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
export TAVIK_HOME=${TAVIK_HOME:-$PWD/run-home}
mkdir -p "$TAVIK_HOME"
exec build/TavikSupervisorService "$@"
