#include "service/program.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "api/send_request.h"
#include "apps/download_server.h"
#include "base/format.h"
#include "cli/cli.h"
#include "cli/credentials.h"
#include "cli/deployment.h"
#include "logging/panic.h"
#include "platform/command.h"
#include "platform/lock_wait.h"
#include "platform/processes.h"
#include "platform/signals.h"
#include "service/check_command.h"
#include "service/diagnostics.h"
#include "service/handover.h"
#include "service/log_setup.h"
#include "service/migration.h"
#include "service/service_log.h"
#include "service/status_command.h"
#include "settings/settings.h"
#include "state/version.h"
#include "supervisor/app.h"
#include "supervisor/self_upgrade.h"
#include "utils/masking.h"
#include "v1/v1.h"

namespace tavik::service {

namespace {

using namespace std::chrono_literals;

// How long Stop waits for the service body (and so for the applications) to wind down before the
// process goes on to exit.
constexpr auto kBodyStopBound = 40s;
// How long error tracking may go on delivering once the service stops: the stop waits for it (the
// log is flushed on every way out), and a silent tracking service would hold it for a whole
// transfer time-out.
constexpr auto kErrorTrackingStopGrace = 1s;
// A failed clean-up of the previous version is tried again after this pause, doubled after every
// failure up to the cap: the service never idles for good on it.
constexpr base::Duration kCleanupRetryFirst = 10s;
constexpr base::Duration kCleanupRetryCap = 5min;
// The systemd units of every version are named so.
constexpr std::string_view kUnitPrefix = "com.tavik.supervisor-";
constexpr std::string_view kUnitSuffix = ".service";

base::Result<std::string> CurrentUserName() {
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out);
  if (rc != 0)
    return base::Fail(base::Errorf("user: lookup userid {}: {}", ::geteuid(), base::ErrnoText(rc)));
  if (out == nullptr) return base::Fail(base::Errorf("user: unknown userid {}", ::geteuid()));
  return std::string(out->pw_name);
}

// One line describing the loaded state, with the deployment key masked.
std::string Render(state::InternalState& s) {
  std::vector<std::string> apps;
  for (const auto& [name, app] : s.GetApps()) apps.push_back(name + "@" + app->GetVersion());
  return fmt::format(
      "{{SupervisorID:{} MacAddress:{} DeploymentKey:{} Apps:{} Env:{} PersistRequired:{}}}",
      s.SupervisorID(), s.MacAddress(), utils::MaskKeepLast5(s.DeploymentKey()),
      base::FormatList(apps), s.Env(), base::FormatBool(s.PersistRequired()));
}

// Every way out of Run closes the log file and then flushes the logger.
struct RunExit {
  ~RunExit() {
    CloseLogFile();
    logging::Wait();
  }
};

// The notifier of a process that no service manager listens to.
const platform::ServiceNotifier& NoNotifier() {
  static const platform::ServiceNotifier* const none = new platform::ServiceNotifier();
  return *none;
}

// The service manager's handle of the given version's service.
base::Result<std::unique_ptr<platform::ServiceManager>> ManagerOf(const std::string& home,
                                                                  const std::string& version) {
  auto config = newServiceConfig(home, version);
  if (!config) return base::Fail(config.error());
  return platform::NewServiceManager(*config, settings::OS());
}

}  // namespace

program::program(supervisor::Supervisor& s, const ProgramHooks& hooks,
                 const runtime::Context& context)
    : Supervisor(s),
      hooks_(hooks),
      context_(context),
      home_(context.home.Root()),
      notifications_(hooks.notifier != nullptr ? *hooks.notifier : NoNotifier(), s.Board,
                     context.clock, supervisor::CycleHealthLimit()) {}

base::Status program::Start() {
  ServiceLog().Info("Starting service");
  if (body_.joinable()) return base::Fail(base::Errorf("the service body runs already"));
  body_ = std::jthread([this] { logging::LogIfPanic([this] { run(); }); });
  return {};
}

