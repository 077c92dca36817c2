/*
 * Speaks systemd's notification protocol over a Unix datagram socket. The constructor opens the
 * socket and records any failure. Notify rebuilds the destination on each call, so a failed open
 * or an unusable address comes back as an error on every send. An empty address turns the notifier
 * off: no socket is opened, and Notify succeeds without sending.
 */
#include "platform/service_notify.h"

#include <fmt/format.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavik::platform {

namespace {

// Bound on one send: the service manager reads its socket promptly; a full queue must not hold
// the update loop.
constexpr int kSendTimeoutSeconds = 2;

// Fills `addr` for a path or abstract ("@name") address; returns its length, or 0 when the
// address cannot be used (`why` says why).
socklen_t MakeAddress(const std::string& address, sockaddr_un* addr, std::string* why) {
  // Callers pass a non-empty address (Notify checks Enabled() first), so front() is valid. The
  // zeroing also supplies a path's terminating NUL.
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  const bool abstract = address.front() == '@';
  if (!abstract && address.front() != '/') {
    *why = "not an absolute path or an abstract name";
    return 0;
  }
  // A path needs its terminating NUL; an abstract name its leading NUL in place of the "@".
  if (address.size() >= sizeof(addr->sun_path) + (abstract ? 1 : 0)) {
    *why = "address too long";
    return 0;
  }
  std::memcpy(addr->sun_path, address.data(), address.size());
  if (abstract) {
    addr->sun_path[0] = '\0';
    // An abstract length counts the leading NUL but no terminator, while a path's length below
    // counts its NUL.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  }
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
}

// Yields a time-out only for this process: WATCHDOG_PID, when set, must parse fully and equal
// getpid(). The value must be all digits, in range and non-zero. The '-' check matters because
// strtoull wraps "-1" to a huge value. "30000000" gives 30 s.
std::optional<base::Duration> ParseWatchdog(const char* usec, const char* pid) {
  if (usec == nullptr || *usec == '\0') return std::nullopt;
  if (pid != nullptr && *pid != '\0') {
    char* end = nullptr;
    long long p = std::strtoll(pid, &end, 10);
    if (*end != '\0' || p != static_cast<long long>(::getpid())) return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long us = std::strtoull(usec, &end, 10);
  if (*end != '\0' || errno != 0 || us == 0 || usec[0] == '-') return std::nullopt;
  return std::chrono::microseconds(us);
}

}  // namespace

ServiceNotifier::ServiceNotifier() = default;

ServiceNotifier::ServiceNotifier(std::string socket_address,
                                 std::optional<base::Duration> watchdog_timeout)
    : address_(std::move(socket_address)), watchdog_timeout_(watchdog_timeout) {
  if (address_.empty()) return;
  // The socket is left unconnected; each Notify names the destination in sendto.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    open_error_ = fmt::format("socket: {}", base::ErrnoText(errno));
    return;
  }
  timeval tv{kSendTimeoutSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<ServiceNotifier> ServiceNotifier::TakeFromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  auto watchdog = ParseWatchdog(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"));
  // The notifier copies the strings into its own members before the unsetenv calls below, which
  // may invalidate the pointers getenv returned.
  auto notifier = std::make_unique<ServiceNotifier>(socket != nullptr ? socket : "", watchdog);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  return notifier;
}

std::optional<base::Duration> ServiceNotifier::WatchdogTimeout() const {
  if (!Enabled()) return std::nullopt;
  return watchdog_timeout_;
}

base::Status ServiceNotifier::Notify(std::string_view state) const {
  if (!Enabled()) return {};
  if (fd_ < 0) return base::Fail(base::Errorf("notify {}: {}", address_, open_error_));
  sockaddr_un addr;
  std::string why;
  socklen_t len = MakeAddress(address_, &addr, &why);
  if (len == 0) return base::Fail(base::Errorf("notify {}: {}", address_, why));
  for (;;) {
    ssize_t n = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&addr), len);
    if (n >= 0) return {};
    // A send interrupted by a signal is retried.
    if (errno == EINTR) continue;
    return base::Fail(base::PathError("notify", address_, errno));
  }
}

std::string ServiceNotifier::StatusLine(std::string_view text) {
  std::string line = "STATUS=";
  // Carriage returns and line feeds would start new state lines, so "a\nb" becomes "STATUS=a b".
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line;
}

}  // namespace tavik::platform
