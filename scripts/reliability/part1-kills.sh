# Part 1 of the reliability campaign: kill at any instant.
# Sourced by scripts/reliability.sh in the part's sandbox after lib.sh; defines part1.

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
