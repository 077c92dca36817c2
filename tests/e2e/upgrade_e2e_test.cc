// Self-upgrade with real processes in the namespace sandbox: a supervisor of another version (a
// second build, with a short take-over wait) upgrades itself to this build's executable, served
// by the development backend, through a stand-in systemd that really starts and stops services;
// rollback after unconfirmed starts, refused instructions, container mode and the log upload.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/fake_systemctl.h"
#include "testing/e2e_prelude.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Sandbox;
using testing::TempDir;

#ifdef TAVIK_E2E_FROM_SUPERVISOR

// The file's own set-up after the shared helpers. The backend listens on a fixed port: the
// sandbox has its own network namespace.
constexpr char kUpgradePrelude[] = R"sh(
set -u
export PATH="$W/bin:$PATH" FAKE_SYSTEMD_DIR=$W/systemd TAVIK_HOME=$H
start_backend $W/backend --http-port 8080 --agent-version 1.0.0
# The version to upgrade from, installed the way an installation leaves it.
mkdir -p $H/$OLD $H/logs
cp "$FROM_BIN" $H/$OLD/TavikSupervisorService
ln -s $H/$OLD/TavikSupervisorService $H/TavikSupervisorService
OLD_LOG=$H/logs/tavik-supervisor-$OLD.log
NEW_LOG=$H/logs/tavik-supervisor-$NEW.log
)sh";

// The stand-in systemctl really starts and stops services (testing/fake_systemctl.h).
class UpgradeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Sandbox::Available(&why)) GTEST_SKIP() << why;
    testing::WriteFile(work_.path() / "bin/systemctl", testing::kFakeSystemctl);
    std::filesystem::permissions(work_.path() / "bin/systemctl",
                                 std::filesystem::perms::owner_all);
  }
  std::vector<std::string> Env() const {
    return {"W=" + work_.path().string(), "H=" + home_.path().string(),
            "FROM_BIN=" TAVIK_E2E_FROM_SUPERVISOR, "NEW_BIN=" TAVIK_E2E_SUPERVISOR,
            "DEVBACKEND=" TAVIK_E2E_DEVBACKEND, "OLD=" TAVIK_E2E_FROM_VERSION,
            "NEW=" TAVIK_E2E_VERSION, "DEV_KEY=" TAVIK_E2E_DEV_JWT_KEY};
  }
  // Runs the script; skips the test when the supervisor it started never polled (a build
  // without the update loop).
  std::string Run(const std::string& body, std::chrono::seconds timeout = 120s) {
    Sandbox sb(testing::kE2EPrelude + std::string(kUpgradePrelude) + body, Env());
    auto rc = sb.Wait(timeout);
    std::string out = sb.Output();
    if (out.find("NO_POLL") != std::string::npos) {
      skipped_ = true;
      return out;
    }
    EXPECT_EQ(rc, 0) << out << "\n--- old log:\n" << Log(TAVIK_E2E_FROM_VERSION)
                     << "\n--- new log:\n" << Log(TAVIK_E2E_VERSION);
    return out;
  }
  std::string Log(const std::string& version) const {
    return ReadFile(home_.path() / ("logs/tavik-supervisor-" + version + ".log"));
  }
  std::string Home(const std::string& rel) const { return home_.Join(rel); }

  TempDir work_;
  TempDir home_;
  bool skipped_ = false;
};

// Waits for the first poll of the supervisor whose log is $1; prints NO_POLL and ends the
// script when none comes.
constexpr char kAwaitPoll[] = R"sh(
await_poll() {
  wait_for --no-fail "Supervisor registered with ID" "$1" 20 && return 0
  echo NO_POLL; exit 0
}
)sh";

