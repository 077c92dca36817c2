// What the service tells its service manager (systemd's notification protocol): readiness once
// the service body runs, that it is stopping, a one-line status whenever the status board
// changes it, and watchdog pings at half the manager's watchdog time-out while the update loop is
// healthy. Does nothing when the manager listens for none of it (launchd, a terminal).
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "platform/service_notify.h"
#include "supervisor/status_board.h"

namespace tavik::service {

// Threading: Ready, Idle and Stopping may be called from any thread; the status line is sent on
// the thread that changes the board. `notifier`, `board` and `clock` must outlive the object.
class ServiceNotifications {
 public:
  // `cycle_limit`: how long a start-up or cycle may last before the loop counts as hung.
  ServiceNotifications(const platform::ServiceNotifier& notifier,
                       std::shared_ptr<supervisor::StatusBoard> board, base::Clock& clock,
                       base::Duration cycle_limit);
  // Stops the pings and the status updates.
  ~ServiceNotifications();
  ServiceNotifications(const ServiceNotifications&) = delete;
  ServiceNotifications& operator=(const ServiceNotifications&) = delete;

  // The service body runs: READY=1 with the current status line; the status line follows every
  // change of the board from now on, and the watchdog pings start when the manager asked for
  // them. After Idle (the lock's holder ended) the same, once more: the idle pings stop and the
  // manager hears READY=1 with the update loop's status line. Later calls do nothing.
  void Ready();
  // The body ended early and the process stays without doing anything: READY=1 with a status
  // line that says why, so that the manager neither times the start out nor restarts the process,
  // and watchdog pings (an idle process has no update loop to be unhealthy) when the manager
  // asked for them. Called again while idle, it only sends the new status line (when it differs).
  // Does nothing after Ready.
  void Idle(const std::string& reason);
  // STOPPING=1; no more pings. With a `reason` (the process ends for good, not on the manager's
  // stop), a status line "Ending: <reason>" goes with it.
  void Stopping(const std::string& reason = {});

 private:
  void sendStatus(const supervisor::StatusSnapshot& snapshot);
  void send(const std::string& state);
  // Pings every `period`; while `loop` is set, only when the update loop is healthy.
  void watchdog(std::stop_token stop, base::Duration period, bool loop);
  // Starts the pings when the manager asked for them. Called with mu_ held.
  void startWatchdog(bool loop);

  const platform::ServiceNotifier& notifier_;
  std::shared_ptr<supervisor::StatusBoard> board_;
  base::Clock& clock_;
  const base::Duration cycle_limit_;

  std::mutex mu_;  // guards the fields below and orders the datagrams
  bool ready_ = false;
  bool idle_ = false;  // ready through Idle: the status line stays the idle reason
  bool stopping_ = false;
  bool send_failed_ = false;
  std::string last_status_;
  std::jthread pinger_;
};

}  // namespace tavik::service
