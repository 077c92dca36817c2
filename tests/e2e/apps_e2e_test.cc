// The managed agent end to end: the real executable, as root in the namespace sandbox, against
// the development backend (started inside the sandbox too). The backend instructs, the host ends
// up running exactly that agent, restarts it after a crash, holds it back in a crash loop and
// removes it on request.
// They run the development executable, whose signing key and error-tracking token the backend
// is given.
#include <gtest/gtest.h>

#include <string>

#include "testing/e2e_prelude.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using testing::TempDir;

// Starts the backend, writes the agent's credentials into the state and defines the file's own
// helpers.
constexpr char kAppsPrelude[] = R"sh(
set -u
fail_diagnostics() { echo "--- supervisor"; tail -n 80 "$HOME_DIR/sup.log"; }
agent_pids() { pgrep -x tavik-agent | sort -n | tr '\n' ' '; }
own_agent() { pgrep -x -P "$SUP" tavik-agent; }  # the agent the supervisor started

start_backend "$HOME_DIR/backend" --agent-version 1.0.0 --agent-version 1.1.0
export DEMO_AGENT_LOG="$HOME_DIR/agent.log"   # survives reinstallations of the agent folder

SEEN=0
LAST="$HOME_DIR/last-config.json"
# Waits for the next configuration request after the ones seen so far and writes its body to
# $LAST. (Counted, not asked for with "since": the backend's request log does not filter by it.)
next_config() {
  local r n
  r=$(admin GET "/requests?endpoint=configuration&min=$((SEEN + 1))&timeout_ms=40000")
  n=$(echo "$r" | jq '.requests | length')
  [ "${n:-0}" -gt "$SEEN" ] || fail "no configuration request after $SEEN"
  SEEN=$n
  echo "$r" | jq -c '.requests[-1].json' > "$LAST"
}

KEY=$(agent_key 1001) || fail "no agent key"
agent_record 1001 "$KEY" > "$HOME_DIR/db.local"
)sh";

// Fixture for the tests below: each test builds one shell script and runs it in the sandbox
// through RunExpecting. gtest makes a new fixture for every test, so every test has its own home_
// holding its own state file, logs and agent folder.
class AppsE2ETest : public ::testing::Test {
 protected:
  // Sandbox::Available reports through why when the sandbox cannot be used, and the test is then
  // skipped with that reason instead of failing.
  void SetUp() override {
    std::string why;
    if (!Sandbox::Available(&why)) GTEST_SKIP() << why;
  }
  // HOME_DIR and TAVIK_HOME name the same temporary folder, so the script's paths such as
  // $HOME_DIR/apps/agent and $HOME_DIR/db.local are where the supervisor keeps its state. The
  // TAVIK_E2E_* macros are joined to their prefixes by string-literal concatenation, so each must
  // expand to a string literal.
  std::vector<std::string> Env() {
    return {"TAVIK_HOME=" + home_.path().string(), "HOME_DIR=" + home_.path().string(),
            "BIN=" TAVIK_E2E_SUPERVISOR, "TEST_SETTINGS_BIN=" TAVIK_E2E_FROM_SUPERVISOR,
            "DEVBACKEND=" TAVIK_E2E_DEVBACKEND,
            "DEV_KEY=" TAVIK_E2E_DEV_JWT_KEY, "DEV_TOKEN=" TAVIK_E2E_DEV_ROLLBAR_TOKEN};
  }
  // Runs the script to its end and expects it to print every marker.
  void RunExpecting(const std::string& body, std::chrono::seconds timeout,
                    const std::vector<std::string>& markers) {
    // The order of the three parts matters. kAppsPrelude calls start_backend, agent_key, admin and
    // fail, which it does not define, so the common prelude goes first. Each body in turn uses
    // next_config, own_agent, agent_pids and $KEY from kAppsPrelude.
    testing::RunExpectingMarkers(testing::kE2EPrelude + std::string(kAppsPrelude) + body, Env(),
                                 timeout, markers);
  }

