#include "daemon/update_loop.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/format.h"
#include "daemon/daemon_log.h"
#include "filewatcher/filewatcher.h"
#include "logging/logger.h"
#include "logging/panic.h"
#include "secrets/secrets.h"
#include "settings/home_entries.h"
#include "settings/home_layout.h"

namespace tavik::daemon {

namespace {

using std::chrono::seconds;

logging::Logger& Log() { return DaemonLog(); }

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

UpdateLoop::UpdateLoop(supervisor::Supervisor& s) : UpdateLoop(s, Options{}) {}

UpdateLoop::UpdateLoop(supervisor::Supervisor& s, Options options)
    : s_(s),
      clock_(s.Clock()),
      force_update_(s.ForceUpdateChan),
      steps_(options.steps ? std::move(options.steps) : SupervisorSteps(s)),
      rollbar_token_(options.rollbar_token ? *options.rollbar_token
                                           : std::string(secrets::RollbarToken())),
      report_(s, clock_),
      timing_(clock_.SteadyNow()) {
  if (!force_update_) {
    force_update_ = std::make_shared<base::SignalQueue>(kForceUpdateCapacity);
    s_.ForceUpdateChan = force_update_;
  }
}

UpdateLoop::~UpdateLoop() = default;

std::optional<base::Duration> UpdateLoop::Interval() const {
  if (!ticking_) return std::nullopt;
  return timing_.Period();
}

base::Status UpdateLoop::Initialize(std::stop_token stop) {
  // First, before anything waits on the backend: a host must not stay without its agent for as
  // long as the backend cannot be reached, nor a crashed agent down until it answers.
  {
    std::lock_guard ops(apps_mu_);
    steps_->WatchAgentCrashes(crashObserver());
    steps_->StartInstalledAgent(stop);
  }
  startKeeper(stop);
  if (auto st = s_.MigrateRegistrationIfNeeded(); !st) {
    Log().Warning("Failed to migrate supervisor registration (non-fatal): {}", st.error());
  }
  if (s_.State->SupervisorID().empty()) {
    Log().Info("Supervisor not registered, registering with API");
    if (auto st = s_.RegisterToAPI(stop); !st) {
      Log().Error("Failed to register supervisor: {}", st.error());
    } else {
      Log().Info("Supervisor successfully registered with ID: {}", s_.State->SupervisorID());
    }
  }
  if (auto st = logging::RollbarEnable(rollbar_token_, s_.State->Env(), logging::LogLevel::kError);
      !st) {
    return st;
  }

  // The trigger file: creating it asks for a poll.
  watchFile(stop, s_.Home().TriggerDir(), settings::kTriggerFile);

  timing_ = TimingCore(clock_.SteadyNow());
  ticking_ = true;
  return {};
}

void UpdateLoop::watchFile(std::stop_token stop, const std::string& dir_name,
                           std::string_view file_name) {
  Log().Info("Update file info: {}, {}", dir_name, file_name);
  std::error_code ec;
  // 0777 as reduced by the process's umask.
  std::filesystem::create_directories(dir_name, ec);
  if (ec) Log().Error("Error creating directory {}: {}", dir_name, ec.message());
  std::vector<filewatcher::Config> configs = {filewatcher::Config{
      .DirName = dir_name,
      .FileName = std::string(file_name),
      .event = filewatcher::kCreate,
      .OutCh = force_update_,
      .DeleteFileOnEvent = true,
      .OnEvent = [this] { external_trigger_.store(true); },
  }};
  watcher_ = filewatcher::StartWatcher(stop, std::move(configs));
}

WakeUp UpdateLoop::Wait(std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) {
      Log().Info("Context was cancelled, exiting updateLoop.");
      return WakeUp::kCancelled;
    }
    // Signals queued meanwhile first: one due at the same time as the tick wins over it.
    takeSignals();
    if (std::optional<Reason> reason = timing_.TakeWakeUp(clock_.SteadyNow())) {
      switch (*reason) {
        case Reason::kStarting:
          Log().Info("First tick");
          return WakeUp::kFirstTick;
        case Reason::kExternalTrigger:
          Log().Info("Received message in channel forceUpdateChan");
          request_reason_ = kReasonExternalTrigger;
          return WakeUp::kForceUpdate;
        case Reason::kInterval:
          Log().Info("\nTick");
          request_reason_ = kReasonInterval;
          return WakeUp::kTick;
      }
    }
    // One blocking wait on the queue's condition variable, bounded by the next tick; the stop
    // token wakes it too.
    if (force_update_->Receive(stop, clock_, timing_.Next().at)) onSignal();
  }
}

