// Removal of the agent folder and of partial installations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_test_util.h"
#include "apps/agent/agent.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tavik::apps::agent {
namespace {

using tavik::testing::LogCapture;
using tavik::testing::TempDir;
using tavik::testing::WriteFile;

// Each agent made here removes its folder through the scripted remove_path below, and the instant
// clock records every wait it is asked for instead of sleeping, so retry delays can be checked as
// plain values.
class UninstallTest : public ::testing::Test {
 protected:
  fs::path Folder() const { return home_.path() / "apps" / "agent"; }

  // An agent whose removals fail with the given texts, in order, and then succeed for real.
  std::shared_ptr<Agent> WithFailures(std::vector<std::string> failures) {
    // Kept as a member so a test can refill it between calls on an agent it already made.
    failures_ = std::move(failures);
    return NewApp("", "unknown", "", "", "DEV", nullptr,
                  ctx_,
                  Options{.remove_path = [this](const std::string& path) -> base::Status {
                         // Counted before the failure check, so removals_ is the number of removal
                         // attempts Uninstall made, failed ones included.
                         ++removals_;
                         // Each call uses up the first queued text and fails as "unlinkat <path>:
                         // <text>"; the text alone decides whether Uninstall treats the failure as
                         // a locked file and retries, or gives up at once.
                         if (!failures_.empty()) {
                           std::string text = failures_.front();
                           failures_.erase(failures_.begin());
                           return base::Fail(base::Errorf("unlinkat {}: {}", path, text));
                         }
                         // Once the queue is empty the folder is really removed; the error_code
                         // form never throws and a missing path is not an error, so this branch
                         // always succeeds.
                         std::error_code ec;
                         fs::remove_all(path, ec);
                         return {};
                       }});
  }

  TempDir home_;
  testing::InstantClock clock_;
  // No processes are listed, which is why the fallback's log reports processRunning=false.
  tavik::testing::TestContext ctx_{{.home = home_.path().string(),
                                    .clock = &clock_,
                                    .real_http = true,
                                    .list_processes = testing::NoProcesses()}};
  LogCapture logs_;
  std::vector<std::string> failures_;
  int removals_ = 0;
};

// With nothing queued the first removal succeeds even though the folder was never created.
TEST_F(UninstallTest, MissingFolderIsRemovedAtOnce) {
  auto agent = WithFailures({});
  ASSERT_TRUE(agent->Uninstall({}));
  EXPECT_EQ(removals_, 1);
  EXPECT_FALSE(logs_.Contains("retry"));
}

// "permission denied" is not a locking text: one attempt, no wait, and the error is returned
// unchanged.
TEST_F(UninstallTest, OtherErrorsFailWithoutRetry) {
  WriteFile(Folder() / "tavik-agent", "x");
  auto agent = WithFailures({"permission denied"});
  auto st = agent->Uninstall({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unlinkat " + Folder().string() + ": permission denied");
  EXPECT_EQ(removals_, 1);
  EXPECT_TRUE(clock_.Waits().empty());
  EXPECT_TRUE(logs_.Contains("Uninstall failed with non-locking error: unlinkat"));

  // Through the action the failure becomes the Error state.
  failures_ = {"permission denied"};
  // Through PerformAction the uninstall action reaches Uninstall, wraps its error and moves the
  // state to Error.
  agent->Update({.Action = "uninstall"}, "DEV");
  auto action = agent->PerformAction({}, {});
  ASSERT_FALSE(action);
  EXPECT_EQ(action.error().Message(),
            "unable to uninstall agent: unlinkat " + Folder().string() + ": permission denied");
  EXPECT_EQ(agent->State(), state::State::kError);
}

// Two locked failures: the delay doubles from 3 s to 6 s, and the third removal succeeds, hence
// "after 2 retry attempts".
TEST_F(UninstallTest, LockedFilesAreRetriedWithGrowingDelays) {
  WriteFile(Folder() / "tavik-agent", "x");
  auto agent = WithFailures({"file is being used by another process", "being used by another process"});
  ASSERT_TRUE(agent->Uninstall({}));
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(clock_.Waits(), (std::vector<base::Duration>{std::chrono::seconds(3), std::chrono::seconds(6)}));
  EXPECT_TRUE(logs_.Contains("Uninstall attempt 1 failed (file locked), retrying in 3s: unlinkat"));
  EXPECT_TRUE(logs_.Contains("Uninstall attempt 2 failed (file locked), retrying in 6s: unlinkat"));
  EXPECT_TRUE(logs_.Contains("Agent uninstalled successfully after 2 retry attempts"));
}

// Five locked failures: attempts 1 to 3 fail with waits of 3 s and 6 s between them, then the
// fallback waits 1 s and makes removals 4 and 5, and its error quotes the last failure.
TEST_F(UninstallTest, FallbackAfterThreeLockedAttempts) {
  WriteFile(Folder() / "tavik-agent", "x");
  auto agent = WithFailures(std::vector<std::string>(5, "Access is denied."));
  auto st = agent->Uninstall({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "uninstall failed after all strategies: failed to delete agent "
                                  "directory: unlinkat " + Folder().string() + ": Access is denied.");
  EXPECT_EQ(removals_, 5);
  EXPECT_EQ(clock_.Waits(), (std::vector<base::Duration>{std::chrono::seconds(3), std::chrono::seconds(6),
                                                         std::chrono::seconds(1)}));
  EXPECT_TRUE(logs_.Contains("Uninstall failed after 3 attempts (processRunning=false), trying advanced deletion"));
  EXPECT_TRUE(logs_.Contains("Directory still locked: unlinkat"));

  // The fallback's own attempt may succeed.
  auto again = WithFailures(std::vector<std::string>(3, "Access is denied"));
  ASSERT_TRUE(again->Uninstall({}));
  EXPECT_TRUE(logs_.Contains("Directory deleted successfully"));
  EXPECT_FALSE(fs::exists(Folder()));
}

// Without the folder nothing is removed; with it, the folder and the credentials file inside it go
// together.
TEST_F(UninstallTest, PartialInstallationIsRemovedWithTheCredentials) {
  auto agent = WithFailures({});
  ASSERT_TRUE(agent->cleanPartialInstallation({}));
  EXPECT_TRUE(logs_.Contains("No partial installation found (folder doesn't exist)"));

  WriteFile(Folder() / "software.agent_secret_key", "key");
  ASSERT_TRUE(agent->cleanPartialInstallation({}));
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_TRUE(logs_.Contains("Partial installation cleanup completed successfully"));

  WriteFile(Folder() / "x", "1");
  // The error quotes the second text, so the cleanup tried again once after "busy" and stopped
  // after "still busy" without a third attempt.
  failures_ = {"busy", "still busy"};
  auto st = agent->cleanPartialInstallation({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to clean partial installation: unlinkat " + Folder().string() + ": still busy");
}

}  // namespace
}  // namespace tavik::apps::agent
