# Debian's squid for the end-to-end tests, started by a test inside its own sandbox
# (testing/sandbox.h): configuration, logs and host names in a folder of its own under the
# sandbox's /var/log (a tmpfs the proxy user can reach), in the foreground of a background job,
# listening on loopback only. It ends with the sandbox. Source it from a sandboxed script.
#
#   squid_host <name> <address> <host...>  adds names to the hosts file of squid <name>; squid
#                                          resolves them from there (the host itself need not
#                                          know them: such a name is reachable through it only).
#   start_squid <name> <port> [line...]    starts squid <name> on 127.0.0.1:<port>; the lines go
#                                          into its configuration before the access rules (which
#                                          allow loopback clients only), so "http_access deny ..."
#                                          lines take effect. Sets SQUID_LOG (its access log) and
#                                          SQUID_PID; fails the script (fail) when it does not
#                                          accept connections within 20 s.

_squid_dir() { echo "/var/log/squid-$1"; }

squid_host() {
  local dir name=$1 address=$2
  dir=$(_squid_dir "$name")
  shift 2
  mkdir -p "$dir"
  echo "$address $*" >> "$dir/hosts"
}

start_squid() {
  local name=$1 port=$2 dir line
  shift 2
  dir=$(_squid_dir "$name")
  mkdir -p "$dir"
  touch "$dir/hosts"
  {
    echo "http_port 127.0.0.1:$port"
    echo "pid_filename none"
    echo "cache_log $dir/cache.log"
    echo "access_log stdio:$dir/access.log"
    echo "coredump_dir $dir"
    echo "cache deny all"
    echo "pinger_enable off"
    echo "shutdown_lifetime 0 seconds"
    echo "visible_hostname tavik-test-proxy"
    echo "hosts_file $dir/hosts"
    for line in "$@"; do echo "$line"; done
    echo "http_access allow localhost"
    echo "http_access deny all"
  } > "$dir/squid.conf"
  chown -R proxy:proxy "$dir"
  squid -N -f "$dir/squid.conf" > "$dir/squid.out" 2>&1 &
  SQUID_PID=$!
  SQUID_LOG=$dir/access.log
  local end=$(( $(_e2e_now_us) + 20000000 ))
  until grep -q "Accepting HTTP Socket connections" "$dir/cache.log" 2>/dev/null; do
    kill -0 "$SQUID_PID" 2>/dev/null || fail "squid $name ended: $(cat "$dir/squid.out" "$dir/cache.log" 2>/dev/null | tail -5)"
    [ "$(_e2e_now_us)" -lt "$end" ] || fail "squid $name did not start within 20 s"
    sleep 0.02
  done
}
