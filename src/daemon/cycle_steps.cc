#include "daemon/cycle_steps.h"

#include "apps/agent/agent.h"
#include "daemon/agent_restart.h"
#include "daemon/daemon_log.h"
#include "settings/home_layout.h"

namespace tavik::daemon {

namespace {

// Each step is one call of the Supervisor operation that carries it out (the agent restarts: of
// the functions in agent_restart.h on the stored agent).
class Steps final : public CycleSteps {
 public:
  explicit Steps(supervisor::Supervisor& s) : s_(s) {}

  base::Status UploadLogs(std::stop_token stop) override {
    return s_.UploadLogs(stop, "api_requested");
  }
  base::Status SyncApps(std::stop_token stop,
                        const api::res::POSTSupervisorConfig& config) override {
    return s_.SyncApps(stop, config);
  }
  base::Status CheckAndFixDuplicateAgents(std::stop_token stop) override {
    return s_.CheckAndFixDuplicateAgents(stop);
  }
  void RestartAgentIfNeeded(std::stop_token stop, base::Clock& clock) override {
    BounceAgentIfEnvChanged(Agent(), stop);
    // Looked up again: the bounce may have run for a while.
    RestartAgentAfterCrash(Agent(), stop, clock);
  }
  bool AgentRestartPending() override {
    auto* agent = Agent();
    return agent != nullptr && agent->NeedsRestart();
  }
  std::optional<base::MonoTime> AgentRestartDue() override { return CrashRestartDue(Agent()); }
  void WatchAgentCrashes(std::function<void()> crashed) override {
    if (auto* agent = Agent()) agent->SetCrashObserver(std::move(crashed));
  }
  void StartInstalledAgent(std::stop_token stop) override {
    auto* agent = Agent();
    if (agent == nullptr) return;
    // Its crashes wake the loop from now on, before any answer came.
    agent->SetForceUpdateChan(s_.ForceUpdateChan);
    if (!agent->RunsWithoutAnswer()) return;
    // Never two at once: whatever agent runs now is not this process's.
    if (auto st = s_.EndForeignAgents(stop); !st) {
      DaemonLog().Warning("Failed to end foreign agent processes: {}", st.error());
    }
    if (auto st = agent->Start(stop); !st) {
      DaemonLog().Error("Failed to start the installed agent: {}", st.error());
    }
  }
  void ReleaseHolds() override {
    bool released = false;
    for (const auto& [name, app] : s_.State->Apps()) released = app->ReleaseHold() || released;
    if (!released) return;
    s_.State->SetPersistRequired(true);
    if (auto st = s_.State->Persist(s_.Home().StateFile(), s_.Home().StateBackup()); !st) {
      DaemonLog().Error("Failed to save the ended holds: {}", st.error());
    }
  }
  base::Status ProcessInstructions(std::stop_token stop,
                                   const api::res::POSTSupervisorConfig& config) override {
    return s_.ProcessInstructions(stop, config);
  }

 private:
  // The application stored under "agent" when it is an agent, else null.
  apps::agent::Agent* Agent() const {
    return dynamic_cast<apps::agent::Agent*>(s_.State->GetAppByName(apps::agent::kName).get());
  }

  supervisor::Supervisor& s_;
};

}  // namespace

std::unique_ptr<CycleSteps> SupervisorSteps(supervisor::Supervisor& s) {
  return std::make_unique<Steps>(s);
}

}  // namespace tavik::daemon
