#!/usr/bin/env bash
# The reliability campaign: the development executable, as root, in namespace sandboxes against the
# development backend, tried against faults with an invariant checked after every one of them.
#
#   1. kills      SIGKILL of the service at random instants while it carries out instructions
#                 (agent install, version change, environment change, removal, self-upgrade to
#                 the older test build and back); after every kill and every convergence: the
#                 state file loads, no stray temporary files, no version file over an incomplete
#                 agent folder, exactly one agent at the instructed version, a link to an existing
#                 executable, no supervisor or agent process outside the service
#   2. full disk  the home on a small tmpfs that fills up during saves, downloads, extraction and
#                 logging: clear errors, the state file intact, no poll storm, recovery by itself
#   3. backend    resets, 5xx, stalls, truncated and garbage bodies, wrong JSON types, huge and
#                 endless bodies, a clock far off: no crash, the back-off table exactly, bounded
#                 memory, recovery on the first good answer
#   4. soak       cycles forced through the trigger file with the agent installed, restarted and
#                 removed along the way: memory, descriptors and threads at start, middle and end
#   5. storms     an agent that crashes at once, forks children that ignore SIGTERM, floods its
#                 output: the crash loop holds, no process is left behind
#   6. combined   a seeded random sequence of agent instructions (good, wrong checksum, missing,
#                 cannot start, crashing), restarts and kills of the service and the agent,
#                 backend outages and forced reinstallations of a broken build: after every step
#                 one supervisor serves the host, the installed agent runs, and no poll comes
#                 sooner than the back-off table unless the trigger file asked
#
# Usage: scripts/reliability.sh [--quick] [--seed N] [--parts 1,2,3,4,5,6] [--build DIR] [--out DIR]
#                               [--kills N] [--cycles N] [--steps N] [--jobs N]
# --quick is the short run of the test command (minutes); without it the long run (an hour or
# more); --jobs runs that many parts side by side (default: all of them with --quick, else one
# after the other); --kills, --cycles and --steps size parts 1, 4 and 6 (part 6's quick run is
# its plan of every step kind once). Every part prints its figures; the first broken invariant
# ends its part with its random seed, a snapshot of the host under the output directory and the
# command that replays it.
# Exits 0 when every part held, 1 otherwise, 2 for bad usage. Needs root, unshare and the build's
# development executable, development backend, demo agent and older test build
# (cmake --build build).
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Parts run from a copy of this script and its helpers in the output directory (REL_SCRIPTS), so
# that editing the tree during a long run cannot change a run in progress.
HELPERS=${REL_SCRIPTS:-$ROOT/scripts}/reliability
ARGS=("$@")

QUICK=0
SEED=
PARTS=1,2,3,4,5,6
BUILD=${REL_BUILD:-$ROOT/build}
OUT=
KILLS=
CYCLES=
STEPS=
JOBS=
usage() { sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while (($#)); do
  case $1 in
    --quick) QUICK=1 ;;
    --seed) SEED=${2:?}; shift ;;
    --parts) PARTS=${2:?}; shift ;;
    --build) BUILD=$(cd "${2:?}" && pwd) || exit 2; shift ;;
    --out) OUT=${2:?}; shift ;;
    --kills) KILLS=${2:?}; shift ;;
    --cycles) CYCLES=${2:?}; shift ;;
    --steps) STEPS=${2:?}; shift ;;
    --jobs) JOBS=${2:?}; shift ;;
    -h | --help) usage ;;
    *) echo "reliability: unknown argument $1" >&2; usage ;;
  esac
  shift
done
[[ -z $SEED || $SEED =~ ^[0-9]+$ ]] || { echo "reliability: --seed takes a number" >&2; exit 2; }
[[ $PARTS =~ ^[1-6](,[1-6])*$ ]] || { echo "reliability: --parts takes numbers 1 to 6" >&2; exit 2; }
[[ -z $JOBS || $JOBS =~ ^[1-6]$ ]] || { echo "reliability: --jobs takes a number from 1 to 6" >&2; exit 2; }
[[ -z $STEPS || $STEPS =~ ^[1-9][0-9]*$ ]] || { echo "reliability: --steps takes a number" >&2; exit 2; }
if ((QUICK)); then
  # The parts mostly wait (back-off, stalls, crash delays): side by side they take minutes.
  # Part 6's quick run is its plan of every step kind once (--steps makes it random steps).
  KILLS=${KILLS:-24} CYCLES=${CYCLES:-300} JOBS=${JOBS:-6}
else
  KILLS=${KILLS:-320} CYCLES=${CYCLES:-10000} STEPS=${STEPS:-400} JOBS=${JOBS:-1}
fi

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt" 2>/dev/null; }
SUP_BIN=$BUILD/dev/TavikSupervisorService
FROM_BIN=$BUILD/e2e-upgrade-from/TavikSupervisorService
DEVBACKEND=$BUILD/tavik-devbackend
DEMO_AGENT=$BUILD/tavik-demo-agent
DEV_KEY=$(cache_value TAVIK_DEV_JWT_SIGNING_KEY "$BUILD")
DEV_TOKEN=$(cache_value TAVIK_DEV_ROLLBAR_TOKEN "$BUILD")
V_NEW=$(cache_value TAVIK_VERSION "$BUILD")
V_OLD=$(cache_value TAVIK_E2E_FROM_VERSION "$BUILD")

