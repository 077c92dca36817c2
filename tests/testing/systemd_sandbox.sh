# Boots Debian's systemd as PID 1 of nested namespaces inside a namespace sandbox (see
# testing/sandbox.h), so that tests and benchmarks can drive the real service manager. Source it
# from a script that already runs as root in its own mount, PID and network namespaces with a
# tmpfs over /etc/systemd/system and /var/log. It defines:
#   boot_systemd <work dir>   boots it; sets SD_PID (its PID as seen here). On failure prints one
#                             line "SYSTEMD_UNAVAILABLE: <reason>" and returns 1.
#   sd <command...>           runs a command inside its namespaces (systemctl, the executable).
#   halt_systemd              SIGKILL to it (ends everything inside) and removes its cgroups.
#   cleanup_cgroups <work dir>  removes the cgroups a boot recorded; safe to repeat, and to run
#                             from a fresh mount namespace after the sandbox was killed.
# systemd sees only the units under /etc/systemd/system: stub targets written here plus the
# units under test. Its console is <work dir>/console.log (as a container's PID 1 it writes little
# there: ask it with systemctl show). Every cgroup it makes lives below one directory of its own
# per hierarchy, listed in <work dir>/cgroups.txt.

_sd_stub_targets() {
  local t
  for t in boot sysinit basic shutdown multi-user; do
    printf '[Unit]\nDescription=stub\nDefaultDependencies=no\n' > "/etc/systemd/system/$t.target"
  done
}

# Makes <name> below this process's cgroup in every hierarchy it can, records it and prints the
# cgroup.procs files to move into.
_sd_make_cgroups() {
  local w=$1 name=$2 line id ctrls path mnt dir
  mkdir -p "$w/cgroup2"
  mount -t cgroup2 none "$w/cgroup2" || return 1
  # The unified hierarchy: a directory of its own at its root.
  mkdir "$w/cgroup2/$name" || return 1
  echo "cgroup2 $name" >> "$w/cgroups.txt"
  echo "$w/cgroup2/$name/cgroup.procs"
  # Legacy hierarchies (hybrid hosts): below the current cgroup of each, so that limits set on it
  # still apply.
  while IFS= read -r line; do
    id=${line%%:*}; [ "$id" = 0 ] && continue
    ctrls=${line#*:}; ctrls=${ctrls%%:*}; path=${line#*:*:}
    mnt=$(awk -v want="$ctrls" '{
        for (i = 1; $i != "-"; i++) ;
        if ($(i + 1) != "cgroup") next
        n = split(want, w, ","); split($(i + 3), o, ",")
        ok = 1
        for (k = 1; k <= n; k++) { f = 0; for (m in o) if (o[m] == w[k]) f = 1; if (!f) ok = 0 }
        if (ok) { print $5; exit }
      }' /proc/self/mountinfo)
    [ -n "$mnt" ] || continue
    dir="$mnt${path%/}/$name"
    mkdir "$dir" 2>/dev/null || continue
    if [ -f "$dir/cpuset.cpus" ]; then
      cat "$(dirname "$dir")/cpuset.cpus" > "$dir/cpuset.cpus" 2>/dev/null
      cat "$(dirname "$dir")/cpuset.mems" > "$dir/cpuset.mems" 2>/dev/null
    fi
    echo "v1 $dir" >> "$w/cgroups.txt"
    echo "$dir/cgroup.procs"
  done < /proc/self/cgroup
}

boot_systemd() {
  local w=$1 procs i state
  SD_WORK=$w
  if [ ! -x /lib/systemd/systemd ]; then
    echo "SYSTEMD_UNAVAILABLE: /lib/systemd/systemd is missing (Debian's systemd package)"
    return 1
  fi
  _sd_stub_targets
  : > "$w/console.log"
  procs=$(_sd_make_cgroups "$w" "sd-${w##*/}-$RANDOM") || {
    echo "SYSTEMD_UNAVAILABLE: cannot mount or create a cgroup2 hierarchy"
    return 1
  }
  printf '%s\n' "$procs" > "$w/cgroup-procs.txt"
  sh -c 'while read -r f; do echo $$ > "$f" 2>/dev/null; done < "$1/cgroup-procs.txt"
         shift; exec "$@"' - "$w" \
    unshare --pid --mount --uts --ipc --cgroup --fork --kill-child=SIGKILL --mount-proc sh -c '
      mount --make-rprivate /
      mount -t tmpfs -o mode=0755 tmpfs /run
      mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys
      mount --bind /sys /sys && mount -o remount,bind,ro /sys
      mount --bind "$1/console.log" /dev/console
      exec env -i container=test SYSTEMD_UNIT_PATH=/etc/systemd/system \
        SYSTEMD_GENERATOR_PATH=/run/none SYSTEMD_ENVIRONMENT_GENERATOR_PATH=/run/none \
        PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        /lib/systemd/systemd --system --unit=boot.target --log-target=console --show-status=0
    ' - "$w" > "$w/unshare.log" 2>&1 &
  SD_UNSHARE=$!
  SD_PID=
  for i in $(seq 1000); do
    SD_PID=$(awk '{print $1}' "/proc/$SD_UNSHARE/task/$SD_UNSHARE/children" 2>/dev/null || true)
    [ -n "$SD_PID" ] && break
    kill -0 "$SD_UNSHARE" 2>/dev/null || break
    sleep 0.01
  done
  for i in $(seq 1500); do
    [ -n "$SD_PID" ] || break
    state=$(nsenter -t "$SD_PID" -a systemctl is-system-running 2>/dev/null || true)
    case $state in running|degraded) return 0 ;; esac
    kill -0 "$SD_PID" 2>/dev/null || break
    sleep 0.02
  done
  echo "SYSTEMD_UNAVAILABLE: systemd did not come up (state '${state:-none}'): $(tail -n 3 "$w/console.log" "$w/unshare.log" | tr '\n' ' ')"
  halt_systemd
  return 1
}

sd() { nsenter -t "$SD_PID" -a "$@"; }

cleanup_cgroups() {
  local w=$1 kind dir mnt i
  [ -f "$w/cgroups.txt" ] || return 0
  mnt=$(mktemp -d)
  mount -t cgroup2 none "$mnt" 2>/dev/null || true
  while read -r kind dir; do
    if [ "$kind" = cgroup2 ]; then dir="$mnt/$dir"; fi
    [ -d "$dir" ] || continue
    # Only directories, deepest first; a cgroup that still holds a process stays.
    for i in $(seq 50); do
      find "$dir" -depth -type d -exec rmdir {} \; 2>/dev/null || true
      [ -d "$dir" ] || break
      sleep 0.1
    done
  done < "$w/cgroups.txt"
  umount "$mnt" 2>/dev/null || true
  rmdir "$mnt" || true
}

halt_systemd() {
  [ -n "${SD_UNSHARE:-}" ] || return 0
  # Once its PID 1 is gone the kernel ends everything in the namespace, and unshare returns
  # when that is done.
  if [ -n "${SD_PID:-}" ]; then
    kill -KILL "$SD_PID" 2>/dev/null || true
  else
    kill -KILL "$SD_UNSHARE" 2>/dev/null || true
  fi
  wait "$SD_UNSHARE" 2>/dev/null || true
  SD_UNSHARE=
  umount "$SD_WORK/cgroup2" 2>/dev/null || true
  cleanup_cgroups "$SD_WORK"
}