  // Temporary folder that both HOME_DIR and TAVIK_HOME point to.
  TempDir home_;
};

// Install and report, version change, crash restart after 2 s, a stray agent, and uninstall.
TEST_F(AppsE2ETest, InstallRestartReplaceAndRemoveTheAgent) {
  // FOO is instructed next to TAVIK_PRIVATE_IPV4 so the script can check that only the allowed
  // variable reaches the agent. The running report is read from the configuration request after a
  // trigger, so it comes after "Agent installed successfully". If more than one agent is left
  // after the version change, the script prints ps and the log instead of REPLACED, and the
  // missing marker fails the test with that context. The restart poll looks every 5 ms, up to 2000
  // times. It accepts 1900 ms as the 2 s wait: a restart seen 2013 ms after the kill passes, and
  // one seen at 1500 ms does not. The stray's exit status 137 is 128 + 9, so it died of SIGKILL.
  RunExpecting(R"sh(
config '{"applications":{"agent":{"action_type":"install","version":"1.0.0","checksum":"auto",
  "env_vars":{"TAVIK_PRIVATE_IPV4":"10.200.0.2","FOO":"bar"}}},"next_request_interval_sec":3600}'
"$BIN" > "$HOME_DIR/sup.log" 2>&1 & SUP=$!

# Install: the instructed version runs with its credentials and only the allowed variable.
wait_for "started, version 1.0.0" "$DEMO_AGENT_LOG" 60
wait_for "TAVIK_PRIVATE_IPV4=10.200.0.2" "$DEMO_AGENT_LOG"
names=$(grep "environment names:" "$DEMO_AGENT_LOG" | tail -1)
for n in TAVIK_ENV TAVIK_SUPERVISOR_HOME AGENT_ID AGENT_SECRET_KEY TAVIK_PRIVATE_IPV4; do
  echo "$names" | grep -qw "$n" || fail "agent lacks $n"
done
echo "$names" | grep -qw FOO && fail "agent got FOO"
grep -q "AGENT_ID=1001" "$DEMO_AGENT_LOG" || fail "agent id"
grep -q "TAVIK_SUPERVISOR_HOME=$HOME_DIR" "$DEMO_AGENT_LOG" || fail "home"
echo INSTALLED
admin GET "/requests?endpoint=association&min=1&timeout_ms=20000" \
  | jq -e '.requests[0].status == 200 and .requests[0].json.agent_secret_key != null' > /dev/null \
  && echo ASSOCIATED
wait_for "Agent installed successfully" "$HOME_DIR/sup.log"
next_config
trigger; next_config
jq -e '.applications.agent | .status == 1 and .current_version == "1.0.0" and .running' "$LAST" \
  > /dev/null && echo REPORTED_RUNNING
[ "$(cat "$HOME_DIR/apps/agent/current_version.txt")" = "1.0.0" ] && echo VERSION_FILE

# Version change: the old process group is gone, the folder replaced, the new version runs.
OLD=$(own_agent)
touch "$HOME_DIR/apps/agent/old-marker"
config '{"applications":{"agent":{"action_type":"install","version":"1.1.0","checksum":"auto"}},
  "next_request_interval_sec":3600}'
trigger
wait_for "started, version 1.1.0" "$DEMO_AGENT_LOG" 60
kill -0 "$OLD" 2>/dev/null && fail "old agent $OLD still runs"
[ -e "$HOME_DIR/apps/agent/old-marker" ] && fail "old folder kept"
if [ "$(agent_pids | wc -w)" = 1 ]; then echo REPLACED
else echo "agents after the change: $(agent_pids)"; ps -eo pid,ppid,pgid,stat,comm,args; tail -n 40 "$HOME_DIR/sup.log"; fi

# Crash: without an install action pending, the crash restart brings the agent back after 2 s.
config '{"applications":{"agent":{"action_type":"","version":"1.1.0","checksum":"auto"}},
  "next_request_interval_sec":3600}'
