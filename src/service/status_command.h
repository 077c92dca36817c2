// The `-status` command: one report of what the supervisor is doing, gathered without a backend
// call and without changing any file, printed on the standard output as plain lines or as one
// JSON document.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "platform/service_manager.h"
#include "state/internal_state.h"
#include "status/report.h"

namespace tavik::service {

struct StatusInputs {
  std::string home;
  // The state as loaded at start, and how loading it went.
  const state::InternalState* state = nullptr;
  base::Status state_load;
  // The service manager's view of this version's service, and the manager's name.
  std::function<base::Result<platform::ServiceView>()> service_view;
  std::string manager_name;
  // The variables the installed service definition gives the service (nullopt: none installed),
  // and the two servers whose route -status shows.
  std::function<base::Result<std::optional<platform::ServiceEnvironment>>()> service_environment;
  // The environment of a running process (the service's, which -status shows when it runs), and
  // the PID of a supervisor running outside the service manager.
  std::function<base::Result<platform::ServiceEnvironment>(int pid)> process_environment;
  std::function<std::optional<int>()> unmanaged_supervisor;
  std::string api_url;
  std::string download_url;
  base::SysTime now;
};

// Gathers the report: this executable's version, the service manager's view, the link, the
// proxy the service uses (credentials masked), the state's registration, agent and browser (keys
// masked with MaskKeepLast5), the status document and the newest incident record. Reads only.
[[nodiscard]] status::Report GatherReport(const StatusInputs& inputs);

// Prints the report to `out` (plain lines, or with `json` one JSON document and nothing else).
// Returns the exit status: 0 when the service runs, 1 otherwise.
[[nodiscard]] int PrintStatus(const StatusInputs& inputs, bool json, std::ostream& out);

}  // namespace tavik::service