# ================================================================================================
# The driver: one sandbox per part, one after the other.
# ================================================================================================
if [[ -z ${REL_PART:-} ]]; then
  [[ $(id -u) == 0 ]] || { echo "reliability: needs root (namespaces, the service runs as root)" >&2; exit 2; }
  "$ROOT/scripts/install-deps.sh" jq curl || exit 2
  for f in "$SUP_BIN" "$FROM_BIN" "$DEVBACKEND" "$DEMO_AGENT"; do
    [[ -x $f ]] || { echo "reliability: $f is missing; build it first (cmake --build $BUILD)" >&2; exit 2; }
  done
  [[ -n $DEV_KEY && -n $DEV_TOKEN && -n $V_NEW && -n $V_OLD ]] ||
    { echo "reliability: cannot read the versions and development key from $BUILD" >&2; exit 2; }
  SEED=${SEED:-$(( $(od -An -N4 -tu4 /dev/urandom) % 1000000 ))}
  OUT=${OUT:-/tmp/tavik-reliability-$SEED-$(date +%Y%m%d-%H%M%S)}
  mkdir -p "$OUT" || exit 2
  mkdir -p "$OUT/scripts" && cp -r "$0" "$ROOT/scripts/reliability" "$OUT/scripts/" || exit 2
  mode=$( ((QUICK)) && echo quick || echo long)
  echo "reliability: $mode run, seed $SEED, parts $PARTS, artefacts in $OUT"
  echo "reliability: supervisor $V_NEW ($SUP_BIN), older test build $V_OLD"
  started=$SECONDS
  failed=()
  for sig in HUP INT TERM; do trap "echo 'reliability: the driver got SIG$sig'; exit 1" $sig; done
  # One part in its sandbox; its output goes to output.log (and here when `live`), its exit
  # status to rc.
  run_part() {
    local p=$1 live=$2 limit rc part_start=$SECONDS
    mkdir -p "$OUT/part$p"
    # A part that does not end in its time is a finding too (a hang).
    limit=$( ((QUICK)) && echo 1200 || echo 14400)
    timeout -s TERM -k 10 "$limit" \
      unshare --mount --pid --net --fork --mount-proc --kill-child \
      env REL_PART="$p" REL_SEED="$SEED" REL_OUT="$OUT" REL_SCRIPTS="$OUT/scripts" REL_BUILD="$BUILD" \
      bash "$OUT/scripts/reliability.sh" "${ARGS[@]}" \
      2>&1 | if ((live)); then tee "$OUT/part$p/output.log"; else cat > "$OUT/part$p/output.log"; fi
    rc=${PIPESTATUS[0]}
    ((rc == 124 || rc == 137)) && echo "INVARIANT BROKEN (part $p, seed $SEED): the part did not end within ${limit}s" |
      tee -a "$OUT/part$p/broken.txt" >> "$OUT/part$p/output.log"
    echo "$rc" > "$OUT/part$p/rc"
    echo "part $p: $( ((rc == 0)) && echo held || echo BROKEN) in $((SECONDS - part_start))s" >> "$OUT/summary.txt"
  }
  if ((JOBS <= 1)); then
    for p in ${PARTS//,/ }; do run_part "$p" 1; done
  else
    # Parts side by side, at most JOBS at a time; each one's output is shown when it ends.
    running=0
    for p in ${PARTS//,/ }; do
      if ((running >= JOBS)); then wait -n; ((running--)); fi
      (run_part "$p" 0; echo "---- part $p ----"; cat "$OUT/part$p/output.log") &
      ((running++))
    done
    wait
  fi
  for p in ${PARTS//,/ }; do
    [[ $(cat "$OUT/part$p/rc" 2> /dev/null) == 0 ]] || failed+=("$p")
  done
  echo
  echo "================ reliability summary (seed $SEED, $mode run, $((SECONDS - started))s) ================"
  cat "$OUT/summary.txt"
  for p in ${PARTS//,/ }; do
    [[ -s $OUT/part$p/figures.txt ]] && sed "s/^/  part $p: /" "$OUT/part$p/figures.txt"
  done
  if ((${#failed[@]})); then
    echo "BROKEN: parts ${failed[*]}; see $OUT/part*/broken.txt and the snapshots beside them"
    echo "replay: scripts/reliability.sh --seed $SEED --parts $(IFS=,; echo "${failed[*]}")$( ((QUICK)) && echo ' --quick')"
    exit 1
  fi
  echo "all invariants held"
  exit 0
fi

# ================================================================================================
# Inside a part's sandbox (PID 1 of fresh mount, PID and network namespaces).
# ================================================================================================
P=$REL_PART
SEED=$REL_SEED
OUT=$REL_OUT
W=$OUT/part$P
H=$W/home
FIG=$W/figures.txt
# The part's seeded sequence (a Lehmer generator). Its state lives in a file: callers take numbers
# through command substitutions, and bash seeds $RANDOM anew in every subshell.
RAND_STATE=$W/random.state
echo $(((SEED * 31 + P) % 2147483646 + 1)) > "$RAND_STATE"
: > "$FIG"

# The sandbox of PLATFORM.md: tmpfs over the system folders the service writes, lo, and a default
# route through a veth pair so that the outbound interface has a MAC address.
mount -t tmpfs tmpfs /etc/systemd/system && mkdir -p /Library && mount -t tmpfs tmpfs /Library &&
  mount -t tmpfs tmpfs /var/log || { echo "reliability: sandbox mounts failed" >&2; exit 1; }
ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.200.0.2/24 dev v0 &&
  ip link set v0 up && ip link set v1 up && ip route add default via 10.200.0.1 ||
  { echo "reliability: sandbox network failed" >&2; exit 1; }

# Nothing of the caller's leaks into the part: it starts with the standard descriptors only.
for fd in $(ls /proc/$$/fd); do
  ((fd > 2 && fd != 255)) && eval "exec $fd>&-"
done

note() { printf '[%s] part %s: %s\n' "$(date +%T)" "$P" "$*"; }
figure() { printf '%s\n' "$*" >> "$FIG"; note "FIGURE $*"; }
now_ms() { date +%s%3N; }
rand() {  # rand <n>: 0..n-1 from the part's seeded sequence
  local s
  read -r s < "$RAND_STATE"
  s=$((s * 48271 % 2147483647))
  echo "$s" > "$RAND_STATE"
  echo $((s % $1))
}

# ---- The development backend ---------------------------------------------------------------------
B=$W/backend
ADMIN=http://127.0.0.1:8080/__admin
export TAVIK_API_BASE_URL=http://127.0.0.1:8080/api/v1
export TAVIK_DOWNLOAD_BASE_URL=http://127.0.0.1:8080/download
export TAVIK_ROLLBAR_ENDPOINT=http://127.0.0.1:8080/api/1/item/
start_backend() {
  mkdir -p "$B"
  "$DEVBACKEND" --data-dir "$B" --jwt-key "$DEV_KEY" --rollbar-token "$DEV_TOKEN" --http-port 8080 \
    --agent-version 1.0.0 --agent-version 1.1.0 > "$W/backend.log" 2>&1 &
  for _ in $(seq 1000); do [[ -s $B/ready.json ]] && return 0; sleep 0.02; done
  echo "reliability: the development backend did not start" >&2
  cat "$W/backend.log" >&2
  exit 1
}
admin() {  # admin METHOD PATH [BODY]: the answer's body; fails for an HTTP error too
  if (($# > 2)); then
    printf '%s' "$3" | curl -sS --fail-with-body -m 130 -X "$1" -H 'Content-Type: application/json' \
      --data-binary @- "$ADMIN$2"
  else
    curl -sS --fail-with-body -m 130 -X "$1" "$ADMIN$2"
  fi
}
# jqt <filter> [jq options...]: true when the JSON value on the input passes the filter; false
# also when there is no value at all (jq -e alone passes an empty input).
jqt() {
  local filter=$1
  shift
  jq -en "$@" "input | ($filter)" > /dev/null 2>&1
}
put_config() { admin PUT /config "$1" > /dev/null || broken "the backend refused the configuration $1"; }
set_fault() { admin POST /faults "$1" | jqt '.faults' || broken "the backend refused the fault $1"; }
clear_faults() { admin DELETE /faults > /dev/null; }
last_seq() {  # the sequence number of the last recorded request; fails when there is none
  local seq
  seq=$(admin GET "/requests?endpoint=none" | jq -r .last_seq) && [[ $seq =~ ^[0-9]+$ ]] && echo "$seq"
}
# requests_since SEQ [query]: the recorded requests after SEQ as a JSON array
requests_since() { admin GET "/requests?since=$1${2:+&$2}" | jq -c .requests; }

# ---- The service under the stand-in service manager ---------------------------------------------
export FAKE_SYSTEMD_DIR=$W/systemd
SUP_LABEL=com.tavik.supervisor
mkdir -p "$W/bin" "$FAKE_SYSTEMD_DIR" "$H"
ln -sf "$HELPERS/systemctl" "$W/bin/systemctl"
export PATH=$W/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The units' environment: the manager's, not the caller's (no TAVIK_HOME: the home follows from
# the link the unit starts, as on a host). The older test build confirms a take-over within 15 s
# instead of 60 s; the product build always waits its full time.
cat > "$FAKE_SYSTEMD_DIR/environment" <<EOF
PATH=$PATH
FAKE_SYSTEMD_DIR=$FAKE_SYSTEMD_DIR
TAVIK_API_BASE_URL=$TAVIK_API_BASE_URL
TAVIK_DOWNLOAD_BASE_URL=$TAVIK_DOWNLOAD_BASE_URL
TAVIK_ROLLBAR_ENDPOINT=$TAVIK_ROLLBAR_ENDPOINT
TAVIK_TEST_UPGRADE_CONFIRM_WAIT_MS=15000
EOF
CLI=$H/TavikSupervisorService

# install_service <version> <executable>: installed the way a host has it, then started.
install_service() {
  mkdir -p "$H/$1"
  cp "$2" "$H/$1/TavikSupervisorService"
  ln -sfn "$H/$1/TavikSupervisorService" "$CLI"
  (cd "$H" && "$CLI" -service install) > "$W/install.out" 2>&1 || broken "-service install failed: $(tail -3 "$W/install.out")"
  "$CLI" -service start >> "$W/install.out" 2>&1 || broken "-service start failed"
}
unit_pid() { local p; p=$(cat "$FAKE_SYSTEMD_DIR/$SUP_LABEL-$1.service.pid" 2>/dev/null); alive "$p" && echo "$p"; }
out_log() { echo "/var/log/$SUP_LABEL-$1.out.log"; }
set_agent_id() {  # the operator's enrolment of agent 1001 (development backend)
  "$CLI" -setagentid d1001 >> "$W/cli.out" 2>&1 7<&- || broken "-setagentid failed: $(tail -3 "$W/cli.out")"
}
# The time now as the service's log lines show it (UTC, milliseconds).
export TZ=UTC
now_ts() {
  local t=$EPOCHREALTIME us
  us=${t#*.}
  printf -v NOW_TS '%(%Y-%m-%d %H:%M:%S)T.%s' "${t%.*}" "${us:0:3}"
}
TRIGGER_TS=
trigger() {  # asks the running service for a poll, as the command line does
  [[ -d $H/watched_files ]] || mkdir -p "$H/watched_files"
  for _ in $(seq 250); do [[ -e $H/watched_files/update.txt ]] || break; sleep 0.02; done
  now_ts
  TRIGGER_TS=$NOW_TS
  # On a full disk the content cannot be written; the file's creation is the trigger.
  printf force_update 2> /dev/null > "$H/watched_files/update.txt"
}

# ---- Processes -------------------------------------------------------------------------------------
alive() {  # alive <pid>: a live process that is not a zombie
  [[ ${1:-} =~ ^[0-9]+$ ]] || return 1
  local stat
  { read -r stat < "/proc/$1/stat"; } 2> /dev/null || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}
pids_named() {  # pids_named <comm>: live processes of that name (comm is cut at 15 bytes)
  local d comm
  for d in /proc/[0-9]*; do
    { read -r comm < "$d/comm"; } 2> /dev/null || continue
    [[ $comm == "$1" ]] && alive "${d#/proc/}" && echo "${d#/proc/}"
  done
}
sup_pids() { pids_named TavikSupervisor; }
agent_pids() { pids_named tavik-agent; }
ppid_of() { awk '/^PPid:/ {print $2}' "/proc/$1/status" 2> /dev/null; }
status_field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status" 2> /dev/null; }
fd_count() { ls "/proc/$1/fd" 2> /dev/null | wc -l; }
env_of() { { tr '\0' '\n' < "/proc/$1/environ"; } 2> /dev/null | sed -n "s/^$2=//p"; }
ps_tree() { ps -eo pid,ppid,pgid,stat,lstart,args --forest 2> /dev/null; }
agent_path() {  # the agent executable a process runs (a script agent runs its interpreter)
  local exe
  exe=$(readlink "/proc/$1/exe")
  if [[ ${exe##*/} != tavik-agent* ]]; then
    exe=$({ tr '\0' '\n' < "/proc/$1/cmdline"; } 2> /dev/null | sed -n 2p)
  fi
  echo "$exe"
}

# ---- Invariants -------------------------------------------------------------------------------------
# A broken invariant ends the part: what was seen, its random seed, a snapshot and the replay command.
# finding: the same record for a breach after which the part can go on; the part fails at its end.
FINDINGS=0
record_breach() {  # record_breach <snapshot name> <message>
  {
    echo "INVARIANT BROKEN (part $P, seed $SEED): $2"
  } | tee -a "$W/broken.txt"
  snapshot "$1"
  echo "  snapshot: $W/snap-$1; replay: scripts/reliability.sh --seed $SEED --parts $P$( ((QUICK)) && echo ' --quick')$( ((P == 6)) && [[ -n $STEPS ]] && echo " --steps $STEPS")" |
    tee -a "$W/broken.txt"
}
broken() { record_breach broken "$@"; exit 1; }
finding() { ((FINDINGS++)); record_breach "finding-$FINDINGS" "$@"; }
snapshot() {  # snapshot <name>: the host as it is, for the artefacts
  local s=$W/snap-$1
  rm -rf "$s"
  mkdir -p "$s"
  cp -a "$H" "$s/home" 2> /dev/null
  cp -a /etc/systemd/system "$s/units" 2> /dev/null
  cp -a /var/log "$s/var-log" 2> /dev/null
  cp -a "$FAKE_SYSTEMD_DIR" "$s/systemd" 2> /dev/null
  ps_tree > "$s/processes.txt"
  admin GET "/requests?endpoint=" > "$s/backend-requests.json" 2> /dev/null
  ls -laR "$H" > "$s/home-listing.txt" 2> /dev/null
  # Where every supervisor thread is, for hangs.
  local p t
  for p in $(sup_pids); do
    {
      for t in /proc/"$p"/task/*; do
        echo "thread ${t##*/} $(cat "$t/comm" 2> /dev/null) wchan=$(cat "$t/wchan" 2> /dev/null)"
        cat "$t/stack" 2> /dev/null
      done
      command -v gdb > /dev/null && timeout 60 gdb -p "$p" -batch -ex "thread apply all bt" 2>&1
    } > "$s/threads-$p.txt"
  done
}

# The state file as the service decodes it: an object whose members have their types.
STATE_SHAPE='type == "object"
  and all(.supervisor_id, .mac_address, .env, .version, .deployment_key; . == null or type == "string")
  and (.apps == null or (.apps | type == "object"))
  and (.last_write == null or (.last_write | type == "number"))
  and (.skipped_versions == null or (.skipped_versions | type == "object"))'
STATE_SEEN=0
check_state_loads() {
  local f=$H/db.local
  if [[ ! -e $f ]]; then
    ((STATE_SEEN)) && broken "db.local is gone after it was written"
    return 0
  fi
  STATE_SEEN=1
  jqt "$STATE_SHAPE" < "$f" && return 0
  if [[ -e $f.back ]] && jqt "$STATE_SHAPE" < "$f.back"; then
    broken "db.local does not load (its backup does): $(head -c 200 "$f" | tr -cd '[:print:]')"
  fi
  broken "neither db.local nor its backup loads: $(head -c 200 "$f" | tr -cd '[:print:]')"
}
# A version file names a version only over a complete agent folder: its executable is the one
# of that version's package ($W/agents/<version> for packages the part built, else the demo agent).
check_agent_folder() {
  local d=$H/apps/agent v want
  [[ -f $d/current_version.txt ]] || return 0
  v=$(< "$d/current_version.txt")
  [[ -n $v ]] || return 0
  want=$DEMO_AGENT
  [[ -f $W/agents/$v ]] && want=$W/agents/$v
  if ! cmp -s "$d/tavik-agent" "$want"; then
    broken "the version file claims $v but the agent executable is missing or incomplete ($(ls -la "$d" 2>&1 | tr '\n' ';'))"
  fi
}
# Temporary files of interrupted writes and downloads; the bound applies right after a kill, none
# may be left once the service has converged.
stray_files() {
  find "$H" \( -name '.tmp-*' -o -path "$H/apps/agent/*.zip" -o -path "$H/*/tmp" -o -path "$H/*/installer" \) \
    -not -path "$H/logs/*" 2> /dev/null
}
MAX_STRAY=0
check_stray_after_kill() {
  local n
  n=$(stray_files | wc -l)
  ((n > MAX_STRAY)) && MAX_STRAY=$n
  ((n <= 3)) || broken "$n temporary files after a kill: $(stray_files | tr '\n' ' ')"
}

# ================================================================================================
# Part 1: kill at any instant
# ================================================================================================
# The target the backend instructs: agent version (none: removed), its TAVIK_PRIVATE_IPV4, and the
# supervisor version.
T_AGENT=1.0.0
T_IP=10.200.0.11
T_SUP=$V_NEW
config_now() {
  local agent
  if [[ $T_AGENT == none ]]; then
    agent='{"action_type": "uninstall", "version": "", "checksum": ""}'
  else
    agent=$(printf '{"action_type": "install", "version": "%s", "checksum": "auto", "env_vars": {"TAVIK_PRIVATE_IPV4": "%s"}}' "$T_AGENT" "$T_IP")
  fi
  printf '{"applications": {"agent": %s, "supervisor": {"action_type": "install", "version": "%s", "checksum": "auto"}}, "next_request_interval_sec": 3600}' \
    "$agent" "$T_SUP"
}

# Why the host is not (yet) in the target state; nothing when it is.
not_converged() {
  local sups main agents a v
  mapfile -t sups < <(sup_pids)
  main=$(unit_pid "$T_SUP")
  [[ -n $main ]] || { echo "the $T_SUP service has no main process"; return; }
  ((${#sups[@]} == 1)) || { echo "${#sups[@]} supervisor processes (${sups[*]}), main $main"; return; }
  [[ $(readlink "/proc/$main/exe") == "$H/$T_SUP/TavikSupervisorService" ]] ||
    { echo "the main process runs $(readlink "/proc/$main/exe")"; return; }
  [[ $(readlink -f "$CLI") == "$H/$T_SUP/TavikSupervisorService" && -x $CLI ]] ||
    { echo "the link names $(readlink "$CLI")"; return; }
  local units
  units=$(ls /etc/systemd/system)
  [[ $units == "$SUP_LABEL-$T_SUP.service" ]] || { echo "units: $(echo $units)"; return; }
  mapfile -t agents < <(agent_pids)
  if [[ $T_AGENT == none ]]; then
    ((${#agents[@]} == 0)) || { echo "agent processes left: ${agents[*]}"; return; }
    [[ ! -e $H/apps/agent ]] || { echo "the agent folder is still there"; return; }
    jqt '.apps.agent == null' < "$H/db.local" || { echo "the state still holds the agent"; return; }
  else
    ((${#agents[@]} == 1)) || { echo "${#agents[@]} agent processes (${agents[*]})"; return; }
    a=${agents[0]}
    [[ $(ppid_of "$a") == "$main" ]] || { echo "the agent $a is not a child of the service ($(ppid_of "$a"))"; return; }
    [[ $(agent_path "$a") == "$H/apps/agent/tavik-agent" ]] || { echo "the agent runs $(agent_path "$a")"; return; }
    v=$(cat "$H/apps/agent/current_version.txt" 2> /dev/null)
    [[ $v == "$T_AGENT" ]] || { echo "the installed agent version is '$v'"; return; }
    [[ $(env_of "$a" TAVIK_PRIVATE_IPV4) == "$T_IP" ]] || { echo "the agent runs with TAVIK_PRIVATE_IPV4=$(env_of "$a" TAVIK_PRIVATE_IPV4)"; return; }
  fi
  # A full cycle of the target version after the last kill: its status report.
  requests_since "$KILL_SEQ" "endpoint=status" |
    jqt 'any(.[]; .status == 200 and .headers["X-Tavik-Supervisor-Version"] == $v)' --arg v "$T_SUP" ||
    { echo "no status report of $T_SUP since the kill"; return; }
}

CONV_TIMES=()
converge() {  # converge <timeout s>: waits for the target state, nudging with the trigger file
  local t0 deadline nudge why
  t0=$(now_ms)
  deadline=$((SECONDS + $1))
  nudge=$((SECONDS + 15))
  while :; do
    why=$(not_converged)
    [[ -z $why ]] && break
    ((SECONDS >= deadline)) && broken "no convergence within $1 s on agent $T_AGENT (TAVIK_PRIVATE_IPV4=$T_IP), supervisor $T_SUP: $why"
    if ((SECONDS >= nudge)); then
      trigger
      nudge=$((SECONDS + 15))
    fi
    sleep 0.2
  done
  CONV_TIMES+=($(($(now_ms) - t0)))
  check_state_loads
  check_agent_folder
  local left
  left=$(stray_files)
  [[ -z $left ]] || broken "temporary files left after convergence: $(echo $left)"
  # Versions other than the running one are not left installed.
  local d
  for d in "$H"/*/; do
    d=$(basename "$d")
    [[ $d == apps || $d == logs || $d == watched_files || $d == "$T_SUP" ]] && continue
    broken "the folder of version $d is left in the home"
  done
}

KILL_SEQ=0
KILLS_DONE=0
KILL_ALL=0
kill_service() {  # SIGKILL of the service: every supervisor process, or one main process
  local victims=() p
  KILL_SEQ=$(last_seq) || broken "the backend does not answer"
  touch "$FAKE_SYSTEMD_DIR/hold"
  if (($(rand 10) < 4)); then
    mapfile -t victims < <(sup_pids)
    ((KILL_ALL++))
  else
    for p in "$FAKE_SYSTEMD_DIR"/*.service.pid; do
      p=$(cat "$p" 2> /dev/null)
      alive "$p" && victims+=("$p")
    done
    ((${#victims[@]})) && victims=("${victims[$(rand ${#victims[@]})]}")
  fi
  if ((${#victims[@]})); then
    kill -KILL "${victims[@]}" 2> /dev/null
    for p in "${victims[@]}"; do
      for _ in $(seq 250); do alive "$p" || break; sleep 0.01; done
    done
  fi
  ((KILLS_DONE++))
  echo "$(date +%T.%N) kill $KILLS_DONE: ${victims[*]:-none}" >> "$FAKE_SYSTEMD_DIR/events.log"
  check_state_loads
  check_agent_folder
  check_stray_after_kill
  rm -f "$FAKE_SYSTEMD_DIR/hold"
}

part1() {
  start_backend
  admin POST /installers "{\"version\": \"$V_NEW\", \"executable\": \"$SUP_BIN\"}" | jqt .sha256 &&
    admin POST /installers "{\"version\": \"$V_OLD\", \"executable\": \"$FROM_BIN\"}" | jqt .sha256 ||
    broken "the backend cannot build the installers"
  put_config "$(config_now)"
  install_service "$V_NEW" "$SUP_BIN"
  set_agent_id
  converge 120
  note "installed: supervisor $V_NEW, agent $T_AGENT"
  CONV_TIMES=()

  local k transition delay upgrades=0 ips=11 kinds
  declare -A done_kinds=()
  for ((k = 1; k <= KILLS; )); do
    # The next instruction, from those that apply to the current target: mostly agent work, a
    # self-upgrade in about one round of five, now and then a forced reinstallation.
    kinds=(reinstall)
    if [[ $T_AGENT == none ]]; then
      kinds+=(agent-install agent-install agent-install agent-install)
    else
      kinds+=(agent-version agent-version agent-env agent-env agent-env agent-remove)
    fi
    [[ $T_SUP == "$V_NEW" ]] && kinds+=(upgrade upgrade) || kinds+=(downgrade downgrade downgrade)
    transition=${kinds[$(rand ${#kinds[@]})]}
    done_kinds[$transition]=$((${done_kinds[$transition]:-0} + 1))
    case $transition in
      agent-install) T_AGENT=1.0.0 ;;
      agent-version) [[ $T_AGENT == 1.0.0 ]] && T_AGENT=1.1.0 || T_AGENT=1.0.0 ;;
      agent-env) ips=$((ips % 200 + 1)); T_IP=10.200.0.$((ips + 10)) ;;
      agent-remove) T_AGENT=none ;;
      upgrade) T_SUP=$V_OLD; ((upgrades++)) ;;
      downgrade) T_SUP=$V_NEW; ((upgrades++)) ;;
      reinstall) ;;
    esac
    put_config "$(config_now)"
    if [[ $transition == reinstall ]]; then
      # One answer, as a backend sends it: the running version, forced (an injected answer
      # carries its checksums itself).
      local files forced
      files=$(admin GET /files) || broken "the backend does not list its files"
      forced=$(config_now | jq -c --argjson files "$files" '
        def sum($pattern): [$files.files[] | select(.path | test($pattern)) | .sha256][0] // "";
        .applications.supervisor.force_install = true
        | .applications.supervisor.checksum = sum("^supervisor/linux/.*-v" + .applications.supervisor.version + "[.]tar[.]gz$")
        | if .applications.agent.version != "" then
            .applications.agent.checksum = sum("^agentv2/linux/.*-" + .applications.agent.version + "-linux-")
          else . end')
      set_fault "$(jq -n --arg b "$forced" '{endpoint: "configuration", status: 200, count: 1, body: $b}')"
      trigger
    elif [[ $transition == agent-install ]]; then
      set_agent_id  # the record went with the removal; the operator enrols again (it polls)
    else
      trigger
    fi
    # A random instant of the work that follows (a self-upgrade takes longer), sometimes twice.
    # Half of the forced reinstallations run past their 60 s wait for a confirmation first.
    case $transition in
      upgrade | downgrade) delay=$(rand 9000) ;;
      reinstall) (($(rand 2))) && delay=$(rand 9000) || delay=$((65000 + $(rand 5000))) ;;
      *) delay=$(rand 3000) ;;
    esac
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill_service
    ((k++))
    if ((k <= KILLS && $(rand 5) == 0)); then
      delay=$(rand 2500)
      sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
      kill_service
      ((k++))
    fi
    clear_faults
    converge 240
    note "kill $KILLS_DONE after $transition (+${delay} ms): converged in ${CONV_TIMES[-1]} ms"
  done
  local sum=0 max=0 t
  for t in "${CONV_TIMES[@]}"; do sum=$((sum + t)); ((t > max)) && max=$t; done
  local kinds_text=""
  for t in "${!done_kinds[@]}"; do kinds_text+="$t=${done_kinds[$t]} "; done
  figure "kills=$KILLS_DONE (every supervisor process: $KILL_ALL) convergences=${#CONV_TIMES[@]} mean=$((sum / ${#CONV_TIMES[@]})) ms max=$max ms"
  figure "instructions: ${kinds_text% }; temporary files right after a kill: at most $MAX_STRAY"
  figure "rolled-back take-overs=$(cat /var/log/*.out.log 2> /dev/null | grep -c "failed to confirm startup")"

  # What every command the service ran saw, and who may read the installed executables.
  local leaks
  leaks=$(grep -c "INHERITED:" "$FAKE_SYSTEMD_DIR/calls.log")
  ((leaks == 0)) || finding "$leaks service-manager commands inherited descriptors of the service, e.g. $(grep -m1 "INHERITED:" "$FAKE_SYSTEMD_DIR/calls.log" | cut -c1-300)"
  local modes
  modes=$(stat -c '%a %U %n' "$H/$T_SUP" "$H/$T_SUP/TavikSupervisorService")
  grep -qvE '^7[05]0 root ' <<< "$modes" && finding "the installed version is readable by others: $(echo $modes)"
  return 0
}

# ================================================================================================
# Part 4: soak
# ================================================================================================
# Starts and ends of cycles, read from the service's standard output as they come.
open_cycle_feed() {  # open_cycle_feed <version>
  local fifo=$W/cycles.fifo
  rm -f "$fifo"
  mkfifo "$fifo"
  tail -n 0 -F "$(out_log "$1")" 2> /dev/null |
    grep --line-buffered -E 'Daemon: (Next request interval|Received message in channel forceUpdateChan)' > "$fifo" &
  exec 7< "$fifo"
}
CYCLE_COUNT=0
# next_cycle [timeout s]: waits for the end of the first cycle that started after the last
# trigger; LAST_CYCLE is its last line ("... Next request interval: ..."). False on time-out.
next_cycle() {
  local line deadline=$((SECONDS + ${1:-60})) started=0 ts
  while ((SECONDS < deadline)); do
    read -r -t 1 line <&7 || continue
    if [[ $line == *"Received message in channel forceUpdateChan"* ]]; then
      ts=$TRIGGER_TS  # a line without its time stamp counts as a start after the trigger
      [[ $line =~ UTC\ ([0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9:.]{12}) ]] && ts=${BASH_REMATCH[1]}
      [[ $ts < $TRIGGER_TS ]] || started=1
      continue
    fi
    ((CYCLE_COUNT++))
    if ((started)); then
      LAST_CYCLE=$line
      return 0
    fi
  done
  return 1
}
next_any_cycle() {  # next_any_cycle [timeout s]: the end of the next cycle, whatever started it
  local line deadline=$((SECONDS + ${1:-60}))
  while ((SECONDS < deadline)); do
    read -r -t 1 line <&7 || continue
    [[ $line == *"Next request interval"* ]] || continue
    ((CYCLE_COUNT++))
    LAST_CYCLE=$line
    return 0
  done
  return 1
}
drain_cycles() {
  local line
  while read -r -t 0.01 line <&7; do [[ $line == *"Next request interval"* ]] && ((CYCLE_COUNT++)); done
}
# Open descriptors of a process: "<files and others> <sockets>" (libcurl keeps a few connections
# open between requests, so sockets come and go).
fd_kinds() {
  local f n=0 s=0 t
  for f in /proc/"$1"/fd/*; do
    t=$(readlink "$f" 2> /dev/null) || continue
    if [[ $t == socket:* ]]; then ((s++)); else ((n++)); fi
  done
  echo "$n $s"
}
sample() {  # sample <label> <pid>: one line of figures for the process
  local pid=$2 kinds
  kinds=($(fd_kinds "$pid"))
  printf '%s cycles=%d rss_kib=%s hwm_kib=%s fds=%s sockets=%s threads=%s\n' "$1" "$CYCLE_COUNT" \
    "$(status_field "$pid" VmRSS)" "$(status_field "$pid" VmHWM)" "${kinds[0]}" "${kinds[1]}" "$(status_field "$pid" Threads)"
}

part4() {
  start_backend
  put_config "$(config_now)"
  install_service "$V_NEW" "$SUP_BIN"
  set_agent_id
  KILL_SEQ=0
  converge 120
  local pid
  pid=$(unit_pid "$V_NEW")
  open_cycle_feed "$V_NEW"
  drain_cycles
  CYCLE_COUNT=0
  local every=$((CYCLES >= 2000 ? 500 : 100)) step=0 csv=$W/soak.csv start_line="" mid_line="" end_line=""
  echo "cycles,rss_kib,hwm_kib,fds,sockets,threads,agent_pid" > "$csv"
  local warm=$((CYCLES / 10)) mid=$((CYCLES / 2)) next_action=$every action_index=0
  local actions=(env version remove install)
  while ((CYCLE_COUNT < CYCLES)); do
    drain_cycles
    if ((CYCLE_COUNT >= next_action)); then
      # The agent restarted, replaced, removed and installed again along the way; removal and
      # installation follow each other so that the samples below see a running agent.
      case ${actions[$((action_index % 4))]} in
        env) T_IP=10.200.0.$((20 + action_index % 200)) ;;
        version) [[ $T_AGENT == 1.0.0 ]] && T_AGENT=1.1.0 || T_AGENT=1.0.0 ;;
        remove) T_AGENT=none ;;
        install) T_AGENT=1.0.0 ;;
      esac
      put_config "$(config_now)"
      [[ ${actions[$((action_index % 4))]} == install ]] && set_agent_id
      [[ ${actions[$((action_index % 4))]} == remove ]] && next_action=$((CYCLE_COUNT + 5)) || next_action=$((CYCLE_COUNT + every))
      ((action_index++))
    fi
    trigger
    next_cycle 120 || broken "no cycle ended within 120 s of a trigger (after $CYCLE_COUNT cycles)"
    [[ $LAST_CYCLE == *"Next request interval: 3600.0s"* ]] ||
      broken "cycle $CYCLE_COUNT failed: $LAST_CYCLE ($(grep -F ERROR "$(out_log "$V_NEW")" | tail -2))"
    alive "$pid" || broken "the service process $pid ended during the soak (cycle $CYCLE_COUNT)"
    if ((CYCLE_COUNT % 250 == 0 || CYCLE_COUNT == warm || CYCLE_COUNT == mid || CYCLE_COUNT >= CYCLES)); then
      local a
      a=$(agent_pids | head -n1)
      local kinds=($(fd_kinds "$pid"))
      echo "$CYCLE_COUNT,$(status_field "$pid" VmRSS),$(status_field "$pid" VmHWM),${kinds[0]},${kinds[1]},$(status_field "$pid" Threads),${a:-}" >> "$csv"
    fi
    if [[ -z $start_line ]] && ((CYCLE_COUNT >= warm)) && [[ $T_AGENT != none ]]; then start_line=$(sample start "$pid"); fi
    if [[ -z $mid_line ]] && ((CYCLE_COUNT >= mid)) && [[ $T_AGENT != none ]]; then mid_line=$(sample middle "$pid"); fi
  done
  # The end is measured in the same phase as the start: the agent running, the service idle.
  if [[ $T_AGENT == none ]]; then
    T_AGENT=1.0.0
    put_config "$(config_now)"
    set_agent_id
  fi
  KILL_SEQ=$(last_seq) || broken "the backend does not answer"
  trigger
  converge 120
  sleep 1
  end_line=$(sample end "$pid")
  figure "soak $start_line"
  figure "soak $mid_line"
  figure "soak $end_line"
  local agents
  agents=$(agent_pids | wc -l)
  ((agents == 1)) || broken "$agents agent processes after the soak"
  # Growth beyond noise: descriptors other than sockets and threads not at all, sockets by no
  # more than the two connections libcurl may keep, resident memory not by more than 1 MiB + 10 %
  # from start to end or 512 KiB + 5 % from the middle on.
  local r0 r1 r2 f0 f2 s0 s2 t0 t2
  val() { sed "s/.* $1=\([0-9]*\).*/\1/" <<< "$2"; }
  r0=$(val rss_kib "$start_line"); r1=$(val rss_kib "$mid_line"); r2=$(val rss_kib "$end_line")
  f0=$(val fds "$start_line"); f2=$(val fds "$end_line")
  s0=$(val sockets "$start_line"); s2=$(val sockets "$end_line")
  t0=$(val threads "$start_line"); t2=$(val threads "$end_line")
  ((f2 <= f0)) || broken "open descriptors (not sockets) grew from $f0 to $f2 over the soak"
  ((s2 <= s0 + 2)) || broken "open sockets grew from $s0 to $s2 over the soak"
  ((t2 <= t0)) || broken "threads grew from $t0 to $t2 over the soak"
  ((r2 <= r0 + 1024 + r0 / 10)) || broken "resident memory grew from $r0 KiB to $r2 KiB over the soak"
  ((r2 <= r1 + 512 + r1 / 20)) || broken "resident memory grew from $r1 KiB (middle) to $r2 KiB (end)"
}

# ================================================================================================
# Part 3: a misbehaving backend
# ================================================================================================
BACKOFF=(30 60 120 180 300 300)
# fault_cycles <fault json> <n>: n cycles forced under the fault; each must fail with the next
# interval of the back-off table, the service and its agent staying up.
fault_cycles() {
  local fault=$1 n=$2 i want
  set_fault "$fault"
  for ((i = 0; i < n; i++)); do
    drain_cycles
    trigger
    next_cycle 120 || broken "no cycle ended within 120 s under the fault $fault"
    want=${BACKOFF[$((FAILS < 5 ? FAILS : 5))]}
    [[ $LAST_CYCLE == *"Next request interval: ${want}.000000s"* ]] ||
      broken "under the fault $fault, failed cycle $((FAILS + 1)) ended with '${LAST_CYCLE##*Daemon: }', not the back-off ${want}s"
    ((FAILS++))
  done
  clear_faults
  alive "$SUP_PID" || broken "the service ended under the fault $fault"
  [[ $(agent_pids) == "$AGENT_PID" ]] || broken "the agent changed under the fault $fault ($(agent_pids | tr '\n' ' '))"
}
# recover: the first good answer ends the back-off.
recover() {
  drain_cycles
  trigger
  next_cycle 120 || broken "no cycle after the fault was cleared"
  [[ $LAST_CYCLE == *"Next request interval: 3600.0s"* ]] || broken "the first good answer did not recover: ${LAST_CYCLE##*Daemon: }"
  FAILS=0
}
# memory_mark; <fault>; memory_bound <label>: the service's peak resident memory during the
# fault stays within 48 MiB of its resident memory before it.
memory_mark() {
  RSS_MARK=$(status_field "$SUP_PID" VmRSS)
  echo 5 > "/proc/$SUP_PID/clear_refs"  # the peak starts again from here
}
memory_bound() {
  local hwm
  hwm=$(status_field "$SUP_PID" VmHWM)
  PEAK_MAX=$((hwm > ${PEAK_MAX:-0} ? hwm : PEAK_MAX))
  ((hwm <= RSS_MARK + 49152)) || finding "peak resident memory $((hwm / 1024)) MiB after $1 (from $((RSS_MARK / 1024)) MiB)"
}

part3() {
  start_backend
  put_config "$(config_now)"
  install_service "$V_NEW" "$SUP_BIN"
  set_agent_id
  KILL_SEQ=0
  converge 120
  SUP_PID=$(unit_pid "$V_NEW")
  AGENT_PID=$(agent_pids)
  HWM0=$(status_field "$SUP_PID" VmHWM)
  open_cycle_feed "$V_NEW"
  drain_cycles
  FAILS=0
  local t0 classes=0 full=$((1 - QUICK))
  local cfg='{"endpoint": "configuration"'
  # Every class once, one of them through the whole back-off table (all of them in the long run).
  fault_cycles "$cfg, \"status\": 500}" 6; recover; ((classes++))
  fault_cycles "$cfg, \"status\": 503, \"body\": \"<html>maintenance</html>\"}" $((1 + full)); recover; ((classes++))
  fault_cycles "$cfg, \"kind\": \"reset\"}" $((1 + full)); recover; ((classes++))
  fault_cycles "$cfg, \"kind\": \"truncate\"}" $((1 + full)); recover; ((classes++))
  fault_cycles "$cfg, \"kind\": \"garbage\", \"size\": 65536}" $((1 + full)); recover; ((classes++))
  local body
  for body in '[]' '{"applications": [], "next_request_interval_sec": 60}' \
    '{"applications": {"agent": "install"}, "next_request_interval_sec": 60}' \
    '{"applications": {"agent": {"action_type": 1, "version": 1.1, "env_vars": []}}}' \
    '{"applications": {}, "next_request_interval_sec": "60"}' \
    '{"applications": {}, "next_request_interval_sec": 1e300}' \
    '{"applications": {"supervisor": {"action_type": "install", "version": null}}, "supervisor_id": "x"}'; do
    fault_cycles "$cfg, \"status\": 200, \"body\": $(jq -Rn --arg b "$body" '$b')}" 1
    recover
  done
  ((classes++))
  fault_cycles "$cfg, \"kind\": \"clock\", \"offset_s\": -315360000}" $((1 + full)); recover; ((classes++))
  fault_cycles "$cfg, \"kind\": \"clock\", \"offset_s\": 315360000}" 1; recover
  # Stalls longer than the 50 s request time-out, on the exchange and on a download.
  t0=$SECONDS
  fault_cycles "$cfg, \"kind\": \"stall\", \"delay_ms\": 70000}" 1
  ((SECONDS - t0 >= 45 && SECONDS - t0 <= 75)) || broken "a stalled configuration request ended after $((SECONDS - t0)) s, not at the 50 s time-out"
  recover; ((classes++))
  # Huge and endless bodies: refused with bounded memory.
  local fault
  for fault in "\"kind\": \"huge\", \"size\": $(((QUICK ? 96 : 320) << 20))" '"kind": "endless"'; do
    memory_mark
    set_fault "$cfg, $fault}"
    drain_cycles
    trigger
    next_cycle 120 || broken "no cycle ended under the fault {$fault}"
    clear_faults
    memory_bound "a configuration answer {$fault}"
    if [[ $LAST_CYCLE == *"Next request interval: 30.000000s"* ]]; then
      FAILS=1
    else
      finding "a configuration answer {$fault} was not refused: ${LAST_CYCLE##*Daemon: }"
    fi
    alive "$SUP_PID" || broken "the service ended under the fault {$fault}"
    recover
  done
  ((classes += 2))
  # The status report failing after a good configuration counts as a failed cycle.
  fault_cycles '{"endpoint": "status", "status": 502}' 1; recover; ((classes++))
  # The error-tracking endpoint misbehaving must not hold the loop up.
  set_fault '{"endpoint": "error_item", "kind": "stall", "delay_ms": 120000}'
  t0=$SECONDS
  fault_cycles "$cfg, \"status\": 500}" 2
  clear_faults
  ((SECONDS - t0 <= 30)) || broken "cycles took $((SECONDS - t0)) s while the error-tracking endpoint stalled"
  recover; ((classes++))
  # The real-time back-off once: after a failed cycle the next poll comes 30 s later, unasked.
  set_fault "$cfg, \"status\": 500, \"count\": 1}"
  trigger
  next_cycle 120 || broken "no cycle"
  t0=$(now_ms)
  next_any_cycle 60 || broken "no poll within 60 s after a failed cycle"
  local waited=$(( $(now_ms) - t0 ))
  ((waited >= 28000 && waited <= 36000)) || broken "the poll after a failed cycle came after $waited ms, not 30 s"
  [[ $LAST_CYCLE == *"Next request interval: 3600.0s"* ]] || broken "the timed poll did not recover: $LAST_CYCLE"
  # Faults of a download during an agent installation: a clean failure, and the next good answer
  # installs.
  local kind
  for kind in reset truncate garbage; do
    set_fault "{\"endpoint\": \"download_agent\", \"kind\": \"$kind\"}"
    [[ $T_AGENT == 1.0.0 ]] && T_AGENT=1.1.0 || T_AGENT=1.0.0
    put_config "$(config_now)"
    trigger
    next_cycle 120 || broken "no cycle ended while the agent download misbehaved ($kind)"
    [[ $LAST_CYCLE == *"Next request interval: 30.000000s"* ]] || broken "a $kind agent download did not fail the cycle: ${LAST_CYCLE##*Daemon: }"
    clear_faults
    alive "$SUP_PID" || broken "the service ended during a $kind download"
    KILL_SEQ=$(last_seq) || broken "the backend does not answer"
    trigger
    converge 120
    AGENT_PID=$(agent_pids)
    FAILS=0
  done
  ((classes++))
  figure "fault classes=$classes, peak resident memory under huge and endless answers $((PEAK_MAX / 1024)) MiB (at start $((HWM0 / 1024)) MiB), timed back-off $waited ms"
  local configs
  configs=$(admin GET "/requests?endpoint=configuration" | jq '.requests | length')
  figure "configuration requests=$configs, error items=$(admin GET "/requests?endpoint=error_item" | jq '.requests | length')"
}

# ================================================================================================
# Part 2: full disk
# ================================================================================================
fill_disk() {  # fill_disk <bytes to leave free>
  rm -f "$H/.filler"
  local free
  free=$(( $(stat -f -c '%a * %S' "$H") ))
  ((free > $1)) && head -c $((free - $1)) /dev/zero > "$H/.filler" 2> /dev/null
  sync
}
free_disk() { rm -f "$H/.filler"; }
part2() {
  start_backend
  # The whole home (executable, state, logs, agent) is a small file system of its own.
  mount -t tmpfs -o size=24m tmpfs "$H" || broken "cannot mount the small home"
  put_config "$(config_now)"
  install_service "$V_NEW" "$SUP_BIN"
  set_agent_id
  KILL_SEQ=0
  converge 120
  SUP_PID=$(unit_pid "$V_NEW")
  open_cycle_feed "$V_NEW"
  drain_cycles
  local before log=$H/logs/tavik-supervisor-$V_NEW.log seq0 polls t0

  # Saves: an environment change with no byte free. The state file stays as it was, the error is
  # clear, the failing cycle does not start the next one at once, and once space is freed the
  # next scheduled poll (the back-off's, not a trigger) saves and applies it.
  before=$(sha256sum < "$H/db.local")
  fill_disk 0
  T_IP=10.200.0.99
  put_config "$(config_now)"
  seq0=$(last_seq) || broken "the backend does not answer"
  trigger
  next_cycle 120 || broken "no cycle ended on the full disk"
  t0=$SECONDS
  [[ $LAST_CYCLE == *".000000s"* ]] || finding "a failed save did not fail the cycle: ${LAST_CYCLE##*Daemon: }"
  sleep 15
  polls=$(requests_since "$seq0" "endpoint=configuration" | jq length)
  ((polls <= 2)) || finding "$polls configuration requests in 15 s on a full disk"
  [[ $(sha256sum < "$H/db.local") == "$before" ]] || broken "the state file changed while the disk was full"
  jqt "$STATE_SHAPE" < "$H/db.local" || broken "the state file does not load after a failed save"
  grep -q "no space left on device\|No space left on device" "$(out_log "$V_NEW")" || finding "no clear error for the failed save"
  alive "$SUP_PID" || broken "the service ended on a full disk"
  [[ -z $(stray_files | grep -v '/.filler$') ]] || finding "temporary files left by failed saves: $(stray_files | tr '\n' ' ')"
  free_disk
  KILL_SEQ=$(last_seq) || broken "the backend does not answer"
  drain_cycles
  converge 60
  figure "full disk: a failed save was applied by itself within $((SECONDS - t0)) s of its failure (back-off 30 s, 15 s of them on the full disk); configuration requests on the full disk=$polls"

  # Downloads and extraction: agents of 320 KiB that hardly compress. The installed agent keeps
  # its folder until the new one is ready (it is staged beside it), so 64 KiB left for the state
  # and the log are room for neither the package, then the package's size and 16 KiB are room for
  # the package but not its content.
  local version zip leave what
  for version in 3.0.0 3.0.1; do
    agent_package "$version" "$(printf '#!/bin/sh\nwhile :; do sleep 60; done\n# '; head -c 240000 /dev/urandom | base64 -w 0; echo)"
    zip=$(admin GET /files | jq --arg v "$version" '[.files[] | select(.path | test("agentv2/linux/.*-" + $v + "-")) | .size] | max')
    leave=65536
    if [[ $version == 3.0.0 ]]; then
      what="the download"
    else
      what="the extraction"
      leave=$((zip + 16384))
    fi
    fill_disk "$leave"
    T_AGENT=$version
    put_config "$(config_now)"
    drain_cycles
    trigger
    next_cycle 120 || broken "no cycle ended installing the agent on a full disk ($what)"
    [[ $LAST_CYCLE == *".000000s"* ]] ||
      finding "installing on a full disk ($what) did not fail the cycle: ${LAST_CYCLE##*Daemon: }"
    alive "$SUP_PID" || broken "the service ended installing on a full disk ($what)"
    check_agent_folder
    jqt "$STATE_SHAPE" < "$H/db.local" || broken "the state file does not load after a failed installation"
    free_disk
    KILL_SEQ=$(last_seq) || broken "the backend does not answer"
    trigger
    converge 120
  done
  grep -q "error downloading file" "$(out_log "$V_NEW")" || finding "no failed download was seen"
  grep -q "error extracting agent file" "$(out_log "$V_NEW")" || finding "no failed extraction was seen"

  # Logging: the log file cannot grow; the service keeps working, its standard output says so and
  # goes on, and the file is written again once there is room.
  fill_disk 0
  local lines_before
  lines_before=$(wc -l < "$log")
  for _ in 1 2 3; do
    drain_cycles
    trigger
    next_cycle 60 || broken "no cycle reached the standard output while the log file could not be written"
  done
  alive "$SUP_PID" || broken "the service ended when its log file could not be written"
  grep -q "Log file $log cannot be written" "$(out_log "$V_NEW")" ||
    finding "no notice on the standard output that the log file cannot be written"
  free_disk
  drain_cycles
  trigger
  next_cycle 60 || broken "no cycle after the log had room again"
  sleep 1
  (($(wc -l < "$log") > lines_before)) || finding "the log file stayed silent after space was freed"
  grep -q "Log file $log is written again" "$(out_log "$V_NEW")" || finding "no notice that the log file is written again"
  [[ -z $(stray_files) ]] || finding "temporary files left on the small home: $(stray_files | tr '\n' ' ')"
  figure "full disk: saves, downloads, extraction and logging failed cleanly and recovered"
}

# ================================================================================================
# Part 5: agent storms
# ================================================================================================
agent_package() {  # agent_package <version> <script>: the backend packs the script as the agent
  mkdir -p "$W/agents"
  printf '%s' "$2" > "$W/agents/$1"
  admin POST /agent-packages "$(jq -n --arg v "$1" --rawfile s "$W/agents/$1" '{version: $v, script: $s}')" |
    jqt .sha256 || broken "the backend cannot build the agent package $1"
}
# group_left <pgid>: processes still in an agent's process group
group_left() { ps -eo pid=,pgid=,stat= | awk -v g="$1" '$2 == g && $3 !~ /^Z/ {print $1}'; }
part5() {
  start_backend
  agent_package 9.0.1 $'#!/bin/sh\nexit 3\n'
  agent_package 9.0.2 $'#!/bin/sh\ntrap "" TERM\nfor i in 1 2 3; do sh -c \'trap "" TERM; while :; do sleep 1; done\' & done\nwhile :; do sleep 1; done\n'
  agent_package 9.0.3 $'#!/bin/sh\nexec yes "flooding the standard output of the agent"\n'
  agent_package 9.0.4 $'#!/bin/sh\ntrap "" TERM\nfor i in 1 2; do sh -c \'trap "" TERM; while :; do sleep 1; done\' & done\nsleep 2\nexit 1\n'
  T_AGENT=9.0.2
  put_config "$(config_now)"
  install_service "$V_NEW" "$SUP_BIN"
  set_agent_id
  local main log
  main=$(unit_pid "$V_NEW")
  log=$(out_log "$V_NEW")
  open_cycle_feed "$V_NEW"

  # Children that ignore SIGTERM: a version change takes the whole group down.
  local leader
  for _ in $(seq 300); do leader=$(pgrep -P "$main" -x tavik-agent); [[ -n $leader ]] && break; sleep 0.1; done
  [[ -n $leader ]] || broken "the forking agent did not start"
  sleep 1
  local group=$leader n
  n=$(group_left "$group" | wc -l)
  ((n >= 4)) || broken "the forking agent has $n processes, expected its 3 children too"
  T_AGENT=9.0.3
  put_config "$(config_now)"
  trigger
  for _ in $(seq 300); do [[ -z $(group_left "$group") ]] && break; sleep 0.1; done
  [[ -z $(group_left "$group") ]] || broken "processes of the replaced agent left behind: $(group_left "$group" | tr '\n' ' ')"

  # A flood on the agent's standard output does not slow the service.
  sleep 3
  local t0
  drain_cycles
  t0=$(now_ms)
  trigger
  next_cycle 30 || broken "no cycle while the agent flooded its output"
  local flood_ms=$(( $(now_ms) - t0 ))
  ((flood_ms < 10000)) || broken "a cycle took $flood_ms ms while the agent flooded its output"
  local rss
  rss=$(status_field "$main" VmRSS)

  # An agent that crashes leaving children behind: the children do not outlive it.
  T_AGENT=9.0.4
  put_config "$(config_now)"
  trigger
  for _ in $(seq 300); do leader=$(pgrep -P "$main" -x tavik-agent); [[ -n $leader ]] && break; sleep 0.1; done
  group=$leader
  for _ in $(seq 100); do alive "$leader" || break; sleep 0.1; done
  sleep 1
  [[ -z $(group_left "$group") ]] || broken "the crashed agent's children were left running: $(group_left "$group" | tr '\n' ' ')"

  # An agent that crashes at once: restarted after the delays of the table (2, 4, 8, 16, 30 s;
  # the series may have begun with the crashes of the agent before), then the crash loop holds:
  # the agent stays down once what was queued before the loop was detected has been taken. A
  # version that ends within its first second never replaces an installed one (it is swapped
  # back): it comes as a first installation, after a removal.
  T_AGENT=none
  put_config "$(config_now)"
  trigger
  for _ in $(seq 600); do [[ ! -e $H/apps/agent && -z $(agent_pids) ]] && break; sleep 0.1; done
  [[ ! -e $H/apps/agent && -z $(agent_pids) ]] || broken "the crashing agent was not removed within 60 s"
  T_AGENT=9.0.1
  put_config "$(config_now)"
  local lines_before
  lines_before=$(wc -l < "$log")
  t0=$SECONDS
  set_agent_id  # the record went with the removal; the operator enrols again (it polls)
  for _ in $(seq 1200); do grep -q "Agent crash loop detected" "$log" && break; sleep 0.1; done
  grep -q "Agent crash loop detected" "$log" || broken "no crash loop detected within 120 s"
  local loop_s=$((SECONDS - t0)) starts settled=0
  for _ in $(seq 60); do
    starts=$(grep -c "Starting app agent" "$log")
    sleep 10
    (($(grep -c "Starting app agent" "$log") == starts)) && { settled=1; break; }
  done
  ((settled)) || broken "the agent is still started again and again after its crash loop was detected"
  local after_loop
  after_loop=$(sed -n '/Agent crash loop detected/,$p' "$log" | grep -c "Starting app agent")
  [[ -z $(agent_pids) ]] || broken "agent processes run after the crash loop: $(agent_pids | tr '\n' ' ')"
  local delays
  delays=$(tail -n +"$lines_before" "$log" | grep -o "waiting [0-9]*s before restart" | grep -o '[0-9]*' | tr '\n' ' ')
  [[ "2 4 8 16 30 " == *"$delays" && $delays == *"30 " ]] ||
    broken "crash restart delays were '$delays', not the end of 2 4 8 16 30"
  alive "$main" || broken "the service ended during the agent storms"
  (($(sup_pids | wc -l) == 1)) || broken "supervisor processes: $(sup_pids | tr '\n' ' ')"
  figure "storms: crash loop detected after ${loop_s}s (restart delays ${delays% }), then $after_loop start(s) of polls queued before it; a cycle during the output flood ${flood_ms} ms, resident memory $((rss / 1024)) MiB"
}

# ================================================================================================
# Part 6: combinations
# ================================================================================================
# A seeded random sequence of steps, each one left to converge before the next, so that faults
# meet: agent instructions (a good version, a wrong checksum, a version the download server does
# not have, a package whose agent cannot start, one whose agent crashes again and again),
# restarts and kills of the service, kills of the agent, backend outages over several steps, and
# forced reinstallations whose installer's executable exits in service mode. The service is the
# older test build: its test-only settings shorten the crash restart delay and the wait of a
# reinstallation. Once a step has converged:
# - one supervisor serves the host: one process, the unit's main process, running the good
#   build through the link, and polling: a step that asks for a cycle (an instruction with the
#   trigger file, a start, a crash after a good cycle, the end of an outage) sees one begun
#   after it, ended as the instruction and the backend make it end;
# - an installed agent whose instruction is install runs: the instructed version when it is
#   good, else the installed one, as the service's child, during an outage too: it may be down
#   only for what the rules allow (a crash's delay, the swap of a version change, a crash loop
#   that no answer has met since). The crashing package's agent may be down while it crashes;
# - after a failed cycle, no configuration request comes sooner than the back-off table allows
#   (30, 60, 120, 180, 300 s by consecutive failures), unless the trigger file asked for it (every
#   trigger is logged in triggers.log) or it is the first request of a newly started process.
P6_GOOD=(1.0.0 1.1.0)
P6_BADSUM=1.2.0   # a good package, instructed with a wrong checksum
P6_MISSING=1.9.9  # no such package: 404
P6_NOEXEC=2.0.0   # its agent's interpreter does not exist
P6_QUITS=2.0.1    # its agent ends at once
P6_CRASHER=3.0.0  # its agent crashes 2 s after every start
P6_JQ_MS='def ms: capture("^(?<s>[^.Z]+)(\\.(?<f>[0-9]+))?Z$")
  | ((.s + "Z") | fromdateiso8601) * 1000 + ((.f // "0") + "00" | .[0:3] | tonumber);'
declare -A P6_SUM=()
P6_INST=1.0.0        # the installed agent version as it must be
P6_PEND=1.0.0        # the instructed version
P6_PEND_SEQ=0        # the backend's last request when it was instructed
P6_RECEIVED=1        # a configuration answer carried it since
P6_OUTAGE=0
P6_OUTAGE_STEPS=0
P6_OUTAGES=0
P6_NEED_POLL=        # the step waits for a poll with this result (ok, error) begun after it
P6_CRASH_STEP=0      # ... unless the agent entered a crash loop since
P6_STEP_MS=0
P6_SCAN=0            # requests up to this sequence number are in requests.tsv
P6_LAST_OK_MS=0      # the last configuration request answered 200: its time and sequence number
P6_LAST_OK_SEQ=0
P6_OK_SINCE_START=0  # such an answer since the last first request of a process
P6_TRIGGERS=$W/triggers.log
P6_TSV=$W/requests.tsv

p6_effect() {  # p6_effect <version>: what the installed version becomes once it is instructed
  case $1 in
    "${P6_GOOD[0]}" | "${P6_GOOD[1]}" | "$P6_CRASHER") echo "$1" ;;
    *) echo "$P6_INST" ;;
  esac
}
p6_held() {  # the instructed version's instruction is held now (the hold in the state file)
  jq -e --arg v "$P6_PEND" --argjson now "$(date +%s)" \
    '.apps.agent.hold | . != null and .version == $v and .next_try_ts > $now' "$H/db.local" \
    > /dev/null 2>&1
}
# The result of a poll now: error during an outage or for a bad instruction, unless the
# instruction is held after failing again and again (then the poll succeeds) and no trigger
# (p6_expect triggered: the operator's retry, which ends the hold) asked for the poll.
p6_expect() {
  if ((P6_OUTAGE)); then echo error
  elif [[ $(p6_effect "$P6_PEND") == "$P6_PEND" ]]; then echo ok
  elif [[ ${1:-} != triggered ]] && p6_held; then echo ok
  else echo error; fi
}
p6_config() {  # p6_config [forced]: the backend's answer for the current instruction
  local sup='{"action_type": "install", "version": "'$V_OLD'", "checksum": "auto"}'
  [[ ${1:-} == forced ]] &&
    sup='{"action_type": "install", "version": "'$V_OLD'", "checksum": "'$P6_BAD_SUM'", "force_install": true}'
  printf '{"applications": {"agent": {"action_type": "install", "version": "%s", "checksum": "%s"}, "supervisor": %s}, "next_request_interval_sec": 3600}' \
    "$P6_PEND" "${P6_SUM[$P6_PEND]}" "$sup"
}
p6_trigger() {  # the trigger file, as an operator writes it, logged
  mkdir -p "$H/watched_files"
  for _ in $(seq 250); do [[ -e $H/watched_files/update.txt ]] || break; sleep 0.02; done
  now_ms >> "$P6_TRIGGERS"
  printf force_update > "$H/watched_files/update.txt"
}

# Reads the configuration and status requests recorded since the last scan into requests.tsv
# (sequence number, exchange, status, request reason, time in ms) and follows the last answer.
p6_scan() {
  local out seq ep st reason t
  out=$(admin GET "/requests?since=$P6_SCAN" | jq -r "$P6_JQ_MS"' .requests[]
    | select(.endpoint == "configuration" or .endpoint == "status")
    | [.seq, .endpoint, .status, (.json.request_reason // "-"), (.time | ms)] | @tsv') ||
    broken "the backend does not list its requests"
  [[ -n $out ]] || return 0
  printf '%s\n' "$out" >> "$P6_TSV"
  while IFS=$'\t' read -r seq ep st reason t; do
    P6_SCAN=$seq
    [[ $ep == configuration ]] || continue
    [[ $reason == starting ]] && P6_OK_SINCE_START=0
    if [[ $st == 200 ]]; then
      P6_LAST_OK_MS=$t P6_LAST_OK_SEQ=$seq P6_OK_SINCE_START=1
    fi
  done <<< "$out"
  if ((!P6_RECEIVED && P6_LAST_OK_SEQ > P6_PEND_SEQ)); then
    P6_INST=$(p6_effect "$P6_PEND")
    P6_RECEIVED=1
  fi
}

# Why the host is not (yet) as it must be after the step, in P6_WHY (empty when it is). Runs in
# the part's shell: it follows the backend's requests (p6_scan).
p6_unsettled() {
  P6_WHY=
  local sups agents main exe st a v exit_ms loop_ms
  mapfile -t sups < <(sup_pids)
  main=$(unit_pid "$V_OLD")
  [[ -n $main ]] || { P6_WHY="the service has no main process"; return; }
  ((${#sups[@]} == 1)) || { P6_WHY="${#sups[@]} supervisor processes (${sups[*]}), main $main"; return; }
  exe=$(readlink "/proc/$main/exe")
  [[ $exe == "$P6_EXE" ]] || { P6_WHY="the main process $main runs $exe"; return; }
  cmp -s "$P6_EXE" "$FROM_BIN" || { P6_WHY="the installed executable is not the good build"; return; }
  [[ $(readlink -f "$CLI") == "$P6_EXE" ]] || { P6_WHY="the link names $(readlink "$CLI")"; return; }
  [[ $(ls /etc/systemd/system) == "$SUP_LABEL-$V_OLD.service" ]] ||
    { P6_WHY="units: $(ls /etc/systemd/system | xargs)"; return; }
  st=$(cat "$H/status.json" 2> /dev/null)
  if [[ -n $P6_NEED_POLL ]]; then
    loop_ms=$(jq -r "$P6_JQ_MS"' .agent.crash_loop_since // empty | ms' <<< "$st" 2> /dev/null)
    if ! ((P6_CRASH_STEP)) || [[ -z $loop_ms ]] || ((loop_ms < P6_STEP_MS)); then
      jqt "$P6_JQ_MS"' .pid == $m and (.poll.time | ms) >= $t' --argjson m "$main" --argjson t "$P6_STEP_MS" <<< "$st" ||
        { P6_WHY="no poll by the service $main since the step began"; return; }
      jqt '.poll.result == $r' --arg r "$P6_NEED_POLL" <<< "$st" ||
        { P6_WHY="the poll since the step ended in $(jq -r '.poll.result + " " + (.poll.error // "")' <<< "$st" | cut -c1-400), not $P6_NEED_POLL"; return; }
    fi
  fi
  p6_scan
  v=$(cat "$H/apps/agent/current_version.txt" 2> /dev/null)
  [[ $v == "$P6_INST" ]] || { P6_WHY="the installed agent version is '$v', not $P6_INST (instructed $P6_PEND)"; return; }
  mapfile -t agents < <(agent_pids)
  ((${#agents[@]} <= 1)) || { P6_WHY="${#agents[@]} agent processes (${agents[*]})"; return; }
  if ((${#agents[@]} == 1)); then
    a=${agents[0]}
    [[ $(agent_path "$a") == "$H/apps/agent/tavik-agent" ]] || { P6_WHY="the agent $a runs $(agent_path "$a")"; return; }
    # A started service ends the agent a killed one left behind and runs its own, answer or not.
    [[ $(ppid_of "$a") == "$main" ]] ||
      { P6_WHY="the agent $a is not the service's child ($(ppid_of "$a"))"; return; }
  elif [[ $P6_INST != "$P6_CRASHER" ]]; then
    # Down only in a crash loop that no answer has met since; an outage excuses nothing.
    loop_ms=$(jq -r "$P6_JQ_MS"' .agent.crash_loop_since // empty | ms' <<< "$st" 2> /dev/null)
    [[ -n $loop_ms ]] && ((loop_ms > P6_LAST_OK_MS)) ||
      { P6_WHY="no agent runs (installed $P6_INST, instructed $P6_PEND$( ((P6_OUTAGE)) && echo ', backend down'))"; return; }
  fi
}

# How long the host goes without its installed agent where the invariants allow it (a crash's
# delay, a version change's swap, a crash loop): a stretch runs from the start of the step after
# which a convergence first finds no agent to the convergence that finds it running again. The
# crashing package's agent is left out.
P6_DOWN_SINCE=0 P6_DOWN_FROM=0 P6_DOWNS=0 P6_DOWN_TOTAL=0 P6_DOWN_MAX=0 P6_DOWN_MAX_AT=
p6_agent_down() {
  local gap
  if [[ -z $(agent_pids) && $P6_INST != "$P6_CRASHER" && -f $H/apps/agent/current_version.txt ]] &&
    [[ ${1:-} != end ]]; then
    ((P6_DOWN_SINCE)) || P6_DOWN_SINCE=$P6_STEP_MS P6_DOWN_FROM=${P6_STEP:-0}
  elif ((P6_DOWN_SINCE)); then
    gap=$(($(now_ms) - P6_DOWN_SINCE))
    ((P6_DOWNS++, P6_DOWN_TOTAL += gap))
    ((gap > P6_DOWN_MAX)) && P6_DOWN_MAX=$gap P6_DOWN_MAX_AT="steps $P6_DOWN_FROM-${P6_STEP:-0}"
    P6_DOWN_SINCE=0
  fi
}

P6_CONV=()  # convergence times in ms, "<kind> <ms>"
p6_converge() {  # p6_converge <timeout s> <label>: until the host is as it must be, twice 1 s apart
  local t0 deadline
  t0=$(now_ms)
  deadline=$((SECONDS + $1))
  while :; do
    p6_unsettled
    if [[ -z $P6_WHY ]]; then
      sleep 1
      p6_unsettled
      [[ -z $P6_WHY ]] && break
    fi
    ((SECONDS >= deadline)) && broken "no convergence within $1 s after $2: $P6_WHY"
    sleep 0.3
  done
  P6_CONV+=("$2 $(($(now_ms) - t0 - 1000))")
  p6_agent_down
  check_state_loads
  check_agent_folder
}

# The back-off: every configuration request after a failed cycle (a request not answered 200, or
# one whose cycle sent no status report before the next request) against the table. A request
# sooner than that is excused by a trigger written after the failed request's cycle began
# (taken as 2 s before its request), each trigger excusing one request: a trigger that arrives
# with the wake-up of the failed cycle itself cannot be told from one that arrives during it.
# Prints the breaches after sequence number $1 ("seq gap need failures reason"), then a line of
# figures.
p6_backoff() {
  awk -v after="$1" -v log_file="$P6_TRIGGERS" '
    BEGIN {
      split("30 60 120 180 300", table, " ")
      n = 0
      while ((getline line < log_file) > 0) trig[++n] = line + 0
      fails = 0; have = 0; min_gap = -1; excused = 0
    }
    # Takes the earliest unused trigger in (from, to]; false when there is none.
    function take(from, to,   i) {
      for (i = 1; i <= n; i++) if (!used[i] && trig[i] > from && trig[i] <= to) { used[i] = 1; return 1 }
      return 0
    }
    $2 == "status" { if (have && $3 == 200) reported = 1; next }
    $2 == "configuration" {
      seq = $1; st = $3; reason = $4; t = $5
      configs++; by_reason[reason]++
      if (have) {
        failed = prev_st != 200 || !reported
        failed_cycles += failed
        fails = failed ? fails + 1 : 0
      }
      if (reason == "starting") fails = 0
      if (fails > 0) {
        need = table[fails < 5 ? fails : 5] * 1000
        gap = t - prev_t
        excused_now = 0
        if (gap < need - 1000) {
          if (reason == "external_trigger" && take(prev_t - 2000, t)) {
            excused++
            excused_now = 1
          } else {
            if (seq > after) print "BREACH", seq, gap, need, fails, reason
            breaches++
          }
        }
        if (!excused_now && (min_gap < 0 || gap < min_gap)) min_gap = gap
      }
      have = 1; prev_t = t; prev_st = st; reported = 0
    }
    END {
      if (have) failed_cycles += prev_st != 200 || !reported
      printf "FIGS %d (failed cycles %d; reasons: starting %d, interval %d, external_trigger %d), after a failed cycle: the shortest gap %s, %d asked for by the trigger file, %d sooner than the back-off\n",
        configs, failed_cycles, by_reason["starting"], by_reason["interval"], by_reason["external_trigger"],
        min_gap < 0 ? "none" : min_gap " ms", excused, breaches
    }' "$P6_TSV"
}
P6_BREACH_SEQ=0
P6_BREACHES=0
p6_check_backoff() {
  local line seq gap need fails reason
  p6_scan
  while read -r line seq gap need fails reason; do
    [[ $line == BREACH ]] || continue
    ((P6_BREACHES++))
    P6_BREACH_SEQ=$seq
    # The first few with a snapshot; a storm is counted.
    if ((P6_BREACHES <= 3)); then
      finding "configuration request $seq ($reason) came $gap ms after failed cycle $fails, sooner than the back-off's $need ms, and no trigger asked for it"
    fi
  done < <(p6_backoff "$P6_BREACH_SEQ")
}

# A broken build for the forced reinstallations: its commands work (they run the good build under
# the installed name), its service exits with status 1 at once. Each one differs (a service
# does not take again an executable it had to roll back).
P6_BAD_BUILDS=0
p6_bad_installer() {
  [[ -x $W/good/TavikSupervisorService ]] || { mkdir -p "$W/good" && cp "$FROM_BIN" "$W/good/TavikSupervisorService"; }
  ((P6_BAD_BUILDS++))
  local script files
  script=$(
    cat << SCRIPT
#!/bin/bash
# broken build $P6_BAD_BUILDS
if ((\$#)); then exec -a "\$0" "$W/good/TavikSupervisorService" "\$@"; fi
date +%s%3N >> "$W/bad-runs.log"
echo "broken build: the service exits" >&2
exit 1
SCRIPT
  )
  admin POST /installers "$(jq -n --arg v "$V_OLD" --arg s "$script" '{version: $v, script: $s}')" | jqt .sha256 ||
    broken "the backend cannot build the broken installer"
  files=$(admin GET /files) || broken "the backend does not list its files"
  P6_BAD_SUM=$(jq -r --arg v "${V_OLD//./[.]}" '[.files[] | select(.path | test("^supervisor/linux/.*-v" + $v + "[.]tar[.]gz$")) | .sha256][0] // ""' <<< "$files")
  [[ $P6_BAD_SUM =~ ^[0-9a-f]{64}$ ]] || broken "no broken installer"
}

p6_step() {  # p6_step <kind>: carries the step out and says what its convergence waits for
  local kind=$1 v victims=() p
  P6_NEED_POLL=
  P6_CRASH_STEP=0
  case $kind in
    good | badsum | missing | noexec | quits | crasher)
      case $kind in
        good)
          v=${P6_GOOD[$(rand 2)]}
          [[ $v == "$P6_INST" ]] && v=${P6_GOOD[0]} && [[ $v == "$P6_INST" ]] && v=${P6_GOOD[1]}
          ;;
        badsum) v=$P6_BADSUM ;;
        missing) v=$P6_MISSING ;;
        noexec) v=$P6_NOEXEC ;;
        quits) v=$P6_QUITS ;;
        crasher) v=$P6_CRASHER ;;
      esac
      p6_scan
      P6_PEND=$v P6_PEND_SEQ=$P6_SCAN P6_RECEIVED=0
      put_config "$(p6_config)"
      P6_STEP_MS=$(now_ms)
      # During an outage the instruction waits for the backend's return.
      ((P6_OUTAGE)) || { p6_trigger; P6_NEED_POLL=$(p6_expect triggered); }
      ;;
    restart)
      P6_STEP_MS=$(now_ms)
      "$CLI" -service restart >> "$W/cli.out" 2>&1 7<&- || broken "-service restart failed: $(tail -3 "$W/cli.out")"
      P6_NEED_POLL=$(p6_expect)
      ;;
    kill)
      P6_STEP_MS=$(now_ms)
      if (($(rand 10) < 3)); then mapfile -t victims < <(sup_pids); else victims=($(unit_pid "$V_OLD")); fi
      kill -KILL "${victims[@]}" 2> /dev/null
      for p in "${victims[@]}"; do
        for _ in $(seq 250); do alive "$p" || break; sleep 0.01; done
      done
      P6_NEED_POLL=$(p6_expect)
      ;;
    agentkill)
      # The crashing agent may be between two of its runs.
      for _ in $(seq 15); do
        victims=($(agent_pids))
        ((${#victims[@]})) || [[ $P6_INST != "$P6_CRASHER" ]] || ((P6_OUTAGE)) && break
        sleep 0.2
      done
      P6_STEP_MS=$(now_ms)
      if ((${#victims[@]})); then
        # The crash asks for a cycle; after a failed one (an outage, a bad instruction) it waits
        # for the back-off, and the agent for the cycle.
        jqt '.poll.result == "ok"' < "$H/status.json" && { P6_NEED_POLL=$(p6_expect); P6_CRASH_STEP=1; }
        kill -KILL "${victims[@]}"
      else
        note "step $P6_STEP: no agent process to kill (installed $P6_INST)"
      fi
      ;;
    outage)
      case $(rand 3) in
        0) set_fault '{"endpoint": "configuration", "status": 500}' ;;
        1) set_fault '{"endpoint": "configuration", "status": 503, "body": "<html>maintenance</html>"}' ;;
        2) set_fault '{"endpoint": "configuration", "kind": "reset"}' ;;
      esac
      P6_OUTAGE=1 P6_OUTAGE_STEPS=0
      ((P6_OUTAGES++))
      P6_STEP_MS=$(now_ms)
      p6_trigger
      P6_NEED_POLL=error
      ;;
    outage-end | outage-end-untriggered)
      clear_faults
      P6_OUTAGE=0
      P6_STEP_MS=$(now_ms)
      if [[ $kind == outage-end ]]; then
        p6_trigger
        P6_NEED_POLL=$(p6_expect triggered)
      else
        P6_NEED_POLL=$(p6_expect)
      fi
      ;;
    reinstall)
      # A cycle whose agent instruction fails never reaches the supervisor's: the answer that
      # forces the reinstallation instructs a good agent version.
      if [[ $(p6_effect "$P6_PEND") != "$P6_PEND" ]]; then
        p6_scan
        P6_PEND=${P6_GOOD[$(rand 2)]} P6_PEND_SEQ=$P6_SCAN P6_RECEIVED=0
        put_config "$(p6_config)"
      fi
      p6_bad_installer
      : > "$W/bad-runs.log"
      set_fault "$(jq -n --arg b "$(p6_config forced)" '{endpoint: "configuration", status: 200, count: 1, body: $b}')"
      P6_STEP_MS=$(now_ms)
      p6_trigger
      P6_NEED_POLL=$(p6_expect triggered)
      ;;
    *) broken "unknown step $kind" ;;
  esac
  ((P6_OUTAGE)) && ((P6_OUTAGE_STEPS++))
}

# The next step of the long run: any, with what applies to the host as it is.
p6_next_kind() {
  local kinds
  if ((P6_OUTAGE)); then
    ((P6_OUTAGE_STEPS >= 5)) && { (($(rand 3))) && echo outage-end || echo outage-end-untriggered; return; }
    kinds=(agentkill agentkill restart kill good badsum noexec crasher outage-end outage-end outage-end-untriggered)
  else
    (($(rand 40) == 0)) && { echo reinstall; return; }
    kinds=(good good good badsum missing noexec quits crasher restart kill agentkill agentkill outage)
  fi
  echo "${kinds[$(rand ${#kinds[@]})]}"
}
# The quick run: every kind once in a random order, one outage holding a kill of the agent and
# one more step.
p6_quick_plan() {
  local kinds=(good good badsum missing noexec quits crasher restart kill agentkill reinstall OUTAGE) i j t
  local inner=(restart kill good badsum)
  for ((i = ${#kinds[@]} - 1; i > 0; i--)); do
    j=$(rand $((i + 1)))
    t=${kinds[i]} kinds[i]=${kinds[j]} kinds[j]=$t
  done
  for t in "${kinds[@]}"; do
    if [[ $t == OUTAGE ]]; then
      echo outage agentkill "${inner[$(rand ${#inner[@]})]}" outage-end
    else
      echo "$t"
    fi
  done | xargs
}

part6() {
  start_backend
  local v sum files
  admin POST /agent-packages "{\"version\": \"$P6_BADSUM\"}" | jqt .sha256 || broken "the backend cannot build the agent package $P6_BADSUM"
  agent_package "$P6_NOEXEC" $'#!/nonexistent/interpreter\n'
  agent_package "$P6_QUITS" $'#!/bin/sh\nexit 1\n'
  agent_package "$P6_CRASHER" $'#!/bin/sh\nsleep 2\nexit 1\n'
  files=$(admin GET /files) || broken "the backend does not list its files"
  for v in "${P6_GOOD[@]}" "$P6_BADSUM" "$P6_NOEXEC" "$P6_QUITS" "$P6_CRASHER"; do
    sum=$(jq -r --arg v "${v//./[.]}" '[.files[] | select(.path | test("^agentv2/linux/.*-" + $v + "-linux-")) | .sha256][0] // ""' <<< "$files")
    [[ $sum =~ ^[0-9a-f]{64}$ ]] || broken "no package of agent $v"
    P6_SUM[$v]=$sum
  done
  P6_SUM[$P6_BADSUM]=$(printf 'not the package' | sha256sum | cut -c1-64)
  P6_SUM[$P6_MISSING]=$(printf 'no package' | sha256sum | cut -c1-64)

  echo "TAVIK_TEST_CRASH_RESTART_DELAY_MS=500" >> "$FAKE_SYSTEMD_DIR/environment"
  : > "$P6_TRIGGERS"
  : > "$P6_TSV"
  put_config "$(p6_config)"
  install_service "$V_OLD" "$FROM_BIN"
  P6_EXE=$H/$V_OLD/TavikSupervisorService
  P6_STEP_MS=$(now_ms) P6_NEED_POLL=ok
  now_ms >> "$P6_TRIGGERS"  # -setagentid asks the service for a poll through the trigger file
  set_agent_id
  p6_converge 120 setup
  P6_CONV=() P6_DOWN_SINCE=0 P6_T0=$SECONDS
  note "installed: supervisor $V_OLD (test build), agent $P6_INST"

  local plan=() kind n_steps
  declare -A kinds_done=()
  if ((QUICK)) && [[ -z $STEPS ]]; then
    plan=($(p6_quick_plan))
    n_steps=${#plan[@]}
  else
    n_steps=$STEPS
  fi
  local reinstall_times=() bad_runs
  for ((P6_STEP = 1; P6_STEP <= n_steps; P6_STEP++)); do
    if ((${#plan[@]})); then kind=${plan[$((P6_STEP - 1))]}; else kind=$(p6_next_kind); fi
    kinds_done[$kind]=$((${kinds_done[$kind]:-0} + 1))
    echo "$(date +%T.%N) step $P6_STEP: $kind" >> "$FAKE_SYSTEMD_DIR/events.log"
    p6_step "$kind"
    case $kind in
      reinstall) p6_converge 150 "step $P6_STEP ($kind)" ;;
      outage-end-untriggered) p6_converge 420 "step $P6_STEP ($kind)" ;;
      *) p6_converge 120 "step $P6_STEP ($kind)" ;;
    esac
    if [[ $kind == reinstall ]]; then
      bad_runs=$(wc -l < "$W/bad-runs.log")
      ((bad_runs > 0)) || finding "the forced reinstallation of step $P6_STEP never ran the broken build"
      reinstall_times+=("${P6_CONV[-1]##* }")
      note "step $P6_STEP: the broken build ran $bad_runs time(s); the good build polled again after ${P6_CONV[-1]##* } ms"
    fi
    p6_check_backoff
    note "step $P6_STEP $kind: converged in ${P6_CONV[-1]##* } ms (agent installed $P6_INST, instructed $P6_PEND$( ((P6_OUTAGE)) && echo ', backend down'))"
  done
  # An outage still on at the end ends, so that the figures hold the recovery too.
  if ((P6_OUTAGE)); then
    p6_step outage-end
    p6_converge 120 "the end of the last outage"
    p6_check_backoff
  fi

  p6_agent_down end
  local c t sum=0 max=0 max_kind= times=() kinds_text=""
  for c in "${P6_CONV[@]}"; do
    t=${c##* }
    times+=("$t")
    sum=$((sum + t))
    ((t > max)) && max=$t max_kind=${c% *}
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  for kind in $(printf '%s\n' "${!kinds_done[@]}" | sort); do kinds_text+="$kind=${kinds_done[$kind]} "; done
  figure "combinations: steps=$n_steps (${kinds_text% }), outages=$P6_OUTAGES"
  figure "convergences=${#P6_CONV[@]} mean=$((sum / ${#P6_CONV[@]})) ms median=$median ms max=$max ms ($max_kind)"
  ((${#reinstall_times[@]})) && figure "forced reinstallations with a broken build: the good build polled again after ${reinstall_times[*]} ms"
  local figs
  figs=$(p6_backoff 0 | sed -n 's/^FIGS //p')
  figure "configuration requests=$figs; triggers=$(wc -l < "$P6_TRIGGERS")"
  figure "the installed agent down after a convergence: $P6_DOWNS stretch(es), $((P6_DOWN_TOTAL / 1000)) s of the part's $((SECONDS - P6_T0)) s, the longest $((P6_DOWN_MAX / 1000)) s${P6_DOWN_MAX_AT:+ ($P6_DOWN_MAX_AT)}"
  figure "crash loops=$(cat /var/log/*.out.log 2> /dev/null | grep -c "Agent crash loop detected"), agent version changes restored=$(cat /var/log/*.out.log 2> /dev/null | grep -c "could not start; restored version")"
}

note "seed $SEED, $( ((QUICK)) && echo quick || echo long) run, kills $KILLS, cycles $CYCLES${STEPS:+, steps $STEPS}"
t_part=$SECONDS
"part$P"
if ((FINDINGS)); then
  note "part $P ended in $((SECONDS - t_part)) s with $FINDINGS broken invariant(s)"
  exit 1
fi
note "part $P held in $((SECONDS - t_part)) s"
exit 0