trigger; next_config
wait_for "No action to perform" "$HOME_DIR/sup.log"
CRASHED=$(own_agent); T0=$(date +%s%N)
kill -KILL "$CRASHED"
NEW=""
for i in $(seq 2000); do NEW=$(own_agent); [ -n "$NEW" ] && [ "$NEW" != "$CRASHED" ] && break; sleep 0.005; done
T1=$(date +%s%N)
[ -n "$NEW" ] && [ "$NEW" != "$CRASHED" ] || fail "not restarted"
echo "restart after $(( (T1 - T0) / 1000000 )) ms"
[ $(( (T1 - T0) / 1000000 )) -ge 1900 ] && echo RESTARTED_AFTER_2S
wait_for "Agent crashed, waiting 2s before restart (attempt 2/5)" "$HOME_DIR/sup.log"
wait_for "Agent successfully restarted after crash" "$HOME_DIR/sup.log"

# A stray second agent is killed; the supervisor's own agent is not.
mkdir -p "$HOME_DIR/stray" && cp "$HOME_DIR/apps/agent/tavik-agent" "$HOME_DIR/stray"/tavik-agent
DEMO_AGENT_LOG="$HOME_DIR/stray"/log "$HOME_DIR/stray"/tavik-agent & STRAY=$!
for i in $(seq 500); do [ -s "$HOME_DIR/stray"/log ] && break; sleep 0.01; done
trigger
wait_for "Killing foreign agent PID $STRAY" "$HOME_DIR/sup.log"
wait $STRAY; [ $? -eq 137 ] && echo STRAY_KILLED
kill -0 "$NEW" && echo OWN_KEPT

# Uninstall: process and folder gone, the record leaves the state file.
config '{"applications":{"agent":{"action_type":"uninstall","version":"1.1.0"}},
  "next_request_interval_sec":3600}'
trigger
wait_for "Removing agent app from state because it was uninstalled" "$HOME_DIR/sup.log" 60
kill -0 "$NEW" 2>/dev/null && fail "agent still runs"
[ -z "$(agent_pids)" ] || fail "agents left: $(agent_pids)"
[ -e "$HOME_DIR/apps/agent" ] && fail "agent folder left"
jq -e '.apps | has("agent") | not' "$HOME_DIR/db.local" > /dev/null && echo UNINSTALLED
next_config; trigger; next_config
jq -e '.applications | has("agent") | not' "$LAST" > /dev/null && echo NOT_REPORTED

kill -TERM $SUP; wait $SUP; echo "supervisor=$?"
)sh",
               240s,
               {"INSTALLED", "ASSOCIATED", "REPORTED_RUNNING", "VERSION_FILE", "REPLACED",
                "RESTARTED_AFTER_2S", "STRAY_KILLED", "OWN_KEPT", "UNINSTALLED", "NOT_REPORTED",
                "supervisor=0"});
}

