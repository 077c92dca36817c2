#include "service/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/handover.h"
#include "testing/temp_dir.h"

namespace tavik::service {
namespace {

namespace fs = std::filesystem;

class NullManager : public platform::ServiceManager {
 public:
  base::Status Start() override { return {}; }
  base::Status Stop() override { return {}; }
  base::Status Install() override { return {}; }
  base::Status Uninstall() override { return {}; }
  std::string String() const override { return "null"; }
  std::string DefinitionPath() const override { return ""; }
  base::Result<platform::ServiceView> View() override { return platform::ServiceView{}; }
  std::string Platform() const override { return "linux-systemd"; }
};

// The trigger directory is shared by all versions: the uninstallation of a version (a rolled-back
// upgrade's) leaves it to the version whose service runs; without a running service it goes.
TEST(ServiceTest, UninstallLeavesTheTriggerDirectoryToARunningService) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "another version runs" : "nothing runs");
    testing::TempDir home;
    fs::create_directories(home.path() / "2.0.0");
    fs::create_directories(home.path() / "watched_files");
    std::optional<ReleaseFunc> lock;
    if (running) {
      lock = acquireSingleInstanceLock(home.path().string());
      ASSERT_TRUE(lock.has_value());
    }
    Service svc(std::make_unique<NullManager>(), nullptr, home.path().string(), "2.0.0", {});
    ASSERT_TRUE(svc.Uninstall());
    EXPECT_FALSE(fs::exists(home.path() / "2.0.0"));
    EXPECT_EQ(fs::exists(home.path() / "watched_files"), running);
    if (lock) (*lock)();
  }
}

}  // namespace
}  // namespace tavik::service
