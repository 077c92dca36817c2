// The browser installed for real through the host's package manager. Disabled: it needs root,
// the network and a large download, so it runs only through scripts/install-chromium-real.sh.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "apps/chromium/chromium.h"
#include "testing/test_context.h"

namespace tavik::apps::chromium {
namespace {

namespace fs = std::filesystem;

TEST(RealInstallTest, DISABLED_InstallsChromiumWithTheHostsPackageManager) {
  ASSERT_EQ(::geteuid(), 0u) << "must run as root";
  testing::TestContext ctx({.real_clock = true, .real_http = true});
  const auto home = ctx.Home();
  auto host = GetHostInfo();
  ASSERT_TRUE(host) << host.error().Message();
  std::cout << "host: " << host->platform << " " << host->platform_version << std::endl;

  auto app = NewApp("debian-real", "install", "DEV", nullptr, ctx);
  auto st = app->PerformAction({}, {});
  ASSERT_TRUE(st) << st.error().Message();

  fs::path link = fs::path(home.App("chromium")) / "chromium";
  ASSERT_TRUE(fs::is_symlink(link));
  std::cout << "link: " << link << " -> " << fs::read_symlink(link) << std::endl;
  EXPECT_TRUE(fs::exists(link)) << "the link's target is missing";
  EXPECT_EQ(testing::ReadFile(fs::path(home.App("chromium")) / "current_version.txt"),
            "debian-real");

  // Installed now: a second poll runs no package manager.
  ASSERT_TRUE(app->PerformAction({}, {}));
}

}  // namespace
}  // namespace tavik::apps::chromium
