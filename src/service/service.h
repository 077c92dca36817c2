// The service wrapper handed to the command line and to the service manager: the manager's
// handle for start, stop, restart and status, and the supervisor's own installation and removal.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/service_manager.h"

namespace tavik::service {

class program;

// The proxy variables of `env` (transfer::kProxyVariables) that the service is given, in that
// order, and the names of those left out because a unit or job cannot carry their value (a
// control character in it).
struct ServiceProxyVariables {
  platform::ServiceEnvironment environment;
  std::vector<std::string> refused;
  // A proxy URL among them carries credentials.
  bool secret = false;
};
[[nodiscard]] ServiceProxyVariables ProxyVariablesForService(
    const std::map<std::string, std::string>& env);

// The proxy variables an installed service runs with, from its definition's assignments: a later
// assignment replaces an earlier one, as for the service manager (an empty value stays, and
// counts as unset).
[[nodiscard]] std::map<std::string, std::string> InstalledProxyVariables(
    const platform::ServiceEnvironment& env);

// The service's definition: label "com.tavik.supervisor-<version>" (the running version unless
// another is given), display name, description, the home directory as working directory, the
// path this process was started by, and the proxy variables of this process's environment (so
// that the service, which the service manager starts with a clean environment, goes the same way
// as the installing shell).
[[nodiscard]] base::Result<platform::ServiceConfig> newServiceConfig(const std::string& home);
[[nodiscard]] base::Result<platform::ServiceConfig> newServiceConfig(const std::string& home,
                                                                     std::string_view version);

class Service : public platform::Controllable {
 public:
  // What Install needs beyond the service manager: registration with the backend and the
  // carrying over of a first-generation installation. Set by whoever wires the program together.
  struct InstallSteps {
    std::function<base::Status()> register_to_api;    // must save the state on success
    std::function<base::Status()> check_credentials;  // a failure is only logged
    // The executable the service definition starts. It carries secrets: before the definition is
    // written it becomes readable by this process's user (root) only, 0700, and so does the
    // version folder holding it ({home}/<version>, 0750). Empty: nothing is restricted.
    std::string executable;
  };

  Service(std::unique_ptr<platform::ServiceManager> manager, program* prgm, std::string home,
          std::string version, InstallSteps steps);

  base::Status Start() override { return manager_->Start(); }
  base::Status Stop() override { return manager_->Stop(); }
  base::Status Restart() override { return manager_->Restart(); }
  // Registers with the backend, closes the executable (and its version folder) to other users,
  // writes the service definition (logging the proxy variables it carries, credentials masked)
  // and migrates first-generation credentials. Does not start the service. Fails with "failed to
  // register supervisor: ..." or "failed to install service: ...".
  base::Status Install() override;
  // Removes the service definition, this version's directory and the trigger directory; keeps the
  // state, logs, lock file, applications, other versions and the link. The trigger directory
  // also stays while a supervisor service runs (it holds {home}/supervisor.lock): that is another
  // version's, which still watches it.
  base::Status Uninstall() override;
  std::string String() const override { return manager_->String(); }

  [[nodiscard]] base::Result<platform::ServiceStatus> Status() { return manager_->Status(); }
  [[nodiscard]] std::string Platform() const { return manager_->Platform(); }
  [[nodiscard]] platform::ServiceManager& Manager() { return *manager_; }

  program* Prgm;

 private:
  std::unique_ptr<platform::ServiceManager> manager_;
  std::string home_;
  std::string version_;
  InstallSteps steps_;
};

}  // namespace tavik::service
