/*
 * Implements the agent application that the supervisor installs, runs and reports on. Stored
 * fields, the live state and the force-update channel sit behind one mutex shared by every Agent.
 * Process fields sit behind each object's mu_, and code that needs both locks takes mu_ first.
 * Update stores backend instructions, and PerformAction carries them out unless they are held.
 * MarshalJSON and UnmarshalJSON move the record to and from storage, and state changes go to a
 * process-wide observer outside all locks.
 */
#include "apps/agent/agent.h"

#include "apps/agent/agent_log.h"
#include "apps/agent/child_process.h"
#include "apps/record_fields.h"
#include "base/format.h"
#include "build_config.h"
#include "settings/home_layout.h"
#include "settings/settings.h"
#include "status/incidents.h"
#include "utils/files.h"
#include "utils/host.h"

namespace tavik::apps::agent {

namespace {

// Guards every agent's stored fields, live state and force-update channel (see agent.h).
std::mutex agentMutex;

// Guards only the observer pointer; SetState copies it out and calls the observer without this
// lock.
std::mutex observerMutex;
std::shared_ptr<const StateObserver> stateObserver;

// Whole seconds since the epoch, truncated toward zero by duration_cast.
int64_t UnixSeconds(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

// Only this one name survives Update's filtering of the backend's env_vars; every other key is
// dropped.
bool IsAllowedEnvVar(std::string_view name) { return name == "TAVIK_PRIVATE_IPV4"; }

std::string getOS() { return std::string(settings::OS()); }

std::string getArch() { return utils::CPUArch(); }

Agent::Agent(const runtime::Context& context, Options options)
    : context_(context), options_(std::move(options)) {}

Agent::~Agent() {
  // The agent process never outlives the object that supervises it: whatever still runs is
  // killed with its group so that every watchdog thread can be joined.
  std::vector<Watchdog> watchdogs;
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
    if (cancel_) cancel_->request_stop();
    // The watchdogs are moved out, so the kills and joins below run without mu_ held.
    watchdogs.swap(watchdogs_);
  }
  for (auto& w : watchdogs) {
    // A watchdog whose process already finished is skipped. A live one has its group killed, then
    // the process itself.
    if (w.done->load()) continue;
    (void)w.process->KillGroup();
    (void)w.process->Kill();
  }
  watchdogs.clear();  // joins
}

base::Clock& Agent::Clock() const { return context_.clock; }

base::Result<std::string> Agent::Home() const { return context_.home.Root(); }

base::Result<std::string> Agent::AgentFolder() const {
  auto home = Home();
  if (!home) return base::Fail(home.error());
  std::string name;
  {
    std::lock_guard lock(agentMutex);
    // An agent whose name was never set uses kName for its folder.
    name = record_.name.empty() ? std::string(kName) : record_.name;
  }
  return settings::HomeLayout(*home).App(name);
}

Agent::Record Agent::Snapshot() const {
  // A copy is returned, so the caller reads a consistent record without holding the lock.
  std::lock_guard lock(agentMutex);
  return record_;
}

std::shared_ptr<base::SignalQueue> Agent::Channel() const {
  std::lock_guard lock(agentMutex);
  return force_update_chan_;
}

// ---- Accessors ------------------------------------------------------------------------------

std::string Agent::GetID() const {
  // Each accessor copies under agentMutex on its own, so values read by separate calls may come
  // from different updates.
  std::lock_guard lock(agentMutex);
  return record_.id;
}

void Agent::SetID(std::string id) {
  std::lock_guard lock(agentMutex);
  record_.id = std::move(id);
}

std::string Agent::GetName() const {
  std::lock_guard lock(agentMutex);
  return record_.name;
}

std::string Agent::GetVersion() const {
  std::lock_guard lock(agentMutex);
  return record_.version;
}

std::string Agent::GetEnv() const {
  std::lock_guard lock(agentMutex);
  return record_.env;
}

std::string Agent::GetSecretKey() const {
  std::lock_guard lock(agentMutex);
  return record_.secret_key;
}

void Agent::SetSecretKey(std::string key) {
  std::lock_guard lock(agentMutex);
  record_.secret_key = std::move(key);
}

std::map<std::string, std::string> Agent::GetEnvVars() const {
  std::lock_guard lock(agentMutex);
  return record_.env_vars;
}

std::string Agent::GetAction() const {
  std::lock_guard lock(agentMutex);
  return record_.action;
}

std::string Agent::GetChecksum() const {
  std::lock_guard lock(agentMutex);
  return record_.checksum;
}

int64_t Agent::GetLastUpdateTS() const {
  std::lock_guard lock(agentMutex);
  return record_.last_update_ts;
}

state::State Agent::State() const {
  std::lock_guard lock(agentMutex);
  return state_;
}

void Agent::SetState(state::State s) {
  std::string version;
  {
    std::lock_guard lock(agentMutex);
    // An unchanged state returns early, so the observer sees only transitions. The version is read
    // under the same lock as the change, and the observer runs after every lock is released.
    if (state_ == s) return;
    state_ = s;
    version = record_.version;
  }
  std::shared_ptr<const StateObserver> observer;
  {
    std::lock_guard lock(observerMutex);
    observer = stateObserver;
  }
  if (observer) (*observer)(version, s);
}

void SetStateObserver(StateObserver observer) {
  // An empty function clears the observer. A set one is held by shared_ptr, so a copy taken by
  // SetState stays alive while a replacement is installed.
  auto next = observer ? std::make_shared<const StateObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(observerMutex);
  stateObserver = std::move(next);
}

void Agent::SetForceUpdateChan(std::shared_ptr<base::SignalQueue> channel) {
  std::lock_guard lock(agentMutex);
  force_update_chan_ = std::move(channel);
}

bool Agent::NeedsRestart() const {
  std::lock_guard lock(mu_);
  return needs_restart_;
}

void Agent::ClearNeedsRestart() {
  std::lock_guard lock(mu_);
  needs_restart_ = false;
}

bool Agent::EnvChanged() const {
  std::lock_guard lock(mu_);
  return env_changed_;
}

void Agent::ClearEnvChanged() {
  std::lock_guard lock(mu_);
  env_changed_ = false;
}

int Agent::GetCrashCount() const {
  std::lock_guard lock(mu_);
  return crash_count_;
}

std::optional<base::MonoTime> Agent::LastCrash() const {
  std::lock_guard lock(mu_);
  return last_crash_;
}

bool Agent::RunsWithoutAnswer() {
  const std::string action = GetAction();
  if (action != "install") {
    log.Info("Installed agent not started before the backend answers: its instruction is \"{}\"",
             action);
    return false;
  }
  // Recovery runs before the version file is read, so the read sees the folder as it is after
  // recovery.
  RecoverInterruptedSwap();
  const std::string installed = QuietInstalledVersion();
  if (installed.empty()) {
    log.Info("No installed agent to start before the backend answers");
    return false;
  }
  log.Info("Starting the installed agent version {} on its stored instruction", installed);
  return true;
}

int Agent::GetPID() const {
  std::lock_guard lock(mu_);
  // 0 when no process has been started.
  return cmd_ != nullptr ? static_cast<int>(cmd_->Pid()) : 0;
}

status::AgentRecord Agent::StatusRecord() const {
  status::AgentRecord r;
  std::lock_guard lock(mu_);
  r.version = started_version_;
  // State() takes agentMutex while mu_ is held, in the mu_-then-agentMutex order noted in Update.
  r.state = fmt::format("{}", State());
  r.pid = cmd_ != nullptr ? static_cast<int>(cmd_->Pid()) : 0;
  // The series only counts while it lasts: a crash later than the window starts a new one.
  if (last_crash_ && Clock().SteadyNow() - *last_crash_ < kCrashWindow) r.crashes = crash_series_;
  r.last_exit = last_exit_;
  r.last_exit_intentional = last_exit_intentional_;
  r.crash_loop_since = crash_loop_since_;
  return r;
}

void Agent::SetStatusObserver(std::function<void(const status::AgentRecord&)> observer) {
  std::lock_guard lock(mu_);
  status_observer_ = std::move(observer);
}

void Agent::SetCrashObserver(std::function<void()> observer) {
  std::lock_guard lock(mu_);
  crash_observer_ = std::move(observer);
}

void Agent::NotifyStatus() {
  std::function<void(const status::AgentRecord&)> observer;
  {
    std::lock_guard lock(mu_);
    observer = status_observer_;
  }
  // The record is built after mu_ is released, because StatusRecord takes mu_ itself and
  // std::mutex is not recursive.
  if (observer) observer(StatusRecord());
}

std::string Agent::QuietInstalledVersion() const {
  auto folder = AgentFolder();
  // A missing folder or an unreadable version file yields an empty string, which RunsWithoutAnswer
  // treats as nothing installed. Surrounding whitespace, such as a trailing newline, is trimmed.
  if (!folder) return {};
  auto text = utils::ReadFromFile((std::filesystem::path(*folder) / kVersionFileName).string());
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

void Agent::RecordIncident(const std::vector<status::ExitInfo>& crashes, const std::string& version,
                           const std::vector<std::string>& environment) {
  auto folder = AgentFolder();
  if (!folder) {
    log.Warning("Could not record the crash loop incident: {}", folder.error());
    return;
  }
  status::Incident incident;
  incident.time = Clock().Now();
  incident.agent_version = version;
  incident.supervisor_version = std::string(build::kVersion);
  incident.crash_window_seconds = kCrashWindow.count();
  incident.crashes = crashes;
  incident.environment = environment;
  // The incident goes into a directory under the agent's folder. A failure is only logged, so the
  // caller never sees it.
  auto path = status::WriteIncident(
      (std::filesystem::path(*folder) / status::kIncidentsDirName).string(), incident);
  if (!path) {
    log.Warning("Could not record the crash loop incident: {}", path.error());
  } else {
    log.Info("Crash loop incident recorded in {}", *path);
  }
}

std::string Agent::String() const {
  std::lock_guard lock(agentMutex);
  return fmt::format(
      "Agent: {{\n\tName: {}\n\tEnv: {}\n\tVersion: {}\n\tState: {}\n\tAction: {}\n"
      "\tLastUpdateTS: {}\n\tFirstInstallTS: {}\n\tChecksum: {}\n}}",
      record_.name, record_.env, record_.version, state_, record_.action,
      FormatLocalTime(record_.last_update_ts), FormatLocalTime(record_.first_install_ts),
      record_.checksum);
}

// ---- Instructions ---------------------------------------------------------------------------

void Agent::Update(const api::res::AppConfig& config, std::string_view env) {
  bool env_vars_changed = false;
  {
    std::lock_guard lock(agentMutex);
    log.Info("Updating agent");
    record_.action = config.Action;
    record_.version = config.Version;
    record_.checksum = config.Checksum;
    record_.last_update_ts = UnixSeconds(Clock());
    record_.env = std::string(env);

    std::map<std::string, std::string> allowed;
    for (const auto& [name, value] : config.EnvVars) {
      if (IsAllowedEnvVar(name)) allowed.emplace(name, value);
    }
    // The filtered map is compared, not the raw one, so a change only to disallowed keys triggers
    // nothing. Adding FOO=1, for example, leaves allowed unchanged.
    if (allowed != record_.env_vars) {
      log.Info("Agent EnvVars changed: {} keys", allowed.size());
      record_.env_vars = std::move(allowed);
      env_vars_changed = true;
    }
  }
  if (!env_vars_changed) return;

  // agentMutex is released: mu_ comes first in the lock order.
  std::shared_ptr<base::SignalQueue> channel;
  {
    std::lock_guard lock(mu_);
    // When the agent is not running, env_changed_ is not set and no signal is sent.
    if (!running_) return;
    env_changed_ = true;
    // Channel() takes agentMutex while mu_ is held, which the stated lock order allows.
    channel = Channel();
  }
  // The signal is sent after mu_ is released, and its result is not checked.
  if (channel) channel->TrySend();
}

base::Status Agent::PerformAction(std::stop_token stop, const api::options::Supervisor& options) {
  return PerformUnlessHeld(
      log, kName, agentMutex, record_, Clock(),
      [&](const Instruction& held) {
        // Held: nothing is downloaded, stopped or swapped; the installed agent keeps running.
        if (held.action == "install" && !ProcessRunning()) {
          RunInstalled(stop, QuietInstalledVersion());
        }
        SetState(state::State::kError);
      },
      [&] { return performInstruction(stop, options); });
}

InstructionHold Agent::Hold() const {
  std::lock_guard lock(agentMutex);
  return record_.hold;
}

bool Agent::ReleaseHold() {
  std::lock_guard lock(agentMutex);
  return apps::ReleaseHold(log, kName, record_.hold);
}

base::Status Agent::performInstruction(std::stop_token stop,
                                       const api::options::Supervisor& options) {
  const std::string action = GetAction();
  // An empty action is logged and counts as success.
  if (action.empty()) {
    log.Warning("No action to perform");
    return {};
  }
  if (action == "install") {
    if (auto st = Install(stop, options); !st) {
      return base::Fail(base::Wrap("error installing agent", st.error()));
    }
    return {};
  }
  if (action == "uninstall") {
    // The process, not the state, tells: after a failed version change the state is Error while
    // the installed agent runs, and its folder must not go from under it.
    if (ProcessRunning()) {
      Stop(stop, false);
      // A failed or timed-out wait is only logged, and uninstalling goes ahead.
      if (auto w = waitForProcessExit(stop, kExitWaitTimeout); !w) {
        log.Warning("Process may still be running after Stop() during uninstall: {}", w.error());
      }
    }
    if (auto st = Uninstall(stop); !st) {
      // A failed uninstall marks the state Error before the wrapped error is returned.
      SetState(state::State::kError);
      return base::Fail(base::Wrap("unable to uninstall agent", st.error()));
    }
    return {};
  }
  if (action == "stop") {
    // The state is read only for the log line below.
    state::State s = State();
    if (ProcessRunning()) {
      log.Info("Stopping agent via API action");
      Stop(stop, false);
    } else {
      log.Info("Agent already stopped (state={}), no action needed", s);
    }
    return {};
  }
  // An unknown action is logged as an error but returns success.
  log.Error("Unknown Action {}", action);
  return {};
}

void Agent::ForceUpdate() {
  std::shared_ptr<base::SignalQueue> channel;
  {
    std::lock_guard lock(agentMutex);
    // Copied out under agentMutex, so TrySend and the logging run without the lock.
    channel = force_update_chan_;
  }
  if (channel == nullptr) {
    log.Info("forceUpdateChan is nil, skipping force update");
    return;
  }
  log.Info("Forcing update of supervisor");
  if (!channel->TrySend()) log.Warning("forceUpdateChan blocked, skipping force update");
}

nlohmann::json Agent::ForgeConfigRequest() {
  bool running;
  {
    // running_ is read under mu_, and mu_ is released before agentMutex is taken, so the two are
    // never held together here.
    std::lock_guard lock(mu_);
    running = running_;
  }
  std::lock_guard lock(agentMutex);
  return {{"current_version", record_.version},
          {"status", state_},
          {"secret_key", record_.secret_key},
          {"running", running}};
}

// ---- Stored record --------------------------------------------------------------------------

base::Result<nlohmann::ordered_json> Agent::MarshalJSON() const {
  Record r = Snapshot();
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["name"] = r.name;
  j["env"] = r.env;
  j["version"] = r.version;
  j["action"] = r.action;
  j["last_update_ts"] = r.last_update_ts;
  j["first_install_ts"] = r.first_install_ts;
  j["checksum"] = r.checksum;
  j["secret_key"] = r.secret_key;
  // env_vars and the hold are written only when not empty, so records without them have no such
  // members.
  if (!r.env_vars.empty()) j["env_vars"] = r.env_vars;
  if (!r.hold.Empty()) j[kHoldMember] = r.hold.ToJSON();
  return j;
}

base::Status Agent::UnmarshalJSON(const nlohmann::json& record) {
  // A non-object fails before the lock is taken and changes nothing.
  if (!record.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into a value of type agent.Agent",
                                   record.type_name()));
  }
  std::lock_guard lock(agentMutex);
  // Decoded onto a copy so that a failure leaves the live record as it was.
  Record next = record_;
  for (auto [member, field] :
       {std::pair{"id", &next.id}, std::pair{"name", &next.name}, std::pair{"env", &next.env},
        std::pair{"version", &next.version}, std::pair{"action", &next.action},
        std::pair{"checksum", &next.checksum}, std::pair{"secret_key", &next.secret_key}}) {
    // The first member that fails returns its error, and record_ keeps its previous value because
    // only next was touched.
    if (auto st = DecodeText(record, member, field); !st) return st;
  }
  if (auto st = DecodeInt64(record, "last_update_ts", &next.last_update_ts); !st) return st;
  if (auto st = DecodeInt64(record, "first_install_ts", &next.first_install_ts); !st) return st;
  if (auto st = DecodeTextMap(record, "env_vars", &next.env_vars); !st) return st;
  if (auto st = InstructionHold::Decode(record, &next.hold); !st) return st;
  // The decoded record replaces the live one in a single move, still under agentMutex.
  record_ = std::move(next);
  return {};
}

// ---- Construction ---------------------------------------------------------------------------

std::shared_ptr<Agent> NewApp(std::string id, std::string version, std::string secretKey,
                              std::string action, std::string env,
                              std::shared_ptr<base::SignalQueue> f, const runtime::Context& context,
                              Options options) {
  // Fields are set under agentMutex because every Agent shares it. String() is called only after
  // release, since it takes the same lock.
  auto agent = std::make_shared<Agent>(context, std::move(options));
  {
    std::lock_guard lock(agentMutex);
    agent->record_.id = std::move(id);
    agent->record_.name = std::string(kName);
    agent->record_.env = std::move(env);
    agent->record_.version = std::move(version);
    agent->record_.action = std::move(action);
    agent->record_.secret_key = std::move(secretKey);
    // last_update_ts starts at the creation time; first_install_ts is not set here.
    agent->record_.last_update_ts = UnixSeconds(agent->Clock());
    agent->force_update_chan_ = std::move(f);
  }
  log.Info("New Agent application created: {}", agent->String());
  return agent;
}

AppFactory Kind(const runtime::Context& context, Options options) {
  // The factory captures context by reference, so the context must outlive every call. options is
  // copied into each new Agent, and the factory keeps its own copy for later calls.
  return [&context, options = std::move(options)]() -> std::shared_ptr<App> {
    return std::make_shared<Agent>(context, options);
  };
}

}  // namespace tavik::apps::agent
