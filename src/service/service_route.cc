/*
 * Chooses where the service's proxy variables are read from. It tries, in order, the managed
 * running service's process, then a supervisor holding the instance lock outside the manager, then
 * the installed definition. Every source is an optional callback, so callers without a service
 * manager leave some of them empty. RouteSourcesOf wires these callbacks to a real manager and
 * home.
 */
#include "service/service_route.h"

#include <fmt/format.h>

#include "platform/processes.h"
#include "service/handover.h"
#include "service/service.h"

namespace tavik::service {

ServiceRoute FindServiceRoute(const ServiceRouteSources& in) {
  ServiceRoute out;
  int pid = 0;
  bool managed = false;
  if (in.view) {
    auto view = in.view();
    // Only a running service with a positive PID counts as managed.
    if (view && view->status == platform::ServiceStatus::kRunning && view->pid > 0) {
      pid = view->pid;
      managed = true;
    }
  }
  // The lock holder is consulted only when the manager gave no PID; nullopt becomes 0, meaning no
  // process.
  if (pid == 0 && in.unmanaged) pid = in.unmanaged().value_or(0);
  std::string unread;
  if (pid > 0 && in.process_environment) {
    auto env = in.process_environment(pid);
    if (env) {
      out.found = true;
      out.pid = pid;
      out.variables = InstalledProxyVariables(*env);
      out.source = managed ? fmt::format("the running service's environment (PID {})", pid)
                           : fmt::format(
                                 "the environment of the supervisor running outside the service "
                                 "manager (PID {})",
                                 pid);
      return out;
    }
    // An unreadable environment falls through to the installed definition, and its reason is
    // appended to every later source text.
    unread = fmt::format("; the running supervisor's environment cannot be read: {}",
                         env.error().Message());
  }
  if (!in.installed) {
    out.source = "no service manager" + unread;
    return out;
  }
  auto installed = in.installed();
  if (!installed) {
    out.error = installed.error().Message();
    out.source =
        fmt::format("the installed {} cannot be read: {}{}", in.definition, out.error, unread);
  } else if (!*installed) {
    out.source = "no service installed" + unread;
  } else {
    out.found = true;
    out.variables = InstalledProxyVariables(**installed);
    out.source = fmt::format("the installed {}{}", in.definition, unread);
  }
  return out;
}

ServiceRouteSources RouteSourcesOf(platform::ServiceManager* manager, const std::string& home) {
  ServiceRouteSources s;
  // home is captured by value. manager is captured as a raw pointer, so it must outlive every use
  // of the returned callbacks.
  s.unmanaged = [home] { return singleInstanceLockHolder(home); };
  s.process_environment = [](int pid) { return platform::ProcessEnvironment(pid); };
  if (manager != nullptr) {
    s.view = [manager] { return manager->View(); };
    s.installed = [manager] { return manager->InstalledEnvironment(); };
    s.definition = manager->Platform() == "darwin-launchd" ? "job" : "unit";
  }
  return s;
}

}  // namespace tavik::service
