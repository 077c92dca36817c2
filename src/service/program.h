// The entry point's work: the start-up shared by command runs and service runs, the program that
// the service manager drives, and the service body.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "base/wait_group.h"
#include "platform/service_notify.h"
#include "runtime/context.h"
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

  Service* service = nullptr;
  supervisor::Supervisor& Supervisor;

 private:
  void run();
  // The stop-channel task: notifies the returned channel and stops every application once `ctx`
  // ends; counted in `wg`. Join the thread only after `ctx` ended.
  std::shared_ptr<base::Notification> stopChan(std::stop_token ctx, base::WaitGroup& wg,
                                               std::jthread& task);
  void cancel() { cancel_.request_stop(); }

  const ProgramHooks& hooks_;
  const runtime::Context& context_;
  const std::string home_;
  std::stop_source cancel_;
  base::Notification body_done_;
  std::jthread body_;
  ServiceNotifications notifications_;
};

// The whole start-up and, in service mode, the whole service life. `args` are the command-line
// arguments after the program name. Returns the process's exit status: 2 when start-up refuses
// (not root, bad flags), 1 when a flag's command failed, 0 otherwise.
// `context` is the process's own, made once by main; it outlives the call and the threads the
// service leaves behind.
[[nodiscard]] int Run(const std::vector<std::string>& args, const ProgramHooks& hooks,
                      const runtime::Context& context);

}  // namespace tavik::service
