#include "service/service.h"

#include <filesystem>

#include "service/service_log.h"
#include "state/version.h"

namespace tavik::service {

base::Result<platform::ServiceConfig> newServiceConfig(const std::string& home) {
  return newServiceConfig(home, state::Version);
}

base::Result<platform::ServiceConfig> newServiceConfig(const std::string& home,
                                                       std::string_view version) {
  auto exe = platform::StartedExecutablePath();
  if (!exe) return base::Fail(exe.error());
  platform::ServiceConfig c;
  c.name = fmt::format("com.tavik.supervisor-{}", version);
  c.display_name = "Tavik Supervisor Service";
  c.description =
      "Service to start/stop/update the Tavik Supervisor. Visit https://tavik.io for more "
      "information.";
  c.working_directory = home;
  c.executable = *exe;
  return c;
}

Service::Service(std::unique_ptr<platform::ServiceManager> manager, program* prgm, std::string home,
                 std::string version, InstallSteps steps)
    : Prgm(prgm),
      manager_(std::move(manager)),
      home_(std::move(home)),
      version_(std::move(version)),
      steps_(std::move(steps)) {}

base::Status Service::Install() {
  auto& log = ServiceLog();
  log.Info("Register Supervisor to the API");
  if (!steps_.register_to_api) {
    return base::Fail(base::Errorf("failed to register supervisor: registration is not available"));
  }
  if (auto s = steps_.register_to_api(); !s) {
    return base::Fail(base::Wrap("failed to register supervisor", s.error()));
  }
  log.Info("Installing service");
  if (auto s = manager_->Install(); !s) {
    return base::Fail(base::Wrap("failed to install service", s.error()));
  }
  if (steps_.check_credentials) {
    if (auto s = steps_.check_credentials(); !s) {
      log.Error("failed to check credentials: {}", s.error());
    }
  }
  return {};
}

base::Status Service::Uninstall() {
  auto& log = ServiceLog();
  if (auto s = manager_->Uninstall(); !s) {
    return base::Fail(base::Wrap("could not uninstall service", s.error()));
  }
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(home_) / version_, ec);
  if (ec) log.Error("could not remove tavik-supervisor: {}", ec.message());
  ec.clear();
  std::filesystem::remove_all(std::filesystem::path(home_) / "watched_files", ec);
  if (ec) log.Error("could not remove watched_files: {}", ec.message());
  return {};
}

}  // namespace tavik::service
