// Time as a dependency: every wait that tests must control goes through a Clock, so that back-offs
// and long pauses run in milliseconds under FakeClock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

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

// A clock that moves only when told to. Sleepers and waiters block until Advance() reaches their
// deadline, their predicate holds or their stop is requested; nothing polls. Thread-safe.
class FakeClock : public Clock {
 public:
  FakeClock();
  explicit FakeClock(SysTime start);

  [[nodiscard]] SysTime Now() const override;
  [[nodiscard]] MonoTime SteadyNow() const override;
  // Releases `lock` briefly on entry and on return (as a spurious wake-up would) so that Advance()
  // can take it: a wake-up sent while the waiter checks its deadline is never lost.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, MonoTime deadline,
                 const std::function<bool()>& pred) override;

  // Moves both clocks forward by `d` and wakes every waiter, which checks its own deadline. Takes
  // each waiter's mutex in turn: the caller must hold none of them.
  void Advance(Duration d);
  // Number of threads currently blocked in WaitUntil/Sleep with a finite deadline or none.
  [[nodiscard]] int Waiters() const;
  // Blocks (in real time, at most `timeout`) until at least `n` threads wait on this clock.
  // Returns false on time-out.
  bool AwaitWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable_any* cv;
    int pins = 0;  // Advance() calls about to notify it: it stays registered till they have
  };

  std::atomic<int64_t> offset_ns_{0};
  SysTime sys_start_;
  MonoTime mono_start_;
  // Guards waiters_ and their `pins`. Never held while taking a waiter's mutex, nor taken under
  // one by the waiters.
  mutable std::mutex mu_;
  mutable std::condition_variable waiters_changed_;
  std::vector<Waiter*> waiters_;
};

}  // namespace tavik::base
