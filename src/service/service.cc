/*
 * Builds the supervisor's service definition and runs its installation and removal.
 * ProxyVariablesForService picks this process's proxy variables for the definition, refuses any
 * value holding a control character, and flags credentials. newServiceConfig puts those variables
 * into the config together with the started executable's path and a versioned label.
 * Service::Install runs its injected steps in a fixed order: backend registration, restricting the
 * executable, the manager's install, logging, then the credential check. Uninstall removes the
 * definition and this version's directory, and removes the trigger directory only when no
 * supervisor holds the single-instance lock.
 */
#include "service/service.h"

#include <algorithm>
#include <filesystem>

#include <fmt/ranges.h>

#include "service/handover.h"
#include "service/service_log.h"
#include "settings/home_layout.h"
#include "state/version.h"
#include "transfer/proxy.h"
#include "utils/private_files.h"

namespace tavik::service {

// The result is a map, so a later assignment of the same name overwrites an earlier one. Names
// that are not in kProxyVariables are dropped, and empty values are kept as they are.
std::map<std::string, std::string> InstalledProxyVariables(
    const platform::ServiceEnvironment& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : env) {
    if (std::find(transfer::kProxyVariables.begin(), transfer::kProxyVariables.end(), name) !=
        transfer::kProxyVariables.end()) {
      out[name] = value;
    }
  }
  return out;
}

ServiceProxyVariables ProxyVariablesForService(const std::map<std::string, std::string>& env) {
  ServiceProxyVariables out;
  for (std::string_view name : transfer::kProxyVariables) {
    auto it = env.find(std::string(name));
    // An absent or empty variable is neither passed on nor listed as refused.
    if (it == env.end() || it->second.empty()) continue;
    const std::string& value = it->second;
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      out.refused.emplace_back(name);
      continue;
    }
    // Once any accepted value carries credentials, secret stays true for the rest of the loop.
    out.secret = out.secret || transfer::HasCredentials(value);
    out.environment.emplace_back(name, value);
  }
  return out;
}

base::Result<platform::ServiceConfig> newServiceConfig(const std::string& home) {
  // Labels the definition with the running version.
  return newServiceConfig(home, state::Version);
}

base::Result<platform::ServiceConfig> newServiceConfig(const std::string& home,
                                                       std::string_view version) {
  auto exe = platform::StartedExecutablePath();
  // Fails before any config is built when the started executable's path cannot be determined.
  if (!exe) return base::Fail(exe.error());
  platform::ServiceConfig c;
  c.name = fmt::format("com.tavik.supervisor-{}", version);
  c.display_name = "Tavik Supervisor Service";
  c.description =
      "Service to start/stop/update the Tavik Supervisor. Visit https://tavik.io for more "
      "information.";
  c.working_directory = home;
  c.executable = *exe;
  // Refused variables are left out of the definition. Install warns about them later.
  ServiceProxyVariables proxy = ProxyVariablesForService(transfer::ProxyEnvironmentFromProcess());
  c.environment = std::move(proxy.environment);
  c.environment_secret = proxy.secret;
  return c;
}

namespace {

// The executable (symbolic links resolved) becomes 0700 and, when it lies in the folder of this
// version under the home, that folder 0750; both owned by this process's user.
base::Status RestrictExecutable(const std::string& executable, const std::string& home,
                                const std::string& version) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Canonical resolution applies the mode to the real file rather than to a link, and fails when
  // the executable does not exist.
  fs::path real = fs::canonical(executable, ec);
  if (ec) return base::Fail(base::Errorf("realpath {}: {}", executable, ec.message()));
  if (auto s = utils::RestrictAccess(real.string(), 0700); !s) return s;
  // Only the executable is restricted when the folder cannot be resolved or the executable lies
  // elsewhere. Example: home /opt/tavik with version 1.2.3 and executable
  // /opt/tavik/1.2.3/TavikSupervisorService also makes /opt/tavik/1.2.3 0750.
  fs::path version_dir = fs::weakly_canonical(fs::path(home) / version, ec);
  if (!ec && real.parent_path() == version_dir) {
    return utils::RestrictAccess(version_dir.string(), 0750);
  }
  return {};
}

}  // namespace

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
  // Without a registration step, Install fails before anything on disk changes.
  if (!steps_.register_to_api) {
    return base::Fail(base::Errorf("failed to register supervisor: registration is not available"));
  }
  if (auto s = steps_.register_to_api(); !s) {
    return base::Fail(base::Wrap("failed to register supervisor", s.error()));
  }
  log.Info("Installing service");
  if (!steps_.executable.empty()) {
    // A failure here returns before the manager writes the definition.
    if (auto s = RestrictExecutable(steps_.executable, home_, version_); !s) {
      return base::Fail(base::Wrap("failed to install service", s.error()));
    }
  }
  if (auto s = manager_->Install(); !s) {
    return base::Fail(base::Wrap("failed to install service", s.error()));
  }
  const platform::ServiceConfig& config = manager_->Config();
  if (!config.environment.empty()) {
    std::vector<std::string> shown;
    for (const auto& [name, value] : config.environment) {
      // Values go through RedactProxyURL, so the log never shows proxy credentials.
      shown.push_back(name + "=" + transfer::RedactProxyURL(value));
    }
    // The note about the environment file is added only for secret values on linux-systemd.
    log.Info("Service environment: {}{}", fmt::join(shown, ", "),
             config.environment_secret && manager_->Platform() == "linux-systemd"
                 ? fmt::format(" (in {}, readable by root only)",
                               platform::SystemdEnvironmentFile(config))
                 : "");
  }
  // Recomputed from the process environment because the config keeps only accepted variables.
  // These warnings do not fail the install.
  for (const std::string& name :
       ProxyVariablesForService(transfer::ProxyEnvironmentFromProcess()).refused) {
    log.Warning("{} holds a control character: not given to the service", name);
  }
  if (steps_.check_credentials) {
    if (auto s = steps_.check_credentials(); !s) {
      // A failed credential check is only logged, and Install still succeeds.
      log.Error("failed to check credentials: {}", s.error());
    }
  }
  return {};
}

base::Status Service::Uninstall() {
  auto& log = ServiceLog();
  // If the manager cannot remove the definition, no files are touched.
  if (auto s = manager_->Uninstall(); !s) {
    return base::Fail(base::Wrap("could not uninstall service", s.error()));
  }
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(home_) / version_, ec);
  // Failing to remove the version directory is logged, and the uninstall continues.
  if (ec) log.Error("could not remove tavik-supervisor: {}", ec.message());
  // The trigger directory is shared by every version: while another version's service runs
  // (this one was a rolled-back upgrade), its watch stays on it.
  if (singleInstanceLockHeld(home_)) {
    log.Info("Keeping watched_files: a supervisor service is running");
    return {};
  }
  // Reset because ec still holds the previous call's result.
  ec.clear();
  std::filesystem::remove_all(settings::HomeLayout(home_).TriggerDir(), ec);
  if (ec) log.Error("could not remove watched_files: {}", ec.message());
  return {};
}

}  // namespace tavik::service
