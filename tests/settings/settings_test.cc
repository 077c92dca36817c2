#include "settings/settings.h"

#include <gtest/gtest.h>

namespace tavik::settings {
namespace {

TEST(SettingsTest, HomeFollowsTheExecutablePath) {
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

TEST(SettingsTest, HomeComesFromTheEnvironmentAndStatePathsFollowIt) {
  // SupervisorHome is computed once per process; this test binary sets TAVIK_HOME first.
  setenv("TAVIK_HOME", "/tmp/tavik-home-test", 1);
  ASSERT_TRUE(SupervisorHome().has_value());
  EXPECT_EQ(*SupervisorHome(), "/tmp/tavik-home-test");
  auto paths = GetDiskStatePaths();
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->first, "/tmp/tavik-home-test/db.local");
  EXPECT_EQ(paths->second, "/tmp/tavik-home-test/db.local.back");
  EXPECT_TRUE(OS() == "linux" || OS() == "darwin");
}

}  // namespace
}  // namespace tavik::settings
