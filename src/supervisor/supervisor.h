// The supervisor core: the object the supervisor's operations hang off, shared by the service
// body (until the update loop starts), the update loop and the stop-channel task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "api/res/res.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/notification.h"
#include "base/signal_queue.h"
#include "state/internal_state.h"
#include "utils/processes.h"

namespace tavik::supervisor {

// Threading: the update loop's thread is the only one that changes the state while the service
// runs; the service body uses the object only before the loop starts, and the stop-channel task
// only through StopAllApps.
class Supervisor {
 public:
  // What the operations talk to; defaults are the real ones. Both must outlive the object.
  struct Deps {
    api::HTTPClient* http = nullptr;  // null: api::DefaultHTTPClient()
    base::Clock* clock = nullptr;     // null: base::RealClock()
  };

  explicit Supervisor(std::shared_ptr<state::InternalState> state);
  Supervisor(std::shared_ptr<state::InternalState> state, Deps deps);

  // The loaded state (never null).
  std::shared_ptr<state::InternalState> State;
  // Unconfirmed take-overs by version, in memory only.
  std::map<std::string, int> UpgradeAttempts;
  // Notified by the service body's stop-channel task when the service context ends.
  std::shared_ptr<base::Notification> StopServiceChan;
  // The update loop's force-update queue, handed to every application; set by RunAsync.
  std::shared_ptr<base::SignalQueue> ForceUpdateChan;

  [[nodiscard]] api::HTTPClient& HTTP() const;
  [[nodiscard]] base::Clock& Clock() const;

  // The running supervisor's version.
  [[nodiscard]] static std::string Version();

  // ---- Registration, status and configuration ------------------------------------------------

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
  // runs; a single one is left alone. Kill failures are only logged. Fails with "could not get
  // processes: ..." when the process list cannot be read.
  [[nodiscard]] base::Status CheckAndFixDuplicateAgents(std::stop_token ctx);

  // The log upload after a failed agent removal, called with the reason "uninstall_failed_agent".
  // Null until the log-upload operation is wired in; the upload is then skipped with a WARNING.
  std::function<base::Status(std::stop_token, const std::string& reason)> UploadLogsAfterFailure;

  // The host's process list for the duplicate check; null means utils::GetAllProcesses.
  std::function<base::Result<std::vector<utils::Process>>(std::stop_token)> ListProcesses;

  // ---- Log upload and housekeeping --------------------------------------------------------------

  // ---- Self-upgrade and removal -----------------------------------------------------------------

 private:
  Deps deps_;
};

}  // namespace tavik::supervisor
