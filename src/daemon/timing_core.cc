#include "daemon/timing_core.h"

#include <algorithm>

namespace tavik::daemon {

using std::chrono::seconds;

std::string_view ReasonText(Reason reason) {
  switch (reason) {
    case Reason::kStarting: return kReasonStarting;
    case Reason::kInterval: return kReasonInterval;
    case Reason::kExternalTrigger: return kReasonExternalTrigger;
  }
  return kReasonInterval;
}

Duration failureLoopInterval(int failed_sync_count) {
  switch (failed_sync_count) {
    case 8: return seconds(30);
    case 4: return seconds(60);
    case 2: return seconds(120);
    case 1: return seconds(180);
    default: return seconds(300);
  }
}

TimingCore::TimingCore(TimePoint start)
    : tick_at_(start + kInitialInterval), pending_since_(start), period_(kInitialInterval) {}

NextCycle TimingCore::Next() const {
  if (cycling_) return {TimePoint::max(), Reason::kInterval};
  // The ticker has not moved since start-up.
  if (first_tick_) return {tick_at_ - kInitialInterval, Reason::kStarting};
  if (pending_ > 0) return {pending_since_, Reason::kExternalTrigger};
  return {tick_at_, Reason::kInterval};
}

std::optional<Reason> TimingCore::TakeWakeUp(TimePoint now) {
  NextCycle next = Next();
  if (next.at > now) return std::nullopt;
  switch (next.reason) {
    case Reason::kStarting:
      first_tick_ = false;
      break;
    case Reason::kExternalTrigger:
      --pending_;
      pending_since_ = now;
      break;
    case Reason::kInterval:
      // The next tick on the period's grid; ticks missed meanwhile are not delivered. (The
      // cycle's end restarts the ticker anyway.)
      tick_at_ += period_ * (1 + (now - tick_at_) / period_);
      break;
  }
  cycling_ = true;
  backing_off_ = false;
  trigger_in_cycle_ = false;
  return next.reason;
}

SignalOutcome TimingCore::OnSignal(TimePoint now, Signal signal) {
  const bool trigger = signal == Signal::kTriggerFile;
  if (cycling_ && trigger) trigger_in_cycle_ = true;
  if (backing_off_ && !trigger) return SignalOutcome::kDropped;
  if (pending_ >= kForceUpdateCapacity) return SignalOutcome::kDropped;
  if (pending_++ == 0) pending_since_ = now;
  return cycling_ || first_tick_ || pending_ > 1 ? SignalOutcome::kQueued : SignalOutcome::kWakeUp;
}

CycleEnd TimingCore::OnSuccess(TimePoint now, int64_t next_request_interval) {
  CycleEnd end;
  int64_t interval =
      std::clamp<int64_t>(next_request_interval, kMinIntervalSeconds, kMaxIntervalSeconds);
  end.clamped = interval != next_request_interval;
  end.wait = seconds(interval);
  end.failed_sync_count = kFailedSyncReset;

  failed_sync_count_ = kFailedSyncReset;
  period_ = end.wait;
  tick_at_ = now + period_;
  cycling_ = false;
  backing_off_ = false;
  // Signals that came during the cycle each get a cycle of their own, from now on.
  if (pending_ > 0) pending_since_ = now;
  return end;
}

CycleEnd TimingCore::OnFailure(TimePoint now, std::optional<Duration> retry_after) {
  CycleEnd end;
  failed_sync_count_ = static_cast<int8_t>(failed_sync_count_ / 2);
  end.failed_sync_count = failed_sync_count_;
  end.table_wait = failureLoopInterval(failed_sync_count_);
  end.wait = end.table_wait;
  if (retry_after) {
    end.retry_after = retry_after;
    Duration asked = std::clamp<Duration>(*retry_after, Duration::zero(), kMaxRetryAfter);
    end.wait = std::max(end.wait, asked);
  }
  // Signals raised by the service itself during the failed cycle (an agent crash, a changed
  // instruction) would start the next cycle at once, and one that fails the same way would
  // raise them again: a poll storm past the back-off. Only the operator's trigger file, created
  // during the cycle, keeps one.
  const int kept = trigger_in_cycle_ ? 1 : 0;
  end.dropped = std::max(0, static_cast<int>(pending_) - kept);
  pending_ = static_cast<uint8_t>(kept);
  pending_since_ = now;

  period_ = end.wait;
  tick_at_ = now + period_;
  cycling_ = false;
  backing_off_ = true;
  return end;
}

}  // namespace tavik::daemon
