#include "base/signal_queue.h"

namespace tavik::base {

bool SignalQueue::TrySend() {
  {
    std::lock_guard lock(mu_);
    if (count_ >= capacity_) return false;
    ++count_;
  }
  cv_.notify_one();
  return true;
}

bool SignalQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool SignalQueue::Receive(std::stop_token stop, Clock& clock, MonoTime deadline) {
  std::unique_lock lock(mu_);
  if (!clock.WaitUntil(lock, cv_, stop, deadline, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

std::size_t SignalQueue::Size() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace tavik::base
