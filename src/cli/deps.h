// What the credential and enrolment commands talk to, with the process's own defaults.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "api/http_client.h"
#include "base/error.h"

namespace tavik::cli {

// The supervisor home is required; the other members, when empty or null, are the process's own:
// the home's state file paths, api::DefaultHTTPClient() and the operating system's host name.
// Pointers must outlive the call.
struct Deps {
  std::string home;
  std::string state_path;
  std::string backup_path;
  api::HTTPClient* http = nullptr;
  std::function<base::Result<std::string>()> hostname;
};

// The supervisor home of `deps`. Error: "the supervisor home is not set".
[[nodiscard]] base::Result<std::string> Home(const Deps& deps);
// The state file and its backup of `deps`.
[[nodiscard]] base::Result<std::pair<std::string, std::string>> StatePaths(const Deps& deps);
// The HTTP client of `deps`.
[[nodiscard]] api::HTTPClient& HTTP(const Deps& deps);

}  // namespace tavik::cli
