#!/usr/bin/env bash
# Agent down time during a version change: the running service is told to move the agent between
# two versions whose packages hold the demo agent and <MiB> of incompressible filler, against the
# development backend, inside fresh namespaces with a temporary home. For each change:
#   down_ms    from the old agent's end (the supervisor's "Killing process tree for PID" line
#              for it) to the new agent's start (its "App agent started: PID=" line), from the
#              time stamps of the supervisor's log (milliseconds);
#   change_ms  from the trigger file's creation to the new agent's start (download, check,
#              extraction and the switch).
# Usage: bench/agent_version_change.sh [build directory] [runs] [MiB]
# Needs root, and the targets TavikSupervisorService-dev, tavik-devbackend and tavik-demo-agent.
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-5}
mib=${3:-50}
key=$(sed -n 's/^TAVIK_DEV_JWT_SIGNING_KEY:[A-Z]*=//p' "$build/CMakeCache.txt")
token=$(sed -n 's/^TAVIK_DEV_ROLLBAR_TOKEN:[A-Z]*=//p' "$build/CMakeCache.txt")
sign_key=$(sed -n 's/^TavikSupervisor_SOURCE_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")/tools/dev_secrets/dev_release.key
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare --mount --pid --net --fork --mount-proc bash -s "$build" "$runs" "$mib" "$work" "$key" \
  "$token" "$sign_key" <<'INNER'
set -euo pipefail
build=$1; runs=$2; mib=$3; work=$4; key=$5; token=$6; sign_key=$7
mount -t tmpfs tmpfs /etc/systemd/system; mount -t tmpfs tmpfs /var/log; ip link set lo up
ip link add v0 type veth peer name v1; ip addr add 10.200.0.2/24 dev v0
ip link set v0 up; ip link set v1 up; ip route add default via 10.200.0.1

arch=$(uname -m); case $arch in x86_64) arch=amd64 ;; aarch64) arch=arm64 ;; esac
pkgdir=$work/backend/downloads/agentv2/linux
mkdir -p "$pkgdir"
for v in 3.0.0 4.0.0; do
  python3 - "$build/tavik-demo-agent" "$pkgdir/tavik-software-agentv2-$v-linux-$arch.zip" "$mib" <<'PY'
import os, sys, zipfile
agent, out, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    info = zipfile.ZipInfo("tavik-agent"); info.external_attr = 0o755 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, open(agent, "rb").read())
    info = zipfile.ZipInfo("data/filler.bin"); info.external_attr = 0o644 << 16
    info.compress_type = zipfile.ZIP_STORED
    z.writestr(info, os.urandom(mib * 1024 * 1024))
PY
  # The development executable trusts the development release key only for signed packages.
  minisign -S -s "$sign_key" \
    -m "$pkgdir/tavik-software-agentv2-$v-linux-$arch.zip" \
    -t "tavik-package agent $v linux $arch" < /dev/null > /dev/null
done

"$build/tavik-devbackend" --data-dir "$work/backend" --jwt-key "$key" --rollbar-token "$token" \
  --http-port 8080 > "$work/backend.log" 2>&1 &
until [ -f "$work/backend/ready.json" ]; do sleep 0.01; done
api=http://127.0.0.1:8080/api/v1
config() { curl -sf -X PUT --data "$1" http://127.0.0.1:8080/__admin/config > /dev/null; }
install() {
  config "{\"applications\":{\"agent\":{\"action_type\":\"install\",\"version\":\"$1\",
    \"checksum\":\"auto\"}},\"next_request_interval_sec\":3600}"
}

export TAVIK_HOME=$work/home TAVIK_API_BASE_URL=$api
export TAVIK_DOWNLOAD_BASE_URL=http://127.0.0.1:8080/download
export TAVIK_ROLLBAR_ENDPOINT=http://127.0.0.1:8080/api/1/item/
export DEMO_AGENT_LOG=$work/agent.log
mkdir -p "$TAVIK_HOME"
agent_key=$(curl -sf "$api/agent/install/1001/key/" | tr -d '"')
printf '{"supervisor_id":"","env":"","apps":{"agent":{"id":"1001","name":"agent","env":"","version":"unknown","action":"","last_update_ts":0,"first_install_ts":0,"checksum":"","secret_key":"%s"}}}' \
  "$agent_key" > "$TAVIK_HOME/db.local"
install 3.0.0
log=$work/sup.log
"$build/dev/TavikSupervisorService" > "$log" 2>&1 &
pid=$!
starts() { grep -c "App agent started: PID=" "$log" || true; }
await_starts() {
  local end=$((SECONDS + 300))
  until [ "$(starts)" -ge "$1" ]; do
    [ $SECONDS -lt $end ] || { echo "no agent start $1"; tail -n 40 "$log"; exit 1; }
    sleep 0.005
  done
}
await_starts 1
stamp_ms() { awk '{print $5" "$6}' | xargs -I{} date -d {} +%s%3N; }

downs=(); changes=()
for i in $(seq "$runs"); do
  if [ $((i % 2)) = 1 ]; then install 4.0.0; else install 3.0.0; fi
  start=$(date +%s%3N)
  : > "$TAVIK_HOME/watched_files/update.txt"
  await_starts $((i + 1))
  started=$(grep "App agent started: PID=" "$log" | sed -n "$((i + 1))p" | stamp_ms)
  # The old agent's end: the last group kill logged before the new agent's start.
  line=$(grep -n "App agent started: PID=" "$log" | sed -n "$((i + 1))p" | cut -d: -f1)
  killed=$(head -n "$line" "$log" | grep "Killing process tree for PID" | tail -n 1 | stamp_ms)
  downs+=($((started - killed))); changes+=($((started - start)))
  # Where the time went, relative to the old agent's end (negative: before it).
  phases=""
  for p in "Downloading agent from" "Checksum validity" "Unzipping completed" \
           "Waiting up to" "Agent process confirmed exited"; do
    t=$(head -n "$line" "$log" | { grep -F "$p" || true; } | tail -n 1 | stamp_ms)
    [ -n "$t" ] && phases="$phases '$p' $((t - killed));"
  done
  echo "run $i: down $((started - killed)) ms;$phases"
  sleep 1
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
echo "package_mib $mib"
echo "down_ms samples: ${downs[*]}"
echo "down_ms median: $(median "${downs[@]}") max: $(printf '%s\n' "${downs[@]}" | sort -n | tail -1)"
echo "change_ms samples: ${changes[*]}"
echo "change_ms median: $(median "${changes[@]}")"
kill -TERM $pid; wait $pid || true
INNER
