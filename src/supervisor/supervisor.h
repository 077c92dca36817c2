// The supervisor core: the object the supervisor's operations hang off, shared by the service
// body (until the update loop starts), the update loop and the stop-channel task.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "api/http_client.h"
#include "api/res/res.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/notification.h"
#include "base/signal_queue.h"
#include "state/internal_state.h"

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

  // ---- Log upload and housekeeping --------------------------------------------------------------

  // ---- Self-upgrade and removal -----------------------------------------------------------------

 private:
  Deps deps_;
};

}  // namespace tavik::supervisor
