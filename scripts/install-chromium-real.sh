#!/usr/bin/env bash
# Installs the host's Chromium for real through the browser application (on Debian: the Apt
# installer, "apt-get update" and "apt-get install -y chromium"), then checks the link and the
# version file it leaves in a temporary home. Needs root and the network; a large download.
# Not part of the test suite: run it by hand.
#
#   scripts/install-chromium-real.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [[ $(id -u) -ne 0 ]]; then
  echo "install-chromium-real: must run as root" >&2
  exit 2
fi
cmake --build "$build" --target chromium_test
exec "$build/chromium_test" --gtest_also_run_disabled_tests \
  --gtest_filter='RealInstallTest.DISABLED_InstallsChromiumWithTheHostsPackageManager'
