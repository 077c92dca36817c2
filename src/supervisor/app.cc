// Application synchronisation: the backend's instructions handed to the applications, their
// actions, and the operations on all applications at once (stop, duplicate agents).
#include "supervisor/app.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/agent/agent.h"
#include "apps/chromium/chromium.h"
#include "base/format.h"
#include "logging/panic.h"
#include "platform/processes.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_log.h"

namespace tavik::supervisor {

namespace {

// The backend's instructions may list the supervisor itself under this name; updateApps skips that
// entry.
constexpr std::string_view kSupervisorEntry = "supervisor";
// An agent with this action has its logs uploaded when the action fails, and is dropped from the
// state when it succeeds unless its hold is set.
constexpr std::string_view kUninstallAction = "uninstall";

// The instructions as JSON text, for the log.
std::string EncodeApplications(const std::map<std::string, api::res::AppConfig>& apps) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, cfg] : apps) {
    nlohmann::ordered_json entry;
    entry["action_type"] = cfg.Action;
    entry["version"] = cfg.Version;
    entry["checksum"] = cfg.Checksum;
    entry["force_install"] = cfg.ForceInstall;
    entry["env_vars"] = cfg.EnvVars;
    out[name] = std::move(entry);
  }
  try {
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on text that is not valid UTF-8; returning empty keeps logging from ever
    // throwing.
    return "";  // text that is not UTF-8
  }
}

// Clears the state's changed flag on every way out.
class ClearPersistOnExit {
 public:
  explicit ClearPersistOnExit(state::InternalState& st) : st_(st) {}
  // Runs on every return, including the early cancel and after a failed save, so the flag is
  // always false once updateApps or performAppActions returns. The referenced state must outlive
  // this object.
  ~ClearPersistOnExit() { st_.SetPersistRequired(false); }
  ClearPersistOnExit(const ClearPersistOnExit&) = delete;
  ClearPersistOnExit& operator=(const ClearPersistOnExit&) = delete;

 private:
  state::InternalState& st_;
};

}  // namespace

// Only chromium is ever made here; it gets the instruction's version and action, the state's
// environment, the force-update channel and the shared context. An agent name, or any other name,
// gives an error, which updateApps logs and skips.
base::Result<std::shared_ptr<apps::App>> Supervisor::createApp(const std::string& name,
                                                               const api::res::AppConfig& config) {
  if (name == apps::agent::kName) {
    SupervisorLog().Info("Creating new agent app instance");
    return base::Fail(
        base::Errorf("agent should be created during supervisor installation, not dynamically"));
  }
  if (name == apps::chromium::kName) {
    SupervisorLog().Info("Creating new chromium app instance");
    return std::shared_ptr<apps::App>(
        apps::chromium::NewApp(config.Version, config.Action, State->Env(), ForceUpdateChan,
                               context_));
  }
  return base::Fail(base::Errorf("unknown app type: {}", name));
}

// A known app receives the force-update channel and then the instruction. An unknown one is
// created and added. A failed creation is logged, not returned. The only error this method returns
// comes from the final save.
base::Status Supervisor::updateApps(std::stop_token ctx,
                                    const api::res::POSTSupervisorConfig& config) {
  state::InternalState& st = *State;
  ClearPersistOnExit clear(st);
  SupervisorLog().Info("Processing API response: {}", EncodeApplications(config.Apps));
  for (const auto& [name, instruction] : config.Apps) {
    // Cancel returns success without saving. SyncApps then calls performAppActions, which sees the
    // same stop and fails with kCanceled.
    if (ctx.stop_requested()) {
      SupervisorLog().Info("Context done, stopping processing API response.");
      return {};
    }
    if (name == kSupervisorEntry) continue;
    if (auto app = st.GetAppByName(name); app != nullptr) {
      app->SetForceUpdateChan(ForceUpdateChan);
      app->Update(instruction, st.Env());
      st.SetPersistRequired(true);
      continue;
    }
    SupervisorLog().Info("App '{}' not found in state, creating it (action: {})", name, instruction.Action);
    auto created = createApp(name, instruction);
    if (!created) {
      SupervisorLog().Error("Failed to create app '{}': {}", name, created.error());
      continue;
    }
    st.AddApp(*created);
    SupervisorLog().Info("App '{}' added to state successfully", name);
    st.SetPersistRequired(true);
  }
  return saveState();
}

