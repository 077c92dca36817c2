#!/usr/bin/env bash
# Builds every fuzz/<name>_fuzz.cc target with clang-16, libFuzzer and ASan/UBSan in build-fuzz/
# and runs each for a bounded time, one after the other.
#
#   scripts/fuzz.sh [seconds-per-target] [target ...]
#
# Seconds default to $FUZZ_SECONDS or 60. Without targets, every fuzz/*_fuzz.cc is run. Seeds come
# from fuzz/corpus/<name>/ and a dictionary from fuzz/<name>_fuzz.dict when present; the growing
# corpus, the log and any crash input of a target go to fuzz-out/<name>_fuzz/. Exits non-zero when
# a target found a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-16 libclang-rt-16-dev

seconds=${1:-${FUZZ_SECONDS:-60}}
[[ $# -gt 0 ]] && shift
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: seconds must be a positive whole number, got '$seconds'" >&2
  exit 2
fi

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for f in fuzz/*_fuzz.cc; do
    [[ -e "$f" ]] && targets+=("$(basename "$f" .cc)")
  done
fi
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no fuzz/*_fuzz.cc targets" >&2
  exit 2
fi

# clang-16 with libstdc++ 12: <expected> is only offered when the compiler claims C++20 concepts.
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" \
  -DTAVIK_FUZZ=ON -DTAVIK_SANITIZE=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  out="fuzz-out/$t"
  mkdir -p "$out/corpus"
  seeds="fuzz/corpus/${t%_fuzz}"
  [[ -d "$seeds" ]] && cp -n "$seeds"/* "$out/corpus/" 2>/dev/null || true
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/")
  [[ -f "fuzz/$t.dict" ]] && args+=(-dict="fuzz/$t.dict")
  echo "=== $t: ${seconds}s"
  if "build-fuzz/$t" "${args[@]}" "$out/corpus" >"$out/log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE" "$out/log" || true
    echo "=== $t: ok ($(find "$out/corpus" -type f | wc -l) corpus entries)"
  else
    tail -n 40 "$out/log"
    echo "=== $t: FAILED (log and crash input in $out/)"
    failed+=("$t")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} target(s) ran ${seconds}s without a finding"