// An agent that keeps exiting: crashes less than 60 s apart end in the crash loop, reported as
// "Error" (-1), and the agent is not started again before the next poll.
TEST_F(AppsE2ETest, CrashLoopHoldsTheAgentBack) {
  RunExpecting(R"sh(
admin POST /agent-packages '{"version":"2.0.0","script":"#!/bin/sh\nsleep 0.2\nexit 1\n"}' \
  > /dev/null || fail "package"
config '{"applications":{"agent":{"action_type":"install","version":"2.0.0","checksum":"auto"}},
  "next_request_interval_sec":3600}'
# The executable with the test-only settings, waiting 300 ms before each restart instead of 2 to
# 30 s (the waits themselves are unit-tested): the crash loop comes in seconds, not a minute.
TAVIK_TEST_CRASH_RESTART_DELAY_MS=300 "$TEST_SETTINGS_BIN" > "$HOME_DIR/sup.log" 2>&1 & SUP=$!
wait_for "Agent crash loop detected (6 crashes in 1m0s), stopping auto-restart" "$HOME_DIR/sup.log" 150
echo CRASH_LOOP
# A restart that the loop scheduled for the crash before (a wait of up to 30 s) still runs; the
# agent's next exit is then a crash loop at once. After that nothing starts it any more.
for i in $(seq 4000); do
  waits=$(count "before restart (attempt" "$HOME_DIR/sup.log")
  done_=$(( $(count "Agent successfully restarted after crash" "$HOME_DIR/sup.log") +
            $(count "Failed to restart agent after crash" "$HOME_DIR/sup.log") ))
  [ "$waits" = "$done_" ] && break; sleep 0.01
done
sleep 1
STARTS=$(count "App agent started: PID=" "$HOME_DIR/sup.log")
sleep 3
[ "$(count "App agent started: PID=" "$HOME_DIR/sup.log")" = "$STARTS" ] && echo HELD_BACK
pgrep -x tavik-agent > /dev/null && ps -eo pid,ppid,stat,etimes,args || echo AGENT_DOWN
# The next configuration request reports the crash loop.
SEEN=$(admin GET "/requests?endpoint=configuration" | jq '.requests | length')
trigger; next_config
echo "reported: $(jq -c .applications.agent "$LAST")"
jq -e '.applications.agent.status == -1' "$LAST" > /dev/null && echo REPORTED_ERROR
# The crash loop's incident record: the crashes of the window, the version and the environment's
# names, never a value; and the operator's report of it.
INC=$(ls "$HOME_DIR"/apps/agent/incidents/crash-loop-*.json | head -1)
jq -e '(.crashes | length) == 6 and (.crashes | all(.exit_code == 1)) and
  .agent_version == "2.0.0" and (.environment_names | index("AGENT_SECRET_KEY")) != null'   "$INC" > /dev/null && echo INCIDENT
grep -q "$KEY" "$INC" || echo INCIDENT_WITHOUT_SECRET
STUB=$(mktemp -d); printf '#!/bin/sh\necho 0\n' > "$STUB/systemctl"; chmod 755 "$STUB/systemctl"
PATH="$STUB:$PATH" "$BIN" -status > "$HOME_DIR/status.txt"; echo "status_rc=$?"
PATH="$STUB:$PATH" "$BIN" -status -json > "$HOME_DIR/status.json.out"
grep -qE "latest incident: crash loop of 2.0.0 at .*, [0-9]+ crashes \(exit code 1, " \
  "$HOME_DIR/status.txt" \
  && echo STATUS_INCIDENT
grep -q "last exit: exit code 1 at .* (crash)" "$HOME_DIR/status.txt" && echo STATUS_LAST_EXIT
jq -e '(.status_document.agent.crashes | length) >= 6 and
  .agent.latest_incident.agent_version == "2.0.0"' "$HOME_DIR/status.json.out" > /dev/null \
  && echo STATUS_JSON
kill -TERM $SUP; wait $SUP; echo "supervisor=$?"
echo "--- supervisor"; grep -iE "agent|poll|request" "$HOME_DIR/sup.log" | tail -n 120
)sh",
               240s, {"CRASH_LOOP", "HELD_BACK", "AGENT_DOWN", "REPORTED_ERROR", "INCIDENT",
                      "INCIDENT_WITHOUT_SECRET", "status_rc=1", "STATUS_INCIDENT",
                      "STATUS_LAST_EXIT", "STATUS_JSON", "supervisor=0"});
}