void UpdateLoop::takeSignals() {
  while (force_update_->TryReceive()) onSignal();
}

void UpdateLoop::onSignal() {
  // The trigger file's flag is set before its signal is queued: a set flag makes the signal taken
  // now the trigger file's (the same one, or another if the queue was full).
  Signal signal = external_trigger_.exchange(false) ? Signal::kTriggerFile
                  : steps_->AgentRestartPending()   ? Signal::kAgentCrash
                                                    : Signal::kForceUpdate;
  if (signal == Signal::kTriggerFile) operator_retry_ = true;
  if (timing_.OnSignal(clock_.SteadyNow(), signal) == SignalOutcome::kDropped &&
      !timing_.Cycling()) {
    Log().Info("Dropped a forced update: the next poll waits for the back-off ({} from now)",
               base::FormatDuration(
                   std::max(base::Duration::zero(), timing_.Next().at - clock_.SteadyNow())));
  }
}

bool UpdateLoop::Step(std::stop_token stop) {
  if (Wait(stop) == WakeUp::kCancelled) return false;
  RunCycle(stop);
  return true;
}

void UpdateLoop::reloadState() {
  const settings::HomeLayout& home = s_.Home();
  if (auto st = s_.State->Reload(home.StateFile()); !st) {
    Log().Warning("Error reloading state: {}", st.error());
  }
}

void UpdateLoop::recoverSupervisorID(int64_t id) {
  Log().Info("Recovering supervisor ID {} from config response", id);
  s_.State->SetSupervisorID(std::to_string(id));
  s_.State->SetPersistRequired(true);
  base::Status st = s_.State->Persist(s_.Home().StateFile(), s_.Home().StateBackup());
  if (!st) Log().Error("Failed to persist recovered supervisor ID: {}", st.error());
}

void UpdateLoop::RunCycle(std::stop_token stop) {
  cycle_started_ = clock_.Now();
  report_.CycleStarted(stop);
  reloadState();
  // After the reload, which would bring a hold back from the file (or a new agent record).
  steps_->WatchAgentCrashes(crashObserver());
  if (std::exchange(operator_retry_, false)) steps_->ReleaseHolds();

  if (s_.State->SupervisorID().empty()) {
    Log().Warning("Supervisor not registered, retrying registration");
    if (auto st = s_.RegisterToAPI(stop); !st) {
      Log().Error("Failed to register supervisor, attempting GetConfig for ID recovery: {}",
                  st.error());
    } else {
      Log().Info("Supervisor registered with ID: {}", s_.State->SupervisorID());
    }
  }

  auto config = s_.GetConfig(stop, request_reason_);
  if (!config) {
    Log().Error("Unable to get supervisor configuration, got error: {}", config.error());
    // The agent's repairs need no answer.
    {
      std::lock_guard ops(apps_mu_);
      repairAgent(stop);
    }
    failure(config.error());
    return;
  }

  if (s_.State->SupervisorID().empty() && config->SupervisorID != 0) {
    recoverSupervisorID(config->SupervisorID);
  }

  if (config->ExportLogs) {
    Log().Info("API requested log upload");
    if (auto st = steps_->UploadLogs(stop); !st) {
      Log().Warning("Failed to upload logs (non-fatal): {}", st.error());
    }
  }

  base::Status synced;
  {
    std::lock_guard ops(apps_mu_);
    synced = steps_->SyncApps(stop, *config);
    if (!synced) {
      Log().Error("Unable to refresh state with API response, got error: {}", synced.error());
    }
    // The agent's repairs need neither the answer nor the success of its instructions: an
    // instruction that cannot be carried out, or a backend that cannot be reached, must not
    // leave a crashed agent down, or the agent of a killed service running beside the new one,
    // for as long as it lasts.
    repairAgent(stop);
  }
  if (!synced) {
    failure(synced.error());
    return;
  }

  if (auto st = steps_->ProcessInstructions(stop, *config); !st) {
    Log().Error("Unable to process supervisor actions, got error: {}", st.error());
    failure(st.error());
    return;
  }

  if (!s_.State->SupervisorID().empty()) {
    if (auto st = s_.UpdateStatus(stop); !st) {
      Log().Error("Unable to update supervisor status, got error: {}", st.error());
      failure(st.error());
      return;
    }
  } else {
    Log().Warning("Skipping UpdateStatus: supervisor not registered (no agent associated)");
  }

  success(config->NextRequestInterval);
}