base::Status program::Stop() {
  ServiceLog().Info("Stopping program");
  notifications_.Stopping();
  cancel();
  logging::StopErrorTracking(kErrorTrackingStopGrace);
  // The body stops the applications before it ends; give it a bounded time so that the agent is
  // not left behind when the process exits.
  if (body_done_.Wait({}, context_.clock, context_.clock.SteadyNow() + kBodyStopBound)) {
    if (body_.joinable()) body_.join();
  } else {
    ServiceLog().Error("The service body did not end within {}; exiting without it",
                       base::FormatDuration(kBodyStopBound));
  }
  logging::Wait();
  return {};
}

std::shared_ptr<base::Notification> program::stopChan(std::stop_token ctx, base::WaitGroup& wg,
                                                      std::jthread& task) {
  auto ch = std::make_shared<base::Notification>();
  wg.Add(1);
  task = std::jthread([this, ctx, ch, &wg] {
    base::Notification never;
    never.Wait(ctx);  // returns when the service context ends
    ServiceLog().Info("StopChan: Context done, stopping service.");
    ch->Notify();
    Supervisor.StopAllApps({});
    ServiceLog().Info("Service stopped successfully");
    wg.Done();
  });
  return ch;
}

std::optional<std::string> program::ownUnitFile() const {
  if (hooks_.notifier == nullptr || !hooks_.notifier->Enabled() || settings::OS() != "linux") {
    return std::nullopt;
  }
  auto unit = platform::OwnSystemdUnit();
  if (!unit || !unit->starts_with(kUnitPrefix) || !unit->ends_with(kUnitSuffix)) {
    return std::nullopt;
  }
  std::string version =
      unit->substr(kUnitPrefix.size(), unit->size() - kUnitPrefix.size() - kUnitSuffix.size());
  if (!settings::CheckOutsideName(version)) return std::nullopt;
  auto manager = ManagerOf(home_, version);
  if (!manager) return std::nullopt;
  return (*manager)->DefinitionPath();
}

std::optional<std::string> program::notThisHostsService() const {
  if (settings::IsDocker()) return std::nullopt;
  if (auto exe = platform::ReadOwnExecutable(); exe && exe->removed) {
    return fmt::format("this process's executable {} was removed", exe->path);
  }
  if (auto unit = ownUnitFile(); unit) {
    std::error_code ec;
    if (!std::filesystem::exists(*unit, ec) && !ec) {
      return fmt::format("the unit {} that runs this process was removed", *unit);
    }
  }
  return std::nullopt;
}

void program::endForGood(const std::string& reason) {
  ServiceLog().Warning("{}: this process ends (exit status {}), not to be started again", reason,
                       platform::kNoRestartExitStatus);
  notifications_.Stopping(reason);
  {
    std::lock_guard lock(end_mu_);
    end_reason_ = reason;
  }
  ended_.request_stop();
}

std::optional<std::string> program::EndedForGood() const {
  std::lock_guard lock(end_mu_);
  return end_reason_;
}

bool program::waitForLock(std::stop_token ctx, std::optional<ReleaseFunc>& release) {
  auto& log = ServiceLog();
  // Ready all the same, so that the service manager neither times this start out nor restarts
  // it: a restarted instance would kill the holder as an orphan.
  auto holder = singleInstanceLockHolder(home_);
  notifications_.Idle(
      holder ? fmt::format("another supervisor instance (PID {}) holds the single-instance lock",
                           *holder)
             : "another supervisor instance holds the single-instance lock, or it cannot be "
               "taken");
  // What tells that this process is no longer this host's service: its executable's folder and
  // its unit file.
  std::vector<std::string> watched;
  if (auto exe = platform::ReadOwnExecutable(); exe) {
    watched.push_back(std::filesystem::path(exe->path).parent_path().string());
  }
  if (auto unit = ownUnitFile(); unit) watched.push_back(*unit);
  log.Info("Waiting for the single-instance lock; this instance takes over when its holder ends");
  auto waited = waitForSingleInstanceLock(home_, ctx, watched,
                                          [this] { return notThisHostsService(); });
  if (!waited) {
    // Nothing wakes this instance now but a stop: it idles as an instance without the wait did.
    log.Error("Cannot wait for the single-instance lock: {}; idle until stopped", waited.error());
    notifications_.Idle(fmt::format("cannot wait for the single-instance lock: {}", waited.error()));
    return false;
  }
  if (waited->gone) {
    endForGood(*waited->gone);
    return false;
  }
  if (!waited->release) return false;  // stopped
  release = std::move(waited->release);
  log.Info("Taking over as this host's supervisor service");
  return true;
}

