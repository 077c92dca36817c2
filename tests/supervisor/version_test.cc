/*
 * Checks the supervisor's self-upgrade decisions with the UpgradeTest fixture's temporary home and
 * fake clock. One table covers when a target version is installed, given local mode, forcing, the
 * running version and skipped versions. Further tests cover failed take-overs turning into a
 * day-long skip saved to the state file, which action words have any effect, the refusal of
 * versions that are not plain directory names or that name entries of the home, and an uninstall
 * that launches the running version's executable without waiting for it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "supervisor/self_upgrade.h"
#include "supervisor/supervisor.h"
#include "upgrade_fixture.h"

namespace tavik::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

using VersionTest = UpgradeTest;

TEST_F(VersionTest, ShouldInstallDecisionTable) {
  const std::string running = Supervisor::Version();
  // Marks 9.9.8 as skipped, so the table can show a skip blocking a normal install but not a
  // forced one.
  state_->SkipVersion("9.9.8");
  struct Case {
    const char* name;
    std::optional<std::string> local;
    bool force;
    std::string target;
    bool want;
    std::string line;
  };
  // Local mode needs TAVIK_LOCAL to be exactly "yes" and then blocks even forced installs; the
  // running or a skipped version is only installed when forced, and an older version is installed
  // like any other.
  const Case cases[] = {
      {"local mode blocks", "yes", false, "9.9.9", false,
       "Supervisor is running in Local mode, skipping upgrade. A new version is available: "
       "'9.9.9'."},
      {"local mode blocks a forced install", "yes", true, "9.9.9", false, "Local mode"},
      {"upper-case word is not local mode", "YES", false, "9.9.9", true,
       "Upgrading from " + running + " to version 9.9.9"},
      {"'true' is not local mode", "true", false, "9.9.9", true, "Upgrading from"},
      {"'yes ' is not local mode", "yes ", false, "9.9.9", true, "Upgrading from"},
      {"running version", std::nullopt, false, running, false,
       "Version " + running + " is already installed or skipped"},
      {"forced running version reinstalls", std::nullopt, true, running, true,
       "Force install requested - upgrading from " + running + " to version " + running +
           " (bypassing checks)"},
      {"older version installs", std::nullopt, false, "0.0.1", true, "to version 0.0.1"},
      {"skipped version", std::nullopt, false, "9.9.8", false,
       "Version 9.9.8 is already installed or skipped"},
      {"forced skipped version", std::nullopt, true, "9.9.8", true, "Force install requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv local("TAVIK_LOCAL", c.local);
    // Drains the capture first, so each case's expected line must come from that case's own call.
    logs_.Take();
    EXPECT_EQ(sup_->Upgrader().shouldInstall(c.target, c.force), c.want);
    EXPECT_TRUE(logs_.Contains(c.line)) << logs_.TakeText();
  }
}

TEST_F(VersionTest, ThirdFailedTakeOverSkipsTheVersionForADay) {
  // The first two failures only count attempts, and the version is not skipped yet.
  for (int i = 1; i <= 2; ++i) {
    sup_->Upgrader().handleFailedUpgrade("2.0.0");
    EXPECT_EQ(sup_->UpgradeAttempts["2.0.0"], i);
  }
  EXPECT_FALSE(state_->IsSkippedVersion("2.0.0"));
  sup_->Upgrader().handleFailedUpgrade("2.0.0");
  std::string text = logs_.TakeText();
  for (const char* line : {"Upgrade failed for version 2.0.0, attempt 1",
                           "Upgrade failed for version 2.0.0, attempt 2",
                           "Upgrade failed for version 2.0.0, attempt 3",
                           "Version 2.0.0 has failed 3 times, skipping"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The third attempt is logged before the skip notice.
  EXPECT_LT(text.find("attempt 3"), text.find("has failed 3 times"));
  EXPECT_FALSE(sup_->UpgradeAttempts.contains("2.0.0"));
  // Saved at once, so that the next cycle's reload of the state file keeps it.
  EXPECT_NE(testing::ReadFile(Home("db.local")).find("\"2.0.0\""), std::string::npos);

  EXPECT_FALSE(sup_->Upgrader().shouldInstall("2.0.0", false));
  EXPECT_TRUE(sup_->Upgrader().shouldInstall("2.0.0", true));
  // The skip lasts 24 hours on the fake clock; one second past that the version may be installed
  // again.
  clock_.Advance(24h + 1s);
  EXPECT_TRUE(sup_->Upgrader().shouldInstall("2.0.0", false));
  // Three new attempts follow an expired skip.
  sup_->Upgrader().handleFailedUpgrade("2.0.0");
  EXPECT_EQ(sup_->UpgradeAttempts["2.0.0"], 1);
}

TEST_F(VersionTest, OnlyTheTwoExactActionsDoAnything) {
  // Port 1 on the loopback address makes any download attempt fail, so the successes below mean
  // nothing was fetched.
  ScopedEnv no_download("TAVIK_DOWNLOAD_BASE_URL", "http://127.0.0.1:1");
  // Only lower-case "install" and "uninstall" act; an empty word, other case or any other word is
  // accepted and ignored.
  for (const char* action : {"", "Install", "INSTALL", "Uninstall", "stop", "upgrade"}) {
    SCOPED_TRACE(action);
    api::res::POSTSupervisorConfig config;
    config.Apps["supervisor"] = {.Action = action, .Version = "9.9.9"};
    EXPECT_TRUE(sup_->ProcessInstructions({}, config));
  }
  api::res::POSTSupervisorConfig agent_only;
  agent_only.Apps["agent"] = {.Action = "install", .Version = "9.9.9"};
  EXPECT_TRUE(sup_->ProcessInstructions({}, agent_only));
  // The running version is a no-op.
  api::res::POSTSupervisorConfig same;
  same.Apps["supervisor"] = {.Action = "install", .Version = Supervisor::Version()};
  EXPECT_TRUE(sup_->ProcessInstructions({}, same));
  // No step wrote anything into the home directory.
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

TEST_F(VersionTest, UnsafeVersionIsRefusedBeforeAnythingIsTouched) {
  ScopedEnv no_download("TAVIK_DOWNLOAD_BASE_URL", "http://127.0.0.1:1");
  testing::WriteFile(Home("keep.txt"), "x");
  testing::WriteFile(Home("apps/agent/tavik-agent"), "agent");
  testing::WriteFile(Home("logs/tavik-supervisor-1.6.6.log"), "log");
  const std::string plain = "not a plain directory name";
  const std::string own = "names one of the home directory's own entries";
  // Versions with path separators, dot names, an embedded NUL or a newline are refused as not
  // plain; names of the home's own entries are refused even in another case ("LOGS").
  const std::pair<std::string, std::string> cases[] = {
      {"", plain},
      {".", plain},
      {"..", plain},
      {"../1.0.0", plain},
      {"a/b", plain},
      {"/tmp", plain},
      {std::string("1.0\0.0", 6), plain},
      {"1.0.0\n", plain},
      {"apps", own},
      {"logs", own},
      {"LOGS", own},
      {"watched_files", own},
      {"db.local", own},
      {"TavikSupervisorService", own},
      {".tmp-12", own},
  };
  for (const auto& [version, reason] : cases) {
    SCOPED_TRACE(version);
    api::res::POSTSupervisorConfig config;
    config.Apps["supervisor"] = {.Action = "install", .Version = version, .ForceInstall = true};
    auto st = sup_->ProcessInstructions({}, config);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unable to upgrade supervisor: invalid supervisor version '" +
                                        version + "': " + reason);
    // The same check guards clean-up, so a refused version never leads to removing a directory.
    ASSERT_FALSE(sup_->Upgrader().CleanInstallDir(version));
    // Nor does a rollback of such a version remove anything.
    sup_->Upgrader().revertInstall(version);
  }
  for (const char* kept :
       {"keep.txt", "apps/agent/tavik-agent", "logs/tavik-supervisor-1.6.6.log"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  // The running version's own directory is never removed either.
  testing::WriteFile(Home(Supervisor::Version() + "/TavikSupervisorService"), "x");
  // The running version's directory is refused for clean-up even though its name is valid.
  EXPECT_FALSE(sup_->Upgrader().CleanInstallDir(Supervisor::Version()));
  EXPECT_TRUE(Exists(Supervisor::Version() + "/TavikSupervisorService"));
}

TEST_F(VersionTest, UninstallStartsTheRunningVersionsOwnExecutableWithoutWaiting) {
  const std::string exe = Home(Supervisor::Version() + "/TavikSupervisorService");
  // The script sleeps 0.2 s before writing its arguments, so a call that returns sooner did not
  // wait for it.
  testing::WriteFile(exe, "#!/bin/sh\nsleep 0.2\necho \"$*\" > " + Home("uninstall.log") + "\n");
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  api::res::POSTSupervisorConfig config;
  config.Apps["supervisor"] = {.Action = "uninstall"};
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(sup_->ProcessInstructions({}, config));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
  EXPECT_TRUE(logs_.Contains("Running cmd '" + exe + " -service uninstall'"));
  ASSERT_TRUE(AwaitFile("uninstall.log", "-service uninstall\n"));

  std::filesystem::remove(exe);
  // With the executable gone, starting it fails and the error names the path.
  auto st = sup_->ProcessInstructions({}, config);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "unable to uninstall supervisor: fork/exec " + exe + ": no such file or directory");
}

}  // namespace
}  // namespace tavik::supervisor
