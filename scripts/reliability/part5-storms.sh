# Part 5 of the reliability campaign: agent storms.
# Sourced by scripts/reliability.sh in the part's sandbox after lib.sh; defines part5.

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
