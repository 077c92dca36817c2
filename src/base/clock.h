// Time as a dependency: every wait that tests must control goes through a Clock, so that back-offs
// and long pauses run in milliseconds under FakeClock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace tavik::base {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time.
  [[nodiscard]] virtual SysTime Now() const = 0;
  // Monotonic time, for deadlines and elapsed time.
  [[nodiscard]] virtual MonoTime SteadyNow() const = 0;

  // Blocks on `cv` with `lock` held until `pred()` is true, the monotonic `deadline` has passed or
  // `stop` is requested, whichever comes first. Returns the last value of `pred()`. Whoever makes
  // `pred()` true must notify `cv` while holding (or after releasing) the lock's mutex.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::stop_token stop, MonoTime deadline,
                         const std::function<bool()>& pred) = 0;

  // Sleeps for `d`. Returns true when the whole time passed, false when `stop` was requested.
  bool Sleep(Duration d, std::stop_token stop = {});
};

// The process-wide real clock. Thread-safe; lives for the whole process.
Clock& RealClock();

// A clock that moves only when told to. Sleepers and waiters wake when Advance() reaches their
// deadline. Thread-safe.
class FakeClock : public Clock {
 public:
  FakeClock();
  explicit FakeClock(SysTime start);

  [[nodiscard]] SysTime Now() const override;
  [[nodiscard]] MonoTime SteadyNow() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, MonoTime deadline,
                 const std::function<bool()>& pred) override;

  // Moves both clocks forward by `d` and wakes the waiters whose deadline has come.
  void Advance(Duration d);
  // Number of threads currently blocked in WaitUntil/Sleep with a finite deadline or none.
  [[nodiscard]] int Waiters() const { return waiters_.load(); }
  // Blocks (in real time, at most `timeout`) until at least `n` threads wait on this clock.
  // Returns false on time-out.
  bool AwaitWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::atomic<int64_t> offset_ns_{0};
  SysTime sys_start_;
  MonoTime mono_start_;
  std::atomic<int> waiters_{0};
};

}  // namespace tavik::base
