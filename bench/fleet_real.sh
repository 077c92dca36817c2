#!/usr/bin/env bash
# A small fleet of real supervisors through a backend outage: N development executables, each in
# network, PID and mount namespaces of its own with a MAC address of its own, poll one development
# backend over a bridge; the backend answers every configuration request with an error for the
# length of the outage. Records when every configuration request arrived, and the per-second
# counts, so that the fleet simulator (bench/fleet) can be run on the same scenario beside it
# (bench/fleet_compare.sh).
#
# Usage: bench/fleet_real.sh [flags]
#   --build DIR         build tree with dev/TavikSupervisorService and tavik-devbackend (build)
#   --hosts N           supervisors (36)
#   --interval S        the backend's next_request_interval_sec (600)
#   --outage-start S    seconds after the first start when the outage begins (900)
#   --outage S          its length in seconds (600)
#   --duration S        length of the whole run in seconds (2400)
#   --status CODE       the answer during the outage (503)
#   --spread            start the backend with --spread-intervals
#   --seed N            seed of the start phases (1)
#   --out DIR           where the results go (/tmp/tavik-fleet-real-<time>)
# Each host starts at a random moment within the first interval (its poll phase). Results in the
# output directory:
#   starts.csv          host,mac,start_s      (seconds after the run's zero, milliseconds)
#   requests.csv        t_s,host_id,status,interval   (every configuration request; the interval
#                                                      handed out, empty for a failed answer)
#   per_second.csv      second,requests,failed
#   run.json            the scenario: hosts, interval, outage, status, spread, zero (Unix ms)
#   requests.json       the backend's record of those requests, as its admin API lists them
# Needs root, ip, jq and curl.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
hosts=36
interval=600
outage_start=900
outage=600
duration=2400
status=503
spread=0
seed=1
out=/tmp/tavik-fleet-real-$(date +%Y%m%d-%H%M%S)
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --hosts) hosts=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --outage-start) outage_start=$2; shift 2 ;;
    --outage) outage=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --status) status=$2; shift 2 ;;
    --spread) spread=1; shift ;;
    --seed) seed=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "unknown flag $1" >&2; exit 2 ;;
  esac
done
[ "$hosts" -ge 1 ] && [ "$hosts" -le 250 ] || { echo "--hosts must be 1..250" >&2; exit 2; }
build=$(realpath "$build")
for f in "$build/dev/TavikSupervisorService" "$build/tavik-devbackend"; do
  [ -x "$f" ] || { echo "missing $f (build TavikSupervisorService-dev tavik-devbackend)" >&2; exit 1; }
done
key=$(sed -n 's/^TAVIK_DEV_JWT_SIGNING_KEY:[A-Z]*=//p' "$build/CMakeCache.txt")
token=$(sed -n 's/^TAVIK_DEV_ROLLBAR_TOKEN:[A-Z]*=//p' "$build/CMakeCache.txt")
mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d /tmp/tavik-fleet-real.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "fleet run: $hosts hosts, interval $interval s, outage of $outage s (status $status) at" \
  "$outage_start s, $duration s in all, spreading $([ "$spread" = 1 ] && echo on || echo off);" \
  "results in $out"

# The run itself, in namespaces of its own (a file, so that nothing it starts reads its text).
cat > "$work/inner.sh" <<'INNER'
set -euo pipefail
build=$1; hosts=$2; interval=$3; outage_start=$4; outage=$5; duration=$6; status=$7; spread=$8
seed=$9; out=${10}; work=${11}; key=${12}; token=${13}
mount -t tmpfs tmpfs /etc/systemd/system
mkdir -p /Library && mount -t tmpfs tmpfs /Library
mount -t tmpfs tmpfs /var/log
ip link set lo up
# One bridge that every host's veth joins; the backend listens on its address.
ip link add br0 type bridge
ip addr add 10.200.0.1/16 dev br0
ip link set br0 up

flags=(--listen 10.200.0.1 --http-port 8080 --rollbar-token "$token")
[ "$spread" = 1 ] && flags+=(--spread-intervals)
"$build/tavik-devbackend" --data-dir "$work/backend" --jwt-key "$key" "${flags[@]}" \
  > "$work/backend.log" 2>&1 &
for _ in $(seq 500); do [ -s "$work/backend/ready.json" ] && break; sleep 0.02; done
[ -s "$work/backend/ready.json" ] || { cat "$work/backend.log"; exit 1; }
admin="http://10.200.0.1:8080/__admin"
adm() {
  local args=(-sS --noproxy '*' --max-time 150 --fail-with-body -X "$1")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  curl "${args[@]}" "$admin$2"
}
adm PUT /config "{\"applications\": {}, \"next_request_interval_sec\": $interval}" > /dev/null

