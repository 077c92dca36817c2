// A one-shot event: once notified it stays notified (Go's close of a channel of empty messages).
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/clock.h"

namespace tavik::base {

class Notification {
 public:
  // Marks the event; later calls do nothing. Thread-safe.
  void Notify() {
    {
      std::lock_guard lock(mu_);
      notified_ = true;
    }
    cv_.notify_all();
  }

  [[nodiscard]] bool HasBeenNotified() const {
    std::lock_guard lock(mu_);
    return notified_;
  }

  // Blocks until notified (true), `stop` is requested or `deadline` passes (false).
  bool Wait(std::stop_token stop = {}, Clock& clock = RealClock(),
            MonoTime deadline = MonoTime::max()) {
    std::unique_lock lock(mu_);
    return clock.WaitUntil(lock, cv_, stop, deadline, [this] { return notified_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool notified_ = false;
};

}  // namespace tavik::base
