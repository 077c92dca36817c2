// The update loop's part of the service status (supervisor::StatusBoard): its phase, the last and the next
// poll, and the agent's version and state, so that the service manager's status line and watchdog
// see what the loop is doing.
#pragma once

#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"
#include "supervisor/supervisor.h"

namespace tavik::daemon {

// Threading: every member runs on the update loop's thread; the agent state observer it sets
// runs on whichever thread changes the agent's state. `s` and `clock` must outlive the object.
class LoopReport {
 public:
  LoopReport(supervisor::Supervisor& s, base::Clock& clock);
  // Ended(), if not yet reported.
  ~LoopReport();
  LoopReport(const LoopReport&) = delete;
  LoopReport& operator=(const LoopReport&) = delete;

  // The loop starts up; from now on every change of an agent's state reaches the board.
  void Starting();
  // Start-up is done; the loop waits for its first wake-up.
  void Waiting();
  // A cycle begins now. Test-settings builds hold it here while the file named by
  // TAVIK_TEST_HOLD_CYCLE_FILE exists (until `stop`), so that tests can make a hung cycle.
  void CycleStarted(std::stop_token stop);
  // The cycle ended, with `failure` (its reason) or successfully; the next one is due after
  // `next`.
  void CycleEnded(const base::Error* failure, base::Duration next);
  // The loop has returned; agent changes are no longer followed.
  void Ended();

 private:
  void refreshAgent(supervisor::StatusSnapshot& snapshot) const;

  supervisor::Supervisor& s_;
  base::Clock& clock_;
  base::SysTime cycle_started_{};
  bool observing_ = false;
};

}  // namespace tavik::daemon
