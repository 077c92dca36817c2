# Shell helpers of the end-to-end scripts (tests/e2e/*): every script sources this file first
# (testing/e2e_prelude.h). It only defines functions; it sets no shell option, so a script that
# wants `set -u` sets it itself (every helper here works with it).
#
#   fail <message...>                      prints "FAILED: <message>", then runs the script's own
#                                          fail_diagnostics function when it defines one, and ends
#                                          the script with status 1 (inside "$(...)" only that
#                                          subshell: helpers used there return a status instead).
#   count <text> <file>                    the number of lines of <file> holding <text>, 0 when
#                                          the file does not exist.
#   wait_for [--no-fail] <text> <file> [seconds] [times]
#                                          waits until <file> holds <text> on at least [times]
#                                          (default 1) lines, for at most [seconds] (default 30);
#                                          on time-out fails the script, or with --no-fail prints
#                                          why and returns 1.
#   start_backend <data dir> [flags...]    starts the development backend (key $DEV_KEY, and
#                                          --rollbar-token $DEV_TOKEN when that is set) logging to
#                                          <data dir>.log, waits for its ready file and exports
#                                          TAVIK_API_BASE_URL, TAVIK_DOWNLOAD_BASE_URL and
#                                          TAVIK_ROLLBAR_ENDPOINT; sets API, ADMIN and BACKEND_PID.
#   admin <method> <path> [json body]      a request to the backend's admin API (<path> below
#                                          /__admin); the answer's body on the standard output,
#                                          status 0 only for a 2xx answer.
#   config <json>                          replaces the backend's configuration answer.
#   agent_key <agent id>                   a new key for the agent, issued by the backend; status
#                                          1 when none came.
#   agent_record <agent id> <key> [members]  a state file holding just the agent's record (and the
#                                          given top-level members, each with a leading comma) on
#                                          the standard output.
#   trigger [home]                         asks the running service in [home] (default
#                                          $TAVIK_HOME) for a poll through its trigger file, once
#                                          the previous trigger was taken and the service made
#                                          the directory (at most 5 s).

fail() {
  echo "FAILED: $*"
  if declare -F fail_diagnostics > /dev/null; then fail_diagnostics; fi
  exit 1
}

count() {
  local n
  n=$(grep -cF -- "$1" "$2" 2>/dev/null)
  echo "${n:-0}"
}

# Microseconds since the epoch, without starting a process.
_e2e_now_us() { echo "${EPOCHREALTIME/./}"; }

wait_for() {
  local soft=0
  if [ "$1" = --no-fail ]; then soft=1; shift; fi
  local text=$1 file=$2 seconds=${3:-30} times=${4:-1}
  local end=$(( $(_e2e_now_us) + seconds * 1000000 ))
  until [ "$(count "$text" "$file")" -ge "$times" ]; do
    if [ "$(_e2e_now_us)" -ge "$end" ]; then
      local why="timed out after $seconds s waiting for '$text' x$times in $file"
      [ "$soft" = 1 ] || fail "$why"
      echo "$why"
      return 1
    fi
    sleep 0.02
  done
}

start_backend() {
  local dir=$1
  shift
  mkdir -p "$dir"
  "$DEVBACKEND" --data-dir "$dir" --jwt-key "$DEV_KEY" ${DEV_TOKEN:+--rollbar-token "$DEV_TOKEN"} \
    "$@" > "$dir.log" 2>&1 &
  BACKEND_PID=$!
  for _ in $(seq 1500); do
    [ -s "$dir/ready.json" ] && break
    kill -0 "$BACKEND_PID" 2>/dev/null || break
    sleep 0.02
  done
  [ -s "$dir/ready.json" ] || fail "backend did not start: $(cat "$dir.log")"
  API=$(jq -r .http.api_base_url "$dir/ready.json")
  ADMIN=$(jq -r .http.admin_url "$dir/ready.json")
  TAVIK_API_BASE_URL=$API
  TAVIK_DOWNLOAD_BASE_URL=$(jq -r .http.download_base_url "$dir/ready.json")
  TAVIK_ROLLBAR_ENDPOINT=$(jq -r .http.rollbar_endpoint "$dir/ready.json")
  export TAVIK_API_BASE_URL TAVIK_DOWNLOAD_BASE_URL TAVIK_ROLLBAR_ENDPOINT
}

# Straight to the backend, whatever proxy the environment names; bounded above the longest wait
# the admin API accepts (120 s).
admin() {
  local args=(-sS --noproxy '*' --max-time 150 --fail-with-body -X "$1")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  curl "${args[@]}" "$ADMIN$2"
}

config() { admin PUT /config "$1" > /dev/null || fail "config $1"; }

agent_key() {
  local answer key
  answer=$(curl -sS --noproxy '*' --max-time 30 --fail "$API/agent/install/$1/key/") || return 1
  key=$(jq -r . <<< "$answer") && [ -n "$key" ] && [ "$key" != null ] || return 1
  echo "$key"
}

agent_record() {
  printf '{"supervisor_id":"","env":"DEV","apps":{"agent":{"id":"%s","name":"agent","env":"DEV","version":"unknown","action":"","last_update_ts":0,"first_install_ts":0,"checksum":"","secret_key":"%s"}}%s}' \
    "$1" "$2" "${3:-}"
}

trigger() {
  local dir=${1:-$TAVIK_HOME}/watched_files
  for _ in $(seq 250); do
    [ -d "$dir" ] && [ ! -e "$dir/update.txt" ] && break
    sleep 0.02
  done
  # Empty: its creation is the request, and it needs no space on the file system.
  mkdir -p "$dir" && : > "$dir/update.txt"
}
