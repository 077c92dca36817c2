// What the simulator asks of one host's update loop: it is told what happened and when, and
// answers when the next cycle starts. The simulator's hosts run the product's own timing core
// (CoreTiming); tests give it others to show that its check catches a host that polls too soon.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tavik::fleet {

using Ms = std::int64_t;

class HostTiming {
 public:
  virtual ~HostTiming() = default;
  // The service started at `now`.
  virtual void Start(Ms now) = 0;
  // A cycle starts at `now`, the wake-up it answers taken; false when none was due.
  virtual bool CycleStarted(Ms now) = 0;
  // The cycle ended at `now` with the backend's interval, or failed (with the backend's
  // Retry-After in seconds when it sent one).
  virtual void CycleSucceeded(Ms now, std::int64_t interval_s) = 0;
  virtual void CycleFailed(Ms now, std::optional<std::int64_t> retry_after_s) = 0;
  // The agent's watchdog reported a crash at `now`.
  virtual void AgentCrashed(Ms now) = 0;
  // When the next cycle starts; INT64_MAX for never. Only asked while no cycle runs.
  [[nodiscard]] virtual Ms NextWake() const = 0;
};

using TimingFactory = std::function<std::unique_ptr<HostTiming>()>;

// A host driven by the update loop's timing core.
[[nodiscard]] std::unique_ptr<HostTiming> CoreTiming();

}  // namespace tavik::fleet
