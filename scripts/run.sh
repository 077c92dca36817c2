#!/usr/bin/env bash
# The demo: builds the supervisor's development executable and the development backend, and runs
# both, as root, in namespaces of their own (processes, mounts, network): the supervisor sees and
# touches none of the host's processes (its orphan sweep and duplicate-agent check find only its
# own), and its backend listens on the namespace's own 127.0.0.1. The home directory is the host's
# ./run-home (or TAVIK_HOME), the backend's files ./run-backend (or TAVIK_DEMO_BACKEND_DIR).
#
#   sudo scripts/run.sh [supervisor flags...]       runs the demo in the foreground; Ctrl-C ends it
#   sudo scripts/run.sh exec [--] COMMAND [ARGS...]  runs COMMAND inside the running demo, with its
#                                                    environment (TAVIK_HOME and the backend's
#                                                    URLs); a COMMAND starting with "-" is a flag
#                                                    of the development executable:
#                                                    scripts/run.sh exec -status
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) != 0 ]]; then
  echo "The supervisor runs as root: sudo $0 $*" >&2
  exit 2
fi

home=${TAVIK_HOME:-$PWD/run-home}
backend_dir=${TAVIK_DEMO_BACKEND_DIR:-$PWD/run-backend}
# The running demo: the host's PID of its namespace's first process and that process's start
# time (so that a PID used again by another process is never taken for it), and its environment.
pid_file=$backend_dir/demo.pid
env_file=$backend_dir/demo.env

# The PID of the running demo's first process, or nothing.
running_demo() {
  local pid start stat
  [[ -f $pid_file ]] || return 0
  read -r pid start < "$pid_file" || return 0
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  read -r -a fields <<< "$stat"
  [[ ${fields[19]:-} == "$start" ]] && echo "$pid"
  return 0
}

