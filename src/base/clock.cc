#include "base/clock.h"

#include <algorithm>

namespace tavik::base {

bool Clock::Sleep(Duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitUntil(lock, cv, stop, SteadyNow() + d, [] { return false; });
  return !stop.stop_requested();
}

namespace {

class SystemClock final : public Clock {
 public:
  [[nodiscard]] SysTime Now() const override { return std::chrono::system_clock::now(); }
  [[nodiscard]] MonoTime SteadyNow() const override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, MonoTime deadline,
                 const std::function<bool()>& pred) override {
    if (deadline == MonoTime::max()) return cv.wait(lock, stop, pred);
    return cv.wait_until(lock, stop, deadline, pred);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: used by detached threads
  return *clock;
}

FakeClock::FakeClock() : FakeClock(std::chrono::system_clock::now()) {}

FakeClock::FakeClock(SysTime start) : sys_start_(start), mono_start_(MonoTime{}) {}

SysTime FakeClock::Now() const {
  return sys_start_ + std::chrono::duration_cast<SysTime::duration>(
                          std::chrono::nanoseconds(offset_ns_.load()));
}

MonoTime FakeClock::SteadyNow() const {
  return mono_start_ + std::chrono::nanoseconds(offset_ns_.load());
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          std::stop_token stop, MonoTime deadline,
                          const std::function<bool()>& pred) {
  // The fake time moves without touching `cv`, so Advance() notifies every registered waiter's
  // `cv` under that waiter's mutex. mu_ is never taken under the caller's lock: the lock is
  // released around registering and unregistering.
  Waiter self{lock.mutex(), &cv};
  lock.unlock();
  {
    std::lock_guard guard(mu_);
    waiters_.push_back(&self);
  }
  waiters_changed_.notify_all();
  lock.lock();

  auto due = [&] { return SteadyNow() >= deadline; };
  while (!pred() && !due() && !stop.stop_requested()) {
    cv.wait(lock, stop, [&] { return pred() || due(); });
  }

  lock.unlock();
  {
    std::unique_lock guard(mu_);
    waiters_changed_.wait(guard, [&] { return self.pins == 0; });
    std::erase(waiters_, &self);
  }
  waiters_changed_.notify_all();
  lock.lock();
  return pred();
}

void FakeClock::Advance(Duration d) {
  offset_ns_ += d.count();
  // Waiters registered from here on read the new time themselves. The ones already registered
  // are pinned, so that they stay (with their mutex and cv) until notified; each is unpinned as
  // soon as it is, so that none waits for another's mutex.
  std::vector<Waiter*> to_wake;
  {
    std::lock_guard guard(mu_);
    to_wake = waiters_;
    for (Waiter* w : to_wake) ++w->pins;
  }
  for (Waiter* w : to_wake) {
    {
      // Under the waiter's mutex, the waiter is either before its deadline check (and will see
      // the new time) or blocked on its cv (and gets this notification).
      std::lock_guard waiter_lock(*w->mu);
      w->cv->notify_all();
    }
    {
      std::lock_guard guard(mu_);
      --w->pins;
    }
    waiters_changed_.notify_all();
  }
}

int FakeClock::Waiters() const {
  std::lock_guard guard(mu_);
  return static_cast<int>(waiters_.size());
}

bool FakeClock::AwaitWaiters(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return waiters_changed_.wait_for(lock, timeout,
                                   [&] { return static_cast<int>(waiters_.size()) >= n; });
}

}  // namespace tavik::base
