// Where -status and -check read the proxy variables the service goes by. For a supervisor that
// runs, the truth is its process's environment (what systemd or launchd actually gave it, with
// every default, drop-in and dropped value accounted for); otherwise the installed unit or job is
// the best guess of what it will have.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/service_manager.h"
#include "transfer/proxy.h"

namespace tavik::service {

// What the variables are read from; any may be empty.
struct ServiceRouteSources {
  std::function<base::Result<platform::ServiceView>()> view;
  // The PID of a supervisor holding the home's single-instance lock outside the service manager.
  std::function<std::optional<int>()> unmanaged;
  std::function<base::Result<platform::ServiceEnvironment>(int pid)> process_environment;
  std::function<base::Result<std::optional<platform::ServiceEnvironment>>()> installed;
  std::string definition = "unit";  // "unit" or "job"
};

struct ServiceRoute {
  bool found = false;
  transfer::ProxyEnvironment variables;  // the proxy variables, unmasked
  // found: where they come from ("the running service's environment (PID 42)", "the installed
  // unit", ...); otherwise why there are none ("no service installed", "the installed unit cannot
  // be read: ...").
  std::string source;
  int pid = 0;        // the process whose environment they are; 0 for the installed definition
  std::string error;  // why the definition could not be read (not found)
};

// The running service's (or an unmanaged supervisor's) environment when it can be read, else the
// installed definition's variables.
[[nodiscard]] ServiceRoute FindServiceRoute(const ServiceRouteSources& sources);

// The sources of a service manager (nullptr: none) and this home.
[[nodiscard]] ServiceRouteSources RouteSourcesOf(platform::ServiceManager* manager,
                                                 const std::string& home);

}  // namespace tavik::service
