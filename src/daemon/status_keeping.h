// The running service's part in the status document (status.json): opened when the update loop
// starts, written at the end of every cycle and at every change of the agent's process.
#pragma once

#include <memory>

#include "base/clock.h"
#include "settings/home_layout.h"
#include "status/recorder.h"
#include "supervisor/supervisor.h"

namespace tavik::daemon {

// The recorder of {home}/status.json for this process, carrying over the last self-upgrade attempt
// from the document the previous service left.
[[nodiscard]] std::shared_ptr<status::StatusRecorder> OpenStatusFile(
    const settings::HomeLayout& home, base::Clock& clock);

// Gives the agent stored in the state (if any) an observer that records every start and exit of
// its process in s.StatusFile and writes the document at once. Does nothing without a recorder.
void WatchAgentStatus(supervisor::Supervisor& s);

// Records the cycle that just ended and the agent's process, and writes the document. Failures
// to write are logged. Does nothing without a recorder.
void RecordCycle(supervisor::Supervisor& s, status::PollRecord poll);

}  // namespace tavik::daemon
