// The update loop's entry point for the service body.
#pragma once

#include <stop_token>
#include <thread>

#include "base/wait_group.h"
#include "supervisor/supervisor.h"

namespace tavik::daemon {

// Starts the update loop (UpdateLoop::Run) on a thread of its own and returns that thread, for the
// caller to own and join. Adds 1 to `wg` first and marks it done when the loop ends, on every way
// out; sets s.ForceUpdateChan to a new force-update queue of 10 signals and opens the status
// document (s.StatusFile, unless set already) before the thread starts. The loop ends when `stop`
// is requested (the thread's own stop request does not end it: join only after `stop`). If its start-up fails (no error-tracking token), it logs "Error initializing
// updater: ...", marks `wg` done and ends the process through the crash report (exit status 3),
// as for any exception escaping a cycle. Called once, by the service body; `wg` and `s` must
// outlive the loop (the caller waits on `wg`).
[[nodiscard]] std::jthread RunAsync(std::stop_token stop, base::WaitGroup& wg,
                                   supervisor::Supervisor& s);

}  // namespace tavik::daemon
