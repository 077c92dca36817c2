/*
 * Checks how the home directory is found and laid out: HomeFromExecutablePath from an executable
 * path and a working directory, ContainsVersion as the test for a version directory, ResolveHome
 * from TAVIK_HOME, and the fixed paths that HomeLayout builds under a root.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include "settings/home_layout.h"
#include "testing/scoped_env.h"

namespace tavik::settings {
namespace {

TEST(SettingsTest, HomeFollowsTheExecutablePath) {
  // The home is the parent of the executable's directory when that directory's name contains a
  // full three-part version, and otherwise the directory itself: "1.6" stays as the home, while
  // "01.6.0" contains "1.6.0" and moves up. Relative paths are joined to cwd first, so "../home/x"
  // from /srv/other gives /srv/home/x.
  struct Case {
    const char* argv0;
    const char* cwd;
    const char* want;
  } cases[] = {
      {"/opt/tavik/1.6.6/TavikSupervisorService", "/", "/opt/tavik"},
      {"/opt/tavik/TavikSupervisorService", "/", "/opt/tavik"},  // started through the link
      {"/opt/tavik/release-2.10.0-beta/TavikSupervisorService", "/", "/opt/tavik"},
      {"/opt/tavik/1.6/TavikSupervisorService", "/", "/opt/tavik/1.6"},
      {"/opt/tavik/01.6.0/TavikSupervisorService", "/", "/opt/tavik"},
      {"1.6.6/TavikSupervisorService", "/srv/home", "/srv/home"},
      {"./TavikSupervisorService", "/srv/home", "/srv/home"},
      {"../home/x/TavikSupervisorService", "/srv/other", "/srv/home/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(HomeFromExecutablePath(c.argv0, c.cwd), c.want);
  }
}

TEST(SettingsTest, VersionPatternIsUnanchoredWithoutLeadingZeros) {
  EXPECT_TRUE(ContainsVersion("1.6.6"));
  EXPECT_TRUE(ContainsVersion("v10.0.12-rc"));
  EXPECT_TRUE(ContainsVersion("00.1.2"));  // contains 0.1.2
  EXPECT_FALSE(ContainsVersion("1.6"));
  EXPECT_FALSE(ContainsVersion("a.b.c"));
  EXPECT_FALSE(ContainsVersion(""));
}

TEST(SettingsTest, HomeComesFromTheEnvironmentAndEveryPathFollowsIt) {
  {
    testing::ScopedEnv env("TAVIK_HOME", "/tmp/tavik-home-test");
    auto home = ResolveHome();
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(home->Root(), "/tmp/tavik-home-test");
  }
  {
    // An empty TAVIK_HOME counts as unset: the home follows this executable's path.
    testing::ScopedEnv env("TAVIK_HOME", "");
    // With TAVIK_HOME empty, the result depends on where the test binary runs, so the test checks
    // only that it is absolute and that it differs from the earlier value.
    auto home = ResolveHome();
    ASSERT_TRUE(home.has_value());
    EXPECT_TRUE(home->Root().starts_with("/")) << home->Root();
    EXPECT_NE(home->Root(), "/tmp/tavik-home-test");
  }
  HomeLayout h("/opt/tavik");
  const std::pair<std::string, std::string> cases[] = {
      {h.StateFile(), "/opt/tavik/db.local"},
      {h.StateBackup(), "/opt/tavik/db.local.back"},
      {h.StatusFile(), "/opt/tavik/status.json"},
      {h.Logs(), "/opt/tavik/logs"},
      {h.App("agent"), "/opt/tavik/apps/agent"},
      {h.TriggerFile(), "/opt/tavik/watched_files/update.txt"},
      {h.HandoverFile(), "/opt/tavik/prev_supervisor_version.txt"},
      {h.HandoverConfirmedFile(), "/opt/tavik/prev_supervisor_version.confirmed"},
      {h.HandoverRollbackFile(), "/opt/tavik/prev_supervisor_version.rollback"},
      {h.ExecutableLink(), "/opt/tavik/TavikSupervisorService"},
      {h.VersionExecutable("1.6.6"), "/opt/tavik/1.6.6/TavikSupervisorService"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // The root is normalized: "." parts and a trailing slash are dropped, yet "/" itself survives.
  EXPECT_EQ(HomeLayout("/opt/./tavik/").Root(), "/opt/tavik");
  EXPECT_EQ(HomeLayout("/").Root(), "/");
  EXPECT_TRUE(OS() == "linux" || OS() == "darwin");
}

}  // namespace
}  // namespace tavik::settings