// Every app's action runs even after others fail. The errors are collected and joined with any
// save error, and the state is saved once at the end. A stop request ends the walk with kCanceled
// and without a save.
base::Status Supervisor::performAppActions(std::stop_token ctx) {
  state::InternalState& st = *State;
  ClearPersistOnExit clear(st);
  const api::options::Supervisor options{st.SupervisorID(), st.Env(), Supervisor::Version()};
  std::vector<base::Error> errors;

  // A copy: the walk takes minutes, and the map's structure changes only under its lock.
  const apps::AppMap all = st.Apps();
  for (const auto& [name, app] : all) {
    if (ctx.stop_requested()) {
      SupervisorLog().Info("Context done, stopping processing API response.");
      return base::Fail(base::KindError(base::kCanceled));
    }
    // At most one cast succeeds. Any other kind leaves both null and gets only the action and the
    // changed flag.
    auto* agent = dynamic_cast<apps::agent::Agent*>(app.get());
    auto* chromium = dynamic_cast<apps::chromium::Chromium*>(app.get());

    if (auto done = app->PerformAction(ctx, options); !done) {
      errors.push_back(done.error());
      SupervisorLog().Error("Unable to update app {}: {}", name, done.error());
      // The record counts the failure (its hold): kept, or the next cycle's reload forgets it.
      st.SetPersistRequired(true);
      if (agent != nullptr && agent->GetAction() == kUninstallAction) {
        SupervisorLog().Info("Uploading logs due to uninstall failure");
        // Upload failures are only logged; the action's own error is already among those returned.
        if (auto up = UploadLogs(ctx, fmt::format("uninstall_failed_{}", name)); !up) {
          SupervisorLog().Error("Failed to upload logs after uninstall failure: {}", up.error());
        }
      }
      continue;
    }

    bool remove = false;
    // A removal held after failing again and again was not carried out.
    if (agent != nullptr) {
      // A set hold means the uninstall was not carried out, so the record stays. Example: an
      // uninstall that succeeded with no hold removes the agent.
      remove = agent->GetAction() == kUninstallAction && !agent->Hold().HoldsAny();
    }
    if (chromium != nullptr) {
      SupervisorLog().Info("Chromium action completed, keeping it in state (action: {})",
               chromium->GetAction());
    }
    // A chromium record is never removed here, whatever its action.
    if (remove) {
      SupervisorLog().Info("Removing {} app from state because it was uninstalled", name);
      st.RemoveApp(name);
    }
    st.SetPersistRequired(true);
  }

  // The save runs even when actions failed, so successful removals and failure counts are kept.
  if (auto saved = saveState(); !saved) errors.push_back(saved.error());
  if (errors.empty()) return {};
  return base::Fail(base::Join(std::move(errors)));
}

// Built anew on each call from the given context.
apps::AppKinds AppKinds(const runtime::Context& context) {
  return {{std::string(apps::agent::kName), apps::agent::Kind(context)},
          {std::string(apps::chromium::kName), apps::chromium::Kind(context)}};
}

// The state is loaded before any action runs. A failed save in updateApps stops the sync before
// any app acts.
base::Status Supervisor::SyncApps(std::stop_token ctx,
                                  const api::res::POSTSupervisorConfig& config) {
  if (auto st = updateApps(ctx, config); !st) {
    return base::Fail(base::Wrap("error loading API response into state", st.error()));
  }
  if (auto st = performAppActions(ctx); !st) {
    return base::Fail(base::Wrap("error performing app actions", st.error()));
  }
  return {};
}

// One thread per app, so all apps stop in parallel. Each task holds its own copies of the name and
// the shared pointer, and a panic inside a task is caught there and logged, not propagated.
void Supervisor::StopAllApps(std::stop_token ctx) {
  // Read under the map's lock: the update loop may be reloading the state meanwhile.
  const apps::AppMap targets = State->Apps();
  std::vector<std::jthread> tasks;
  tasks.reserve(targets.size());
  for (auto& [name, app] : targets) {
    tasks.emplace_back([ctx, name = name, app = app] {
      logging::LogIfPanic([&] {
        SupervisorLog().Info("Stopping app {}", name);
        app->Stop(ctx, false);
        SupervisorLog().Info("App {} stopped", name);
      });
    });
  }
  // A jthread joins when destroyed, so this returns only after every Stop has returned.
  tasks.clear();  // joins every task
}

base::Status Supervisor::CheckAndFixDuplicateAgents(std::stop_token ctx) {
  SupervisorLog().Info("Checking for duplicate agent processes");
  // Tolerating one means a lone agent process is left alone, whoever started it.
  return endForeignAgents(ctx, 1);
}

base::Status Supervisor::EndForeignAgents(std::stop_token ctx) {
  SupervisorLog().Info("Ending agent processes this supervisor did not start");
  // Tolerating none means any agent process other than the one this supervisor started is killed,
  // even when it is the only one.
  return endForeignAgents(ctx, 0);
}

// Only a failed process list is an error; a failed kill is logged and the call still succeeds.
// Example: tolerated 1, agents 42 and 57, own PID 42: 57 gets SIGKILL.
base::Status Supervisor::endForeignAgents(std::stop_token ctx, std::size_t tolerated) {
  auto processes = context_.list_processes(ctx);
  if (!processes) return base::Fail(base::Wrap("could not get processes", processes.error()));

  std::vector<const platform::Process*> agents;
  std::vector<int> pids;
  for (const auto& p : *processes) {
    if (p.Name() == apps::agent::kExecutableName) {
      agents.push_back(&p);
      pids.push_back(p.Pid());
    }
  }
  if (agents.size() <= tolerated) return {};

  int own = 0;
  if (auto* agent = dynamic_cast<apps::agent::Agent*>(State->GetAppByName(apps::agent::kName).get());
      agent != nullptr) {
    // Stays 0 when the state holds no agent, so no listed PID matches and every listed agent is a
    // target.
    own = agent->GetPID();
  }
  // With tolerated 0 and only our own process listed, e.g. PIDs {42} and own 42, nothing is
  // killed.
  if (std::ranges::all_of(pids, [own](int pid) { return pid == own; })) return {};
  SupervisorLog().Error("Found {} agent processes (PIDs: {}), our PID: {} — killing foreign processes",
            pids.size(), base::FormatList(pids), own);
  for (const platform::Process* p : agents) {
    if (p->Pid() == own) continue;
    SupervisorLog().Warning("Killing foreign agent PID {}", p->Pid());
    // Only the listed process: one that ended since, or whose id now names another, is spared.
    base::Status st = platform::SignalListedProcess(*p, SIGKILL);
    if (!st && st.error().Is(base::kNotFound)) {
      SupervisorLog().Info("Agent PID {} has ended since the list was read", p->Pid());
    } else if (!st) {
      SupervisorLog().Error("Failed to kill foreign agent PID {}: {}", p->Pid(), st.error());
    }
  }
  return {};
}

}  // namespace tavik::supervisor
