// The entry point's work: the start-up shared by command runs and service runs, the program that
// the service manager drives, and the service body.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "base/wait_group.h"
#include "platform/service_notify.h"
#include "runtime/context.h"
#include "service/handover.h"
#include "service/notifications.h"
#include "service/service.h"
#include "settings/home_layout.h"
#include "supervisor/supervisor.h"

namespace tavik::service {

// What the service host is given by the executable's main(): the update loop, which lives in a
// package above this one, and the process's notification channel.
struct ProgramHooks {
  // Starts the update loop: adds one to the wait group and returns its thread at once; the loop
  // leaves the group when the context ends.
  std::function<std::jthread(std::stop_token, base::WaitGroup&, supervisor::Supervisor&)>
      run_async;
  // The service manager's notification channel (readiness, status, watchdog); null sends nothing.
  const platform::ServiceNotifier* notifier = nullptr;
};

// The object the service manager drives.
class program {
 public:
  // Works in the context's home on its clock; `hooks` and `context` outlive the object.
  program(supervisor::Supervisor& s, const ProgramHooks& hooks, const runtime::Context& context);

  // Starts the service body on a thread of its own (owned by this object); returns at once. The
  // body tells the service manager it is ready once the update loop runs.
  base::Status Start();
  // Tells the service manager the service is stopping, ends the service context, waits (bounded)
  // for the body to wind down and joins it, flushes the logger. A body that is still winding down
  // after the bound is left to the process's exit (logged), so that a stuck application never
  // keeps the service from stopping.
  base::Status Stop();

  // Requested when the body ends the process for good: it is not (or no longer) the service this
  // host runs (EndedForGood tells why).
  [[nodiscard]] std::stop_token Ended() const { return ended_.get_token(); }
  // Why the body ended the process for good; nullopt while it has not.
  [[nodiscard]] std::optional<std::string> EndedForGood() const;

  Service* service = nullptr;
  supervisor::Supervisor& Supervisor;

 private:
  void run();
  // Idles until this process holds the single-instance lock (true, `release` set), the service
  // stops or this process turns out not to be this host's service any more (false; the latter
  // ends the process for good).
  bool waitForLock(std::stop_token ctx, std::optional<ReleaseFunc>& release);
  // Why this process is not (or no longer) the service this host runs: its executable was removed
  // (its version's folder deleted), or the systemd unit that runs it was removed. nullopt when it
  // still is, and always in container mode.
  [[nodiscard]] std::optional<std::string> notThisHostsService() const;
  // The definition file of the systemd unit that runs this process, when the service manager
  // listens to it and the unit is one of the supervisor's.
  [[nodiscard]] std::optional<std::string> ownUnitFile() const;
  // Logs `reason`, tells the service manager (STOPPING with "Ending: <reason>") and ends the
  // process: Run stops the program and returns platform::kNoRestartExitStatus.
  void endForGood(const std::string& reason);
  // The stop-channel task: notifies the returned channel and stops every application once `ctx`
  // ends; counted in `wg`. Join the thread only after `ctx` ended.
  std::shared_ptr<base::Notification> stopChan(std::stop_token ctx, base::WaitGroup& wg,
                                               std::jthread& task);
  void cancel() { cancel_.request_stop(); }

  const ProgramHooks& hooks_;
  const runtime::Context& context_;
  const std::string home_;
  std::stop_source cancel_;
  std::stop_source ended_;
  mutable std::mutex end_mu_;
  std::optional<std::string> end_reason_;  // guarded by end_mu_
  base::Notification body_done_;
  std::jthread body_;
  ServiceNotifications notifications_;
};

// The whole start-up and, in service mode, the whole service life. `args` are the command-line
// arguments after the program name. Returns the process's exit status: 2 when start-up refuses
// (not root, bad flags), 1 when a flag's command failed, platform::kNoRestartExitStatus when the
// service ended itself for good (it is not the service this host runs), 0 otherwise.
// `context` is the process's own, made once by main; it outlives the call and the threads the
// service leaves behind.
[[nodiscard]] int Run(const std::vector<std::string>& args, const ProgramHooks& hooks,
                      const runtime::Context& context);

}  // namespace tavik::service
