#!/usr/bin/env bash
# Agent down time during a self-upgrade of the supervisor: a supervisor of an older version (run
# through a stand-in systemctl that really starts and stops services) runs the agent, is told to
# upgrade to the build's development executable, and hands over; the new version then runs the
# agent. For each upgrade, inside fresh namespaces with a temporary home:
#   down_ms     from the old agent's end (the old supervisor's last "Killing process tree for PID" line)
#               to the new agent's start (the new supervisor's "App agent started: PID=" line),
#               from the time stamps of the two log files (milliseconds);
#   handover_ms from the trigger file's creation to the new agent's start.
# Usage: bench/self_upgrade.sh <old TavikSupervisorService> <its version> [build directory] [runs]
# The old executable must be built with the development signing key and error-tracking token
# (TAVIK_JWT_SIGNING_KEY, TAVIK_ROLLBAR_TOKEN) and a version other than the build's, e.g.
#   cmake -S . -B build-from -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_VERSION=1.6.5 \
#     -DTAVIK_JWT_SIGNING_KEY=<dev key> -DTAVIK_ROLLBAR_TOKEN=<dev token>
#   cmake --build build-from --target TavikSupervisorService
# Needs root, and the targets TavikSupervisorService-dev, tavik-devbackend and tavik-demo-agent.
set -euo pipefail
from=$(realpath "$1")
old_version=$2
build=$(realpath "${3:-build}")
runs=${4:-3}
key=$(sed -n 's/^TAVIK_DEV_JWT_SIGNING_KEY:[A-Z]*=//p' "$build/CMakeCache.txt")
token=$(sed -n 's/^TAVIK_DEV_ROLLBAR_TOKEN:[A-Z]*=//p' "$build/CMakeCache.txt")
new_version=$(sed -n 's/^TAVIK_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")

downs=(); handovers=()
for run in $(seq "$runs"); do
  work=$(mktemp -d)
  out=$(unshare --mount --pid --net --fork --mount-proc bash -s "$from" "$build" "$work" "$key" \
    "$token" "$new_version" "$old_version" <<'INNER'
set -euo pipefail
from=$1; build=$2; work=$3; key=$4; token=$5; new=$6; old=$7
mount -t tmpfs tmpfs /etc/systemd/system; mount -t tmpfs tmpfs /var/log; ip link set lo up
ip link add v0 type veth peer name v1; ip addr add 10.200.0.2/24 dev v0
ip link set v0 up; ip link set v1 up; ip route add default via 10.200.0.1

# A systemctl that runs each unit's ExecStart as a background process of its own session and
# stops it with SIGTERM.
mkdir -p "$work/bin" "$work/systemd"
cat > "$work/bin/systemctl" <<'SH'
#!/bin/bash
dir=$FAKE_SYSTEMD_DIR; cmd=$1; unit=${!#}; file=/etc/systemd/system/$unit; pidfile=$dir/$unit.pid
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*Z' /proc/$1/status; }
pid=$(cat "$pidfile" 2>/dev/null)
case $cmd in
  show) alive "$pid" && echo "$pid" || echo 0 ;;
  start)
    [ -f "$file" ] || exit 5
    alive "$pid" && exit 0
    exe=$(sed -n 's/^ExecStart=//p' "$file"); wd=$(sed -n 's/^WorkingDirectory=//p' "$file")
    (cd "$wd" && exec setsid $exe >>/var/log/$unit.out 2>&1 </dev/null) &
    echo $! > "$pidfile" ;;
  stop)
    rm -f "$pidfile"
    if alive "$pid"; then
      kill -TERM "$pid"
      for i in $(seq 500); do alive "$pid" || exit 0; sleep 0.02; done
      kill -KILL "$pid"
    fi ;;
esac
exit 0
SH
chmod 755 "$work/bin/systemctl"
export PATH="$work/bin:$PATH" FAKE_SYSTEMD_DIR=$work/systemd

