#include "service/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/handover.h"
#include "testing/log_capture.h"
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
  const platform::ServiceConfig& Config() const override { return config; }
  base::Result<std::optional<platform::ServiceEnvironment>> InstalledEnvironment() override {
    return std::optional<platform::ServiceEnvironment>();
  }
  platform::ServiceConfig config;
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

// Installation carries the proxy variables of its environment to the service, upper case first;
// its log names them with the credentials masked, and says where the secret ones went. A value
// that no unit can hold is left out with a warning.
TEST(ServiceTest, InstallGivesTheProxyVariablesToTheServiceAndLogsThemMasked) {
  ServiceProxyVariables vars = ProxyVariablesForService({{"no_proxy", ".corp"},
                                                         {"HTTPS_PROXY", "http://bob:pw@p:3128"},
                                                         {"http_proxy", "http://p:3128\nX=1"},
                                                         {"HTTP_PROXY", ""},
                                                         {"ALL_PROXY", "http://q:1"}});
  EXPECT_EQ(vars.environment, (platform::ServiceEnvironment{{"HTTPS_PROXY", "http://bob:pw@p:3128"},
                                                            {"no_proxy", ".corp"}}));
  EXPECT_EQ(vars.refused, std::vector<std::string>{"http_proxy"});
  EXPECT_TRUE(vars.secret);
  EXPECT_FALSE(ProxyVariablesForService({{"HTTPS_PROXY", "http://p:3128"}}).secret);

  testing::TempDir home;
  auto manager = std::make_unique<NullManager>();
  manager->config.name = "com.tavik.supervisor-2.0.0";
  manager->config.definition_dir = "/etc/systemd/system";
  manager->config.environment = vars.environment;
  manager->config.environment_secret = true;
  testing::LogCapture logs;
  Service::InstallSteps steps;
  steps.register_to_api = [] { return base::Status(); };
  Service svc(std::move(manager), nullptr, home.path().string(), "2.0.0", std::move(steps));
  ASSERT_TRUE(svc.Install());
  EXPECT_TRUE(
      logs.Contains("Service environment: HTTPS_PROXY=http://****:****@p:3128, "
                    "no_proxy=.corp (in /etc/systemd/system/com.tavik.supervisor-2.0.0.env, "
                    "readable by root only)"));
  EXPECT_FALSE(logs.Contains("bob")) << logs.TakeText();
}

}  // namespace
}  // namespace tavik::service
