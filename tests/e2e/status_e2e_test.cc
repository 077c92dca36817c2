// The operator's view end to end: `-status` of the real executable in the namespace sandbox,
// against the development backend and a stand-in systemctl that really runs the service, with no
// service, with a running service and agent, after failed and successful agent version changes
// and after a failed self-upgrade.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/fake_systemctl.h"
#include "testing/e2e_prelude.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using testing::TempDir;

// The file's own helpers after the shared ones.
constexpr char kStatusPrelude[] = R"sh(
set -u
fail_diagnostics() { echo "--- supervisor"; tail -n 60 "$H/logs/tavik-supervisor-$VERSION.log"; }
# Waits until the status file satisfies the jq filter $1.
wait_status() {
  for i in $(seq 1500); do jq -e "$1" "$H/status.json" > /dev/null 2>&1 && return 0; sleep 0.02; done
  fail "status.json never satisfied $1: $(cat "$H/status.json" 2>/dev/null)"
}
export PATH="$W/bin:$PATH" FAKE_SYSTEMD_DIR=$W/systemd TAVIK_HOME=$H
mkdir -p "$W/bin"
printf '%s' "$SYSTEMCTL" > "$W/bin/systemctl"; chmod 755 "$W/bin/systemctl"
)sh";

// The backend, the agent's key in the state, and helpers to instruct.
constexpr char kBackend[] = R"sh(
start_backend "$W/backend" --agent-version 1.0.0 --agent-version 1.1.0
export DEMO_AGENT_LOG="$W/agent.log"
agent() {  # agent <version> [supervisor instruction]
  config "{\"applications\":{\"agent\":{\"action_type\":\"install\",\"version\":\"$1\",
    \"checksum\":\"auto\"}${2:+,\"supervisor\":$2}},\"next_request_interval_sec\":3600}"
}
KEY=$(agent_key 1001) || fail "no agent key"
agent_record 1001 "$KEY" ',"deployment_key":"Dsecretdeploymentkey-12345"' > "$H/db.local"
LOG="$H/logs/tavik-supervisor-$VERSION.log"
own_agent() { pgrep -x -P "$1" tavik-agent; }
)sh";

class StatusE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Sandbox::Available(&why)) GTEST_SKIP() << why;
  }
  std::vector<std::string> Env() const {
    return {"W=" + work_.path().string(), "H=" + home_.path().string(),
            "BIN=" TAVIK_E2E_SUPERVISOR, "DEVBACKEND=" TAVIK_E2E_DEVBACKEND,
            "DEV_KEY=" TAVIK_E2E_DEV_JWT_KEY, "DEV_TOKEN=" TAVIK_E2E_DEV_ROLLBAR_TOKEN,
            "VERSION=" TAVIK_E2E_VERSION, std::string("SYSTEMCTL=") + testing::kFakeSystemctl};
  }
  // Runs the script to its end; it must print every marker and none of `absent`.
  void RunExpecting(const std::string& body, std::chrono::seconds timeout,
                    const std::vector<std::string>& markers,
                    const std::vector<std::string>& absent = {}) {
    testing::RunExpectingMarkers(testing::kE2EPrelude + std::string(kStatusPrelude) + body, Env(),
                                 timeout, markers, absent);
  }

  TempDir work_;
  TempDir home_;
};

// No service installed: exit status 1, a report and nothing else on the standard output, no key
// in clear, and no file changed but the log.
TEST_F(StatusE2ETest, WithoutAServiceReportsAndChangesNothing) {
  RunExpecting(R"sh(
printf '{"supervisor_id":"77","env":"DEV","apps":{},"deployment_key":"Dsecretdeploymentkey-12345"}' > "$H/db.local"
snapshot() { (cd "$H" && find . -path ./logs -prune -o -print | sort | while read f; do
  [ -f "$f" ] && echo "$f $(stat -c '%a %s %Y' "$f") $(sha256sum < "$f")" || echo "$f"; done); }
BEFORE=$(snapshot)
"$BIN" -status > "$W/out.txt" 2> "$W/err.txt"; echo "text_status=$?"
"$BIN" -status -json > "$W/out.json" 2>> "$W/err.txt"; echo "json_status=$?"
[ "$(snapshot)" = "$BEFORE" ] && echo UNCHANGED || { echo "before: $BEFORE"; echo "after: $(snapshot)"; }
cat "$W/out.txt"
grep -q '^Service: *not installed \[linux-systemd\]$' "$W/out.txt" && echo NOT_INSTALLED
grep -q '^Registration: *supervisor ID 77, environment DEV$' "$W/out.txt" && echo REGISTRATION
grep -q 'deployment key \*\{21\}12345$' "$W/out.txt" && echo MASKED
grep -q "secretdeployment" "$W/out.txt" "$W/out.json" || echo NO_SECRET
grep -qE 'INF|Starting Tavik' "$W/out.txt" "$W/out.json" || echo NO_LOG_LINES
[ -s "$W/err.txt" ] || echo NO_STDERR
grep -q "Executing command: 'status'" "$H/logs/tavik-supervisor-$VERSION.log" && echo LOGGED_TO_FILE
jq -e '.service.state == "not installed" and .registration.supervisor_id == "77" and
  .status_document == null and .agent == null' "$W/out.json" > /dev/null && echo JSON_SAME_DATA
"$BIN" -json > /dev/null 2> "$W/usage.txt"; echo "json_alone=$?"
grep -q "flag -json needs -status" "$W/usage.txt" && echo USAGE_SHOWN
)sh",
               60s,
               {"text_status=1", "json_status=1", "UNCHANGED", "NOT_INSTALLED", "REGISTRATION",
                "MASKED", "NO_SECRET", "NO_LOG_LINES", "NO_STDERR", "LOGGED_TO_FILE",
                "JSON_SAME_DATA", "json_alone=2", "USAGE_SHOWN"});
}

