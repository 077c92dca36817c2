#!/usr/bin/env bash
# The service under the real systemd (booted in a namespace sandbox, tests/testing/
# systemd_sandbox.sh) against the development backend:
#   start_to_ready_ms   how long `-service start` takes, that is until the service reported
#                       READY=1 (systemctl start waits for it), over <runs> starts;
#   idle_*              over <idle seconds> of a service waiting on a 3600 s interval with the
#                       watchdog on: voluntary context switches of the whole process (per minute
#                       too), CPU time, and the watchdog pings systemd received (its
#                       WatchdogTimestamp moving).
# Usage: bench/systemd_service.sh [build directory] [runs] [idle seconds] [WatchdogSec]
# WatchdogSec defaults to the unit's own 600; a smaller value is set through a drop-in.
# Needs root, and the targets TavikSupervisorService-dev and tavik-devbackend built.
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-5}
idle=${3:-60}
watchdog=${4:-600}
src=$(realpath "$(dirname "$0")/..")
key=$(sed -n 's/^TAVIK_DEV_JWT_SIGNING_KEY:[A-Z]*=//p' "$build/CMakeCache.txt")
token=$(sed -n 's/^TAVIK_DEV_ROLLBAR_TOKEN:[A-Z]*=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^TAVIK_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare --mount --pid --net --fork --mount-proc bash -s "$build" "$runs" "$idle" "$watchdog" \
  "$work" "$key" "$token" "$version" "$src" <<'INNER'
set -euo pipefail
build=$1; runs=$2; idle=$3; watchdog=$4; work=$5; key=$6; token=$7; version=$8; src=$9
mount -t tmpfs tmpfs /etc/systemd/system; mount -t tmpfs tmpfs /var/log; ip link set lo up
ip link add v0 type veth peer name v1; ip addr add 10.200.0.2/24 dev v0
ip link set v0 up; ip link set v1 up; ip route add default via 10.200.0.1
source "$src/tests/testing/systemd_sandbox.sh"

mkdir -p "$work/backend"
printf '{"applications": {}, "next_request_interval_sec": 3600}' > "$work/backend/config.json"
"$build/tavik-devbackend" --data-dir "$work/backend" --jwt-key "$key" --rollbar-token "$token" \
  --http-port 8080 > "$work/backend.log" 2>&1 &
until [ -f "$work/backend/ready.json" ]; do sleep 0.01; done
boot_systemd "$work" || exit 1
trap halt_systemd EXIT
export TAVIK_API_BASE_URL=http://127.0.0.1:8080/api/v1
export TAVIK_DOWNLOAD_BASE_URL=http://127.0.0.1:8080/download
export TAVIK_ROLLBAR_ENDPOINT=http://127.0.0.1:8080/api/1/item/
sd systemctl set-environment TAVIK_API_BASE_URL=$TAVIK_API_BASE_URL \
  TAVIK_DOWNLOAD_BASE_URL=$TAVIK_DOWNLOAD_BASE_URL TAVIK_ROLLBAR_ENDPOINT=$TAVIK_ROLLBAR_ENDPOINT

home=$work/home
mkdir -p "$home/$version"
cp "$build/dev/TavikSupervisorService" "$home/$version/TavikSupervisorService"
ln -s "$home/$version/TavikSupervisorService" "$home/TavikSupervisorService"
unit=com.tavik.supervisor-$version.service
if [ "$watchdog" != 600 ]; then
  mkdir -p "/etc/systemd/system/$unit.d"
  printf '[Service]\nWatchdogSec=%s\n' "$watchdog" > "/etc/systemd/system/$unit.d/watchdog.conf"
fi
sd "$home/TavikSupervisorService" -service install > "$work/install.log" 2>&1

samples=()
for i in $(seq "$runs"); do
  t0=$(date +%s%N)
  sd "$home/TavikSupervisorService" -service start > /dev/null 2>&1
  t1=$(date +%s%N)
  samples+=($(( (t1 - t0) / 1000000 )))
  [ "$i" = "$runs" ] || sd "$home/TavikSupervisorService" -service stop > /dev/null 2>&1
done
sorted=$(printf '%s\n' "${samples[@]}" | sort -n)
echo "start_to_ready_ms samples: $(echo $sorted)"
echo "start_to_ready_ms median: $(printf '%s\n' $sorted | sed -n "$(( (runs + 1) / 2 ))p")"

show() { sd systemctl show -p "$1" --value "$unit"; }
pid=$(show MainPID)
until [[ "$(show StatusText)" == "Last poll "* ]]; do sleep 0.05; done
sleep 1
vcs() { sd sh -c "cat /proc/$pid/task/*/status" | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
cpu_ns() { sd sh -c "cat /proc/$pid/task/*/schedstat" | awk '{s += $1} END {printf "%d", s}'; }
pings=0
last=$(show WatchdogTimestampMonotonic)
v0=$(vcs); n0=$(cpu_ns)
end=$((SECONDS + idle))
# Watches systemd's record of the last ping once a second; the supervisor itself is not touched.
while [ $SECONDS -lt $end ]; do
  sleep 1
  now=$(show WatchdogTimestampMonotonic)
  [ "$now" != "$last" ] && pings=$((pings + 1))
  last=$now
done
v1=$(vcs); n1=$(cpu_ns)
echo "watchdog_sec $watchdog"
echo "idle_seconds $idle"
echo "idle_voluntary_context_switches $(( v1 - v0 ))"
echo "idle_wakeups_per_minute $(awk -v n=$(( v1 - v0 )) -v s="$idle" 'BEGIN {printf "%.2f", n * 60 / s}')"
echo "idle_cpu_us $(( (n1 - n0) / 1000 ))"
echo "idle_watchdog_pings $pings"
echo "threads $(sd ls /proc/$pid/task | wc -l)"
echo "status: $(show StatusText)"
sd "$home/TavikSupervisorService" -service uninstall > /dev/null 2>&1
INNER
