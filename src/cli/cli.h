// The installation-time command line: the flags and their dispatch, service control and the
// update trigger.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/service_manager.h"
#include "state/internal_state.h"

namespace tavik::cli {

// The commands behind the credential flags, provided by whoever wires the program together.
struct Commands {
  // -setagentid <id>
  std::function<base::Status(state::InternalState&, const std::string&)> associate_agent;
  // -setdeploymentkey <key>
  std::function<base::Status(state::InternalState&, const std::string&)> set_deployment_key;
  // -status [-json]: prints the report on the standard output and returns the exit status.
  std::function<int(bool json)> status;
  // -check [-json]: diagnoses the connection, prints the report, returns the exit status.
  std::function<int(bool json)> check;
  // -diagnostics [-out FILE]: writes the support bundle, prints its path and size, returns the
  // exit status. `out` is "" for the default name in the current folder.
  std::function<int(const std::string& out)> diagnostics;
  // -watchreinstall: the watcher of a forced reinstallation (run by the kept previous executable).
  std::function<base::Status()> watch_reinstall;
  // -finishreinstall: run by the service manager before every start while a forced
  // reinstallation waits (by the kept previous executable).
  std::function<base::Status()> finish_reinstall;
};

struct FlagResult {
  // At least one flag was given and handled: the process is to end.
  bool processed = false;
  // At least one of the given flags' commands failed (and was logged): the process is to end
  // with status 1.
  bool failed = false;
  // Set when the run ends with a status of its own: 2 for an undefined flag, a missing or bad
  // value or a bad combination (usage printed on standard error), 0 for -h/-help (usage
  // printed), and the status of -status (0 when the service runs, 1 otherwise).
  std::optional<int> exit_code;
};

// Parses `args` (without the program name) and runs the given flags' commands in lexicographic
// order of their names: finishreinstall, service, setagentid, setdeploymentkey, watchreinstall. A
// failing command is logged, the others still run, and the result says so (`failed`). -status and
// -check (each with -json for the JSON form) run alone: combined with another command, or -json
// without either, is a usage error.
[[nodiscard]] FlagResult ProcessFlagCommands(platform::Controllable& service,
                                             state::InternalState& state,
                                             const std::vector<std::string>& args,
                                             const Commands& commands);

// Carries out one service-control word ("start", "stop", "restart", "install", "uninstall").
// An empty word does nothing. Fails with "running service.Control: <cause>".
[[nodiscard]] base::Status handleServiceControl(platform::Controllable& service,
                                                const std::string& action);

// True when `args` ask for the -status report, whose standard output must hold nothing else.
[[nodiscard]] bool IsStatusCommand(const std::vector<std::string>& args);
// The same for the -check report.
[[nodiscard]] bool IsCheckCommand(const std::vector<std::string>& args);
// The same for -diagnostics, whose standard output holds the bundle's path and size.
[[nodiscard]] bool IsDiagnosticsCommand(const std::vector<std::string>& args);

// Asks a running service for an immediate poll: writes "force_update" to
// {home}/watched_files/update.txt (directory and file 0755 before the umask).
[[nodiscard]] base::Status triggerForceUpdate(const std::string& home);

}  // namespace tavik::cli
