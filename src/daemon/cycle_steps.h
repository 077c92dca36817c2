// The steps of an update cycle that other parts of the supervisor carry out: the log upload, the
// applications' synchronisation, the duplicate-agent check, the agent restarts and the
// supervisor's own instruction. The loop decides what their failures mean; the steps only do the
// work.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "api/res/res.h"
#include "base/clock.h"
#include "base/error.h"
#include "supervisor/supervisor.h"

namespace tavik::daemon {

// Threading: called on the update loop's thread only, one step at a time.
class CycleSteps {
 public:
  virtual ~CycleSteps() = default;

  // Uploads recent log lines because the backend asked (reason "api_requested").
  [[nodiscard]] virtual base::Status UploadLogs(std::stop_token stop) = 0;
  // Brings the applications in line with the configuration's instructions and saves the state.
  [[nodiscard]] virtual base::Status SyncApps(std::stop_token stop,
                                              const api::res::POSTSupervisorConfig& config) = 0;
  // Kills agent processes that the supervisor did not start.
  [[nodiscard]] virtual base::Status CheckAndFixDuplicateAgents(std::stop_token stop) = 0;
  // Restarts the agent after a change of its environment or after a crash (see
  // agent_restart.h); waits on `clock` and logs on its own.
  virtual void RestartAgentIfNeeded(std::stop_token stop, base::Clock& clock) = 0;
  // True when the agent crashed and waits for RestartAgentIfNeeded.
  [[nodiscard]] virtual bool AgentRestartPending() { return false; }
  // When the restart after the agent's crash is due (CrashRestartDue); nothing when none waits.
  [[nodiscard]] virtual std::optional<base::MonoTime> AgentRestartDue() { return std::nullopt; }
  // Has `crashed` called after every crash of the agent that asks for a restart (on the agent's
  // watchdog thread; it must not block). Null: none.
  virtual void WatchAgentCrashes(std::function<void()> crashed) = 0;
  // At start-up, before the backend is asked anything: starts the installed agent when its
  // stored instruction wants it running, after ending the agent processes the supervisor did
  // not start (a killed predecessor's). Logs on its own.
  virtual void StartInstalledAgent(std::stop_token stop) = 0;
  // The operator asked for a poll (the trigger file): ends the holds of failing instructions at
  // once, and saves the state when one was held, so that this cycle tries them again.
  virtual void ReleaseHolds() = 0;
  // Carries out the configuration's "supervisor" instruction (self-upgrade or removal).
  [[nodiscard]] virtual base::Status ProcessInstructions(
      std::stop_token stop, const api::res::POSTSupervisorConfig& config) = 0;
};

// The product's steps: the operations of `s`. `s` must outlive the result.
[[nodiscard]] std::unique_ptr<CycleSteps> SupervisorSteps(supervisor::Supervisor& s);

}  // namespace tavik::daemon
