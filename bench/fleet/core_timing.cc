// The simulator's hosts on the update loop's own timing core.
#include <chrono>
#include <limits>
#include <optional>

#include "daemon/timing_core.h"
#include "fleet/host_timing.h"

namespace tavik::fleet {
namespace {

// Simulated milliseconds as the core's monotonic time points, and back.
daemon::TimePoint At(Ms t) { return daemon::TimePoint(std::chrono::milliseconds(t)); }
// Maps the core's TimePoint::max, its "no wake-up", onto the largest Ms, which is the simulator's
// never; every other point becomes whole milliseconds since the clock's epoch, truncated.
Ms ToMs(daemon::TimePoint t) {
  if (t == daemon::TimePoint::max()) return std::numeric_limits<Ms>::max();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Feeds each simulator event into one TimingCore built at Start. CycleStarted, CycleSucceeded and
// CycleFailed dereference the core unchecked, so Start must come first, while AgentCrashed and
// NextWake also accept a host that has not started yet.
class CoreHost final : public HostTiming {
 public:
  void Start(Ms now) override { core_.emplace(At(now)); }
  bool CycleStarted(Ms now) override { return core_->TakeWakeUp(At(now)).has_value(); }
  void CycleSucceeded(Ms now, std::int64_t interval_s) override {
    (void)core_->OnSuccess(At(now), interval_s);
  }
  void CycleFailed(Ms now, std::optional<std::int64_t> retry_after_s) override {
    std::optional<daemon::Duration> hint;
    // A hint in whole seconds becomes a Duration; without one the core gets nullopt.
    if (retry_after_s) hint = std::chrono::seconds(*retry_after_s);
    (void)core_->OnFailure(At(now), hint);
  }
  void AgentCrashed(Ms now) override {
    if (core_) (void)core_->OnSignal(At(now), daemon::Signal::kAgentCrash);
  }
  [[nodiscard]] Ms NextWake() const override {
    return core_ ? ToMs(core_->Next().at) : std::numeric_limits<Ms>::max();
  }

 private:
  std::optional<daemon::TimingCore> core_;
};

}  // namespace

std::unique_ptr<HostTiming> CoreTiming() { return std::make_unique<CoreHost>(); }

}  // namespace tavik::fleet