void UpdateLoop::repairAgent(std::stop_token stop) {
  if (stop.stop_requested()) return;
  if (auto st = steps_->CheckAndFixDuplicateAgents(stop); !st) {
    Log().Warning("Failed to fix duplicate agents (non-fatal): {}", st.error());
  }
  // A crash restart whose delay is not over is the keeper's: the cycle does not wait for it (and
  // the restart brings the agent up with its current environment anyway).
  std::optional<base::MonoTime> restart = steps_->AgentRestartDue();
  if (restart && *restart > clock_.SteadyNow()) return;
  steps_->RestartAgentIfNeeded(stop, clock_);
}

std::function<void()> UpdateLoop::crashObserver() {
  return [kick = kick_] {
    {
      std::lock_guard lock(kick->mu);
      kick->crashed = true;
    }
    kick->cv.notify_all();
  };
}

void UpdateLoop::startKeeper(std::stop_token stop) {
  if (keeper_.joinable()) return;
  keeper_ = std::jthread([this, stop](std::stop_token own) {
    std::stop_source both;
    std::stop_callback on_service_stop(stop, [&both] { both.request_stop(); });
    std::stop_callback on_shutdown(own, [&both] { both.request_stop(); });
    logging::LogIfPanic([&] { keepAgent(both.get_token()); });
  });
}

void UpdateLoop::keepAgent(std::stop_token stop) {
  CrashKick& kick = *kick_;
  while (!stop.stop_requested()) {
    std::optional<base::MonoTime> due = steps_->AgentRestartDue();
    {
      std::unique_lock lock(kick.mu);
      auto crashed = [&kick] { return kick.crashed; };
      if (due) {
        clock_.WaitUntil(lock, kick.cv, stop, *due, crashed);
      } else {
        kick.cv.wait(lock, stop, crashed);
      }
      kick.crashed = false;
    }
    if (stop.stop_requested()) return;
    if (!due || *due > clock_.SteadyNow()) continue;
    std::lock_guard ops(apps_mu_);
    // Again under the lock: a cycle may have restarted the agent meanwhile, and it may have
    // crashed again since.
    std::optional<base::MonoTime> still = steps_->AgentRestartDue();
    if (still && *still <= clock_.SteadyNow()) steps_->RestartAgentIfNeeded(stop, clock_);
  }
}

void UpdateLoop::success(int64_t next_request_interval) {
  // Signals that came during the cycle each get a cycle of their own.
  takeSignals();
  CycleEnd end = timing_.OnSuccess(clock_.SteadyNow(), next_request_interval);
  if (end.clamped) {
    Log().Warning("API returned NextRequestInterval={}, clamping to {}", next_request_interval,
                  std::chrono::duration_cast<seconds>(end.wait).count());
  }
  Log().Info("Next request interval: {}s", base::FormatFixed1(Seconds(end.wait)));
  report_.CycleEnded(nullptr, end.wait);
  recordPoll(nullptr, end.wait);
}

void UpdateLoop::failure(const base::Error& error) {
  // Signals that came during the cycle: only the trigger file's starts the next cycle at once.
  takeSignals();
  std::optional<base::Duration> retry_after;
  if (auto asked = error.RetryAfter()) retry_after = *asked;
  CycleEnd end = timing_.OnFailure(clock_.SteadyNow(), retry_after);
  if (end.dropped > 0) {
    Log().Info(
        "Dropped {} forced update(s) raised during the failed cycle: the next poll waits "
        "for the back-off",
        end.dropped);
  }
  if (end.retry_after) {
    Log().Info("Backend asked to retry after {}s",
               std::chrono::ceil<seconds>(*end.retry_after).count());
  }
  Log().Info("Next request interval: {}s", base::FormatFixed6(Seconds(end.wait)));
  report_.CycleEnded(&error, end.wait);
  recordPoll(&error, end.wait);
}

base::Status UpdateLoop::Run(std::stop_token stop) {
  Log().Info("Update loop starting");
  report_.Starting();
  if (auto st = Initialize(stop); !st) {
    Log().Error("Error initializing updater: {}", st.error());
    Shutdown();
    return st;
  }
  report_.Waiting();
  while (Step(stop)) {
  }
  Shutdown();
  return {};
}

void UpdateLoop::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  report_.Ended();
  if (keeper_.joinable()) {
    keeper_.request_stop();
    keeper_.join();
  }
  // The watcher ends with the service's cancellation; joining it here means no thread of the
  // loop outlives it.
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  Log().Info("Exiting UpdateLoop!");
}

}  // namespace tavik::daemon
