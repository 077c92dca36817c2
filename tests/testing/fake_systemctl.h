// A stand-in `systemctl` for end-to-end tests, put first in PATH: it runs each unit's ExecStart as
// a background process of its own session, with the unit's working directory and output files,
// reports its PID as MainPID, and stops it with SIGTERM (SIGKILL after 10 s). Every call is
// appended to $FAKE_SYSTEMD_DIR/calls.log; PID files live there too.
#pragma once

namespace tavik::testing {

inline constexpr char kFakeSystemctl[] = R"sh(#!/bin/bash
dir=$FAKE_SYSTEMD_DIR; mkdir -p "$dir"; echo "$*" >> "$dir/calls.log"
cmd=$1; unit=${!#}; file=/etc/systemd/system/$unit; pidfile=$dir/$unit.pid
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*Z' /proc/$1/status; }
pid=$(cat "$pidfile" 2>/dev/null)
case $cmd in
  show) alive "$pid" && echo "$pid" || echo 0 ;;
  start)
    [ -f "$file" ] || { echo "Unit $unit not found." >&2; exit 5; }
    alive "$pid" && exit 0
    exe=$(sed -n 's/^ExecStart=//p' "$file"); wd=$(sed -n 's/^WorkingDirectory=//p' "$file")
    out=$(sed -n 's/^StandardOutput=append://p' "$file")
    err=$(sed -n 's/^StandardError=append://p' "$file")
    (cd "$wd" && exec setsid $exe >>"$out" 2>>"$err" </dev/null) &
    echo $! > "$pidfile" ;;
  stop)
    rm -f "$pidfile"
    if alive "$pid"; then
      kill -TERM "$pid"
      for i in $(seq 500); do alive "$pid" || exit 0; sleep 0.02; done
      kill -KILL "$pid"
    fi ;;
esac
exit 0
)sh";

}  // namespace tavik::testing
