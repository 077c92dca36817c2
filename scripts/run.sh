#!/usr/bin/env bash
# The demo: builds the supervisor's development executable and the development backend, starts the
# backend on 127.0.0.1 and runs the supervisor against it in the foreground, as root, with a home
# directory of its own (default ./run-home, or TAVIK_HOME). Ctrl-C stops both. Extra arguments
# are passed to the supervisor.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) != 0 ]]; then
  echo "The supervisor runs as root: sudo $0" >&2
  exit 2
fi

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target TavikSupervisorService-dev tavik-devbackend \
  tavik-demo-agent

# The development executable signs with this key; the backend checks it.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" build/CMakeCache.txt; }
jwt_key=$(cache_value TAVIK_DEV_JWT_SIGNING_KEY)
rollbar_token=$(cache_value TAVIK_DEV_ROLLBAR_TOKEN)

home=${TAVIK_HOME:-$PWD/run-home}
backend_dir=${TAVIK_DEMO_BACKEND_DIR:-$PWD/run-backend}
mkdir -p "$home" "$backend_dir"
rm -f "$backend_dir/ready.json"

backend_pid=
stop_backend() {
  if [[ -n $backend_pid ]]; then
    kill -TERM "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
}
trap stop_backend EXIT

build/tavik-devbackend --data-dir "$backend_dir" --jwt-key "$jwt_key" \
  --rollbar-token "$rollbar_token" >"$backend_dir/backend.log" 2>&1 &
backend_pid=$!
for _ in $(seq 1000); do
  [[ -f $backend_dir/ready.json ]] && break
  kill -0 "$backend_pid" 2>/dev/null || { cat "$backend_dir/backend.log" >&2; exit 1; }
  sleep 0.01
done
[[ -f $backend_dir/ready.json ]] || { echo "the development backend did not start" >&2; exit 1; }
base_url=$(grep -o '"base_url": *"[^"]*"' "$backend_dir/ready.json" | head -1 | cut -d'"' -f4)

export TAVIK_HOME=$home
export TAVIK_API_BASE_URL=$base_url/api/v1
export TAVIK_DOWNLOAD_BASE_URL=$base_url/download
export TAVIK_ROLLBAR_ENDPOINT=$base_url/api/1/item/

cat <<EOF
=== Development backend at $base_url (log: $backend_dir/backend.log)
=== Supervisor home: $home
=== The supervisor registers, then polls every next_request_interval_sec seconds. Meanwhile:
===   poll now:            touch $home/watched_files/update.txt
===   change the answers:  edit $backend_dir/config.json (read at every poll)
===   see the requests:    curl -s $base_url/__admin/requests
=== Ctrl-C stops the supervisor and the backend.
EOF
# In the foreground, so that Ctrl-C reaches it; the backend is stopped on the way out.
status=0
build/dev/TavikSupervisorService "$@" || status=$?
exit "$status"