void program::run() {
  auto& log = ServiceLog();
  // The body's tasks; declared first so that they are joined last, after `deferred` below has
  // ended the context they wait on.
  std::jthread stop_task;
  std::jthread update_loop;
  std::optional<ReleaseFunc> release;
  struct Deferred {
    program* p;
    std::optional<ReleaseFunc>* release;
    ~Deferred() {
      if (*release) (**release)();
      ServiceLog().Info("Program: Cancelling context");
      p->cancel();
      p->body_done_.Notify();
    }
  } deferred{this, &release};

  // The wait group lives as long as any task counted in it: the body waits for it below.
  base::WaitGroup wg;
  std::stop_token ctx = cancel_.get_token();
  auto exit_signals = platform::SubscribeExitSignals();
  struct Unsubscribe {
    std::shared_ptr<base::SignalQueue> q;
    ~Unsubscribe() { platform::Unsubscribe(q); }
  } unsubscribe{exit_signals};

  Supervisor.StopServiceChan = stopChan(ctx, wg, stop_task);

  HandoverEnv env;
  env.home = home_;
  env.running_version = std::string(state::Version);
  env.docker = settings::IsDocker();
  env.run = [](const std::vector<std::string>& argv) {
    return platform::RunCommand(argv, {.capture_output = false});
  };
  env.clean_logs = [this](const std::string& prev) { Supervisor.CleanLogs(prev); };
  auto manager_of = [this](const std::string& version) { return ManagerOf(home_, version); };
  env.is_service_of = [manager_of](const std::string& version) {
    auto manager = manager_of(version);
    if (!manager) return false;
    auto pid = (*manager)->MainPID();
    return pid && *pid == ::getpid();
  };
  env.is_installed = [manager_of](const std::string& version) {
    auto manager = manager_of(version);
    if (!manager) return true;
    auto status = (*manager)->Status();
    return !status || *status != platform::ServiceStatus::kNotInstalled;
  };
  env.start_own_service = [this]() -> base::Status {
    if (service == nullptr) return base::Fail(base::Errorf("no service definition"));
    auto status = service->Status();
    if (status && *status == platform::ServiceStatus::kNotInstalled) {
      if (auto s = service->Install(); !s) return s;
    }
    return service->Start();
  };
  // Every way the body ends early: the stop-channel task still counts in the wait group; wait
  // for it so that nothing it uses goes away under it.
  auto wind_down = [&] {
    cancel();
    wg.Wait();
  };
  base::Duration retry_pause = kCleanupRetryFirst;
  for (;;) {
    auto handover = cleanupOldService(env);
    if (handover && *handover == HandoverOutcome::kStandDown) {
      // The previous version is rolling this version back: nothing here may stop or kill it,
      // and this process has no purpose left. It ends rather than wait for a stop that may never
      // come (the rollback may have stopped this version's unit before this process started).
      endForGood("the previous version is rolling this version's take-over back");
      return wind_down();
    }
    if (handover) break;
    log.Error("Failed to cleanup old service: {}", handover.error());
    if (auto why = notThisHostsService(); why) {
      endForGood(*why);
      return wind_down();
    }
    log.Info("Trying the clean-up of the previous version again in {}",
             base::FormatDuration(retry_pause));
    // The countdown first: the status line is cut after a few words.
    notifications_.Idle(fmt::format("failed to cleanup old service (retrying in {}): {}",
                                    base::FormatDuration(retry_pause), handover.error()));
    if (!context_.clock.Sleep(retry_pause, ctx)) return wind_down();
    retry_pause = std::min(retry_pause * 2, kCleanupRetryCap);
  }
  killOrphanedSupervisors(ctx, context_);

  release = acquireSingleInstanceLock(home_);
  if (!release && !waitForLock(ctx, release)) return wind_down();
  if (!settings::IsDocker()) {
    if (auto s = v1::UninstallSupervisor(); !s) {
      log.Error("Failed to uninstall old service: {}", s.error());
    }
  }
  if (hooks_.run_async) update_loop = hooks_.run_async(ctx, wg, Supervisor);
  if (!ctx.stop_requested()) {
    notifications_.Ready();
    // A forced reinstallation of this version is confirmed once the update loop is past its
    // start-up; a loop that ended first confirms nothing.
    using Loop = supervisor::StatusSnapshot::Loop;
    Loop loop = Loop::kNotStarted;
    if (Supervisor.Board->WaitFor(ctx,
                                  [&loop](const supervisor::StatusSnapshot& s) {
                                    loop = s.loop;
                                    return loop == Loop::kWaiting || loop == Loop::kCycling ||
                                           loop == Loop::kEnded;
                                  }) &&
        loop != Loop::kEnded) {
      Supervisor.Upgrader().ConfirmReinstall();
      // A start hook that a reinstallation's watcher could not remove (it died; the hook rolled
      // the attempt back) goes once no attempt waits.
      if (service != nullptr && !Supervisor.Upgrader().ReinstallWaits()) {
        if (auto s = service->Manager().RemoveStartHook(supervisor::kReinstallHookName); !s) {
          log.Warning("Failed to remove the reinstallation's start hook: {}", s.error());
        }
      }
    }
  }

  if (exit_signals->Receive(ctx, context_.clock)) {
    log.Info("Received exit signal, stopping service.");
  } else {
    log.Info("Context done, stopping service.");
  }
  wg.Wait();
  // The lock is released after this: the next holder writes the status file from then on.
  if (Supervisor.StatusFile) Supervisor.StatusFile->Close();
  log.Info("Service stopped successfully");
  logging::Wait();
}

