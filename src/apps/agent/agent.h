// The agent: the network-monitoring application that the supervisor installs from the download
// server, runs as a child process, restarts after crashes and removes on request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_client.h"
#include "api/options/supervisor.h"
#include "api/res/res.h"
#include "apps/app.h"
#include "apps/convert.h"
#include "apps/state/state.h"
#include "apps/version_file.h"
#include "base/clock.h"
#include "runtime/context.h"
#include "base/error.h"
#include "base/signal_queue.h"
#include "platform/processes.h"
#include "settings/home_entries.h"
#include "status/status_document.h"

namespace tavik::apps::agent {

// The application's name and key.
inline constexpr std::string_view kName = "agent";
// The agent executable inside the agent folder, and the process name looked for on the host.
inline constexpr std::string_view kExecutableName = "tavik-agent";
// A local package in the supervisor home that replaces the download (no checksum check).
inline constexpr std::string_view kOverrideFileName = settings::kAgentOverrideFile;
// The override's copy inside the agent folder.
inline constexpr std::string_view kOverrideCopyName = "TavikAgent.zip";
// The package's file name when the download URL does not give one.
inline constexpr std::string_view kDownloadFallbackName = "TavikAgent";
// The agent's credentials inside the agent folder; kept across version changes.
inline constexpr std::string_view kCredentialsFileName = "software.agent_secret_key";
// Beside the agent folder: where a new version is prepared ("agent.staging"), and where the
// installed one waits during a version change on a file system that cannot exchange two names
// ("agent.previous").
inline constexpr std::string_view kStagingSuffix = ".staging";
inline constexpr std::string_view kPreviousSuffix = ".previous";

// A new version whose process ends this soon after its start has not started: the version change
// is undone and the replaced version runs again.
inline constexpr std::chrono::seconds kStartCheck{1};
// Crashes less than this far apart belong to one series.
inline constexpr std::chrono::seconds kCrashWindow{60};
// Crashes of one series that are restarted; the next one is a crash loop.
inline constexpr int kMaxCrashes = 5;
// Stop looks this many times, this far apart, for the watchdog to have seen the exit.
inline constexpr int kStopChecks = 30;
inline constexpr std::chrono::milliseconds kStopCheckInterval{500};
// How often waitForProcessExit looks at the process list, and its pause after a confirmed exit.
inline constexpr std::chrono::milliseconds kExitPollInterval{500};
// What Install and the "uninstall" action wait for the agent process to disappear.
inline constexpr std::chrono::seconds kExitWaitTimeout{10};
// Removal attempts before the fallback, and the step of the delay between them (3 s, 6 s).
inline constexpr int kUninstallAttempts = 3;
inline constexpr std::chrono::seconds kUninstallRetryStep{3};
// Pause before the fallback deletion.
inline constexpr std::chrono::seconds kFallbackPause{1};

// True for the names an instruction may pass to the agent process: only "TAVIK_PRIVATE_IPV4".
[[nodiscard]] bool IsAllowedEnvVar(std::string_view name);

// The operating-system and processor words of download paths: the product flavour ("linux",
// "darwin") and "amd64" / "arm64" (otherwise the machine name of uname).
[[nodiscard]] std::string getOS();
[[nodiscard]] std::string getArch();

// Removes a path recursively; a missing path counts as removed.
using PathRemover = std::function<base::Status(const std::string& path)>;

// The agent's own test seams; the defaults are the real ones.
struct Options {
  PathRemover remove_path;  // empty: recursive removal of the file system entry
};

class ChildProcess;

// Locks. `agentMutex` (one for the whole package) guards the stored fields, the live state and
// the force-update channel; `mu_` (one per agent) guards the process handle, the flags, the
// cancellation and the crash bookkeeping. When both are held, `mu_` is taken first; nothing takes
// `mu_` while holding `agentMutex`.
//
// Threading: the stored fields are changed only on the update loop's thread (Update, the
// decoding of the state file) or the single thread of a command-line run; Stop may also run on
// the service's stop threads, and each started process has its own watchdog thread. Every
// operation is safe to call from any thread. Destroying the agent kills a process it still runs
// and joins every watchdog thread.
class Agent final : public App {
 public:
  // The agent works in the context's home with its clock, HTTP client and process list; the
  // context outlives the agent.
  explicit Agent(const runtime::Context& context, Options options = {});
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- App --------------------------------------------------------------------------------

