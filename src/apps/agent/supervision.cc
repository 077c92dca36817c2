// The agent process: start, watchdog, stop, and the host-wide look for agent processes.
#include <algorithm>
#include <filesystem>
#include <set>

#include "apps/agent/agent.h"
#include "apps/agent/agent_log.h"
#include "apps/agent/child_process.h"
#include "base/format.h"
#include "logging/panic.h"

extern char** environ;

namespace tavik::apps::agent {

namespace {

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> Agent::ProcessEnvironment(const std::string& home) const {
  Record r = Snapshot();
  std::vector<std::string> added = {"TAVIK_ENV=" + r.env, "TAVIK_SUPERVISOR_HOME=" + home,
                                    "AGENT_ID=" + r.id, "AGENT_SECRET_KEY=" + r.secret_key};
  for (const auto& [name, value] : r.env_vars) {
    if (IsAllowedEnvVar(name)) added.push_back(name + "=" + value);
  }
  // A C program sees the first of two equal names, so the supervisor's own entries that the
  // agent's replace are left out rather than shadowed.
  std::set<std::string, std::less<>> replaced;
  for (const auto& e : added) replaced.emplace(EnvName(e));
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!replaced.contains(EnvName(entry))) env.emplace_back(entry);
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

void Agent::ReapFinishedWatchdogs() {
  std::erase_if(watchdogs_, [](const Watchdog& w) { return w.done->load(); });  // joins
}

base::Status Agent::Start(std::stop_token stop) {
  bool started = false;
  base::Status st = StartProcess(stop, &started);
  if (started) NotifyStatus();
  return st;
}

base::Status Agent::StartProcess(std::stop_token stop, bool* started, bool on_trial) {
  std::lock_guard lock(mu_);
  // `stop` is the service's: once it is stopping, nothing starts. Checked under the lock that
  // Stop takes, so a start either happens before a stop sees it running or not at all.
  if (stop.stop_requested()) {
    log.Info("Not starting agent: the service is stopping");
    return base::Fail(base::Wrap("error starting agent", base::KindError(base::kCanceled)));
  }
  if (running_) {
    if (cmd_ != nullptr) {
      log.Info("Agent already running (PID: {})", cmd_->Pid());
    } else {
      log.Info("Agent already running");
    }
    return {};
  }
  log.Info("Starting agent (state={})", State());
  stop_requested_ = false;
  ReapFinishedWatchdogs();

  auto home = Home();
  auto folder = AgentFolder();
  if (!home || !folder) {
    return base::Fail(base::Wrap("error starting agent", !home ? home.error() : folder.error()));
  }
  std::string executable = (std::filesystem::path(*folder) / kExecutableName).string();

  // The process's own cancellation, independent of the caller's: the agent keeps running when
  // the poll that started it ends.
  cancel_.emplace();
  log.Info("Starting app agent: {}", executable);
  std::vector<std::string> environment = ProcessEnvironment(*home);
  auto child = ChildProcess::Spawn(executable, environment, cancel_->get_token());
  if (!child) {
    cancel_->request_stop();
    cancel_.reset();
    return base::Fail(base::Wrap("error starting agent", child.error()));
  }
  cmd_ = *child;
  running_ = true;
  SetState(state::State::kRunning);
  started_version_ = QuietInstalledVersion();
  if (started_version_.empty()) started_version_ = GetVersion();
  environment_names_.clear();
  for (const auto& e : environment) environment_names_.emplace_back(EnvName(e));
  std::sort(environment_names_.begin(), environment_names_.end());
  crash_loop_since_.reset();
  if (on_trial) {
    on_trial_ = cmd_;
    trial_exit_.reset();
  }
  *started = true;
  auto done = std::make_shared<std::atomic<bool>>(false);
  watchdogs_.push_back(Watchdog{cmd_, done, std::jthread([this, process = cmd_, done] {
                                   logging::LogIfPanic([&] { watchdog(process); });
                                   done->store(true);
                                 })});
  log.Info("App agent started: PID={}", cmd_->Pid());
  return {};
}

void Agent::watchdog(std::shared_ptr<ChildProcess> process) {
  const pid_t pid = process->Pid();
  log.Info("Watchdog started for PID {}", pid);
  const int code = process->Wait();
  const status::ExitInfo exit{Clock().Now(), code, process->TermSignal()};
  log.Info("Agent process exited (PID {}, exit code {})", pid, code);

  // Once the lock is released (declared before it, so destroyed after it): the incident record
  // of a crash loop, then the status observer.
  struct AfterUnlock {
    Agent* agent;
    bool notify = true;
    std::optional<std::vector<status::ExitInfo>> incident;
    std::string version;
    std::vector<std::string> environment;
    ~AfterUnlock() {
      if (incident) agent->RecordIncident(*incident, version, environment);
      if (notify) agent->NotifyStatus();
    }
  } after{this};
  std::shared_ptr<base::SignalQueue> channel;
  std::function<void()> crashed;
  {
    std::lock_guard lock(mu_);
    // A late watchdog whose process Stop gave up on must not touch the bookkeeping of a process
    // started since.
    if (cmd_ != nullptr && cmd_ != process) {
      after.notify = false;
      return;
    }
    last_exit_ = exit;
    last_exit_intentional_ = stop_requested_;
    running_ = false;
    cmd_.reset();
    if (cancel_) {
      cancel_->request_stop();
      cancel_.reset();
    }
    exited_.notify_all();

    if (stop_requested_) {
      log.Info("Agent stopped intentionally, not restarting");
      SetState(state::State::kStopped);
      return;
    }
    if (process == on_trial_) {
      // A new version that ends during its start check did not start: the version change puts
      // the replaced version back. Neither a crash nor a reason for another cycle.
      trial_exit_ = exit;
      SetState(state::State::kStopped);
      return;
    }

    const base::MonoTime now = Clock().SteadyNow();
    if (last_crash_ && now - *last_crash_ < kCrashWindow) {
      ++crash_count_;
    } else {
      crash_count_ = 1;
      crash_series_.clear();
      crash_loop_since_.reset();
    }
    last_crash_ = now;
    crash_series_.push_back(exit);
    constexpr std::size_t kSeriesKept = 16;
    if (crash_series_.size() > kSeriesKept) crash_series_.erase(crash_series_.begin());

    if (crash_count_ > kMaxCrashes) {
      log.Error("Agent crash loop detected ({} crashes in {}), stopping auto-restart",
                crash_count_, base::FormatDuration(kCrashWindow));
      SetState(state::State::kError);
      if (!crash_loop_since_) crash_loop_since_ = exit.time;
      after.incident = crash_series_;
      after.version = started_version_;
      after.environment = environment_names_;
      return;
    }
    log.Warning("Agent crashed (crash {}/{}), signaling update loop for restart", crash_count_,
                kMaxCrashes);
    needs_restart_ = true;
    SetState(state::State::kStopped);
    channel = Channel();
    crashed = crash_observer_;
  }
  if (crashed) crashed();
  if (channel == nullptr) return;
  if (channel->TrySend()) {
    log.Info("Sent force update signal to update loop");
  } else {
    log.Warning("Force update channel full, signal may be delayed");
  }
}

bool Agent::ProcessRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Agent::Stop(std::stop_token /*stop*/, bool force) {
  log.Info("Stopping agent (force={})", base::FormatBool(force));
  std::shared_ptr<ChildProcess> cmd;
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    if (!running_) {
      log.Info("Agent already stopped");
      return;
    }
    stop_requested_ = true;
    cmd = cmd_;
    cancel = cancel_;
  }
  if (cancel) {
    log.Info("Cancelling agent context");
    cancel->request_stop();
  }
  if (cmd != nullptr) {
    log.Info("Killing agent process tree (PID {})", cmd->Pid());
    killProcessTree(cmd);
  }