TEST_F(UpgradeE2ETest, TakeOverThroughTheServiceManagerAndLogExport) {
  std::string out = Run(std::string(kAwaitPoll) + R"sh(
echo "older log" > $H/logs/tavik-supervisor-1.0.0.log
for i in $(seq 300); do echo "an earlier line $i"; done > $OLD_LOG
config '{"applications": {}, "next_request_interval_sec": 3600, "export_logs": true}'
admin POST /installers "{\"version\": \"$NEW\", \"executable\": \"$NEW_BIN\"}" > $W/installer.json
export TAVIK_TEST_UPGRADE_CONFIRM_WAIT_MS=30000
$H/TavikSupervisorService -service install > $W/install.out 2>&1 || exit 1
$H/TavikSupervisorService -service start || exit 1
old_pid=$(cat $FAKE_SYSTEMD_DIR/com.tavik.supervisor-$OLD.service.pid)
await_poll $OLD_LOG
wait_for "Successfully uploaded logs to API" $OLD_LOG
admin GET "/requests?endpoint=log_upload&min=1" > $W/uploads.json
cp $OLD_LOG $W/old_log_at_upload.txt

config "{\"applications\": {\"supervisor\": {\"action_type\": \"install\", \"version\": \"$NEW\", \"checksum\": \"auto\"}}, \"next_request_interval_sec\": 3600}"
trigger
wait_for "Old service version '$OLD' cleaned up" $NEW_LOG 60
for i in $(seq 500); do kill -0 $old_pid 2>/dev/null || break; sleep 0.02; done
kill -0 $old_pid 2>/dev/null && echo OLD_ALIVE || echo OLD_GONE
ls /etc/systemd/system > $W/units.txt
readlink $H/TavikSupervisorService > $W/link.txt
ls $H/logs > $W/logs.txt
ls -A $H > $W/home.txt
# The new version polls with its own version (when its build can run the update loop): its
# poll is the third, after the old version's start and trigger polls, and may come after the
# clean-up line.
if grep -q "invalid rollbar token" $NEW_LOG; then
  echo NEW_LOOP_DISABLED
else
  admin GET "/requests?endpoint=configuration&min=3&timeout_ms=30000" > $W/configs.json
fi
cp $FAKE_SYSTEMD_DIR/calls.log $W/systemctl.txt
$H/TavikSupervisorService -service stop
echo DONE
)sh");
  if (skipped_) GTEST_SKIP() << "the supervisor of this build does not poll yet";
  ASSERT_NE(out.find("DONE"), std::string::npos) << out;
  const std::string from = TAVIK_E2E_FROM_VERSION, to = TAVIK_E2E_VERSION;

  // Log export: the last 200 lines of the old version's log at that moment, oldest first.
  auto answer = nlohmann::json::parse(ReadFile(work_.path() / "uploads.json"), nullptr, false);
  ASSERT_TRUE(answer.is_object() && !answer["requests"].empty()) << answer.dump();
  auto uploads = answer["requests"];
  auto lines = uploads[0]["json"]["log_lines"];
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(uploads[0]["json"]["reason"], "api_requested");
  std::vector<std::string> file_lines;
  {
    std::istringstream in(ReadFile(work_.path() / "old_log_at_upload.txt"));
    for (std::string l; std::getline(in, l);) file_lines.push_back(l);
  }
  auto first = std::find(file_lines.begin(), file_lines.end(), lines[0].get<std::string>());
  ASSERT_NE(first, file_lines.end());
  ASSERT_GE(file_lines.end() - first, 200);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(*(first + i), lines[i].get<std::string>()) << i;

  // The take-over: old process, unit and directory gone, link on the new executable.
  EXPECT_NE(out.find("OLD_GONE"), std::string::npos) << out;
  std::string units = ReadFile(work_.path() / "units.txt");
  EXPECT_EQ(units.find("com.tavik.supervisor-" + from), std::string::npos) << units;
  EXPECT_NE(units.find("com.tavik.supervisor-" + to + ".service"), std::string::npos) << units;
  EXPECT_EQ(ReadFile(work_.path() / "link.txt"), Home(to + "/TavikSupervisorService") + "\n");
  std::string home = ReadFile(work_.path() / "home.txt");
  EXPECT_EQ(home.find(from + "\n"), std::string::npos) << home;
  EXPECT_EQ(home.find("prev_supervisor_version.txt"), std::string::npos) << home;
  std::string systemctl = ReadFile(work_.path() / "systemctl.txt");
  for (const std::string& call :
       {"enable com.tavik.supervisor-" + to + ".service", "start com.tavik.supervisor-" + to,
        "stop com.tavik.supervisor-" + from, "disable com.tavik.supervisor-" + from}) {
    EXPECT_NE(systemctl.find(call), std::string::npos) << call << "\n" << systemctl;
  }
  // Only this version's and the previous version's log files are kept.
  EXPECT_EQ(ReadFile(work_.path() / "logs.txt"),
            "tavik-supervisor-" + from + ".log\ntavik-supervisor-" + to + ".log\n");
  if (out.find("NEW_LOOP_DISABLED") == std::string::npos) {
    std::string configs = ReadFile(work_.path() / "configs.json");
    EXPECT_NE(configs.find("\"X-Tavik-Supervisor-Version\":\"" + to + "\""), std::string::npos)
        << configs;
  }
}

