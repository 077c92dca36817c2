#include "daemon/ticker.h"

namespace tavik::daemon {

Ticker::Ticker(base::Clock& clock, base::Duration period)
    : clock_(clock), period_(period), deadline_(clock.SteadyNow() + period) {}

void Ticker::Reset(base::Duration period) {
  period_ = period;
  deadline_ = clock_.SteadyNow() + period;
}

void Ticker::Stop() { deadline_ = base::MonoTime::max(); }

bool Ticker::Due() const {
  return deadline_ != base::MonoTime::max() && clock_.SteadyNow() >= deadline_;
}

void Ticker::Take() {
  if (deadline_ == base::MonoTime::max()) return;
  if (period_ <= base::Duration::zero()) {
    // No grid to keep to: one tick, then none (never a tick that is always due).
    Stop();
    return;
  }
  base::Duration late = clock_.SteadyNow() - deadline_;
  deadline_ += period_ * (1 + late / period_);
}

}  // namespace tavik::daemon
