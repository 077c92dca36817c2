// A stand-in `systemctl` for end-to-end tests, put first in PATH: it runs each unit's ExecStart as
// a background process of its own session, with the unit's working directory and output files,
// reports its PID as MainPID, and stops it with SIGTERM and waits until it has ended (SIGKILL after
// 10 s, as systemd does after its stop time-out), also when the caller is a child of that very
// process; "restart" is stop, then start. Every call is appended to $FAKE_SYSTEMD_DIR/calls.log;
// PID files live there too.
#pragma once

namespace tavik::testing {

inline constexpr char kFakeSystemctl[] = R"sh(#!/bin/bash
dir=$FAKE_SYSTEMD_DIR; mkdir -p "$dir"; echo "$*" >> "$dir/calls.log"
cmd=$1; unit=${!#}; file=/etc/systemd/system/$unit; pidfile=$dir/$unit.pid
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*Z' /proc/$1/status; }
pid=$(cat "$pidfile" 2>/dev/null)
start_unit() {
  [ -f "$file" ] || { echo "Unit $unit not found." >&2; return 5; }
  alive "$pid" && return 0
  exe=$(sed -n 's/^ExecStart=//p' "$file"); wd=$(sed -n 's/^WorkingDirectory=//p' "$file")
  out=$(sed -n 's/^StandardOutput=append://p' "$file")
  err=$(sed -n 's/^StandardError=append://p' "$file")
  (cd "$wd" && exec setsid $exe >>"$out" 2>>"$err" </dev/null) &
  echo $! > "$pidfile"
}
stop_unit() {
  rm -f "$pidfile"
  if alive "$pid"; then
    kill -TERM "$pid"
    for i in $(seq 500); do alive "$pid" || return 0; sleep 0.02; done
    kill -KILL "$pid"
  fi
  pid=
}
case $cmd in
  show) alive "$pid" && echo "$pid" || echo 0 ;;
  start) start_unit || exit $? ;;
  stop) stop_unit ;;
  restart) stop_unit; start_unit || exit $? ;;
esac
exit 0
)sh";

}  // namespace tavik::testing
