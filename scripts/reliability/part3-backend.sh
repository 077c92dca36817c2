# Part 3 of the reliability campaign: a misbehaving backend.
# Sourced by scripts/reliability.sh in the part's sandbox after lib.sh; defines part3.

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