int Run(const std::vector<std::string>& args, const ProgramHooks& hooks,
        const runtime::Context& context) {
  const settings::HomeLayout& home = context.home;
  setupLogger(home);
  RunExit on_exit;
  auto& log = ServiceLog();

  auto user = CurrentUserName();
  if (!user || *user != "root") {
    CloseLogFile();
    logging::Wait();
    std::cerr << (user ? std::string("Must be run as root (administrator)")
                       : user.error().Message())
              << std::endl;
    return 2;
  }

  state::InternalState::Options options;
  options.app_kinds = supervisor::AppKinds(context);
  options.clock = &context.clock;
  auto loaded = state::LoadFromDisk(nullptr, home.StateFile(), options);
  if (!loaded.status) {
    log.Warning("Could not load internal state from disk, using empty state: {}",
                loaded.status.error());
  }
  log.Info("Internal state loaded from disk: {}", Render(*loaded.state));

  // The service body and its tasks may still be winding down when Run returns (Stop waits for
  // them only for a bounded time), so what they use is never destroyed.
  static supervisor::Supervisor* const sup_holder =
      new supervisor::Supervisor(loaded.state, context);
  static program* const prg_holder = new program(*sup_holder, hooks, context);
  supervisor::Supervisor& sup = *sup_holder;
  program& prg = *prg_holder;

  auto config = newServiceConfig(home.Root());
  base::Result<std::unique_ptr<platform::ServiceManager>> manager =
      config ? platform::NewServiceManager(*config, settings::OS())
             : base::Result<std::unique_ptr<platform::ServiceManager>>(base::Fail(config.error()));
  if (!manager) {
    CloseLogFile();
    logging::Wait();
    std::cerr << manager.error().Message() << std::endl;
    return 2;
  }
  Service::InstallSteps steps;
  steps.executable = config->executable;
  steps.register_to_api = [&] { return sup.RegisterToAPI({}); };
  steps.check_credentials = [&] { return checkCredentials(*sup.State, context); };
  static Service* const svc_holder =
      new Service(std::move(*manager), &prg, home.Root(), std::string(state::Version),
                  std::move(steps));
  Service& svc = *svc_holder;
  prg.service = &svc;
  log.Info("Service created: {}. Platform is: '{}'. System Chosen is: '{}'", svc.String(),
           svc.Platform(), svc.Platform());

  cli::Commands commands;
  commands.associate_agent = [&](state::InternalState& s, const std::string& id) {
    return cli::AssociateAgentToSupervisor(s, id, {.context = context});
  };
  commands.set_deployment_key = [&](state::InternalState& s, const std::string& key) {
    return cli::setDeploymentKey(s, key, {.context = context});
  };
  commands.watch_reinstall = [&] {
    const char* attempt = std::getenv(std::string(supervisor::kAttemptVariable).c_str());
    return sup.Upgrader().WatchReinstall(svc, attempt != nullptr ? attempt : "", &svc.Manager());
  };
  commands.finish_reinstall = [&] { return sup.Upgrader().FinishReinstall(); };
  auto status_inputs = [&] {
    StatusInputs in;
    in.home = home.Root();
    in.state = loaded.state.get();
    in.state_load = loaded.status;
    in.service_view = [&svc] { return svc.Manager().View(); };
    in.manager_name = svc.Platform();
    in.service_environment = [&svc] { return svc.Manager().InstalledEnvironment(); };
    in.process_environment = [](int pid) { return platform::ProcessEnvironment(pid); };
    in.unmanaged_supervisor = [root = home.Root()] { return singleInstanceLockHolder(root); };
    in.api_url = api::BaseURL(loaded.state->Env());
    in.download_url = apps::DownloadBaseURL();
    in.now = std::chrono::system_clock::now();
    return in;
  };
  commands.status = [&](bool json) { return PrintStatus(status_inputs(), json, std::cout); };
  auto check_inputs = [&] {
    CheckInputs in;
    in.home = home.Root();
    in.state = loaded.state.get();
    in.state_load = loaded.status;
    in.manager = &svc.Manager();
    return in;
  };
  commands.check = [&](bool json) { return PrintCheck(check_inputs(), json, std::cout); };
  commands.diagnostics = [&](const std::string& out) {
    if (::geteuid() != 0) {
      std::cerr << "-diagnostics needs root: it reads the service's files, its journal and "
                   "its processes"
                << std::endl;
      return 1;
    }
    DiagnosticsInputs in;
    in.home = home.Root();
    in.version = std::string(state::Version);
    in.out = out;
    in.status_json = [&] {
      std::ostringstream text;
      (void)PrintStatus(status_inputs(), true, text);
      return text.str();
    };
    in.check_json = [&](std::chrono::milliseconds step_timeout) {
      std::ostringstream text;
      (void)PrintCheck(check_inputs(), true, text, step_timeout);
      return text.str();
    };
    platform::ServiceManager& m = svc.Manager();
    in.definition_path = m.DefinitionPath();
    in.manager = m.Platform();
    in.label = m.Config().name;
    if (in.manager == "linux-systemd") {
      in.environment_file = platform::SystemdEnvironmentFile(m.Config());
    }
    in.output_files = {m.Config().log_dir + "/" + m.Config().name + ".out.log",
                       m.Config().log_dir + "/" + m.Config().name + ".err.log"};
    in.run = [](const std::vector<std::string>& argv) { return platform::RunCommand(argv); };
    auto written = WriteDiagnostics(in);
    if (!written) {
      log.Error("Diagnostics failed: {}", written.error());
      std::cerr << "diagnostics failed: " << written.error().Message() << std::endl;
      return 1;
    }
    std::cout << fmt::format("{} ({} bytes)", written->path, written->bytes) << std::endl;
    return 0;
  };
  auto flags = cli::ProcessFlagCommands(svc, *loaded.state, args, commands);
  if (flags.exit_code) {
    if (flags.processed) log.Info("Exiting after processing flag commands\n");
    return *flags.exit_code;
  }
  if (flags.processed) {
    log.Info("Exiting after processing flag commands\n");
    // Scripts, and an upgrade's own command runs, see a failed command.
    return flags.failed ? 1 : 0;
  }

  // The service manager's run operation: start the program, wait for an interrupt or terminate
  // signal (or for the body to end the process for good), stop the program.
  auto exit_signals = platform::SubscribeExitSignals();
  if (auto s = prg.Start(); !s) {
    log.Error("Error: {}", s.error());
    return 0;
  }
  exit_signals->Receive(prg.Ended(), context.clock);
  platform::Unsubscribe(exit_signals);
  if (auto s = prg.Stop(); !s) log.Error("Error: {}", s.error());
  if (auto reason = prg.EndedForGood(); reason) {
    log.Warning("Exiting with status {}: {}", platform::kNoRestartExitStatus, *reason);
    return platform::kNoRestartExitStatus;
  }
  return 0;
}

}  // namespace tavik::service
