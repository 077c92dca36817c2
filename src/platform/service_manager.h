// The system service manager behind one interface: launchd (darwin flavour) through `launchctl`
// and systemd (linux flavour) through `systemctl`. Tools are found through PATH.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavik::platform {

// What the service is and where its definition goes.
struct ServiceConfig {
  std::string name;          // the label, e.g. com.tavik.supervisor-1.6.6
  std::string display_name;  // the service's text form
  std::string description;
  std::string working_directory;  // the home directory
  std::string executable;         // absolute path the installing process was started by
  std::string definition_dir;     // where the job or unit file goes (empty: the manager's own)
  std::string log_dir = "/var/log";
  // Variables the service is started with, in this order: Environment= lines of the unit,
  // EnvironmentVariables of the job. Names are plain; values must not hold control characters.
  std::vector<std::pair<std::string, std::string>> environment;
  // The values are secrets (a proxy URL with a password): the unit names an environment file
  // readable by root only instead of holding them (systemd shows Environment= values to every
  // local user through its bus), and the job file, which must hold them, is made readable by root
  // only.
  bool environment_secret = false;
};

// A service's variables, name and value, in their order.
using ServiceEnvironment = std::vector<std::pair<std::string, std::string>>;

enum class ServiceStatus { kNotInstalled, kRunning, kStopped };

// The service manager's view of the service: its status and, when it runs, its main process.
struct ServiceView {
  ServiceStatus status = ServiceStatus::kNotInstalled;
  int pid = 0;
};

// The five service-control operations and the service's text form.
class Controllable {
 public:
  virtual ~Controllable() = default;
  [[nodiscard]] virtual base::Status Start() = 0;
  [[nodiscard]] virtual base::Status Stop() = 0;
  [[nodiscard]] virtual base::Status Restart() = 0;
  [[nodiscard]] virtual base::Status Install() = 0;
  [[nodiscard]] virtual base::Status Uninstall() = 0;
  [[nodiscard]] virtual std::string String() const = 0;
};

class ServiceManager : public Controllable {
 public:
  // Stop, a 50 ms pause, Start.
  base::Status Restart() override;
  // The file that holds the service definition.
  [[nodiscard]] virtual std::string DefinitionPath() const = 0;
  [[nodiscard]] base::Result<ServiceStatus> Status();
  // Running (with the PID the manager reports), stopped (only the definition exists) or not
  // installed. Fails only when the manager cannot be asked at all.
  [[nodiscard]] virtual base::Result<ServiceView> View() = 0;
  // The process id of the service's main process as the service manager knows it; 0 when the
  // service does not run or is not installed.
  [[nodiscard]] base::Result<int> MainPID();
  // The service system's name: "darwin-launchd" or "linux-systemd".
  [[nodiscard]] virtual std::string Platform() const = 0;
  [[nodiscard]] virtual const ServiceConfig& Config() const = 0;
  // The variables the installed definition gives the service (the unit's Environment= lines and
  // the environment files it names, or the job's EnvironmentVariables); nullopt when no
  // definition is installed. Fails when the definition or a file it names cannot be read.
  [[nodiscard]] virtual base::Result<std::optional<ServiceEnvironment>> InstalledEnvironment() = 0;
  // Has the service manager run `argv` before every start of the service, until RemoveStartHook
  // with the same `name` (a plain word): a command that fails or is missing does not keep the
  // service from starting. It lives beside the definition (a systemd drop-in,
  // "<unit>.d/<name>.conf", written whole, then daemon-reload), so that it outlives this process
  // and a reboot. Fails with "start hooks are not supported by <platform>" where the manager has
  // none (launchd).
  [[nodiscard]] virtual base::Status SetStartHook(std::string_view name,
                                                  const std::vector<std::string>& argv);
  // Removes the hook; success also when there is none.
  [[nodiscard]] virtual base::Status RemoveStartHook(std::string_view name);
};

// The manager for a flavour: "darwin" → launchd, "linux" → systemd. Fails for another word.
[[nodiscard]] base::Result<std::unique_ptr<ServiceManager>> NewServiceManager(
    ServiceConfig config, std::string_view flavour);

// Carries out one of the words "start", "stop", "restart", "install", "uninstall" (exactly,
// case-sensitive). Another word fails with "Unknown action <word>"; a failing operation with
// "Failed to <word> <service>: <cause>".
[[nodiscard]] base::Status Control(Controllable& service, std::string_view action);

// The launchd job file for `config` (XML property list, keys in launchd's order).
[[nodiscard]] std::string RenderLaunchdPlist(const ServiceConfig& config);
// The exit status by which the service says that it is not to be started again: it found that it
// is not (or no longer) the service this host runs. The systemd unit names it in
// RestartPreventExitStatus= and SuccessExitStatus=, so that the unit ends inactive, not failed,
// and is not restarted.
inline constexpr int kNoRestartExitStatus = 3;

// The systemd unit file for `config`.
[[nodiscard]] std::string RenderSystemdUnit(const ServiceConfig& config);
// The environment file a unit with secret variables names: "<definition dir>/<label>.env".
[[nodiscard]] std::string SystemdEnvironmentFile(const ServiceConfig& config);

// Readers of what the renderers write (and of the general forms systemd and launchd accept):
// the assignments of one Environment= value (quoted words, C escapes, "%%"), an environment file
// (NAME=value lines; double, single or no quotes), and the EnvironmentVariables of a job file.
[[nodiscard]] ServiceEnvironment ParseSystemdEnvironment(std::string_view value);
[[nodiscard]] ServiceEnvironment ParseEnvironmentFile(std::string_view text);
[[nodiscard]] ServiceEnvironment ParseLaunchdEnvironment(std::string_view plist);

// The absolute path by which this process was started: its first argument, joined to the
// starting directory when relative; symbolic links are not resolved.
[[nodiscard]] base::Result<std::string> StartedExecutablePath();

}  // namespace tavik::platform
