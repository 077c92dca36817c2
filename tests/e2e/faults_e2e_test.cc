// Faults that lose an operator's work or flood the backend, end to end: the real executable, as
// root in the namespace sandbox, against the development backend. Credentials set while a cycle
// is in flight, the trigger directory removed under the watch, a home whose file system is full,
// and a stop while the error-tracking service hangs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/e2e_prelude.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using testing::TempDir;

// The file's own helpers after the shared ones.
constexpr char kFaultsPrelude[] = R"sh(
set -u
fail_diagnostics() { echo "--- supervisor"; tail -n 80 "$HOME_DIR/sup.log"; }

export TAVIK_HOME="$HOME_DIR/home"
mkdir -p "$TAVIK_HOME"
start_backend "$HOME_DIR/backend"
export DEMO_AGENT_LOG="$HOME_DIR/agent.log"

fault() { admin POST /faults "$1" > /dev/null || fail "fault $1"; }
seen() { admin GET "/requests?endpoint=$1" | jq '.requests | length'; }
# Waits for the <n>th configuration request and writes its body to $LAST.
LAST="$HOME_DIR/last-config.json"
config_request() {
  local r
  r=$(admin GET "/requests?endpoint=configuration&min=$1&timeout_ms=40000")
  [ "$(echo "$r" | jq '.requests | length')" -ge "$1" ] || fail "no configuration request $1"
  echo "$r" | jq -c ".requests[$(( $1 - 1 ))].json" > "$LAST"
}
)sh";

class FaultsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Sandbox::Available(&why)) GTEST_SKIP() << why;
  }
  std::vector<std::string> Env() {
    return {"HOME_DIR=" + dir_.path().string(), "BIN=" TAVIK_E2E_SUPERVISOR,
            "DEVBACKEND=" TAVIK_E2E_DEVBACKEND, "DEV_KEY=" TAVIK_E2E_DEV_JWT_KEY,
            "DEV_TOKEN=" TAVIK_E2E_DEV_ROLLBAR_TOKEN};
  }
  // Runs the script to its end and expects it to print every marker.
  void RunExpecting(const std::string& body, std::chrono::seconds timeout,
                    const std::vector<std::string>& markers) {
    testing::RunExpectingMarkers(testing::kE2EPrelude + std::string(kFaultsPrelude) + body, Env(),
                                 timeout, markers);
  }

  TempDir dir_;
};

// The operator sets the agent's credentials while the service waits for a configuration answer
// (held 8 s by the backend); the cycle then saves the state it loaded before the command. The
// credentials survive that save, and the next cycle reports the key.
TEST_F(FaultsE2ETest, CredentialsSetDuringACycleSurviveItsSave) {
  RunExpecting(R"sh(
agent_record "" "" > "$TAVIK_HOME/db.local"
config '{"applications":{"agent":{"action_type":"stop","version":"1.0.0"}},"next_request_interval_sec":3600}'
"$BIN" > "$HOME_DIR/sup.log" 2>&1 & SUP=$!
wait_for "Next request interval: 3600.0s" "$HOME_DIR/sup.log"

fault '{"endpoint":"configuration","kind":"stall","delay_ms":8000,"count":1}'
trigger
wait_for "Getting supervisor config" "$HOME_DIR/sup.log" 30 2
"$BIN" -setagentid 1001 > "$HOME_DIR/cli.log" 2>&1 || fail "command failed: $(cat "$HOME_DIR/cli.log")"
grep -q "Secret key set successfully." "$HOME_DIR/cli.log" || fail "no success: $(cat "$HOME_DIR/cli.log")"
[ "$(count "Next request interval: 3600.0s" "$HOME_DIR/sup.log")" = 1 ] && echo DURING_THE_CYCLE
KEY=$(jq -r .apps.agent.secret_key "$TAVIK_HOME/db.local")
[ -n "$KEY" ] || fail "no key saved by the command"

# The held cycle ends and saves its state.
wait_for "Next request interval: 3600.0s" "$HOME_DIR/sup.log" 30 2
jq -e --arg k "$KEY" '.apps.agent.id == "1001" and .apps.agent.secret_key == $k' \
  "$TAVIK_HOME/db.local" > /dev/null && echo KEPT_BY_THE_SAVE
# The command's trigger: the next cycle reports the key.
config_request 3
jq -e --arg k "$KEY" '.applications.agent.secret_key == $k' "$LAST" > /dev/null && echo USED
kill -TERM $SUP; wait $SUP; echo "supervisor=$?"
)sh",
               120s, {"DURING_THE_CYCLE", "KEPT_BY_THE_SAVE", "USED", "supervisor=0"});
}