// The support bundle of the real executable, as root: its path and size printed, the files
// support asks for first in it with their manifest, no secret planted in the state file or the
// log in clear, and nothing changed in the home.
TEST_F(StatusE2ETest, DiagnosticsWritesAMaskedBundleAndChangesNothing) {
  RunExpecting(R"sh(
printf '{"supervisor_id":"77","env":"DEV","apps":{},"deployment_key":"Dsecretdeploymentkey-12345"}' > "$H/db.local"
mkdir -p "$H/logs"
echo 'Service environment: HTTPS_PROXY=http://bob:proxy-pw-secret@proxy:3128 {"secret_key":"agentsecretvalue-0000"}' >> "$H/logs/tavik-supervisor-$VERSION.log"
snapshot() { (cd "$H" && find . -path ./logs -prune -o -print | sort | while read f; do
  [ -f "$f" ] && echo "$f $(stat -c '%a %s %Y' "$f") $(sha256sum < "$f")" || echo "$f"; done); }
BEFORE=$(snapshot)
export TAVIK_API_BASE_URL=http://127.0.0.1:1/api/v1 TAVIK_DOWNLOAD_BASE_URL=http://127.0.0.1:1/
"$BIN" -diagnostics -out "$W/d.tar.gz" > "$W/out.txt"; echo "diag_status=$?"
cat "$W/out.txt"
[ "$(snapshot)" = "$BEFORE" ] && echo UNCHANGED
grep -qx "$W/d.tar.gz ([0-9]* bytes)" "$W/out.txt" && echo PRINTED
[ "$(stat -c %a "$W/d.tar.gz")" = 600 ] && echo OWNER_ONLY
mkdir "$W/x" && tar -xzf "$W/d.tar.gz" -C "$W/x" && echo EXTRACTED
grep -rq -e secretdeployment -e proxy-pw-secret -e agentsecretvalue "$W/x" || echo NO_SECRET
B=$(echo "$W"/x/*)
for f in manifest.txt commands/status.json commands/check.json home/db.local processes.txt \
  host.txt "logs/tavik-supervisor-$VERSION.log"; do [ -s "$B/$f" ] || echo "MISSING $f"; done
grep -q '"step": "TCP connect"' "$B/commands/check.json" && echo CHECK_RAN
grep -q '^Not collected:' "$B/manifest.txt" && echo MANIFEST
cat "$B/manifest.txt"
"$BIN" -diagnostics -out "$W/d.tar.gz" > /dev/null 2>&1; echo "again=$?"
)sh",
               90s,
               {"diag_status=0", "UNCHANGED", "PRINTED", "OWNER_ONLY", "EXTRACTED", "NO_SECRET",
                "CHECK_RAN", "MANIFEST", "again=1"},
               {"MISSING"});
}

// A service run through the service manager: -status while the agent runs; a version change
// whose download fails keeps the old agent running (same PID) and shows the error; a successful
// one runs the new version and leaves no staging folder; a failed self-upgrade shows as the last
// attempt; a stopped service makes -status end with status 1.
TEST_F(StatusE2ETest, RunningServiceThroughVersionChangesAndAFailedUpgrade) {
  RunExpecting(std::string(kBackend) + R"sh(
agent 1.0.0
"$BIN" -service install > "$W/install.out" 2>&1 || fail "install: $(cat "$W/install.out")"
"$BIN" -service start || fail "start"
SUP=$(cat "$FAKE_SYSTEMD_DIR/com.tavik.supervisor-$VERSION.service.pid")
wait_for "started, version 1.0.0" "$DEMO_AGENT_LOG" 60
wait_status '.agent.state == "Running" and .poll.result == "ok"'
OLD=$(own_agent "$SUP")
printf '%s' "$KEY" > "$H/apps/agent/software.agent_secret_key"

"$BIN" -status > "$W/running.txt"; echo "running_status=$?"
cat "$W/running.txt"
grep -q "^Service: *running (PID $SUP) \[linux-systemd\]$" "$W/running.txt" && echo SERVICE_RUNNING
grep -q "^Link: *none$" "$W/running.txt" && echo NO_LINK
grep -q "process: 1.0.0 Running, PID $OLD$" "$W/running.txt" && echo AGENT_RUNNING
grep -q "installed 1.0.0, instructed 1.0.0 (action install)" "$W/running.txt" && echo VERSIONS
grep -q "reason starting: ok$" "$W/running.txt" && echo POLL_OK
grep -q "interval 1h0m0s, next poll due" "$W/running.txt" && echo INTERVAL
grep -q "$KEY" "$W/running.txt" && echo KEY_SHOWN
"$BIN" -status -json > "$W/running.json"; echo "json_status=$?"
jq -e --argjson sup "$SUP" --argjson agent "$OLD" '.service.pid == $sup and
  .status_document.pid == $sup and .status_document.agent.pid == $agent and
  .status_document.poll.interval_seconds == 3600 and .agent.installed_version == "1.0.0" and
  (.agent.secret_key | endswith("'"${KEY: -5}"'"))' "$W/running.json" > /dev/null && echo JSON_SAME_DATA

# A version whose package does not exist: the download fails, the old agent never stopped.
agent 9.9.9
trigger
wait_for "Unable to update app agent: error installing agent: error while installing agent: " "$LOG"
wait_status '.poll.result == "error"'
[ "$(own_agent "$SUP")" = "$OLD" ] && echo OLD_AGENT_KEPT
grep -q "Killing agent process tree" "$LOG" && echo "OLD_AGENT_STOPPED"
[ -e "$H/apps/agent.staging" ] && echo STAGING_LEFT
[ "$(cat "$H/apps/agent/current_version.txt")" = 1.0.0 ] && echo STILL_INSTALLED
"$BIN" -status > "$W/failed.txt"
grep -q "reason external_trigger: error: .*error while installing agent: " "$W/failed.txt" && echo ERROR_SHOWN

# A version that exists: the new agent runs, the staging folder is gone, the credentials stay.
agent 1.1.0
trigger
wait_for "started, version 1.1.0" "$DEMO_AGENT_LOG" 60
wait_status '.agent.version == "1.1.0" and .agent.state == "Running"'
NEW=$(own_agent "$SUP")
kill -0 "$OLD" 2>/dev/null || echo OLD_AGENT_GONE
[ -n "$NEW" ] && [ "$NEW" != "$OLD" ] && echo NEW_AGENT_RUNS
# The replaced folder goes right after the new agent started.
for i in $(seq 500); do [ "$(ls -A "$H/apps")" = agent ] && break; sleep 0.02; done
[ "$(ls -A "$H/apps")" = agent ] && echo NO_LEFTOVERS || ls -A "$H/apps"
[ "$(cat "$H/apps/agent/current_version.txt")" = 1.1.0 ] && echo NEW_INSTALLED
[ "$(cat "$H/apps/agent/software.agent_secret_key")" = "$KEY" ] && echo CREDENTIALS_KEPT

# A self-upgrade to a version without an installer fails before anything is started.
agent 1.1.0 '{"action_type":"install","version":"7.7.7","checksum":"auto"}'
trigger
wait_for "Unable to process supervisor actions" "$LOG"
wait_status '.upgrade.last_attempt.outcome == "failed"'
"$BIN" -status > "$W/upgrade.txt"
grep -q "^Self-upgrade: last attempt 7.7.7 (from $VERSION) at .*: failed: error while installing new version" "$W/upgrade.txt" && echo UPGRADE_SHOWN
"$BIN" -status -json | jq -e '.status_document.upgrade.last_attempt.version == "7.7.7"' > /dev/null && echo UPGRADE_JSON

"$BIN" -service stop
"$BIN" -status > "$W/stopped.txt"; echo "stopped_status=$?"
grep -q "^Service: *stopped \[linux-systemd\]$" "$W/stopped.txt" && echo SERVICE_STOPPED
pgrep -x tavik-agent > /dev/null || echo AGENT_STOPPED
)sh",
               240s,
               {"running_status=0", "SERVICE_RUNNING", "NO_LINK", "AGENT_RUNNING", "VERSIONS",
                "POLL_OK", "INTERVAL", "json_status=0", "JSON_SAME_DATA", "OLD_AGENT_KEPT",
                "STILL_INSTALLED", "ERROR_SHOWN", "OLD_AGENT_GONE", "NEW_AGENT_RUNS",
                "NO_LEFTOVERS", "NEW_INSTALLED", "CREDENTIALS_KEPT", "UPGRADE_SHOWN",
                "UPGRADE_JSON", "stopped_status=1", "SERVICE_STOPPED", "AGENT_STOPPED"},
               {"KEY_SHOWN", "OLD_AGENT_STOPPED", "STAGING_LEFT", "FAILED:"});
}

}  // namespace
}  // namespace tavik
