# Part 4 of the reliability campaign: soak.
# Sourced by scripts/reliability.sh in the part's sandbox after lib.sh; defines part4.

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