// The trigger directory removed under the running service (a rolled-back upgrade's uninstallation
// did that): it comes back, and the trigger file still brings a poll.
TEST_F(FaultsE2ETest, TriggerWorksAfterItsDirectoryWasRemoved) {
  RunExpecting(R"sh(
config '{"applications":{},"next_request_interval_sec":3600}'
"$BIN" > "$HOME_DIR/sup.log" 2>&1 & SUP=$!
config_request 1
rm -rf "$TAVIK_HOME/watched_files"
wait_for "ended, creating the directory again and watching it" "$HOME_DIR/sup.log"
trigger
config_request 2
jq -e '.request_reason == "external_trigger"' "$LAST" > /dev/null && echo POLLED
kill -TERM $SUP; wait $SUP; echo "supervisor=$?"
)sh",
               90s, {"POLLED", "supervisor=0"});
}

// A home on a full file system and an instruction that changes the agent's environment: every
// cycle fails to save, and the agent's update asks for another poll each time. The service keeps
// to its back-off, and error tracking gets the repeated failure once.
TEST_F(FaultsE2ETest, FullFileSystemCausesNoPollStorm) {
  RunExpecting(R"sh(
mount -t tmpfs -o size=16m tmpfs "$TAVIK_HOME" || fail "tmpfs"
KEY=$(agent_key 1001) || fail "no agent key"
agent_record 1001 "$KEY" > "$TAVIK_HOME/db.local"
config '{"applications":{"agent":{"action_type":"install","version":"1.0.0","checksum":"auto",
  "env_vars":{"TAVIK_PRIVATE_IPV4":"10.200.0.2"}}},"next_request_interval_sec":3600}'
"$BIN" > "$HOME_DIR/sup.log" 2>&1 & SUP=$!
wait_for "started, version 1.0.0" "$DEMO_AGENT_LOG" 90
wait_for "Next request interval: 3600.0s" "$HOME_DIR/sup.log" 60

dd if=/dev/zero of="$TAVIK_HOME/filler" bs=1M 2>/dev/null
echo "full: $(df -h "$TAVIK_HOME" | tail -1)"
config '{"applications":{"agent":{"action_type":"install","version":"1.0.0","checksum":"auto",
  "env_vars":{"TAVIK_PRIVATE_IPV4":"10.200.0.3"}}},"next_request_interval_sec":3600}'
C0=$(seen configuration); E0=$(seen error_item)
echo "before: $C0 configuration requests, $E0 error items"
trigger
timeout 40 bash -c 'until grep -qF "could not save state to disk" "$0"; do sleep 0.1; done' "$HOME_DIR/sup.log" \
  || { ls -la "$HOME_DIR/sup.log"; tail -n 40 "$HOME_DIR/sup.log" | cut -c1-300; fail "no failed save"; }
echo "save failed"
sleep 8  # the window in which a storm would show
C1=$(seen configuration); E1=$(seen error_item)
echo "in 8 s: $((C1 - C0)) configuration requests, $((E1 - E0)) error items"
[ $((C1 - C0)) -le 2 ] && echo NO_STORM
[ $((E1 - E0)) -le 4 ] && echo FEW_ERROR_ITEMS
grep -q "Next request interval: 30.000000s" "$HOME_DIR/sup.log" && echo BACKED_OFF
kill -TERM $SUP; wait $SUP; echo "supervisor=$?"
)sh",
               180s, {"NO_STORM", "FEW_ERROR_ITEMS", "BACKED_OFF", "supervisor=0"});
}

// SIGTERM while an error-tracking item hangs at a silent tracking service: the service exits
// within 3 s instead of waiting for the item's transfer time-out (10 s).
TEST_F(FaultsE2ETest, AStalledErrorTrackerDoesNotHoldTheStop) {
  RunExpecting(R"sh(
config '{"applications":{},"next_request_interval_sec":3600}'
fault '{"endpoint":"error_item","kind":"stall","count":1}'
fault '{"endpoint":"configuration","kind":"status","status":500,"count":1}'
"$BIN" > "$HOME_DIR/sup.log" 2>&1 & SUP=$!
# The backend takes a fault when the request arrives: the item is in flight once it is gone.
for _ in $(seq 1500); do
  [ "$(admin GET /faults | jq '[.faults[] | select(.endpoint == "error_item")] | length')" = 0 ] && break
  sleep 0.02
done
[ "$(seen configuration)" -ge 1 ] || fail "no configuration request"
admin GET /faults | jq -e '[.faults[] | select(.endpoint == "error_item")] | length == 0' > /dev/null   || fail "no error item sent"
T0=$(_e2e_now_us)
kill -TERM $SUP; wait $SUP; RC=$?
MS=$(( ($(_e2e_now_us) - T0) / 1000 ))
echo "stop took $MS ms, status $RC"
[ "$RC" = 0 ] && [ "$MS" -lt 3000 ] && echo STOPPED_IN_TIME
)sh",
               90s, {"STOPPED_IN_TIME"});
}

}  // namespace
}  // namespace tavik
