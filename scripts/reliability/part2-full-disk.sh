# Part 2 of the reliability campaign: full disk.
# Sourced by scripts/reliability.sh in the part's sandbox after lib.sh; defines part2.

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