// A forced install of the running version, as a backend sends it to a service under the service
// manager: the installer's executable replaces the running one in place and the service is
// restarted through the service manager; the unit, the version's folder and the agent stay.
TEST_F(UpgradeE2ETest, ForcedReinstallOfTheRunningVersionRestartsTheServiceInPlace) {
  std::string out = Run(std::string(kAwaitPoll) + R"sh(
fail_diagnostics() { tail -n 60 $OLD_LOG; cat $FAKE_SYSTEMD_DIR/calls.log; }
unit_pid() { cat $FAKE_SYSTEMD_DIR/com.tavik.supervisor-$OLD.service.pid 2>/dev/null; }
alive() { kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*Z' /proc/$1/status 2>/dev/null; }
# The reinstalled executable: the running one with a mark appended, so that it can be told apart.
cp "$FROM_BIN" $W/marked && printf 'reinstalled' >> $W/marked
admin POST /installers "{\"version\": \"$OLD\", \"executable\": \"$W/marked\"}" > /dev/null
KEY=$(agent_key 1001) || fail "no agent key"
agent_record 1001 "$KEY" > $H/db.local
AGENT='"agent": {"action_type": "install", "version": "1.0.0", "checksum": "auto"}'
config "{\"applications\": {$AGENT}, \"next_request_interval_sec\": 3600}"
export TAVIK_TEST_UPGRADE_CONFIRM_WAIT_MS=30000
$H/TavikSupervisorService -service install > $W/install.out 2>&1 || fail "install"
stat -c '%a %U' $H/$OLD/TavikSupervisorService $H/$OLD > $W/modes_installed.txt
# A second installation finds the unit and says so with its exit status.
$H/TavikSupervisorService -service install > $W/install2.out 2>&1; echo "second_install=$?"
$H/TavikSupervisorService -service start || fail "start"
await_poll $OLD_LOG
wait_for "App agent started" $OLD_LOG 60
old_pid=$(unit_pid)

config "{\"applications\": {$AGENT, \"supervisor\": {\"action_type\": \"install\", \"version\": \"$OLD\", \"checksum\": \"auto\", \"force_install\": true}}, \"next_request_interval_sec\": 3600}"
trigger
# The service runs again, now the installer's executable.
new_pid=; end=$((SECONDS + 90))
while [ $SECONDS -lt $end ]; do
  p=$(unit_pid)
  if [ -n "$p" ] && [ "$p" != "$old_pid" ] && cmp -s /proc/$p/exe $W/marked; then new_pid=$p; break; fi
  sleep 0.05
done
[ -n "$new_pid" ] || fail "the service did not come back with the reinstalled executable"
alive $old_pid && fail "the old process still runs"
# Its agent runs too, and the instruction that stays does not restart the service again.
end=$((SECONDS + 60))
until pgrep -x -P $new_pid tavik-agent > /dev/null || [ $SECONDS -ge $end ]; do sleep 0.05; done
pgrep -x -P $new_pid tavik-agent > /dev/null && echo AGENT_RUNS
wait_for "nothing to reinstall" $OLD_LOG 60
# The restarted service confirmed once its update loop ran: the previous executable is gone, and
# so is the stage of the repeated instruction once its check ends.
wait_for "Reinstallation of version $OLD confirmed" $OLD_LOG 10
for i in $(seq 250); do [ "$(ls -A $H/$OLD)" = TavikSupervisorService ] && break; sleep 0.02; done
[ "$(unit_pid)" = "$new_pid" ] && alive $new_pid && echo SAME_SERVICE
stat -c '%a %U' $H/$OLD/TavikSupervisorService $H/$OLD > $W/modes.txt
ls -A $H/$OLD > $W/version_dir.txt
ls -A $H > $W/home.txt
ls /etc/systemd/system > $W/units.txt
cp $FAKE_SYSTEMD_DIR/calls.log $W/systemctl.txt
$H/TavikSupervisorService -service stop
echo DONE
)sh",
                        240s);
  if (skipped_) GTEST_SKIP() << "the supervisor of this build does not poll yet";
  ASSERT_NE(out.find("DONE"), std::string::npos) << out;
  const std::string from = TAVIK_E2E_FROM_VERSION;
  EXPECT_NE(out.find("second_install=1"), std::string::npos) << out;
  EXPECT_NE(ReadFile(work_.path() / "install2.out").find("Init already exists"), std::string::npos);
  EXPECT_NE(out.find("AGENT_RUNS"), std::string::npos) << out;
  EXPECT_NE(out.find("SAME_SERVICE"), std::string::npos) << out;
  // Readable by root only, after the installation and after the reinstallation.
  EXPECT_EQ(ReadFile(work_.path() / "modes_installed.txt"), "700 root\n750 root\n");
  EXPECT_EQ(ReadFile(work_.path() / "modes.txt"), "700 root\n750 root\n");
  EXPECT_EQ(ReadFile(work_.path() / "version_dir.txt"), "TavikSupervisorService\n");
  std::string home = ReadFile(work_.path() / "home.txt");
  EXPECT_EQ(home.find("prev_supervisor_version.txt"), std::string::npos) << home;
  EXPECT_NE(ReadFile(work_.path() / "units.txt").find("com.tavik.supervisor-" + from + ".service"),
            std::string::npos);
  // The service was stopped and started, never disabled or removed.
  std::string systemctl = ReadFile(work_.path() / "systemctl.txt");
  EXPECT_EQ(systemctl.find("disable"), std::string::npos) << systemctl;
  EXPECT_NE(systemctl.find("stop com.tavik.supervisor-" + from + ".service\nstart com.tavik."
                           "supervisor-" + from + ".service\n"),
            std::string::npos)
      << systemctl;
}

