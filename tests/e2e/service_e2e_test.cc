// The real executable, as root, in the namespace sandbox: start-up refusal, signals, the single
// instance, service control and the hand-over from a previous version.
#include <gtest/gtest.h>

#include <csignal>

#include "testing/e2e_prelude.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Sandbox;
using testing::TempDir;
using testing::WriteFile;

class ServiceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Sandbox::Available(&why)) GTEST_SKIP() << why;
  }
  std::vector<std::string> Env() {
    // The update loop runs too; with nothing listening on port 9 its requests fail at once.
    return {"TAVIK_HOME=" + home_.path().string(), "BIN=" TAVIK_E2E_SUPERVISOR,
            "HOME_DIR=" + home_.path().string(),
            "TAVIK_API_BASE_URL=http://127.0.0.1:9/api/v1",
            "TAVIK_ROLLBAR_ENDPOINT=http://127.0.0.1:9/api/1/item/"};
  }
  std::string Script(const std::string& body) { return testing::kE2EPrelude + body; }

  TempDir home_;
};

TEST_F(ServiceE2ETest, NonRootIsRefusedWithoutTouchingTheState) {
  Sandbox sb(Script(R"(
setpriv --reuid=65534 --regid=65534 --clear-groups "$BIN" > $HOME_DIR/out.txt 2> $HOME_DIR/err.txt
echo "status=$?"
)"),
             Env());
  ASSERT_EQ(sb.Wait(60s), 0) << sb.Output();
  EXPECT_NE(sb.Output().find("status=2"), std::string::npos) << sb.Output();
  EXPECT_EQ(ReadFile(home_.Join("err.txt")), "Must be run as root (administrator)\n");
  EXPECT_FALSE(std::filesystem::exists(home_.Join("db.local")));
}

TEST_F(ServiceE2ETest, BrokenStateStartsFreshAndTerminateEndsWithStatusZero) {
  WriteFile(home_.Join("db.local"), "{\"supervisor_id\": ");
  Sandbox sb(Script(R"(exec "$BIN")"), Env());
  ASSERT_TRUE(sb.AwaitOutput("Single-instance lock acquired", 20s)) << sb.Output();
  sb.Signal(SIGTERM);
  ASSERT_EQ(sb.Wait(30s), 0) << sb.Output();
  std::string out = sb.Output();
  EXPECT_NE(out.find("Could not load internal state from disk, using empty state: error while "
                     "unmarshalling data"),
            std::string::npos)
      << out;
  auto stopping = out.find("Service: Stopping program");
  auto last = out.find("Main: Exiting Tavik Supervisor");
  ASSERT_NE(stopping, std::string::npos) << out;
  ASSERT_NE(last, std::string::npos) << out;
  EXPECT_LT(stopping, last);
  // The broken file is still there; nothing has saved over it yet.
  EXPECT_EQ(ReadFile(home_.Join("db.local")), "{\"supervisor_id\": ");
}

// A second instance idles while the first holds the lock and takes it over as soon as the first
// is gone; a third one started then idles in its turn.
TEST_F(ServiceE2ETest, SecondInstanceIdlesUntilTheFirstIsGoneThenTakesOver) {
  Sandbox sb(Script(R"(
"$BIN" > $HOME_DIR/first.log 2>&1 & p1=$!
wait_for "Single-instance lock acquired" $HOME_DIR/first.log
"$BIN" > $HOME_DIR/second.log 2>&1 & p2=$!
wait_for "Another supervisor instance is already running, exiting" $HOME_DIR/second.log
sleep 0.3
kill -0 $p2 && echo SECOND_IDLE
kill -TERM $p1; wait $p1; echo "first=$?"
wait_for "its holder has ended" $HOME_DIR/second.log 5 && echo SECOND_LOCKED
"$BIN" > $HOME_DIR/third.log 2>&1 & p3=$!
wait_for "Another supervisor instance is already running, exiting" $HOME_DIR/third.log && echo THIRD_IDLE
kill -TERM $p2 $p3; wait $p2; echo "second=$?"; wait $p3; echo "third=$?"
)"),
             Env());
  ASSERT_EQ(sb.Wait(60s), 0) << sb.Output();
  std::string out = sb.Output();
  for (const char* want :
       {"SECOND_IDLE", "first=0", "SECOND_LOCKED", "THIRD_IDLE", "second=0", "third=0"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(ReadFile(home_.Join("third.log")).find("Single-instance lock acquired"),
            std::string::npos);
}

TEST_F(ServiceE2ETest, ServiceControlWordsReachTheServiceManager) {
  WriteFile(home_.Join("bin/systemctl"),
            "#!/bin/sh\necho \"$*\" >> " + home_.Join("systemctl.log") + "\n");
  std::filesystem::permissions(home_.Join("bin/systemctl"), std::filesystem::perms::owner_all);
  Sandbox sb(Script(R"(
export PATH="$HOME_DIR/bin:$PATH"
for word in start stop restart Start; do "$BIN" -service $word > $HOME_DIR/$word.log 2>&1; echo "$word=$?"; done
)"),
             Env());
  ASSERT_EQ(sb.Wait(60s), 0) << sb.Output();
  EXPECT_NE(sb.Output().find("start=0\nstop=0\nrestart=0\nStart=1"), std::string::npos)
      << sb.Output();
  EXPECT_EQ(ReadFile(home_.Join("systemctl.log")),
            "start com.tavik.supervisor-" TAVIK_E2E_VERSION
            ".service\n"
            "stop com.tavik.supervisor-" TAVIK_E2E_VERSION
            ".service\n"
            "stop com.tavik.supervisor-" TAVIK_E2E_VERSION
            ".service\n"
            "start com.tavik.supervisor-" TAVIK_E2E_VERSION ".service\n");
  std::string refused = ReadFile(home_.Join("Start.log"));
  EXPECT_NE(refused.find("Error controlling service: Unknown action Start"), std::string::npos)
      << refused;
  EXPECT_NE(
      refused.find("Failed to control service: running service.Control: Unknown action Start"),
      std::string::npos);
  EXPECT_NE(refused.find("Exiting after processing flag commands"), std::string::npos);
}

TEST_F(ServiceE2ETest, HandoverStopsAndRemovesThePreviousVersion) {
  WriteFile(home_.Join("1.6.0/TavikSupervisorService"),
            "#!/bin/sh\necho \"$*\" >> " + home_.Join("previous.log") + "\n");
  std::filesystem::permissions(home_.Join("1.6.0/TavikSupervisorService"),
                               std::filesystem::perms::owner_all);
  WriteFile(home_.Join("prev_supervisor_version.txt"), "1.6.0");
  Sandbox sb(Script(R"(exec "$BIN")"), Env());
  ASSERT_TRUE(sb.AwaitOutput("Old service version '1.6.0' cleaned up", 20s)) << sb.Output();
  sb.Signal(SIGTERM);
  ASSERT_EQ(sb.Wait(30s), 0) << sb.Output();
  EXPECT_EQ(ReadFile(home_.Join("previous.log")), "-service stop\n-service uninstall\n");
  EXPECT_FALSE(std::filesystem::exists(home_.Join("1.6.0")));
  EXPECT_FALSE(std::filesystem::exists(home_.Join("prev_supervisor_version.txt")));
}

}  // namespace
}  // namespace tavik