  void ForceUpdate() override;
  // {"current_version": Version, "status": the state's number, "secret_key": SecretKey,
  //  "running": whether the process runs}.
  [[nodiscard]] nlohmann::json ForgeConfigRequest() override;
  [[nodiscard]] std::string GetName() const override;
  [[nodiscard]] std::string GetVersion() const override;
  // Makes the record's Version the installed, running agent: only starts it when the version
  // file already names that version. Otherwise downloads (or takes the local override), checks
  // and extracts the package into the staging folder while the installed agent keeps running,
  // records the version there, then stops the old agent, exchanges the folders (keeping the
  // credentials file and the incident records), starts the new agent, removes the replaced
  // folder once the new agent has run for kStartCheck, and associates. A new version that cannot
  // be staged leaves the installed one in place and running ("error while installing agent:
  // ..."); one that cannot start, or ends within kStartCheck, is swapped back and the installed
  // one started again ("error starting agent: ..."). Either failure sets the state Error, also
  // while the installed agent runs. A failed association is only logged. Blocks for up to
  // minutes (download, retries); `stop` cancels the download, and once it is requested no agent
  // is stopped or started any more.
  [[nodiscard]] base::Status Install(std::stop_token stop,
                                     const api::options::Supervisor& options) override;
  // Carries out Action unless it is held (instruction_hold.h: its third failed try in a row
  // holds it for 1 h, then 2, 4, 8, 16 and 24 h after each further failure). A held "install"
  // only makes sure that the installed agent runs (a crash restart pending aside); a held
  // instruction downloads, stops and swaps nothing, succeeds, and leaves the state Error.
  // The actions: "install" (Install, "error installing agent: ..."), "uninstall" (stop,
  // wait, Uninstall; "unable to uninstall agent: ..." and state Error), "stop"; an empty or
  // unknown action only logs. "uninstall" and "stop" stop a running process whatever the state
  // says (a failed version change reports Error while the installed agent runs).
  [[nodiscard]] base::Status PerformAction(std::stop_token stop,
                                           const api::options::Supervisor& options) override;
  void SetForceUpdateChan(std::shared_ptr<base::SignalQueue> channel) override;
  // Starts the agent executable unless a process of this agent runs, with the agent's
  // environment, and a watchdog thread for it. The process ignores `stop`: it runs until Stop,
  // its own end or the agent's destruction. `stop` is the service's: once it is requested nothing
  // starts ("error starting agent: canceled"). Fails with "error starting agent: fork/exec ...";
  // the state is then left to the caller.
  [[nodiscard]] base::Status Start(std::stop_token stop) override;
  // Kills the process and its whole process group, then waits up to 30 x 500 ms for the
  // watchdog to see the exit; after that the bookkeeping is forced to "not running". `stop` and
  // `force` change nothing (force is only logged).
  void Stop(std::stop_token stop, bool force) override;
  // Removes the agent folder, retrying when the system reports a locked file (3 s, 6 s, then a
  // fallback after 1 s), and the leftovers of an interrupted version change beside it. Does not
  // stop the process. Errors: the removal's own error for any other failure, "uninstall failed
  // after all strategies: ...".
  [[nodiscard]] base::Status Uninstall(std::stop_token stop) override;
  // Takes over an instruction: action, version, checksum, `env`, now as LastUpdateTS, and the
  // allowed environment variables. A change of those variables while the process runs sets
  // EnvChanged and signals the force-update channel.
  void Update(const api::res::AppConfig& config, std::string_view env) override;
  // {"id", "name", "env", "version", "action", "last_update_ts", "first_install_ts",
  //  "checksum", "secret_key", "env_vars" (left out when empty), "hold" (left out when empty)}.
  [[nodiscard]] base::Result<nlohmann::ordered_json> MarshalJSON() const override;
  [[nodiscard]] base::Status UnmarshalJSON(const nlohmann::json& record) override;
  [[nodiscard]] InstructionHold Hold() const override;
  bool ReleaseHold() override;

