#include "service/notifications.h"

#include "base/format.h"
#include "service/service_log.h"

namespace tavik::service {

ServiceNotifications::ServiceNotifications(const platform::ServiceNotifier& notifier,
                                           std::shared_ptr<supervisor::StatusBoard> board,
                                           base::Clock& clock, base::Duration cycle_limit)
    : notifier_(notifier), board_(std::move(board)), clock_(clock), cycle_limit_(cycle_limit) {}

ServiceNotifications::~ServiceNotifications() {
  if (notifier_.Enabled()) board_->SetListener(nullptr);
  std::jthread pinger;
  {
    std::lock_guard lock(mu_);
    pinger = std::move(pinger_);
  }
}

void ServiceNotifications::send(const std::string& state) {
  // Called with mu_ held. One failure is logged; the service runs on without its manager's
  // bookkeeping rather than stop over it.
  if (auto st = notifier_.Notify(state); !st) {
    if (!send_failed_) ServiceLog().Warning("Failed to notify the service manager: {}", st.error());
    send_failed_ = true;
  } else {
    send_failed_ = false;
  }
}

void ServiceNotifications::sendStatus(const supervisor::StatusSnapshot& snapshot) {
  std::string line = supervisor::StatusLine(snapshot);
  std::lock_guard lock(mu_);
  if (!ready_ || idle_ || line == last_status_) return;
  last_status_ = line;
  send(platform::ServiceNotifier::StatusLine(line));
}

void ServiceNotifications::Ready() {
  if (!notifier_.Enabled()) return;
  // The listener skips changes until ready_ is set (and while idle_); the board's lock is never
  // taken while mu_ is held (the listener runs under the board's lock and takes mu_).
  board_->SetListener([this](const supervisor::StatusSnapshot& s) { sendStatus(s); });
  std::string line = supervisor::StatusLine(board_->Get());
  std::jthread idle_pinger;
  {
    std::lock_guard lock(mu_);
    if ((ready_ && !idle_) || stopping_) return;
    const bool was_idle = idle_;
    ready_ = true;
    idle_ = false;
    last_status_ = line;
    // From idle, the manager hears it again: the process runs as a freshly started service.
    send("READY=1\n" + platform::ServiceNotifier::StatusLine(line));
    ServiceLog().Info(was_idle ? "Service manager notified: ready (no longer idle)"
                               : "Service manager notified: ready");
    idle_pinger = std::move(pinger_);
  }
  // Joined outside the lock: the pinger takes it for every ping.
  idle_pinger = std::jthread();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    startWatchdog(true);
  }
  // A change between the reading above and ready_ reaches the manager now.
  board_->Update([](supervisor::StatusSnapshot&) {});
}

void ServiceNotifications::startWatchdog(bool loop) {
  auto timeout = notifier_.WatchdogTimeout();
  if (!timeout) return;
  base::Duration period = *timeout / 2;
  if (loop) {
    ServiceLog().Info("Service manager watchdog: a ping every {} while the update loop is healthy",
                      base::FormatDuration(period));
  } else {
    ServiceLog().Info("Service manager watchdog: a ping every {} while idle",
                      base::FormatDuration(period));
  }
  pinger_ =
      std::jthread([this, period, loop](std::stop_token stop) { watchdog(stop, period, loop); });
}

void ServiceNotifications::Idle(const std::string& reason) {
  if (!notifier_.Enabled()) return;
  std::lock_guard lock(mu_);
  if ((ready_ && !idle_) || stopping_) return;
  // The status line's own form: masked (the reason may carry an error's text) and cut.
  std::string line = supervisor::StatusLine({.idle_reason = reason});
  if (idle_) {
    // A new reason (a retry's countdown, another holder) while idle already.
    if (line == last_status_) return;
    last_status_ = line;
    send(platform::ServiceNotifier::StatusLine(line));
    return;
  }
  ready_ = true;
  idle_ = true;
  last_status_ = line;
  send("READY=1\n" + platform::ServiceNotifier::StatusLine(last_status_));
  ServiceLog().Info("Service manager notified: ready (idle)");
  startWatchdog(false);
}

void ServiceNotifications::Stopping(const std::string& reason) {
  if (!notifier_.Enabled()) return;
  std::jthread pinger;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (reason.empty()) {
      send("STOPPING=1");
    } else {
      // The idle line's masking and cut, under a word of its own.
      std::string line = supervisor::StatusLine({.idle_reason = reason});
      line.replace(0, std::string_view("Idle: ").size(), "Ending: ");
      last_status_ = line;
      // A start that ends this way has done what its start asked: ready first, so that the
      // manager sees a service that stopped by itself, not a start that failed.
      if (!ready_) send("READY=1");
      send("STOPPING=1\n" + platform::ServiceNotifier::StatusLine(line));
    }
    pinger = std::move(pinger_);
  }
  // Joined outside the lock: the pinger takes it for every ping.
}

void ServiceNotifications::watchdog(std::stop_token stop, base::Duration period, bool loop) {
  bool withheld = false;
  while (clock_.Sleep(period, stop)) {
    supervisor::StatusSnapshot snapshot = board_->Get();
    if (loop && !supervisor::Healthy(snapshot, clock_.SteadyNow(), cycle_limit_)) {
      if (!withheld) {
        ServiceLog().Warning(
            "Update loop not healthy (no wake-up wait, or one cycle running for more than {}); "
            "withholding the service manager's watchdog ping",
            base::FormatDuration(cycle_limit_));
      }
      withheld = true;
      continue;
    }
    if (withheld) ServiceLog().Info("Update loop healthy again; watchdog pings resume");
    withheld = false;
    std::lock_guard lock(mu_);
    if (stopping_) return;
    send("WATCHDOG=1");
  }
}

}  // namespace tavik::service
