// The update loop's timing: when the next cycle starts, and why. One small state machine with no
// thread, clock, I/O or logging of its own: its owner tells it what happened and when, and asks
// it when to wake up next. The running update loop drives it with the real clock (update_loop.h);
// tests and the fleet simulator drive it with times of their own, so that all of them run the
// same rules.
//
// The rules:
// - Start-up: the first cycle starts at once (reason "starting"); until a cycle has ended the
//   ticker's period is 300 s.
// - A successful cycle sets the period to the backend's interval clamped to 30..3600 s and puts
//   the back-off position back to 16.
// - A failed cycle halves the back-off position (16, 8, 4, 2, 1, 0) and sets the period to the
//   table's interval for the new position: 8 -> 30 s, 4 -> 60 s, 2 -> 120 s, 1 -> 180 s,
//   0 -> 300 s. When the backend's answer asked to retry later (Retry-After), the period is the
//   larger of the table's interval and the backend's wait, the latter at most 3600 s.
// - The end of every cycle restarts the ticker: the next tick comes one full period later, and a
//   tick that fell due during the cycle is dropped. A tick starts a cycle (reason "interval").
// - A signal (the trigger file, an agent crash, any other forced update) asks for one cycle at
//   once (reason "external_trigger"). Signals that come while a cycle runs each ask for one cycle
//   after it (kForceUpdateCapacity at most are kept; more are dropped).
// - After a failed cycle only the trigger file cuts the back-off short. Every other signal, come
//   during the failed cycle or during the wait after it, is dropped: the back-off's own cycle
//   serves it (an agent waiting for its restart after a crash is restarted by the first
//   successful cycle). A trigger file created during the failed cycle starts the next at once.
// - One wake-up starts at most one cycle.
//
// Driving it (the update loop's shape; a simulator does the same on its own time):
//
//   TimingCore timing(now);
//   for (;;) {
//     if (std::optional<Reason> reason = timing.TakeWakeUp(now)) {
//       bool ok = RunCycle(ReasonText(*reason));
//       CycleEnd end = ok ? timing.OnSuccess(now, interval) : timing.OnFailure(now, retry_after);
//       continue;
//     }
//     // Sleep until timing.Next().at; a signal that comes meanwhile: timing.OnSignal(now, kind).
//   }
//
// Time is a monotonic time point passed in with each event; events must come in time order. The
// object is a plain value (copyable, no allocation, a few dozen bytes), so that a simulator can
// keep one per host. Not thread-safe: one owner calls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavik::daemon {

// The same types as base::MonoTime and base::Duration.
using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Why a configuration request is made.
inline constexpr std::string_view kReasonStarting = "starting";
inline constexpr std::string_view kReasonInterval = "interval";
inline constexpr std::string_view kReasonExternalTrigger = "external_trigger";

enum class Reason : uint8_t {
  kStarting,         // the first cycle after start-up
  kInterval,         // the ticker: the backend's interval or the back-off has passed
  kExternalTrigger,  // a signal asked for it
};
// "starting", "interval" or "external_trigger".
[[nodiscard]] std::string_view ReasonText(Reason reason);

// The ticker's period until the first cycle ends.
inline constexpr std::chrono::seconds kInitialInterval{300};
// Bounds of the backend's interval (seconds).
inline constexpr int64_t kMinIntervalSeconds = 30;
inline constexpr int64_t kMaxIntervalSeconds = 3600;
// The longest wait a backend's Retry-After can ask for.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};
// The back-off position after start-up and after every successful cycle.
inline constexpr int kFailedSyncReset = 16;
// The most signals kept for later cycles (the update loop's force-update queue holds as many).
inline constexpr std::size_t kForceUpdateCapacity = 10;

// The interval after a failed cycle, by the back-off position it left: 8 -> 30 s, 4 -> 60 s,
// 2 -> 120 s, 1 -> 180 s, 0 (and anything else) -> 300 s.
[[nodiscard]] Duration failureLoopInterval(int failed_sync_count);

