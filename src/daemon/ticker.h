// The update loop's interval timer: one periodic tick whose period can be reset. Ticks are not
// queued: a tick that falls due while nobody waits is taken at the next wait, and a reset drops
// every tick that fell due before it.
#pragma once

#include "base/clock.h"

namespace tavik::daemon {

// Threading: used by one thread (the update loop's); `clock` must outlive the ticker.
class Ticker {
 public:
  // The first tick comes one `period` from now.
  Ticker(base::Clock& clock, base::Duration period);

  // The next tick comes one full `period` from now; a tick that was due is dropped.
  void Reset(base::Duration period);
  // No more ticks.
  void Stop();

  // When the next tick is due (monotonic); MonoTime::max() once stopped.
  [[nodiscard]] base::MonoTime Deadline() const { return deadline_; }
  [[nodiscard]] base::Duration Period() const { return period_; }
  [[nodiscard]] bool Due() const;

  // Takes the due tick and schedules the next one on the period's grid (ticks missed while
  // nobody waited are not delivered). Call only when Due().
  void Take();

 private:
  base::Clock& clock_;
  base::Duration period_;
  base::MonoTime deadline_;
};

}  // namespace tavik::daemon