# Every host: its namespaces, held at a FIFO until its start time, then the supervisor.
pids=()
for i in $(seq "$hosts"); do
  h=$work/h$i
  mkdir -p "$h/home"
  mkfifo "$h/go"
  unshare --net --pid --mount --fork --mount-proc --kill-child env -i PATH="$PATH" \
    TAVIK_HOME="$h/home" TAVIK_API_BASE_URL=http://10.200.0.1:8080/api/v1 \
    TAVIK_DOWNLOAD_BASE_URL=http://10.200.0.1:8080/download \
    TAVIK_ROLLBAR_ENDPOINT=http://10.200.0.1:8080/api/1/item/ \
    bash -c 'read -r _ < "$1"; exec "$2" > "$3" 2>&1' - "$h/go" \
    "$build/dev/TavikSupervisorService" "$h/supervisor.out" &
  pid=$!
  pids+=("$pid")
  # The link must go to the new network namespace, not to ours before unshare made it.
  until [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
  mac=$(printf '02:00:00:00:%02x:%02x' $(( i / 256 )) $(( i % 256 )))
  ip link add "h$i" type veth peer name "p$i"
  ip link set "h$i" master br0 up
  ip link set "p$i" netns "$pid"
  nsenter -t "$pid" -n sh -c "
    ip link set lo up && ip link set p$i name eth0 && ip link set eth0 address $mac &&
    ip addr add 10.200.$(( i / 250 + 1 )).$(( i % 250 + 1 ))/16 dev eth0 && ip link set eth0 up &&
    ip route add default via 10.200.0.1"
  echo "$i,$mac" >> "$work/macs.csv"
done

# Start phases: uniform over the first interval, in the order of the hosts.
RANDOM=$seed
for i in $(seq "$hosts"); do
  echo "$(( (RANDOM * 32768 + RANDOM) % (interval * 1000) )) $i"
done | sort -n > "$work/phases"

now_ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }
zero=$(now_ms)
sleep_until() {  # milliseconds after zero
  local left=$(( zero + $1 - $(now_ms) ))
  [ "$left" -gt 0 ] && sleep "$(printf '%d.%03d' $(( left / 1000 )) $(( left % 1000 )))"
  return 0
}

# The launcher and the outage run side by side.
(
  while read -r phase i; do
    sleep_until "$phase"
    echo go > "$work/h$i/go"
    echo "$i,$(( $(now_ms) - zero ))" >> "$work/started"
  done < "$work/phases"
) &
launcher=$!
sleep_until $(( outage_start * 1000 ))
adm POST /faults "{\"endpoint\": \"configuration\", \"kind\": \"status\", \"status\": $status}" \
  > /dev/null
outage_from=$(( $(now_ms) - zero ))
echo "outage from $outage_from ms"
sleep_until $(( (outage_start + outage) * 1000 ))
adm DELETE /faults > /dev/null
outage_to=$(( $(now_ms) - zero ))
echo "outage until $outage_to ms"
wait "$launcher"
sleep_until $(( duration * 1000 ))

adm GET "/requests?endpoint=configuration" > "$work/requests.json"
cp "$work/requests.json" "$out/requests.json"
# Each host's namespaces end with its unshare process (--kill-child).
kill -KILL "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true

# Results: times relative to zero, in seconds with milliseconds.
join -t, <(sort -t, -k1,1 "$work/macs.csv") <(sort -t, -k1,1 "$work/started") |
  sort -t, -k1,1n | awk -F, 'BEGIN { print "host,mac,start_s" }
    { printf "%d,%s,%.3f\n", $1, $2, $3 / 1000 }' > "$out/starts.csv"
jq -r --argjson zero "$zero" '
  .requests[] | (.time | capture("^(?<s>[^.Z]+)([.](?<ms>[0-9]+))?Z$")) as $t |
    [ (((($t.s + "Z") | fromdate) * 1000 + (($t.ms // "0") | tonumber)) - $zero) / 1000,
          (.json.applications.supervisor.id // 0), .status,
          (if .status == 200 then (.response_body | fromjson | .next_request_interval_sec)
           else "" end) ] | @csv' "$work/requests.json" |
  awk 'BEGIN { print "t_s,host_id,status,interval" } { print }' > "$out/requests.csv"
awk -F, -v d="$duration" 'NR > 1 { s = int($1); n[s]++; if ($3 != 200) f[s]++ }
  END { print "second,requests,failed"; for (i = 0; i < d; i++) printf "%d,%d,%d\n", i, n[i], f[i] }' \
  "$out/requests.csv" > "$out/per_second.csv"
jq -n --argjson hosts "$hosts" --argjson interval "$interval" --argjson from "$outage_from" \
  --argjson to "$outage_to" --argjson status "$status" --argjson spread "$spread" \
  --argjson duration "$duration" --argjson zero "$zero" \
  '{hosts: $hosts, interval: $interval, outage_from_ms: $from, outage_to_ms: $to,
    status: $status, spread: ($spread == 1), duration: $duration, zero_unix_ms: $zero}' \
  > "$out/run.json"
polls=$(( $(wc -l < "$out/requests.csv") - 1 ))
failed=$(awk -F, 'NR > 1 && $3 != 200' "$out/requests.csv" | wc -l)
echo "FIGURE real_configuration_requests $polls (failed $failed)"
# Every supervisor must have run to the end.
for i in $(seq "$hosts"); do
  grep -q "Next request interval" "$work/h$i/supervisor.out" ||
    { echo "host $i never finished a cycle:"; tail -20 "$work/h$i/supervisor.out"; exit 1; }
done
INNER
unshare --mount --pid --net --fork --mount-proc --kill-child bash "$work/inner.sh" \
  "$build" "$hosts" "$interval" "$outage_start" "$outage" "$duration" "$status" "$spread" \
  "$seed" "$out" "$work" "$key" "$token" < /dev/null
echo "results in $out"
