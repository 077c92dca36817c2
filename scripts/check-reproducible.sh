#!/usr/bin/env bash
# Checks that a release is reproducible: builds the package of this checkout's commit with
# scripts/package.sh twice, from two clones in two different folders, and compares the two
# packages byte for byte. Slow (two full builds without a compiler cache), so it is not part of
# the test suite: run it before a release.
#
#   scripts/check-reproducible.sh [VERSION] [--os linux|darwin] [--settings FILE]
#
# VERSION defaults to the build's default version. The settings are package.sh's (a settings file,
# or TAVIK_JWT_SIGNING_KEY and TAVIK_ROLLBAR_TOKEN in the environment); without a signing key and
# token both builds get the same throwaway pair. Uncommitted changes are not part of the check.
# Exit status 0 when the packages are identical; both SHA-256 are printed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)

version=
os=linux
settings=
while [[ $# -gt 0 ]]; do
  case $1 in
    --os) os=$2; shift 2 ;;
    --settings) settings=$(realpath "$2"); shift 2 ;;
    -*) echo "usage: $0 [VERSION] [--os linux|darwin] [--settings FILE]" >&2; exit 2 ;;
    *) version=$1; shift ;;
  esac
done
if [[ -z $version ]]; then
  version=$(sed -n 's/^set(TAVIK_VERSION "\([0-9.]*\)".*/\1/p' "$src/CMakeLists.txt")
fi
commit=$(git -C "$src" rev-parse HEAD)
if [[ -n $(git -C "$src" status --porcelain --untracked-files=no) ]]; then
  echo "check-reproducible: warning: uncommitted changes are not part of the check" >&2
fi
if [[ -z $settings && -z ${TAVIK_JWT_SIGNING_KEY:-} ]]; then
  TAVIK_JWT_SIGNING_KEY=$(openssl rand -base64 32)
  TAVIK_ROLLBAR_TOKEN=$(openssl rand -hex 16)
  export TAVIK_JWT_SIGNING_KEY TAVIK_ROLLBAR_TOKEN
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Two folders whose paths differ in name and length.
dirs=("$work/one" "$work/second/build-tree")
sums=()
for dir in "${dirs[@]}"; do
  mkdir -p "$(dirname "$dir")"
  git clone -q --no-checkout "$src" "$dir"
  git -C "$dir" checkout -q --detach "$commit"
  echo "=== Building $version ($os) of $commit in $dir"
  start=$SECONDS
  "$dir/scripts/package.sh" "$version" --os "$os" ${settings:+--settings "$settings"} \
    --out "$dir/dist" > "$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
  name=$(cd "$dir/dist" && ls -- *.sha256)
  sums+=("$(cut -d' ' -f1 "$dir/dist/$name")")
  echo "=== ${sums[-1]}  ${name%.sha256} ($((SECONDS - start)) s)"
done
a=${dirs[0]}/dist/${name%.sha256}
b=${dirs[1]}/dist/${name%.sha256}
if cmp -s "$a" "$b"; then
  echo "=== REPRODUCIBLE: both builds of $commit give SHA-256 ${sums[0]}"
  exit 0
fi
echo "=== NOT REPRODUCIBLE: ${sums[0]} and ${sums[1]}" >&2
for p in "$a" "$b"; do
  mkdir -p "$p.x"
  if [[ $os == darwin ]]; then
    bsdtar -xf "$p" -C "$p.x" && mkdir -p "$p.x/root" && bsdtar -xf "$p.x/Payload" -C "$p.x/root"
  else
    tar -xzf "$p" -C "$p.x"
  fi
done
exe=$(cd "$a.x" && find . -name TavikSupervisorService)
cmp "$a.x/$exe" "$b.x/$exe" >&2 && echo "(the executables are identical: the archives differ)" >&2
cmp -l "$a.x/$exe" "$b.x/$exe" 2>/dev/null | head -n 20 >&2 || true
exit 1
