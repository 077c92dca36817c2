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
};

struct FlagResult {
  // At least one flag was given and handled: the process is to end.
  bool processed = false;
  // At least one of the given flags' commands failed (and was logged): the process is to end
  // with status 1.
  bool failed = false;
  // Set when parsing ended the run: 2 for an undefined flag or a missing value (usage printed on
  // standard error), 0 for -h/-help (usage printed).
  std::optional<int> exit_code;
};

// Parses `args` (without the program name) and runs the given flags' commands in lexicographic
// order of their names: service, setagentid, setdeploymentkey. A failing command is logged, the
// others still run, and the result says so (`failed`).
[[nodiscard]] FlagResult ProcessFlagCommands(platform::Controllable& service,
                                             state::InternalState& state,
                                             const std::vector<std::string>& args,
                                             const Commands& commands);

// Carries out one service-control word ("start", "stop", "restart", "install", "uninstall").
// An empty word does nothing. Fails with "running service.Control: <cause>".
[[nodiscard]] base::Status handleServiceControl(platform::Controllable& service,
                                                const std::string& action);

// Asks a running service for an immediate poll: writes "force_update" to
// {home}/watched_files/update.txt (directory and file 0755 before the umask).
[[nodiscard]] base::Status triggerForceUpdate();
[[nodiscard]] base::Status triggerForceUpdate(const std::string& home);

}  // namespace tavik::cli