# The namespace's first process runs this (scripts/run.sh __namespace ARGS). It ends the backend
# when the supervisor has ended; its own end ends everything still running in the namespace, and
# the namespace with its mounts and interfaces.
if [[ ${1:-} == __namespace ]]; then
  shift
  set +e +o pipefail
  # Seen from the host, before /proc shows this namespace's processes only.
  while read -r key value _; do [[ $key == NSpid: ]] && host_pid=$value; done < /proc/self/status
  read -r stat < /proc/self/stat
  stat=${stat##*) }
  read -r -a fields <<< "$stat"
  start=${fields[19]}

  mount -t proc proc /proc
  # Nothing the supervisor may write to the system folders reaches the host's.
  mount -t tmpfs tmpfs /etc/systemd/system
  mount -t tmpfs tmpfs /var/log
  [[ -d /Library ]] && mount -t tmpfs tmpfs /Library
  # The network: loopback for the backend, and an interface with a default route (no packet leaves
  # the namespace) whose fixed address is the demo host's MAC address.
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip link set v0 address 02:00:00:de:30:01
  ip addr add 10.200.0.2/24 dev v0
  ip link set v0 up
  ip link set v1 up
  ip route add default via 10.200.0.1

  build/tavik-devbackend --data-dir "$DEMO_BACKEND_DIR" --jwt-key "$DEMO_JWT_KEY" \
    --rollbar-token "$DEMO_ROLLBAR_TOKEN" > "$DEMO_BACKEND_DIR/backend.log" 2>&1 &
  backend_pid=$!
  for _ in $(seq 1000); do
    [[ -s $DEMO_BACKEND_DIR/ready.json ]] && break
    kill -0 "$backend_pid" 2>/dev/null || { cat "$DEMO_BACKEND_DIR/backend.log" >&2; exit 1; }
    sleep 0.01
  done
  [[ -s $DEMO_BACKEND_DIR/ready.json ]] || { echo "the development backend did not start" >&2; exit 1; }
  base_url=$(grep -o '"base_url": *"[^"]*"' "$DEMO_BACKEND_DIR/ready.json" | head -1 | cut -d'"' -f4)

  export TAVIK_HOME=$DEMO_HOME
  export TAVIK_API_BASE_URL=$base_url/api/v1
  export TAVIK_DOWNLOAD_BASE_URL=$base_url/download
  export TAVIK_ROLLBAR_ENDPOINT=$base_url/api/1/item/
  printf '%s\n' "TAVIK_HOME=$TAVIK_HOME" "TAVIK_API_BASE_URL=$TAVIK_API_BASE_URL" \
    "TAVIK_DOWNLOAD_BASE_URL=$TAVIK_DOWNLOAD_BASE_URL" \
    "TAVIK_ROLLBAR_ENDPOINT=$TAVIK_ROLLBAR_ENDPOINT" > "$DEMO_BACKEND_DIR/demo.env"
  echo "$host_pid $start" > "$DEMO_BACKEND_DIR/demo.pid"

  cat <<BANNER
=== The demo runs in namespaces of its own (PID $host_pid on the host): its processes, mounts and
=== network are its own. Development backend at $base_url inside it (log: $DEMO_BACKEND_DIR/backend.log)
=== Supervisor home: $TAVIK_HOME
=== The supervisor registers, then polls every next_request_interval_sec seconds. Meanwhile, from
=== another terminal:
===   poll now:            touch $TAVIK_HOME/watched_files/update.txt
===   change the answers:  edit $DEMO_BACKEND_DIR/config.json (read at every poll)
===   the agent's ID:      sudo scripts/run.sh exec -setagentid 42
===   what it does:        sudo scripts/run.sh exec -status
===   see the requests:    sudo scripts/run.sh exec curl -s $base_url/__admin/requests
===   a shell inside:      sudo scripts/run.sh exec bash
=== Ctrl-C stops the supervisor and the backend.
BANNER
  # Ctrl-C reaches the supervisor (in the foreground); this process only goes on to end the backend.
  trap true INT TERM
  build/dev/TavikSupervisorService "$@"
  status=$?
  rm -f "$DEMO_BACKEND_DIR/demo.pid" "$DEMO_BACKEND_DIR/demo.env"
  kill -TERM "$backend_pid" 2>/dev/null
  wait "$backend_pid" 2>/dev/null
  exit "$status"
fi

if [[ ${1:-} == exec ]]; then
  shift
  [[ ${1:-} == -- ]] && shift
  if [[ $# -eq 0 ]]; then
    echo "usage: $0 exec [--] COMMAND [ARGS...]   (COMMAND -status: the supervisor's -status)" >&2
    exit 2
  fi
  pid=$(running_demo)
  if [[ -z $pid ]]; then
    echo "No demo runs (with its files in $backend_dir): start one with sudo scripts/run.sh" >&2
    exit 1
  fi
  [[ $1 == -* ]] && set -- "$PWD/build/dev/TavikSupervisorService" "$@"
  demo_env=()
  while IFS= read -r line; do
    [[ $line =~ ^TAVIK_(HOME|API_BASE_URL|DOWNLOAD_BASE_URL|ROLLBAR_ENDPOINT)= ]] && demo_env+=("$line")
  done < "$env_file"
  exec nsenter --target "$pid" --mount --net --pid --wd="$PWD" -- env "${demo_env[@]}" "$@"
fi

if pid=$(running_demo) && [[ -n $pid ]]; then
  echo "A demo already runs with these folders (PID $pid); end it first (Ctrl-C in its terminal)" >&2
  exit 1
fi

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target TavikSupervisorService-dev tavik-devbackend \
  tavik-demo-agent

# The development executable signs with this key; the backend checks it.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" build/CMakeCache.txt; }
export DEMO_JWT_KEY DEMO_ROLLBAR_TOKEN DEMO_HOME=$home DEMO_BACKEND_DIR=$backend_dir
DEMO_JWT_KEY=$(cache_value TAVIK_DEV_JWT_SIGNING_KEY)
DEMO_ROLLBAR_TOKEN=$(cache_value TAVIK_DEV_ROLLBAR_TOKEN)
mkdir -p "$home" "$backend_dir"
rm -f "$backend_dir/ready.json" "$pid_file" "$env_file"

# --kill-child: should unshare itself end, the namespace ends with it.
exec unshare --mount --pid --net --fork --kill-child --propagation private \
  "$PWD/scripts/run.sh" __namespace "$@"