  // ---- Accessors ----------------------------------------------------------------------------

  [[nodiscard]] std::string GetID() const;
  void SetID(std::string id);
  [[nodiscard]] std::string GetEnv() const;
  [[nodiscard]] std::string GetSecretKey() const;
  void SetSecretKey(std::string key);
  // A copy of EnvVars; empty when the record has none.
  [[nodiscard]] std::map<std::string, std::string> GetEnvVars() const;
  [[nodiscard]] std::string GetAction() const;
  [[nodiscard]] std::string GetChecksum() const;
  [[nodiscard]] int64_t GetLastUpdateTS() const;
  [[nodiscard]] state::State State() const;
  void SetState(state::State s);

  // Set by the watchdog after a crash the update loop is to repair.
  [[nodiscard]] bool NeedsRestart() const;
  void ClearNeedsRestart();
  // Set by Update when the environment of a running agent changed.
  [[nodiscard]] bool EnvChanged() const;
  void ClearEnvChanged();
  // Crashes of the current series (each less than 60 s after the one before).
  [[nodiscard]] int GetCrashCount() const;
  // When the last crash came (the clock's monotonic time); nothing before the first.
  [[nodiscard]] std::optional<base::MonoTime> LastCrash() const;
  // At the service's start, before the backend has answered: whether the installed agent is to
  // run on the stored instruction alone. It is when the instruction is "install" (a stop or a
  // removal asked for keeps it down) and a complete installation is in the agent folder (an
  // interrupted version change is recovered first). Logs its answer.
  [[nodiscard]] bool RunsWithoutAnswer();
  // The process id of the running agent process; 0 when there is none.
  [[nodiscard]] int GetPID() const;
  // Whether a process of this agent runs (whatever the state says).
  [[nodiscard]] bool ProcessRunning() const;

  // The agent's process as the status document shows it: the version it was started from, the
  // state, the PID, the crashes of the current series, the last exit and the crash loop.
  [[nodiscard]] status::AgentRecord StatusRecord() const;
  // Called after every crash that asks for a restart (needsRestart set), on the watchdog's
  // thread with no lock of the agent held; it must not block. Null: none.
  void SetCrashObserver(std::function<void()> observer);
  // Called with StatusRecord() after every start and every exit of the process (on the thread
  // that saw it, the update loop's or a watchdog's, with no lock of the agent held). Null: none.
  void SetStatusObserver(std::function<void(const status::AgentRecord&)> observer);

  // "Agent: {\n\tName: ...\n\tEnv: ...\n\tVersion: ...\n\tState: ...\n\tAction: ...\n
  //  \tLastUpdateTS: ...\n\tFirstInstallTS: ...\n\tChecksum: ...\n}", the times in local time
  // ("2006-01-02 15:04:05 -0700 MST"). Holds neither the ID nor the secret key.
  [[nodiscard]] std::string String() const;

  // {home}/apps/agent. Fails when the home directory cannot be determined.
  [[nodiscard]] base::Result<std::string> AgentFolder() const;

