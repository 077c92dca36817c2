#!/usr/bin/env bash
# The update loop against the development backend, inside fresh namespaces with a temporary home:
#   trigger_to_request_ms  time from creating watched_files/update.txt to the configuration request
#                          answered by the backend (the time stamp of its log line, milliseconds),
#                          over <runs> triggers; the start is read just before the file is
#                          created, so the figure includes that time stamp's own cost (about 1 ms);
#   idle_*                 over <idle seconds> of a service waiting on a 3600 s interval: voluntary
#                          context switches and CPU time of the whole process (and per thread),
#                          and its resident memory.
# Usage: bench/update_loop.sh [build directory] [runs] [idle seconds] [http|https]
# With https the supervisor talks TLS to the backend, whose CA it trusts through a bind mount over
# /etc/ssl/certs/ca-certificates.crt inside the namespace.
# Needs root, and the targets TavikSupervisorService-dev and tavik-devbackend built.
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-30}
idle=${3:-60}
scheme=${4:-http}
key=$(sed -n 's/^TAVIK_DEV_JWT_SIGNING_KEY:[A-Z]*=//p' "$build/CMakeCache.txt")
token=$(sed -n 's/^TAVIK_DEV_ROLLBAR_TOKEN:[A-Z]*=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare --mount --pid --net --fork --mount-proc bash -s "$build" "$runs" "$idle" "$work" "$key" \
  "$token" "$scheme" <<'INNER'
set -euo pipefail
build=$1; runs=$2; idle=$3; work=$4; key=$5; token=$6; scheme=$7
mount -t tmpfs tmpfs /etc/systemd/system; mount -t tmpfs tmpfs /var/log; ip link set lo up
ip link add v0 type veth peer name v1; ip addr add 10.200.0.2/24 dev v0
ip link set v0 up; ip link set v1 up; ip route add default via 10.200.0.1

tls=()
[ "$scheme" = https ] && tls=(--tls --https-port 8443)
"$build/tavik-devbackend" --data-dir "$work/backend" --jwt-key "$key" --rollbar-token "$token" \
  --http-port 8080 "${tls[@]}" > "$work/backend.log" 2>&1 &
until [ -f "$work/backend/ready.json" ]; do sleep 0.01; done
api=http://127.0.0.1:8080/api/v1
if [ "$scheme" = https ]; then
  mount --bind "$work/backend/certs/ca.pem" /etc/ssl/certs/ca-certificates.crt
  api=https://127.0.0.1:8443/api/v1
fi
admin() {
  local body=${3:-}
  exec 3<>/dev/tcp/127.0.0.1/8080
  printf '%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s' \
    "$1" "$2" "${#body}" "$body" >&3
  sed '1,/^\r$/d' <&3
  exec 3<&-
}
admin PUT /__admin/config '{"applications": {}, "next_request_interval_sec": 3600}' > /dev/null

export TAVIK_HOME=$work/home TAVIK_API_BASE_URL=$api
export TAVIK_DOWNLOAD_BASE_URL=http://127.0.0.1:8080/download
export TAVIK_ROLLBAR_ENDPOINT=http://127.0.0.1:8080/api/1/item/
mkdir -p "$TAVIK_HOME"
"$build/dev/TavikSupervisorService" > "$work/sup.log" 2>&1 &
pid=$!
cycles() { grep -c "Daemon: Next request interval" "$work/sup.log" || true; }
await_cycles() { until [ "$(cycles)" -ge "$1" ]; do sleep 0.002; done; }
await_cycles 1

# Trigger latency.
samples=()
for i in $(seq "$runs"); do
  start=$(date +%s%3N)
  : > "$TAVIK_HOME/watched_files/update.txt"
  # The first cycle and i - 1 triggers came before: request i + 1 is this trigger's. The
  # backend's log line for it carries a time stamp in milliseconds, taken once it has answered.
  admin GET "/__admin/requests?endpoint=configuration&min=$(( i + 1 ))&timeout_ms=10000" > /dev/null
  until [ "$(grep -c '\[configuration\]' "$work/backend.log")" -gt "$i" ]; do sleep 0.001; done
  arrived=$(grep '\[configuration\]' "$work/backend.log" | sed -n "$(( i + 1 ))p" |
            awk '{print $5" "$6" "$4}' | xargs -I{} date -d {} +%s%3N)
  samples+=($(( arrived - start )))
  await_cycles $(( i + 1 ))
done
sorted=$(printf '%s\n' "${samples[@]}" | sort -n)
echo "trigger_to_request_ms samples: $(echo $sorted)"
echo "trigger_to_request_ms median: $(printf '%s\n' $sorted | sed -n "$(( (runs + 1) / 2 ))p")"

# Idle service on a 3600 s interval.
sleep 1
vcs() { cat /proc/$pid/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
per_thread() {
  for t in /proc/$pid/task/*; do
    printf '%s:%s ' "${t##*/}" "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")"
  done
}
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
cpu_ns() { cat /proc/$pid/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
v0=$(vcs); t0=$(ticks); n0=$(cpu_ns); threads0=$(per_thread)
sleep "$idle"
v1=$(vcs); t1=$(ticks); n1=$(cpu_ns); threads1=$(per_thread)
hz=$(getconf CLK_TCK)
echo "idle_seconds $idle"
echo "idle_voluntary_context_switches $(( v1 - v0 ))"
echo "idle_cpu_ms_from_stat $(( (t1 - t0) * 1000 / hz ))"
echo "idle_cpu_us_from_schedstat $(( (n1 - n0) / 1000 ))"
echo "idle_threads_before $threads0"
echo "idle_threads_after  $threads1"
echo "idle_rss_kib $(awk '/VmRSS/ {print $2}' /proc/$pid/status)"
grep -E '^(Rss|Pss|Anonymous|Shared_Clean|Private_Clean|Private_Dirty)' /proc/$pid/smaps_rollup | tr -s ' ' | paste -sd' ' | sed 's/^/idle_smaps /'
echo "threads $(ls /proc/$pid/task | wc -l)"
echo "polls_during_idle $(( $(cycles) - runs - 1 ))"
kill -TERM $pid; wait $pid
INNER