// What asks for a cycle besides the ticker.
enum class Signal : uint8_t {
  // The operator created the trigger file: the only signal that cuts a back-off short.
  kTriggerFile,
  // The agent's watchdog saw a crash and asks for a cycle, which restarts the agent.
  kAgentCrash,
  // Any other forced update: the agent's environment changed and it must be bounced, or an
  // application asked for one.
  kForceUpdate,
};

// What became of a signal.
enum class SignalOutcome : uint8_t {
  kWakeUp,   // a cycle starts at once (Next() is due now)
  kQueued,   // a cycle runs or another signal waits: it gets a cycle of its own after those
  kDropped,  // no cycle of its own: the loop backs off after a failure (the back-off's cycle
             // serves it), or kForceUpdateCapacity signals already wait
};

// The next wake-up: when it is due, and the reason of the cycle it starts.
struct NextCycle {
  // TimePoint::max() while a cycle runs (its end decides).
  TimePoint at;
  Reason reason;

  friend bool operator==(const NextCycle&, const NextCycle&) = default;
};

// What the end of a cycle decided. The update loop logs from it.
struct CycleEnd {
  // The ticker's new period: the wait from the cycle's end to the next tick.
  Duration wait{};
  // The back-off position after the cycle.
  int failed_sync_count = kFailedSyncReset;
  // Success: the backend's interval was outside 30..3600 s and `wait` is the bound it crossed.
  bool clamped = false;
  // Failure: the table's interval for `failed_sync_count` (`wait` is longer only when the
  // backend asked for longer).
  Duration table_wait{};
  // Failure: the wait the backend asked for, as it asked it (before the 3600 s bound).
  std::optional<Duration> retry_after;
  // Failure: signals dropped because they would have cut the back-off short.
  int dropped = 0;
};

class TimingCore {
 public:
  // Start-up at `start`: the first cycle is due at once, the ticker's period is kInitialInterval.
  explicit TimingCore(TimePoint start);

  // The next wake-up. Due when `at` <= now; then TakeWakeUp(now) starts its cycle.
  [[nodiscard]] NextCycle Next() const;

  // Takes the wake-up that is due at `now` and returns its reason: the cycle starts now. Returns
  // nothing when none is due (or a cycle runs): each due wake-up is taken once, one cycle each.
  // Precedence: "starting", then a signal, then the tick.
  [[nodiscard]] std::optional<Reason> TakeWakeUp(TimePoint now);

  // A signal at `now`, while waiting or while a cycle runs.
  SignalOutcome OnSignal(TimePoint now, Signal signal);

  // The cycle ended at `now` and succeeded; the backend asked for `next_request_interval`
  // seconds (any value: it is clamped to 30..3600 s).
  CycleEnd OnSuccess(TimePoint now, int64_t next_request_interval);

  // The cycle ended at `now` and failed. `retry_after`: the backend's answer asked to retry
  // after this long (a 429 or 503 with Retry-After); nothing when it did not. A negative wait
  // counts as zero.
  CycleEnd OnFailure(TimePoint now, std::optional<Duration> retry_after = std::nullopt);

  // True from TakeWakeUp until OnSuccess or OnFailure.
  [[nodiscard]] bool Cycling() const { return cycling_; }
  // True after a failed cycle until the next cycle starts: only the trigger file wakes early.
  [[nodiscard]] bool BackingOff() const { return backing_off_; }
  [[nodiscard]] int FailedSyncCount() const { return failed_sync_count_; }
  // The ticker's period: kInitialInterval, then the wait decided by the last cycle's end.
  [[nodiscard]] Duration Period() const { return period_; }
  // When the ticker next falls due.
  [[nodiscard]] TimePoint TickAt() const { return tick_at_; }
  // Signals that wait for a cycle of their own.
  [[nodiscard]] std::size_t Pending() const { return pending_; }

 private:
  TimePoint tick_at_;
  TimePoint pending_since_;  // when the oldest waiting signal came
  Duration period_;
  uint8_t pending_ = 0;
  int8_t failed_sync_count_ = kFailedSyncReset;
  bool first_tick_ = true;
  bool cycling_ = false;
  bool backing_off_ = false;
  bool trigger_in_cycle_ = false;  // the trigger file came while this cycle ran
};

}  // namespace tavik::daemon
