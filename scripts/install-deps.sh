#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need: the tool chain, the libraries and
# every command the tests and scripts run (a bare Debian 12 has only the essential ones). Idempotent
# and quiet when everything is present. Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail

packages=(
  # Building (ccache: scripts/test.sh compiles through it when present).
  g++ cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libarchive-dev zlib1g-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # Run by the tests and scripts: the sandbox (unshare, mount, ip, ss), the end-to-end scripts
  # (jq and curl against the development backend's admin API, ps/pgrep, zip/unzip, openssl,
  # bsdtar reading the release packages).
  ca-certificates openssl iproute2 util-linux mount procps zip unzip jq curl libarchive-tools
  # The real service manager the end-to-end tests boot in a sandbox.
  systemd
  # The HTTP/2 server (nghttpd) the transfer tests run in a sandbox.
  nghttp2-server
  # The real proxy the end-to-end tests start in their sandboxes (with a configuration of their
  # own; Debian also starts its own service on the host, answering loopback clients only).
  squid
  # Release signing (scripts/package.sh), the development backend's package signatures and the
  # tests' signer, an implementation of the format that is not the product's.
  minisign
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