  base::Clock& clock = Clock();
  {
    std::unique_lock lock(mu_);
    for (int check = 0; check < kStopChecks; ++check) {
      // Woken at once by the watchdog; the deadline only bounds each check.
      if (clock.WaitUntil(lock, exited_, {}, clock.SteadyNow() + kStopCheckInterval,
                          [this] { return !running_; })) {
        log.Info("Agent stopped successfully");
        return;
      }
    }
  }
  log.Warning("Agent stop timeout after {}, forcing cleanup (watchdog may still be running)",
              base::FormatDuration(kStopCheckInterval * kStopChecks));
  {
    std::lock_guard lock(mu_);
    running_ = false;
    cmd_.reset();
    if (cancel_) {
      cancel_->request_stop();
      cancel_.reset();
    }
  }
  SetState(state::State::kStopped);
  NotifyStatus();
}

void Agent::killProcessTree(const std::shared_ptr<ChildProcess>& process) {
  if (process == nullptr) return;
  const pid_t pid = process->Pid();
  log.Info("Killing process tree for PID {} (Unix)", pid);
  if (auto st = process->KillGroup(); !st) {
    log.Warning("Failed to kill process group of PID {}: {}, falling back to simple kill", pid,
                st.error());
    (void)process->Kill();
  }
}

bool Agent::isAgentProcessRunning(std::stop_token stop) const {
  auto processes = context_.list_processes(stop);
  if (!processes) {
    log.Warning("Error getting processes: {}", processes.error());
    return false;
  }
  for (const auto& p : *processes) {
    if (p.Name() == kExecutableName) return true;
  }
  return false;
}

base::Status Agent::waitForProcessExit(std::stop_token stop, base::Duration timeout) {
  return WaitForNoAgentProcess(stop, timeout, /*settle=*/true);
}

base::Status Agent::WaitForNoAgentProcess(std::stop_token stop, base::Duration timeout,
                                          bool settle) {
  base::Clock& clock = Clock();
  const base::MonoTime deadline = clock.SteadyNow() + timeout;
  log.Info("Waiting up to {} for agent process to exit completely",
           base::FormatDuration(timeout));
  // The process list offers no wake-up when a process ends, so it is looked at on a tick.
  bool first = true;
  while (clock.SteadyNow() < deadline) {
    if (settle || !first) {
      if (!clock.Sleep(kExitPollInterval, stop)) {
        return base::Fail(base::KindError(base::kCanceled));
      }
    }
    first = false;
    if (!isAgentProcessRunning(stop)) {
      if (!settle) {
        log.Info("Agent process confirmed exited");
        return {};
      }
      log.Info("Agent process confirmed exited, waiting for OS to release file handles");
      clock.Sleep(kExitPollInterval);
      return {};
    }
  }
  return base::Fail(base::Errorf("timeout waiting for agent process to exit after {}",
                                 base::FormatDuration(timeout)));
}

}  // namespace tavik::apps::agent
