// The interface through which the supervisor core drives every managed application ("agent",
// "chromium"), and the maps the state store keeps them in.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/options/supervisor.h"
#include "apps/instruction_hold.h"
#include "base/error.h"
#include "base/signal_queue.h"

namespace tavik::api::res {
// One instruction of the configuration response (defined with the response records).
struct AppConfig;
}  // namespace tavik::api::res

namespace tavik::apps {

// A managed application: its stored record (what the state file keeps) plus its live fields
// (process handle, locks, state, force-update channel), which are never stored.
//
// Threading: the operations are called from the update loop's thread, except Stop at service
// shutdown (one thread per application) and the implementation's own watchdog threads; each
// implementation guards its fields with its own locks, so every operation is safe to call
// concurrently with the others. Objects live in the state's map for the whole process: a reload
// of the state file refreshes their stored fields in place and never replaces them.
class App {
 public:
  virtual ~App() = default;

  // Asks the update loop for an immediate poll with a non-blocking send on the force-update
  // channel. Without a channel it logs and does nothing; a full channel drops the signal with a
  // log line.
  virtual void ForceUpdate() = 0;

  // This application's entry in the configuration request: a JSON object.
  [[nodiscard]] virtual nlohmann::json ForgeConfigRequest() = 0;

  // The application's name and key everywhere ("agent", "chromium").
  [[nodiscard]] virtual std::string GetName() const = 0;

  // The record's version: the version reported as installed.
  [[nodiscard]] virtual std::string GetVersion() const = 0;

  // Brings the record's version onto the host and into use. `stop` cancels the work.
  [[nodiscard]] virtual base::Status Install(std::stop_token stop,
                                             const api::options::Supervisor& options) = 0;

  // Carries out the record's last instructed action ("install", "uninstall", "stop"). Called on
  // every poll with the same action until the backend changes it, so every action is idempotent.
  // An empty action logs "No action to perform" at WARNING; an unknown one logs "Unknown Action
  // <action>" at ERROR; both count as success.
  [[nodiscard]] virtual base::Status PerformAction(std::stop_token stop,
                                                   const api::options::Supervisor& options) = 0;

  // Attaches the update loop's force-update channel (may be null: no channel).
  virtual void SetForceUpdateChan(std::shared_ptr<base::SignalQueue> channel) = 0;

  // Starts the application's process if it has one and it is not running.
  [[nodiscard]] virtual base::Status Start(std::stop_token stop) = 0;

  // Ends the application's process, if any; returns when it has ended or after the
  // application's own time-out. `force` kills instead of asking.
  virtual void Stop(std::stop_token stop, bool force) = 0;

  // Removes the application from the host.
  [[nodiscard]] virtual base::Status Uninstall(std::stop_token stop) = 0;

  // Takes over an instruction: at least its action, version and checksum, the environment name
  // `env`, and the current time as the record's last update time.
  virtual void Update(const api::res::AppConfig& config, std::string_view env) = 0;

  // The stored record, as it appears under the application's name in the state file's "apps"
  // object, with the record's members in their fixed order.
  [[nodiscard]] virtual base::Result<nlohmann::ordered_json> MarshalJSON() const = 0;

  // Decodes a stored record onto this object: members present replace the fields' values,
  // members absent leave them as they are, unknown members are ignored, and a map member adds
  // its entries to the existing map (replacing equal names). A member of the wrong JSON type
  // fails the decoding; the object is then left unchanged. Live fields are never touched.
  [[nodiscard]] virtual base::Status UnmarshalJSON(const nlohmann::json& record) = 0;

  // The failed tries in a row of the application's instruction and their hold
  // (instruction_hold.h); empty for a kind that keeps none.
  [[nodiscard]] virtual InstructionHold Hold() const { return {}; }
  // The operator asked for a poll: a hold ends at once, so that the poll tries the instruction.
  // Returns whether one was held.
  virtual bool ReleaseHold() { return false; }
};

// The live applications by name, in ascending order of name.
using AppMap = std::map<std::string, std::shared_ptr<App>, std::less<>>;

}  // namespace tavik::apps
