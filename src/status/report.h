// The operator's report of `-status`: what this executable, the service manager, the link, the
// state file, the status document and the latest incident say, as plain lines for a person or as
// one JSON document for scripts. The report is built from values gathered beforehand; keys are
// masked when gathered, so no secret ever reaches the renderers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "status/incidents.h"
#include "status/status_document.h"

namespace tavik::status {

struct Report {
  std::string version;  // this executable's
  // Whether downloaded packages are signature-checked, and against which keys.
  std::string package_signatures;

  // The service manager's view: "running", "stopped", "not installed" or "unknown".
  std::string service_state;
  int service_pid = 0;
  std::string service_manager;  // "linux-systemd", "darwin-launchd"
  std::string service_error;    // why the state is unknown

  // The version the link {home}/TavikSupervisorService names ("" when it names none), and its
  // target ("" when there is no link).
  std::string link_version;
  std::string link_target;

  // From the state file.
  std::string state_error;  // why it could not be read, "" when it was
  std::string supervisor_id;
  std::string environment;
  std::string mac_address;
  std::string deployment_key_masked;
  bool has_agent = false;
  std::string agent_id;
  std::string agent_key_masked;
  std::string agent_instructed_version;
  std::string agent_action;
  std::string agent_installed_version;  // the version file's, "" when none
  bool has_browser = false;
  std::string browser_version;
  // Version -> when skipped; none when that moment is outside the years a SysTime holds.
  std::map<std::string, std::optional<base::SysTime>> skipped_versions;

  // Instructions of the applications that failed in a row, from the state file: held ones (with
  // their next try) and ones on their way to a hold.
  struct HeldInstruction {
    std::string application;
    std::string instruction;  // "install 2.0.0 (checksum ***...abcde)"
    int failures = 0;         // failed tries in a row
    std::string last_error;
    std::optional<base::SysTime> next_try;  // none: not held (yet)
  };
  std::vector<HeldInstruction> held_instructions;

  // The service's status document, or why it could not be read.
  std::optional<StatusDocument> document;
  std::string document_error;

  std::optional<Incident> latest_incident;

  // The proxy the service uses: the proxy variables its installed definition gives it, masked,
  // and the route each of the service's two servers takes under them.
  struct Route {
    std::string url;
    std::string proxy;  // the proxy's URL, masked; "" when direct
    std::string text;   // "via http://proxy:3128 (HTTPS_PROXY)", "direct (no HTTPS_PROXY or ...)"
  };
  struct Proxy {
    std::string definition;  // "unit" or "job": the kind of the service's definition
    // Where the variables come from: the running process (`pid`, its environment) or the
    // installed definition (pid 0); `source` says it in words.
    int pid = 0;
    std::string source;
    std::vector<std::pair<std::string, std::string>> variables;  // values masked
    Route api;
    Route download;
  };
  std::optional<Proxy> proxy;  // nullopt: no definition installed, or `proxy_error`
  std::string proxy_error;     // why neither the process nor the definition could be read

  base::SysTime now;
};

// How long a skipped version stays skipped.
inline constexpr std::chrono::hours kSkipDuration{24};

// The report as plain lines, each ending in a line feed.
[[nodiscard]] std::string RenderText(const Report& report);
// The report as one JSON object (the status document under "status_document").
[[nodiscard]] nlohmann::ordered_json RenderJSON(const Report& report);

}  // namespace tavik::status
