// systemd's notification protocol: newline-separated state lines ("READY=1", "STOPPING=1",
// "WATCHDOG=1", "STATUS=<text>") sent as one datagram to the socket that $NOTIFY_SOCKET names, a
// path or an abstract name ("@..."). systemd documents this as a stable interface to be spoken
// directly, so no library is linked for it. Without $NOTIFY_SOCKET (a terminal, launchd, a
// stand-in service manager) every call does nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavik::platform {

// Threading: Notify and the accessors are safe to call from any thread once constructed.
class ServiceNotifier {
 public:
  // A notifier that sends nothing.
  ServiceNotifier();
  // Sends to `socket_address`: an absolute path or "@" followed by an abstract socket name.
  // `watchdog_timeout` is the service manager's watchdog time-out, when it asks for pings. The
  // socket (close-on-exec) is opened here; an address that cannot be used makes every Notify fail
  // with the reason.
  ServiceNotifier(std::string socket_address, std::optional<base::Duration> watchdog_timeout);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // The notifier the service manager set up for this process: NOTIFY_SOCKET, and WATCHDOG_USEC
  // when WATCHDOG_PID is unset or names this process. Removes NOTIFY_SOCKET, WATCHDOG_USEC and
  // WATCHDOG_PID from the environment, so that no child process (the agent, commands) ever talks
  // to the service manager in this service's name. Changes the environment: call it once, at the
  // top of main(), before other threads start.
  [[nodiscard]] static std::unique_ptr<ServiceNotifier> TakeFromEnvironment();

  // Whether a service manager listens.
  [[nodiscard]] bool Enabled() const { return !address_.empty(); }
  // The watchdog time-out (only when Enabled()); pings are due at half of it.
  [[nodiscard]] std::optional<base::Duration> WatchdogTimeout() const;

  // Sends `state` (lines "NAME=value" joined by "\n") as one datagram. Succeeds without sending
  // when not Enabled(). Fails with "notify <address>: <reason>". A send blocks for at most 2 s.
  [[nodiscard]] base::Status Notify(std::string_view state) const;

  // The state lines for a status text: "STATUS=" and the text with line feeds turned into spaces.
  [[nodiscard]] static std::string StatusLine(std::string_view text);

 private:
  std::string address_;
  std::optional<base::Duration> watchdog_timeout_;
  int fd_ = -1;
  std::string open_error_;
};

}  // namespace tavik::platform
