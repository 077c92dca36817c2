#include "v1/v1.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tavik::v1 {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class V1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string launchctl = dir_.Join("bin/launchctl");
    WriteFile(launchctl, "#!/bin/sh\necho \"$*\" >> " + dir_.Join("launchctl.log") +
                             "\nexit ${LAUNCHCTL_RC:-0}\n");
    ::chmod(launchctl.c_str(), 0755);
    old_path_ = getenv("PATH");
    setenv("PATH", (dir_.Join("bin") + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("LAUNCHCTL_RC");
  }
  void Uninstaller(const std::string& body) {
    WriteFile(dir_.Join("v1/uninstall"), "#!/bin/sh\n" + body + "\n");
    ::chmod(dir_.Join("v1/uninstall").c_str(), 0755);
  }

  TempDir dir_;
  std::string old_path_;
};

TEST_F(V1Test, AbsentOrNotExecutableMeansNothingToDo) {
  testing::LogCapture logs;
  EXPECT_TRUE(UninstallSupervisor(dir_.Join("v1")).has_value());
  WriteFile(dir_.Join("v1/uninstall"), "#!/bin/sh\n");  // not executable
  EXPECT_TRUE(UninstallSupervisor(dir_.Join("v1")).has_value());
  EXPECT_TRUE(logs.Contains("Supervisor v1 not found"));
  EXPECT_EQ(ReadFile(dir_.Join("launchctl.log")), "");
}

TEST_F(V1Test, RunsTheUninstaller) {
  Uninstaller("touch " + dir_.Join("ran"));
  testing::LogCapture logs;
  EXPECT_TRUE(UninstallSupervisor(dir_.Join("v1")).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("ran")));
  EXPECT_TRUE(logs.Contains("Supervisor v1 uninstalled"));
  EXPECT_EQ(ReadFile(dir_.Join("launchctl.log")), "");
}

TEST_F(V1Test, FailingUninstallerFallsBackToRemovingTheJob) {
  Uninstaller("exit 3");
  testing::LogCapture logs;
  EXPECT_TRUE(UninstallSupervisor(dir_.Join("v1")).has_value());
  EXPECT_EQ(ReadFile(dir_.Join("launchctl.log")), "remove com.tavik.agent\n");
  EXPECT_TRUE(logs.Contains("Failed to run uninstaller: exit status 3, trying to delete service"));
  setenv("LAUNCHCTL_RC", "1", 1);
  EXPECT_FALSE(UninstallSupervisor(dir_.Join("v1")).has_value());
}

}  // namespace
}  // namespace tavik::v1