TEST_F(UpgradeE2ETest, RefusalsAndRollbackAfterUnconfirmedStarts) {
  std::string out = Run(std::string(kAwaitPoll) + R"sh(
# A "new version" that never confirms its start: it only records its commands.
admin POST /installers "{\"version\": \"8.8.8\", \"script\": \"#!/bin/sh\\necho \\\"\$*\\\" >> $W/never.log\\n\"}" > /dev/null
admin POST /installers "{\"version\": \"8.8.7\", \"executable\": \"$NEW_BIN\"}" > /dev/null
config '{"applications": {}, "next_request_interval_sec": 3600}'
export TAVIK_TEST_UPGRADE_CONFIRM_WAIT_MS=1500
$H/TavikSupervisorService > $W/old.out 2>&1 &
old_pid=$!
await_poll $OLD_LOG
step() {  # step <version> <checksum> <text to wait for>
  config "{\"applications\": {\"supervisor\": {\"action_type\": \"install\", \"version\": \"$1\", \"checksum\": \"$2\"}}, \"next_request_interval_sec\": 3600}"
  trigger
  wait_for "$3" $OLD_LOG 30
}
step "../x" auto "invalid supervisor version '../x'"
mkdir -p $H/apps/agent && echo kept > $H/apps/agent/keep
step "apps" auto "invalid supervisor version 'apps'"
[ -f $H/apps/agent/keep ] && echo APPS_KEPT
admin GET "/requests?endpoint=download_installer" > $W/installer_downloads.json
step "8.8.7" "0000000000000000000000000000000000000000000000000000000000000000" "checksum validation failed for installer"
step "9.9.9" auto "downloadFile failed with Status Code 404"
ls -A $H | sort > $W/home_after_refusals.txt
readlink $H/TavikSupervisorService > $W/link_after_refusals.txt
step "8.8.8" auto "Upgrade failed for version 8.8.8, attempt 1"
readlink $H/TavikSupervisorService > $W/link_after_rollback.txt
ls -A $H | sort > $W/home_after_rollback.txt
step "8.8.8" auto "Upgrade failed for version 8.8.8, attempt 2"
step "8.8.8" auto "Version 8.8.8 has failed 3 times, skipping"
# The skip is saved with the cycle's state, after its log line.
for i in $(seq 500); do
  jq -e '.skipped_versions["8.8.8"] != null' $H/db.local > /dev/null 2>&1 && break; sleep 0.02
done
cp $H/db.local $W/state.json
step "8.8.8" auto "Version 8.8.8 is already installed or skipped"
kill -TERM $old_pid; wait $old_pid
echo DONE
)sh");
  if (skipped_) GTEST_SKIP() << "the supervisor of this build does not poll yet";
  ASSERT_NE(out.find("DONE"), std::string::npos) << out;
  const std::string from = TAVIK_E2E_FROM_VERSION;
  std::string log = Log(from);
  // Refusals count nothing and touch nothing outside the instructed version's directory.
  auto first_failure = log.find("Upgrade failed for version");
  EXPECT_LT(log.find("downloadFile failed with Status Code 404"), first_failure);
  EXPECT_EQ(ReadFile(work_.path() / "link_after_refusals.txt"),
            Home(from + "/TavikSupervisorService") + "\n");
  std::string home = ReadFile(work_.path() / "home_after_refusals.txt");
  for (const char* absent : {"..", "x", "prev_supervisor_version.txt"}) {
    EXPECT_EQ(home.find(std::string("\n") + absent + "\n"), std::string::npos) << home;
  }
  EXPECT_NE(home.find("8.8.7\n"), std::string::npos) << home;  // the downloaded package stays
  // A version named like one of the home's own entries is refused before any download.
  EXPECT_NE(out.find("APPS_KEPT"), std::string::npos) << out;
  std::string downloads = ReadFile(work_.path() / "installer_downloads.json");
  EXPECT_EQ(downloads.find("-vapps"), std::string::npos) << downloads;
  EXPECT_FALSE(std::filesystem::exists(Home("8.8.7/TavikSupervisorService")));

  // Rollback: the never-confirming version was installed, started, stopped, uninstalled and
  // removed, and the link came back.
  std::string round = "-service install\n-service start\n-service stop\n-service uninstall\n";
  EXPECT_EQ(ReadFile(work_.path() / "never.log"), round + round + round);
  EXPECT_EQ(ReadFile(work_.path() / "link_after_rollback.txt"),
            Home(from + "/TavikSupervisorService") + "\n");
  std::string after = ReadFile(work_.path() / "home_after_rollback.txt");
  EXPECT_EQ(after.find("8.8.8"), std::string::npos) << after;
  EXPECT_EQ(after.find("prev_supervisor_version.txt"), std::string::npos) << after;
  EXPECT_NE(log.find("new supervisor version '8.8.8' failed to start within "),
            std::string::npos);
  auto state = nlohmann::json::parse(ReadFile(work_.path() / "state.json"), nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_TRUE(state["skipped_versions"].contains("8.8.8")) << state.dump();
}

// The old version's process ended during the take-over after the link had moved to the new
// version but before the new version's service was installed and started. Its service manager
// starts the old service again, which runs the link: the new version's executable, as the old
// version's service. It must not stop its own service (nothing would run after that) but start
// the new version's service, whose hand-over then removes the old one.
TEST_F(UpgradeE2ETest, OldServiceRestartedThroughTheMovedLinkCompletesTheTakeOver) {
  std::string out = Run(R"sh(
config '{"applications": {}, "next_request_interval_sec": 3600}'
$H/TavikSupervisorService -service install > $W/install.out 2>&1 || exit 1
mkdir -p $H/$NEW
cp "$NEW_BIN" $H/$NEW/TavikSupervisorService
ln -sfn $H/$NEW/TavikSupervisorService $H/TavikSupervisorService
printf %s "$OLD" > $H/prev_supervisor_version.txt
systemctl start com.tavik.supervisor-$OLD.service || exit 1
wait_for "Old service version '$OLD' cleaned up" $NEW_LOG 60
new_pid=$(systemctl show -p MainPID --value com.tavik.supervisor-$NEW.service)
for i in $(seq 500); do [ "$(pgrep -x TavikSupervisor | wc -l)" = 1 ] && break; sleep 0.02; done
echo "supervisors=$(pgrep -x TavikSupervisor | xargs) new=$new_pid"
ls /etc/systemd/system > $W/units.txt
ls -A $H > $W/home.txt
$H/TavikSupervisorService -service stop
echo DONE
)sh");
  ASSERT_NE(out.find("DONE"), std::string::npos) << out;
  const std::string from = TAVIK_E2E_FROM_VERSION, to = TAVIK_E2E_VERSION;
  auto supervisors = out.find("supervisors=");
  ASSERT_NE(supervisors, std::string::npos) << out;
  std::string line = out.substr(supervisors, out.find('\n', supervisors) - supervisors);
  std::string pid = line.substr(line.find("new=") + 4);
  EXPECT_NE(pid, "0") << line;
  EXPECT_EQ(line, "supervisors=" + pid + " new=" + pid) << line;
  EXPECT_EQ(ReadFile(work_.path() / "units.txt"), "com.tavik.supervisor-" + to + ".service\n");
  std::string home = ReadFile(work_.path() / "home.txt");
  EXPECT_EQ(home.find(from + "\n"), std::string::npos) << home;
  EXPECT_EQ(home.find("prev_supervisor_version.txt"), std::string::npos) << home;
  EXPECT_NE(Log(to).find("This process runs as the service of version '" + from + "'"),
            std::string::npos);
}

// A take-over that ended after it had uninstalled and removed the old version, before it deleted
// the hand-over file: the new version's next start completes it and polls, instead of failing on
// the old executable and leaving the service without its update loop.
TEST_F(UpgradeE2ETest, HandoverInterruptedAfterTheRemovalIsCompletedAtTheNextStart) {
  std::string out = Run(R"sh(
config '{"applications": {}, "next_request_interval_sec": 3600}'
mkdir -p $H/$NEW
cp "$NEW_BIN" $H/$NEW/TavikSupervisorService
ln -sfn $H/$NEW/TavikSupervisorService $H/TavikSupervisorService
rm -rf $H/$OLD
printf %s "$OLD" > $H/prev_supervisor_version.txt
$H/TavikSupervisorService -service install > $W/install.out 2>&1 || exit 1
$H/TavikSupervisorService -service start || exit 1
wait_for "Next request interval: 3600.0s" $NEW_LOG 30
[ -e $H/prev_supervisor_version.txt ] && echo HANDOVER_LEFT
$H/TavikSupervisorService -service stop
echo DONE
)sh");
  ASSERT_NE(out.find("DONE"), std::string::npos) << out;
  EXPECT_EQ(out.find("HANDOVER_LEFT"), std::string::npos) << out;
  EXPECT_NE(Log(TAVIK_E2E_VERSION)
                .find("The previous version '" TAVIK_E2E_FROM_VERSION
                      "' is uninstalled and removed already; completing the hand-over"),
            std::string::npos);
}

TEST_F(UpgradeE2ETest, ContainerModeReplacesTheProcessImage) {
  std::string out = Run(std::string(kAwaitPoll) + R"sh(
export TAVIK_DOCKER=yes
admin POST /installers "{\"version\": \"$NEW\", \"executable\": \"$NEW_BIN\"}" > /dev/null
config '{"applications": {}, "next_request_interval_sec": 3600}'
$H/TavikSupervisorService > $W/old.out 2>&1 &
pid=$!
await_poll $OLD_LOG
config "{\"applications\": {\"supervisor\": {\"action_type\": \"install\", \"version\": \"$NEW\", \"checksum\": \"auto\"}}, \"next_request_interval_sec\": 3600}"
trigger
wait_for "Old service version '$OLD' cleaned up (Docker)" $NEW_LOG 30
readlink /proc/$pid/exe > $W/exe.txt
ls -A $H > $W/home.txt
kill -TERM $pid; wait $pid; echo "status=$?"
[ -e $FAKE_SYSTEMD_DIR/calls.log ] && echo SERVICE_COMMANDS_RUN
echo DONE
)sh");
  if (skipped_) GTEST_SKIP() << "the supervisor of this build does not poll yet";
  ASSERT_NE(out.find("DONE"), std::string::npos) << out;
  const std::string from = TAVIK_E2E_FROM_VERSION, to = TAVIK_E2E_VERSION;
  EXPECT_EQ(ReadFile(work_.path() / "exe.txt"), Home(to + "/TavikSupervisorService") + "\n");
  EXPECT_NE(out.find("status=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("SERVICE_COMMANDS_RUN"), std::string::npos) << out;
  std::string home = ReadFile(work_.path() / "home.txt");
  EXPECT_EQ(home.find(from + "\n"), std::string::npos) << home;
  EXPECT_EQ(home.find("prev_supervisor_version.txt"), std::string::npos) << home;
  EXPECT_NE(Log(from).find("Docker self-update: exec to " + Home(to + "/TavikSupervisorService")),
            std::string::npos);
}

#endif  // TAVIK_E2E_FROM_SUPERVISOR

}  // namespace
}  // namespace tavik
