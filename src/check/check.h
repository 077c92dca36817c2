// The connection diagnosis of `-check`: the way to the API and to the download server taken
// step by step (the route the proxy variables choose, name resolution, TCP connection, the proxy's
// tunnel, TLS with what the server presented, an HTTP answer and the clock against its Date), then
// what the host needs beside (free space for the next download, the state file, the service).
// Each step ends ok, with a warning, failed, or is skipped after an earlier failure; a warning or
// a failure comes with a remedy. Nothing it sends changes what the backend knows of the host: one
// GET of the API's base URL and one HEAD of the next package, no registration, poll or report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/service_manager.h"
#include "transfer/connection_probe.h"
#include "transfer/proxy.h"

namespace tavik::check {

enum class Outcome { kOk, kWarning, kFailed, kSkipped };

struct Step {
  std::string target;  // "api", "download", "host" or "signing"
  std::string name;    // "route", "name resolution", "TCP connect", "proxy tunnel", "TLS", ...
  Outcome outcome = Outcome::kOk;
  std::string detail;
  std::string remedy;  // for warnings and failures
};

struct Report {
  std::string api_url;
  std::string download_url;
  std::string proxy_source;  // where the proxy variables came from
  std::vector<Step> steps;
  // Every step ok (or skipped, for a step that does not apply).
  [[nodiscard]] bool Ok() const;
};

// The network operations of a diagnosis; RealNetwork gives the transfer package's probes.
struct Network {
  std::function<transfer::ResolveResult(const std::string& host)> resolve;
  std::function<transfer::ConnectResult(const std::vector<std::string>& addresses, int port)>
      connect;
  std::function<transfer::TLSProbe(const std::string& url, const std::string& proxy)> tls;
  // Redirects followed, each hop through the proxy `environment` chooses for it.
  std::function<transfer::HTTPProbe(const std::string& method, const std::string& url,
                                    const transfer::ProxyEnvironment& environment)>
      http;
};

// The probes with the product's trusted roots and these bounds per step.
[[nodiscard]] Network RealNetwork(transfer::ProbeTrust trust,
                                  std::chrono::milliseconds step_timeout);

struct Inputs {
  std::string api_url;        // the API's base URL
  std::string download_url;   // the next agent package, else the download server's base URL
  std::string download_what;  // what that is, "the agent 1.2.3 package"; "" for the base URL
  // The proxy variables the service has, and where they come from ("the installed unit", ...).
  transfer::ProxyEnvironment proxy_environment;
  std::string proxy_source;
  // This process's own, for the hint when they would choose another route.
  transfer::ProxyEnvironment own_environment;
  // The trusted roots' file ("" for the built-in set), named in the remedy for an unknown root.
  std::string trust_file;
  std::string flavour = "linux";  // "linux" or "darwin": how to add a root
  // The home directory and its free bytes.
  std::string home;
  std::function<base::Result<std::uint64_t>()> free_bytes;
  // The state file: its path, whether it exists, and how loading it went.
  std::string state_path;
  bool state_exists = false;
  base::Status state_load;
  // The service manager's view of the service.
  std::function<base::Result<platform::ServiceView>()> service_view;
  std::string manager_name;
  // A supervisor that holds the home's single-instance lock while the service manager runs none
  // (started in the foreground, or in a container without a service manager): its PID.
  std::function<std::optional<int>()> unmanaged_supervisor;
  std::string program = "TavikSupervisorService";  // for remedies
  std::function<base::SysTime()> now;
};

// The most the host's clock may differ from the server's before the check warns.
inline constexpr std::chrono::seconds kClockTolerance{60};
// The space a download needs, as a multiple of its size: the package and its extraction.
inline constexpr std::uint64_t kDownloadSpaceFactor = 3;
// The least free space the home needs, downloads aside (logs, state, status).
inline constexpr std::uint64_t kMinFreeBytes = std::uint64_t{64} << 20;

[[nodiscard]] Report Diagnose(const Inputs& inputs, const Network& network);

// One line per step ("  TLS              FAILED   <detail>; remedy: <remedy>") under a heading
// per target, and a last line with the result.
[[nodiscard]] std::string RenderText(const Report& report);
// {"ok", "api_url", "download_url", "proxy_source", "steps": [{"target", "step", "status",
// "detail", "remedy"}]}; status is "ok", "warning", "failed" or "skipped".
[[nodiscard]] nlohmann::ordered_json RenderJSON(const Report& report);

// Parses an HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"); nullopt otherwise.
[[nodiscard]] std::optional<base::SysTime> ParseHTTPDate(std::string_view text);

}  // namespace tavik::check
