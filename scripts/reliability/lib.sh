# The reliability campaign's shared library, sourced by scripts/reliability.sh inside a part's
# sandbox (PID 1 of fresh mount, PID and network namespaces) before the part's own file: the
# sandbox itself, the part's seeded random sequence and figures, the development backend, the
# service under the stand-in service manager (systemctl beside this file), the processes, the
# invariant checks, the target state of parts 1 to 5 with its convergence, the cycles read from
# the service's output and the agent packages a part builds.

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

# ---- The target state and its convergence (parts 1 to 5) ----------------------------------------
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
    # After a version change the previous version's folder stays until the new agent has passed
    # its start check; a part that measures the free space must not see it vanish afterwards.
    [[ ! -e $H/apps/agent.staging ]] || { echo "the previous agent folder is still there"; return; }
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

# ---- Cycles, read from the service's output ------------------------------------------------------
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

# ---- Agent packages of the part's own -------------------------------------------------------------
agent_package() {  # agent_package <version> <script>: the backend packs the script as the agent
  mkdir -p "$W/agents"
  printf '%s' "$2" > "$W/agents/$1"
  admin POST /agent-packages "$(jq -n --arg v "$1" --rawfile s "$W/agents/$1" '{version: $v, script: $s}')" |
    jqt .sha256 || broken "the backend cannot build the agent package $1"
}
# group_left <pgid>: processes still in an agent's process group
group_left() { ps -eo pid=,pgid=,stat= | awk -v g="$1" '$2 == g && $3 !~ /^Z/ {print $1}'; }