  // Whether any process on the host is named "tavik-agent" (a failed listing counts as no).
  [[nodiscard]] bool isAgentProcessRunning(std::stop_token stop) const;
  // Waits, looking every 500 ms, until no process named "tavik-agent" is left, then 500 ms more.
  // Fails with the cancellation when `stop` is requested and with "timeout waiting for agent
  // process to exit after <timeout>".
  [[nodiscard]] base::Status waitForProcessExit(std::stop_token stop, base::Duration timeout);
  // Removes a partial installation (an agent folder without a version file).
  [[nodiscard]] base::Status cleanPartialInstallation(std::stop_token stop);

 private:
  struct Record {
    std::string id;
    std::string name;
    std::string env;
    std::string version;
    std::string action;
    int64_t last_update_ts = 0;
    int64_t first_install_ts = 0;
    std::string checksum;
    std::string secret_key;
    std::map<std::string, std::string> env_vars;
    InstructionHold hold;
  };
  struct Watchdog {
    std::shared_ptr<ChildProcess> process;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;  // last: joined before the members above go
  };

  friend std::shared_ptr<Agent> NewApp(std::string, std::string, std::string, std::string,
                                       std::string, std::shared_ptr<base::SignalQueue>,
                                       const runtime::Context&, Options);

  [[nodiscard]] base::Clock& Clock() const;
  [[nodiscard]] base::Result<std::string> Home() const;
  [[nodiscard]] Record Snapshot() const;
  [[nodiscard]] std::shared_ptr<base::SignalQueue> Channel() const;

  // PerformAction's work, without the hold.
  [[nodiscard]] base::Status performInstruction(std::stop_token stop,
                                                const api::options::Supervisor& options);

  // Install's steps; `folder` is where the package goes (the staging folder).
  [[nodiscard]] std::string installedVersion() const;
  [[nodiscard]] base::Status writeVersionFile(const std::string& folder) const;
  [[nodiscard]] base::Status createAgentFolder(const std::string& folder) const;
  [[nodiscard]] base::Status SetUp(std::stop_token stop, const std::string& folder);
  // The release signature check of a downloaded package (signing/package_check.h).
  [[nodiscard]] base::Status checkSignature(std::stop_token stop, const std::string& path);
  // (path, from the local override)
  [[nodiscard]] base::Result<std::pair<std::string, bool>> download(std::stop_token stop,
                                                                    const std::string& folder);
  [[nodiscard]] base::Result<std::string> checkLocalOverride(const std::string& folder) const;
  [[nodiscard]] base::Status associateAgent(std::stop_token stop,
                                            const api::options::Supervisor& options);

  // The version change (version_change.cc).
  [[nodiscard]] base::Result<std::string> StagingFolder() const;
  [[nodiscard]] base::Result<std::string> PreviousFolder() const;
  // Puts the installed folder back when a version change ended between its two renames.
  void RecoverInterruptedSwap();
  // Prepares `installed`'s successor in the staging folder and switches over to it.
  [[nodiscard]] base::Status ChangeVersion(std::stop_token stop, const std::string& installed);
  // Links what must survive a version change from `folder` into `staging`.
  [[nodiscard]] base::Status CarryOver(const std::string& folder,
                                       const std::string& staging) const;
  // Makes `staging` the agent folder; the replaced folder ends up at the staging path.
  [[nodiscard]] base::Status SwapIn(const std::string& folder, const std::string& staging);
  void RemoveReplaced(std::stop_token stop, const std::string& replaced, bool had_version);
  // Starts the new version and waits kStartCheck for its process to keep running; an end within
  // that time fails ("... ended within 1s of its start (exit code 1)"), and so does a check cut
  // short by `stop` (canceled): the new version has not been tried then.
  [[nodiscard]] base::Status StartOnTrial(std::stop_token stop);
  // After a failed version change: starts the installed version `installed` (none: nothing to
  // start) unless the service is stopping or a restart after a crash is pending.
  void RunInstalled(std::stop_token stop, const std::string& installed);