"$build/tavik-devbackend" --data-dir "$work/backend" --jwt-key "$key" --rollbar-token "$token" \
  --http-port 8080 --agent-version 1.0.0 > "$work/backend.log" 2>&1 &
until [ -f "$work/backend/ready.json" ]; do sleep 0.01; done
api=http://127.0.0.1:8080/api/v1
admin() { curl -sf -X "$1" --data "$3" "http://127.0.0.1:8080/__admin$2" > /dev/null; }
admin POST /installers "{\"version\": \"$new\", \"executable\": \"$build/dev/TavikSupervisorService\"}"

H=$work/home
export TAVIK_HOME=$H TAVIK_API_BASE_URL=$api
export TAVIK_DOWNLOAD_BASE_URL=http://127.0.0.1:8080/download
export TAVIK_ROLLBAR_ENDPOINT=http://127.0.0.1:8080/api/1/item/
export DEMO_AGENT_LOG=$work/agent.log
mkdir -p "$H/$old"
cp "$from" "$H/$old/TavikSupervisorService"
ln -s "$H/$old/TavikSupervisorService" "$H/TavikSupervisorService"
agent_key=$(curl -sf "$api/agent/install/1001/key/" | tr -d '"')
printf '{"supervisor_id":"","env":"","apps":{"agent":{"id":"1001","name":"agent","env":"","version":"unknown","action":"","last_update_ts":0,"first_install_ts":0,"checksum":"","secret_key":"%s"}}}' \
  "$agent_key" > "$H/db.local"
agent='"agent":{"action_type":"install","version":"1.0.0","checksum":"auto"}'
admin PUT /config "{\"applications\":{$agent},\"next_request_interval_sec\":3600}"

"$H/TavikSupervisorService" -service install > "$work/install.out" 2>&1
"$H/TavikSupervisorService" -service start > /dev/null 2>&1
old_log=$H/logs/tavik-supervisor-$old.log
new_log=$H/logs/tavik-supervisor-$new.log
wait_for() {  # wait_for <text> <file>
  local end=$((SECONDS + 120))
  until grep -qF "$1" "$2" 2>/dev/null; do
    [ $SECONDS -lt $end ] || { echo "timeout waiting for '$1' in $2" >&2; tail -n 30 "$2" >&2; exit 1; }
    sleep 0.005
  done
}
wait_for "App agent started: PID=" "$old_log"
sleep 1
admin PUT /config "{\"applications\":{$agent,\"supervisor\":{\"action_type\":\"install\",\"version\":\"$new\",\"checksum\":\"auto\"}},\"next_request_interval_sec\":3600}"
start=$(date +%s%3N)
: > "$H/watched_files/update.txt"
wait_for "App agent started: PID=" "$new_log"
stamp_ms() { awk '{print $5" "$6}' | xargs -I{} date -d {} +%s%3N; }
killed=$(grep "Killing process tree for PID" "$old_log" | tail -n 1 | stamp_ms)
started=$(grep -m1 "App agent started: PID=" "$new_log" | stamp_ms)
echo "RESULT $((started - killed)) $((started - start))"
# Where the time went after the old agent's end, from the new version's log.
for p in "Old service version" "Single-instance lock acquired" "Update loop starting" \
         "First tick" "Getting supervisor config" "Supervisor config received" "Installing app"; do
  t=$(grep -F "$p" "$new_log" | head -n 1 | stamp_ms)
  [ -n "$t" ] && printf "'%s' %d; " "$p" $((t - killed))
done
echo
"$H/TavikSupervisorService" -service stop > /dev/null 2>&1 || true
INNER
  )
  rm -rf "$work"
  echo "$out" | tail -n 2
  set -- $(echo "$out" | grep '^RESULT')
  downs+=("$2"); handovers+=("$3")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
echo "down_ms samples: ${downs[*]}"
echo "down_ms median: $(median "${downs[@]}")"
echo "handover_ms samples: ${handovers[*]}"
