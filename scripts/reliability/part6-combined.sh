# Part 6 of the reliability campaign: combinations.
# Sourced by scripts/reliability.sh in the part's sandbox after lib.sh; defines part6.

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
