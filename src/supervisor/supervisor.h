// The supervisor core: the object the supervisor's operations hang off, shared by the service
// body (until the update loop starts), the update loop and the stop-channel task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_client.h"
#include "api/res/res.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/notification.h"
#include "base/signal_queue.h"
#include "runtime/context.h"
#include "settings/home_layout.h"
#include "state/internal_state.h"
#include "status/recorder.h"
#include "supervisor/status_board.h"

namespace tavik::supervisor {

class SelfUpgrade;

// Threading: the update loop's thread is the only one that changes the state while the service
// runs; the service body uses the object only before the loop starts, and the stop-channel task
// only through StopAllApps.
class Supervisor {
 public:
  // The operations talk to the context's HTTP client, clock and process list; the self-upgrade
  // works in its home. `context` outlives the object.
  Supervisor(std::shared_ptr<state::InternalState> state, const runtime::Context& context);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The loaded state (never null).
  std::shared_ptr<state::InternalState> State;
  // Unconfirmed take-overs by version, in memory only.
  std::map<std::string, int> UpgradeAttempts;
  // Notified by the service body's stop-channel task when the service context ends.
  std::shared_ptr<base::Notification> StopServiceChan;
  // The update loop's force-update queue, handed to every application; set by RunAsync.
  std::shared_ptr<base::SignalQueue> ForceUpdateChan;
  // What the service is doing (never null): written by the update loop, read by the service's
  // status line and watchdog.
  std::shared_ptr<StatusBoard> Board = std::make_shared<StatusBoard>();
  // The service's status document; set by RunAsync (null in command-line runs).
  std::shared_ptr<status::StatusRecorder> StatusFile;

  [[nodiscard]] api::HTTPClient& HTTP() const { return context_.http; }
  [[nodiscard]] base::Clock& Clock() const { return context_.clock; }

  // The running supervisor's version.
  [[nodiscard]] static std::string Version();

  // ---- Registration, status and configuration ------------------------------------------------
  // All of these run on the update loop's thread (or in a command-line process) and change the
  // state without a lock. Requests go to the state's environment through HTTP(), signed with the
  // supervisor's request headers; `stop` cancels a request in flight.

  // Registers this host under the MAC address of its outbound interface. 200/201: stores the
  // answered ID and the MAC address sent, and saves the state. 409 (already registered): sends a
  // status report instead and stores nothing. Errors: "failed to create request headers: ...",
  // "failed to get mac address: ...", "failed to send request to api: ...", "failed to decode
  // response body: ...", "failed to save state: ..." (the ID then stays in memory), "failed to
  // update supervisor status: ..." (409 path), "failed to register supervisor: <status text>".
  [[nodiscard]] base::Status RegisterToAPI(std::stop_token stop);

  // Reports "installed" and the running version for the stored ID (used as stored, even empty).
  // Errors: "failed to create request headers: ...", "failed to send request to api: ...",
  // "failed to update supervisor status: <status text>. Body: <body>" for any status but 200.
  [[nodiscard]] base::Status UpdateStatus(std::stop_token stop);

  // Sends the configuration request with `reason` ("starting", "interval", "external_trigger")
  // and returns the decoded answer. Errors: "failed to create request headers: ...", "error
  // forging config request: ...", "failed to send request to api: ...", "failed to decode
  // response body: ...", "failed to get supervisor config: <status text>. Body: <body>"; the
  // latter carries the answer's Retry-After wait (Error::RetryAfter) when a 429 or 503 has one.
  [[nodiscard]] base::Result<api::res::POSTSupervisorConfig> GetConfig(std::stop_token stop,
                                                                       std::string_view reason);

  // The configuration request's body: "applications" (the supervisor's own entry, then every
  // application's ForgeConfigRequest under its name, by ascending name), the machine description
  // ("cpu_cores", "disk_space_free_bytes", "memory_total_bytes", "cpu_arch", "hostname",
  // "os_type", "os_version") and "request_reason", in this order. Runs the OS version lookup
  // each time. Fails only when the body cannot be encoded.
  [[nodiscard]] base::Result<std::string> BuildConfigRequest(std::string_view reason);

  // The supervisor's own entry of "applications": "current_version", "id" (the stored ID as a
  // number, 0 when empty or not decimal) and "status" "installed".
  [[nodiscard]] nlohmann::json ForgeConfigRequest() const;

  // Registrations of earlier versions stored an ID without a MAC address: such an ID is cleared
  // and the state saved, so that the next registration stores both. Does nothing otherwise.
  // Error: "failed to persist migration state: ...".
  [[nodiscard]] base::Status MigrateRegistrationIfNeeded();

 private:
  // Persists the state to the state file and its backup when it is marked changed.
  // Error: "could not save state to disk: ...".
  [[nodiscard]] base::Status saveState();
  // The signed headers of the supervisor's own requests (version header and bearer token).
  // Error: "failed to sign jwt: ...".
  [[nodiscard]] base::Result<api::Headers> createReqHeaders() const;