// The agent runs without the backend. A service killed outright leaves its agent behind; started
// again while every configuration request stalls, it ends that agent and runs its own within 2 s
// on the stored instruction, never two at once; a crash during the outage is restarted after its
// 2 s, with no configuration request of its own.
TEST_F(AppsE2ETest, AgentRunsWithoutTheBackend) {
  // The first supervisor is killed with SIGKILL so that it cannot stop its agent, leaving LEFT
  // running. The configuration endpoint then stalls for 600 s, so the second supervisor can only
  // act on the instruction stored in its state. Its own agent must appear within 2000 ms, polled
  // every 5 ms up to 1000 times. POLLS is taken before the crash, and an unchanged count
  // afterwards shows that the restart made no configuration request.
  RunExpecting(R"sh(
config '{"applications":{"agent":{"action_type":"install","version":"1.0.0","checksum":"auto"}},
  "next_request_interval_sec":3600}'
"$BIN" > "$HOME_DIR/sup.log" 2>&1 & SUP=$!
wait_for "started, version 1.0.0" "$DEMO_AGENT_LOG" 60
wait_for "Next request interval: 3600.0s" "$HOME_DIR/sup.log" 60
LEFT=$(own_agent)
kill -KILL "$SUP"; wait "$SUP" 2>/dev/null
kill -0 "$LEFT" && echo LEFT_BEHIND

admin POST /faults '{"endpoint":"configuration","kind":"stall","delay_ms":600000}' > /dev/null \
  || fail "fault"
T0=$(date +%s%N)
"$BIN" > "$HOME_DIR/sup2.log" 2>&1 & SUP=$!
NEW=""
for i in $(seq 1000); do NEW=$(own_agent); [ -n "$NEW" ] && break; sleep 0.005; done
T1=$(date +%s%N)
[ -n "$NEW" ] || fail "no agent"
echo "own agent after $(( (T1 - T0) / 1000000 )) ms"
[ $(( (T1 - T0) / 1000000 )) -lt 2000 ] && echo RUNNING_WITHIN_2S
kill -0 "$LEFT" 2>/dev/null && fail "the agent left behind still runs"
[ "$(agent_pids | wc -w)" = 1 ] && echo ONE_AGENT
grep -q "Killing foreign agent PID $LEFT" "$HOME_DIR/sup2.log" && echo LEFT_ENDED

POLLS=$(admin GET "/requests?endpoint=configuration" | jq '.requests | length')
kill -KILL "$NEW"; T0=$(date +%s%N)
AGAIN=""
for i in $(seq 2000); do AGAIN=$(own_agent); [ -n "$AGAIN" ] && [ "$AGAIN" != "$NEW" ] && break; sleep 0.005; done
T1=$(date +%s%N)
[ -n "$AGAIN" ] && [ "$AGAIN" != "$NEW" ] || fail "not restarted during the outage"
echo "restart after $(( (T1 - T0) / 1000000 )) ms"
[ $(( (T1 - T0) / 1000000 )) -ge 1900 ] && echo RESTARTED_AFTER_2S
[ "$(admin GET "/requests?endpoint=configuration" | jq '.requests | length')" = "$POLLS" ] \
  && echo NO_EXTRA_REQUEST
kill -TERM $SUP; wait $SUP; echo "supervisor=$?"
)sh",
               120s,
               {"LEFT_BEHIND", "RUNNING_WITHIN_2S", "ONE_AGENT", "LEFT_ENDED", "RESTARTED_AFTER_2S",
                "NO_EXTRA_REQUEST", "supervisor=0"});
}

// A failing instruction is held, not hammered: a package whose checksum does not match is tried
// three times, then no more. A restarted service keeps the hold: its poll downloads nothing and
// fails nothing, the installed agent keeps running, -status shows the hold; the trigger file (the
// operator's retry) ends it.
TEST_F(AppsE2ETest, FailingInstructionIsHeld) {
  // The all-zero checksum is there so that the 1.1.0 download never matches and every try fails.
  // The 1.0.0 install has already logged one "Downloading agent from" line, so try i waits for
  // line i + 1. BEFORE is taken after that install, so the differences count only failing tries.
  // The supervisor is restarted with SIGTERM, and its new log sup2.log must show the hold taken
  // over from the state with no new download. The 1.0.0 agent meanwhile keeps running. The trigger
  // ends the hold, which brings one more download and raises the count to 4 failures in a row.
  RunExpecting(R"sh(
config '{"applications":{"agent":{"action_type":"install","version":"1.0.0","checksum":"auto"}},
  "next_request_interval_sec":3600}'
"$BIN" > "$HOME_DIR/sup.log" 2>&1 & SUP=$!
wait_for "started, version 1.0.0" "$DEMO_AGENT_LOG" 60
wait_for "Next request interval: 3600.0s" "$HOME_DIR/sup.log" 60
downloads() { admin GET "/requests?endpoint=download_agent" | jq '.requests | length'; }
BEFORE=$(downloads)
config '{"applications":{"agent":{"action_type":"install","version":"1.1.0",
  "checksum":"0000000000000000000000000000000000000000000000000000000000000000"}},
  "next_request_interval_sec":3600}'
