#!/usr/bin/env bash
# Start-up time (process start to "Starting service") and resident memory of the idle service
# body. Runs the executable as root inside fresh namespaces with a temporary home.
# Usage: bench/service_start.sh [path to TavikSupervisorService] [runs]
# The default is the development executable: a product build without an error-tracking token
# ends its update loop at once by design, so its idle body cannot be measured.
set -euo pipefail
bin=$(realpath "${1:-build/dev/TavikSupervisorService}")
runs=${2:-10}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
unshare --mount --pid --net --fork --mount-proc bash -s "$bin" "$runs" "$home" <<'INNER'
bin=$1; runs=$2; home=$3
mount -t tmpfs tmpfs /etc/systemd/system; mount -t tmpfs tmpfs /var/log; ip link set lo up
export TAVIK_HOME=$home
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  "$bin" > "$home/out.log" 2>&1 &
  pid=$!
  until grep -q "Service: Starting service" "$home/out.log" 2>/dev/null; do sleep 0.001; done
  # The log line's own time stamp (milliseconds) against the time just before the process started.
  stamp=$(grep -m1 "Service: Starting service" "$home/out.log" | awk '{print $5" "$6}')
  logged=$(date -d "$stamp" +%s%N)
  echo "start_to_starting_service_ms $(( (logged - start) / 1000000 ))"
  if [ "$i" = "$runs" ]; then
    sleep 2
    echo "idle_rss_kib $(awk '/VmRSS/ {print $2}' /proc/$pid/status)"
    echo "threads $(ls /proc/$pid/task | wc -l)"
  fi
  kill -TERM $pid; wait $pid
done
INNER