  // Supervision.
  [[nodiscard]] std::vector<std::string> ProcessEnvironment(const std::string& home) const;
  // Start's work under mu_; sets `started` when a process was started. A process started
  // `on_trial` is the new version of a version change: its end before the trial is over is
  // recorded in trial_exit_, not counted as a crash.
  [[nodiscard]] base::Status StartProcess(std::stop_token stop, bool* started,
                                          bool on_trial = false);
  // Calls the status observer with StatusRecord(); takes no lock while calling.
  void NotifyStatus();
  // Waits until no process named "tavik-agent" is left (waitForProcessExit); with `settle`, looks
  // first after one tick and pauses once more after the exit, else looks at once.
  [[nodiscard]] base::Status WaitForNoAgentProcess(std::stop_token stop, base::Duration timeout,
                                                   bool settle);
  // The version file of the agent folder, without logging; "" when there is none.
  [[nodiscard]] std::string QuietInstalledVersion() const;
  void RecordIncident(const std::vector<status::ExitInfo>& crashes, const std::string& version,
                      const std::vector<std::string>& environment);
  void watchdog(std::shared_ptr<ChildProcess> process);
  void killProcessTree(const std::shared_ptr<ChildProcess>& process);
  void ReapFinishedWatchdogs();

  // Removal.
  [[nodiscard]] base::Status RemovePath(const std::string& path) const;
  [[nodiscard]] base::Status UninstallPath(std::stop_token stop, const std::string& path);
  [[nodiscard]] base::Status CleanPartialAt(const std::string& path);
  [[nodiscard]] base::Status uninstallWithFallback(std::stop_token stop, const std::string& path);
  [[nodiscard]] base::Status deleteLockedPath(const std::string& path) const;

  const runtime::Context& context_;
  const Options options_;

  // Guarded by agentMutex.
  Record record_;
  state::State state_ = state::State::kIdle;
  std::shared_ptr<base::SignalQueue> force_update_chan_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable_any exited_;  // notified whenever running_ is cleared
  std::shared_ptr<ChildProcess> cmd_;
  std::optional<std::stop_source> cancel_;
  bool running_ = false;
  bool stop_requested_ = false;
  bool needs_restart_ = false;
  bool env_changed_ = false;
  int crash_count_ = 0;
  std::optional<base::MonoTime> last_crash_;
  std::vector<Watchdog> watchdogs_;
  // The new version's process during its start check, and its end within it.
  std::shared_ptr<ChildProcess> on_trial_;
  std::optional<status::ExitInfo> trial_exit_;
  // What the status document shows of the process.
  std::string started_version_;
  std::vector<std::string> environment_names_;
  std::vector<status::ExitInfo> crash_series_;
  std::optional<status::ExitInfo> last_exit_;
  bool last_exit_intentional_ = false;
  std::optional<base::SysTime> crash_loop_since_;
  std::function<void(const status::AgentRecord&)> status_observer_;
  std::function<void()> crash_observer_;
};

// A new agent: Name "agent", the given fields, LastUpdateTS now, state Idle. Logs "New Agent
// application created: <String>". `f` may be null.
[[nodiscard]] std::shared_ptr<Agent> NewApp(std::string id, std::string version,
                                            std::string secretKey, std::string action,
                                            std::string env, std::shared_ptr<base::SignalQueue> f,
                                            const runtime::Context& context, Options options = {});

// The kind table entry through which stored "agent" records become live objects; `context`
// outlives the table and every agent made through it.
[[nodiscard]] AppFactory Kind(const runtime::Context& context, Options options = {});

// Told every change of an agent's live state, with the agent's version and its new state, on the
// thread that made the change (the update loop's, a watchdog's, a stop thread's), possibly while
// that agent's own lock is held: it must not call into the agent. The running service sets one
// for its status line; by default nobody is told. Thread-safe.
using StateObserver = std::function<void(const std::string& version, state::State state)>;
void SetStateObserver(StateObserver observer);

}  // namespace tavik::apps::agent