for i in 1 2 3; do
  trigger
  wait_for "Downloading agent from" "$HOME_DIR/sup.log" 30 $((i + 1))
done
wait_for "failed 3 times in a row; held, not tried again before " "$HOME_DIR/sup.log"
[ $(( $(downloads) - BEFORE )) = 3 ] && echo THREE_TRIES
AGENT=$(own_agent)

kill -TERM $SUP; wait $SUP
"$BIN" > "$HOME_DIR/sup2.log" 2>&1 & SUP=$!
wait_for "is held: 3 failed tries in a row" "$HOME_DIR/sup2.log" 60
wait_for "Next request interval: 3600.0s" "$HOME_DIR/sup2.log" 30
[ $(( $(downloads) - BEFORE )) = 3 ] && echo NOTHING_DOWNLOADED
[ -n "$(own_agent)" ] && [ "$(cat "$HOME_DIR/apps/agent/current_version.txt")" = 1.0.0 ] \
  && echo INSTALLED_RUNS
STUB=$(mktemp -d); printf '#!/bin/sh\necho 0\n' > "$STUB/systemctl"; chmod 755 "$STUB/systemctl"
PATH="$STUB:$PATH" "$BIN" -status > "$HOME_DIR/status.txt"
grep -q "Held: *agent install 1.1.0 (checksum .*00000): 3 failed tries in a row, held until " \
  "$HOME_DIR/status.txt" && echo STATUS_HELD
PATH="$STUB:$PATH" "$BIN" -status -json | jq -e '.held_instructions[0].held and
  .held_instructions[0].failures == 3' > /dev/null && echo STATUS_JSON_HELD

trigger
wait_for "ended: the operator asked for a poll" "$HOME_DIR/sup2.log"
wait_for "Downloading agent from" "$HOME_DIR/sup2.log"
wait_for "failed 4 times in a row; held, not tried again before " "$HOME_DIR/sup2.log"
[ $(( $(downloads) - BEFORE )) = 4 ] && echo RETRIED
kill -TERM $SUP; wait $SUP; echo "supervisor=$?"
)sh",
               120s,
               {"THREE_TRIES", "NOTHING_DOWNLOADED", "INSTALLED_RUNS", "STATUS_HELD",
                "STATUS_JSON_HELD", "RETRIED", "supervisor=0"});
}