 public:

  // ---- Applications ----------------------------------------------------------------------------

  // Brings the applications in line with a configuration response: every instruction goes to the
  // application it names (the browser is created when first named; "supervisor" is skipped), the
  // state is saved, then every application carries out its action and an agent whose uninstall
  // succeeded leaves the state, which is saved again. Fails with "error loading API response
  // into state: ..." (nothing is performed then) or "error performing app actions: ..." holding
  // every failure of the walk joined by ": " (each still testable with Error::Is). Runs on the
  // update loop's thread; may block for minutes.
  [[nodiscard]] base::Status SyncApps(std::stop_token ctx,
                                      const api::res::POSTSupervisorConfig& config);

  // Stops every application at once, one thread each, and returns when all have stopped (at
  // most the slowest Stop, 15 s for the agent). Safe on the stop-channel task while the update
  // loop finishes its cycle.
  void StopAllApps(std::stop_token ctx);

  // Kills every process named "tavik-agent" but the supervisor's own agent when more than one
  // runs; a single one is left alone. A listed process is killed only while its id still names
  // it (platform::SignalListedProcess). Kill failures are only logged. Fails with "could not get
  // processes: ..." when the process list cannot be read.
  [[nodiscard]] base::Status CheckAndFixDuplicateAgents(std::stop_token ctx);
  // The same for any number: kills every process named "tavik-agent" but the supervisor's own
  // agent, for before the supervisor starts its own (at start-up an agent left by a killed
  // predecessor is the only one). Same errors.
  [[nodiscard]] base::Status EndForeignAgents(std::stop_token ctx);

 private:
  // SyncApps' halves: the instructions taken over (and the state saved), then the actions.
  [[nodiscard]] base::Status updateApps(std::stop_token ctx,
                                        const api::res::POSTSupervisorConfig& config);
  [[nodiscard]] base::Status performAppActions(std::stop_token ctx);
  // A new application for a name the state lacks: only "chromium" can be made this way.
  // Kills the foreign agents when more than `tolerated` agent processes run.
  [[nodiscard]] base::Status endForeignAgents(std::stop_token ctx, std::size_t tolerated);
  [[nodiscard]] base::Result<std::shared_ptr<apps::App>> createApp(
      const std::string& name, const api::res::AppConfig& config);

 public:

  // ---- Log upload and housekeeping --------------------------------------------------------------

  // Sends the last 200 lines of the newest "tavik-supervisor-*.log" under {home}/logs to the
  // backend ("POST /agent/supervisor/<id>/logs/", signed) with `reason` and a little context.
  // Errors: "failed to read logs: ..." (nothing sent), "failed to marshal log request: ...",
  // "failed to create request headers: ...", "failed to send logs to API: ...", "API returned
  // non-OK status: <code>" (anything but 200 and 201). Called on the update loop's thread.
  [[nodiscard]] base::Status UploadLogs(std::stop_token ctx, const std::string& reason);

  // Removes every entry of {home}/logs whose name contains neither "tavik-supervisor-<running
  // version>" nor "tavik-supervisor-<previous_version>" (one removal each: a directory that is not
  // empty stays). Failures are logged at ERROR, never returned. Called on the service body's
  // thread, before the update loop starts.
  void CleanLogs(const std::string& previous_version);

  // ---- Home and self-upgrade --------------------------------------------------------------------

  // Where and how the self-upgrade works. The defaults are the product's; tests and the
  // development tools point them elsewhere. Set before the update loop starts.
  struct UpgradeSettings {
    std::string os;              // flavour word "linux" or "darwin"; empty: settings::OS()
    std::string arch;            // processor word; empty: this build's ("amd64", "arm64")
    std::optional<bool> docker;  // unset: settings::IsDocker()
    // Replaces the process image with `executable`, keeping this process's arguments and
    // environment; returns only on failure. Empty: execv() with /proc/self/cmdline.
    std::function<base::Status(const std::string& executable)> exec;
  };
  UpgradeSettings Upgrade;

  // The supervisor's home (the context's), where the state file, the logs and every version live.
  [[nodiscard]] const settings::HomeLayout& Home() const { return context_.home; }

  // The self-upgrade and removal of this supervisor (self_upgrade.h), with its steps.
  [[nodiscard]] SelfUpgrade& Upgrader() { return *upgrader_; }
  // The self-upgrade's entry points (SelfUpgrade::ProcessInstructions, Install, Uninstall).
  [[nodiscard]] base::Status ProcessInstructions(std::stop_token ctx,
                                                 const api::res::POSTSupervisorConfig& config);
  [[nodiscard]] base::Status Install(std::stop_token ctx, const api::res::AppConfig& config);
  [[nodiscard]] base::Status Uninstall();

 private:
  const runtime::Context& context_;
  std::unique_ptr<SelfUpgrade> upgrader_;
};

}  // namespace tavik::supervisor
