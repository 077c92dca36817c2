// The service manager's end of the notification protocol for tests: a datagram socket bound to a
// path or an abstract name ("@..."), from which the test reads what the service sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavik::testing {

class NotifyReceiver {
 public:
  // Binds to `address`: an absolute path, or "@" and an abstract name.
  explicit NotifyReceiver(std::string address);
  ~NotifyReceiver();
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }
  // The next datagram, or nullopt when none arrives within `timeout`.
  [[nodiscard]] std::optional<std::string> Receive(std::chrono::milliseconds timeout);

 private:
  std::string address_;
  int fd_ = -1;
};

}  // namespace tavik::testing