// SIGTERM to the service stops the agent together with the processes it started.
TEST_F(AppsE2ETest, TerminatingTheServiceStopsTheAgentAndItsChildren) {
  // The agent script ignores SIGTERM, starts sleep 600 in the background, writes that child's PID
  // next to itself and waits. Neither process would end on a SIGTERM sent only to the agent.
  // printf turns the \n in SCRIPT into newlines, and jq --arg quotes the result as a JSON string.
  // Both PIDs are checked 0.2 s after the supervisor has exited.
  RunExpecting(R"sh(
SCRIPT='#!/bin/sh\ntrap "" TERM\nsleep 600 &\necho $! > "$(dirname "$0")/child"\nwait\n'
admin POST /agent-packages "$(jq -n --arg s "$(printf "$SCRIPT")" '{"version":"3.0.0","script":$s}')" \
  > /dev/null || fail "package"
config '{"applications":{"agent":{"action_type":"install","version":"3.0.0","checksum":"auto"}},
  "next_request_interval_sec":3600}'
"$BIN" > "$HOME_DIR/sup.log" 2>&1 & SUP=$!
for i in $(seq 3000); do [ -s "$HOME_DIR/apps/agent/child" ] && break; sleep 0.01; done
CHILD=$(cat "$HOME_DIR/apps/agent/child")
AGENT=$(pgrep -P "$SUP" -f "apps/agent/tavik-agent")
[ -n "$CHILD" ] && [ -n "$AGENT" ] || fail "agent not running"
kill -TERM $SUP; wait $SUP; echo "supervisor=$?"
grep -q "App agent stopped" "$HOME_DIR/sup.log" && echo STOPPED_BY_SERVICE
sleep 0.2
kill -0 "$AGENT" 2>/dev/null || echo AGENT_GONE
kill -0 "$CHILD" 2>/dev/null || echo CHILD_GONE
)sh",
               120s, {"supervisor=0", "STOPPED_BY_SERVICE", "AGENT_GONE", "CHILD_GONE"});
}


// The agent and every command the service runs get the standard descriptors and nothing else:
// no socket to the backend, no lock or state file. Stand-ins first in PATH record what they got:
// an `ls` started by the stand-in inherits every descriptor the shell did not mark close-on-exec
// and lists its own, which are those plus the one it reads /proc/self/fd through.
TEST_F(AppsE2ETest, ChildrenGetOnlyTheStandardDescriptors) {
  RunExpecting(R"sh(
FDS="$HOME_DIR/fds"; export FDS; mkdir -p "$FDS" "$HOME_DIR/bin"
RECORD='ls -l /proc/self/fd > "$FDS/$(basename "$0").$$"'
printf '#!/bin/sh\n%s\nexit 0\n' "$RECORD" > "$HOME_DIR/bin/apt-get"
chmod +x "$HOME_DIR/bin/apt-get"
export PATH="$HOME_DIR/bin:$PATH"
SCRIPT='#!/bin/sh\nls -l /proc/self/fd > "$(dirname "$0")/fds.$$"\nexec sleep 600\n'
admin POST /agent-packages "$(jq -n --arg s "$(printf "$SCRIPT")" '{"version":"4.0.0","script":$s}')" \
  > /dev/null || fail "package"
config '{"applications":{"agent":{"action_type":"install","version":"4.0.0","checksum":"auto"},
  "chromium":{"action_type":"install","version":"120.0"}},"next_request_interval_sec":3600}'
"$BIN" > "$HOME_DIR/sup.log" 2>&1 & SUP=$!
wait_for "Chromium installation completed successfully" "$HOME_DIR/sup.log" 60
wait_for "App agent started: PID=" "$HOME_DIR/sup.log" 60
for i in $(seq 2000); do ls "$HOME_DIR"/apps/agent/fds.* > /dev/null 2>&1 && break; sleep 0.01; done
cp "$HOME_DIR"/apps/agent/fds.* "$FDS/" || fail "the agent recorded nothing"
# Every record: the standard descriptors, and the directory ls itself reads.
RUNS=0; LEAKS=0
for f in "$FDS"/*; do
  RUNS=$((RUNS + 1))
  echo "--- $(basename "$f")"; tail -n +2 "$f" | awk '{print $9, $10, $11}'
  n=$(tail -n +2 "$f" | awk '$9 + 0 > 2 && $11 !~ /^\/proc\/[0-9]+\/fd$/' | wc -l)
  LEAKS=$((LEAKS + n))
done
echo "runs=$RUNS leaks=$LEAKS"
[ "$RUNS" -ge 3 ] && [ "$LEAKS" = 0 ] && echo NO_LEAKS
kill -TERM $SUP; wait $SUP; echo "supervisor=$?"
)sh",
               180s, {"NO_LEAKS", "supervisor=0"});
}

}  // namespace
}  // namespace tavik
