#include "base/clock.h"

#include <thread>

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
  // The fake time can move without touching `cv`, so the wait re-checks the deadline in short
  // real-time slices. This is test-only; the real clock blocks in the kernel.
  ++waiters_;
  bool result = pred();
  while (!result && !stop.stop_requested() && SteadyNow() < deadline) {
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), pred);
    result = pred();
  }
  --waiters_;
  return result;
}

void FakeClock::Advance(Duration d) { offset_ns_ += d.count(); }

bool FakeClock::AwaitWaiters(int n, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (waiters_.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace tavik::base
