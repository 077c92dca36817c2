#include "daemon/cycle_steps.h"

namespace tavik::daemon {

namespace {

// Each step is one call of the Supervisor operation that carries it out. Operations that this
// build does not contain yet (applications, log upload, self-upgrade) leave their step empty:
// the cycle then goes on as if the step had nothing to do.
class Steps final : public CycleSteps {
 public:
  explicit Steps(supervisor::Supervisor& s) : s_(s) {}

  base::Status UploadLogs(std::stop_token stop) override {
    return s_.UploadLogs(stop, "api_requested");
  }
  base::Status SyncApps(std::stop_token, const api::res::POSTSupervisorConfig&) override {
    // Not in this build yet: s_.SyncApps(stop, config).
    return {};
  }
  base::Status CheckAndFixDuplicateAgents(std::stop_token) override {
    // Not in this build yet: s_.CheckAndFixDuplicateAgents(stop).
    return {};
  }
  void RestartAgentIfNeeded(std::stop_token, base::Clock&) override {
    // Not in this build yet, with the agent kind:
    //   BounceAgentIfEnvChanged(s_.State->GetAppByName("agent") as the agent, stop);
    //   RestartAgentAfterCrash(the same lookup again, stop, clock);
  }
  base::Status ProcessInstructions(std::stop_token stop,
                                   const api::res::POSTSupervisorConfig& config) override {
    return s_.ProcessInstructions(stop, config);
  }

 private:
  [[maybe_unused]] supervisor::Supervisor& s_;
};

}  // namespace

std::unique_ptr<CycleSteps> SupervisorSteps(supervisor::Supervisor& s) {
  return std::make_unique<Steps>(s);
}

}  // namespace tavik::daemon
