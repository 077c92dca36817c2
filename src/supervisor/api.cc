// The supervisor's conversations with the backend about itself: registration, status report and
// the configuration exchange, plus the state save they share.
#include <nlohmann/json.hpp>

#include "api/endpoints.h"
#include "api/request_headers.h"
#include "api/retry_after.h"
#include "api/send_request.h"
#include "settings/settings.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_log.h"
#include "utils/host.h"
#include "utils/masking.h"

namespace tavik::supervisor {

namespace {

using base::Fail;
using base::Wrap;

// Not cached in a static: the package logger is made by another file's static initialiser.
logging::Logger& Log() { return SupervisorLog(); }

}  // namespace

// Builds fresh headers for each exchange, tagged with this supervisor's version under the
// supervisor version header; a failure is handed back as is, and each caller wraps it in its own
// words.
base::Result<api::Headers> Supervisor::createReqHeaders() const {
  return api::CreateReqHeaders(Log(), api::kSupervisorVersionHeader, Version(), Clock());
}

// Writes the state to the state file, with the backup path passed alongside. Registration,
// migration and both halves of the app sync save through here, so their disk failures all read
// "could not save state to disk".
base::Status Supervisor::saveState() {
  if (auto st = State->Persist(Home().StateFile(), Home().StateBackup()); !st) {
    return Fail(Wrap("could not save state to disk", st.error()));
  }
  return {};
}

// Registration POSTs the MAC and version. 200 and 201 store the returned ID together with the MAC
// and save. 409 means the backend already knows this supervisor, so its status is PATCHed under
// the stored ID instead. Any other status fails with the response's status text.
base::Status Supervisor::RegisterToAPI(std::stop_token stop) {
  Log().Info("Registering supervisor to API");
  auto headers = createReqHeaders();
  if (!headers) return Fail(Wrap("failed to create request headers", headers.error()));
  // Read before anything is sent, so a missing MAC means no request reaches the backend.
  auto mac = utils::GetMacAddress();
  if (!mac) return Fail(Wrap("failed to get mac address", mac.error()));
  // Member order is part of the wire format.
  nlohmann::ordered_json body = {{"mac_address", *mac}, {"version", Version()}};
  auto resp = api::SendRequest(HTTP(), stop, State->Env(), "POST", api::kRegisterPath,
                               body.dump(), *headers);
  if (!resp) return Fail(Wrap("failed to send request to api", resp.error()));

  switch (resp->status_code) {
    case 200:
    case 201: {
      auto record = api::res::DecodeSupervisor(resp->body);
      if (!record) return Fail(Wrap("failed to decode response body", record.error()));
      // The backend's numeric ID is kept as decimal text, e.g. 42 becomes "42"; UpdateStatus
      // builds its path from this text.
      State->SetSupervisorID(std::to_string(record->ID));
      // Keeping the MAC with the ID is what MigrateRegistrationIfNeeded looks for: an ID stored
      // without a MAC is cleared there.
      State->SetMacAddress(*mac);
      State->SetPersistRequired(true);
      if (auto st = saveState(); !st) return Fail(Wrap("failed to save state", st.error()));
      Log().Info("Supervisor registered with ID {}", State->SupervisorID());
      return {};
    }
    case 409:
      Log().Warning("Supervisor already exists, updating status");
      if (auto st = UpdateStatus(stop); !st) {
        return Fail(Wrap("failed to update supervisor status", st.error()));
      }
      return {};
    default:
      return Fail(base::Errorf("failed to register supervisor: {}", resp->status));
  }
}

// Only a 200 counts as success. The error for any other status carries the response body as well
// as the status, unlike registration's.
base::Status Supervisor::UpdateStatus(std::stop_token stop) {
  Log().Info("Updating supervisor status");
  auto headers = createReqHeaders();
  if (!headers) return Fail(Wrap("failed to create request headers", headers.error()));
  nlohmann::ordered_json body = {{"status", "installed"}, {"version", Version()}};
  auto resp = api::SendRequest(HTTP(), stop, State->Env(), "PATCH",
                               api::StatusPath(State->SupervisorID()), body.dump(), *headers);
  if (!resp) return Fail(Wrap("failed to send request to api", resp.error()));
  if (resp->status_code != 200) {
    return Fail(base::Errorf("failed to update supervisor status: {}. Body: {}", resp->status,
                             resp->body));
  }
  Log().Info("Supervisor status updated");
  return {};
}

// The body comes from BuildConfigRequest with the caller's reason. A non-200 answer fails and may
// carry a retry-after wait; a 200 answer that does not decode also fails.
base::Result<api::res::POSTSupervisorConfig> Supervisor::GetConfig(std::stop_token stop,
                                                                   std::string_view reason) {
  Log().Info("Getting supervisor config");
  auto headers = createReqHeaders();
  if (!headers) return Fail(Wrap("failed to create request headers", headers.error()));
  auto body = BuildConfigRequest(reason);
  if (!body) return Fail(Wrap("error forging config request", body.error()));
  // The body is logged only after MaskSensitive, never raw.
  Log().Info("Sending request to API, body: {}", utils::MaskSensitive(*body));
  auto resp = api::SendRequest(HTTP(), stop, State->Env(), "POST", api::kConfigPath, *body,
                               *headers);
  if (!resp) return Fail(Wrap("failed to send request to api", resp.error()));
  if (resp->status_code != 200) {
    base::Error error =
        base::Errorf("failed to get supervisor config: {}. Body: {}", resp->status, resp->body);
    // A backend that is overloaded or down for a while may say when to come back.
    if (auto wait = api::RequestedWait(*resp, Clock().Now())) {
      error = std::move(error).WithRetryAfter(*wait);
    }
    return Fail(std::move(error));
  }
  auto config = api::res::DecodeSupervisorConfig(resp->body);
  if (!config) return Fail(Wrap("failed to decode response body", config.error()));
  Log().Info("Supervisor config received");
  return config;
}

// Acts only on a state that holds an ID but no MAC. Clearing the ID and saving makes the state
// read as unregistered. An empty ID, or a stored MAC, returns at once with nothing saved.
base::Status Supervisor::MigrateRegistrationIfNeeded() {
  if (State->SupervisorID().empty() || !State->MacAddress().empty()) return {};
  Log().Warning(
      "Migrating supervisor registration: no MAC address stored, clearing ID to re-register "
      "with correct physical MAC");
  State->SetSupervisorID("");
  State->SetPersistRequired(true);
  if (auto st = saveState(); !st) {
    return Fail(Wrap("failed to persist migration state", st.error()));
  }
  Log().Info("Supervisor ID cleared, will re-register now");
  return {};
}

}  // namespace tavik::supervisor
