/*
 * Resolves the commands' home directory, state file paths and HTTP client from Deps, each with a
 * fallback.
 */
#include "cli/deps.h"

#include "api/send_request.h"
#include "settings/home_layout.h"

namespace tavik::cli {

base::Result<std::string> Home(const Deps& deps) {
  if (deps.home.empty()) return base::Fail(base::Errorf("the supervisor home is not set"));
  return deps.home;
}

base::Result<std::pair<std::string, std::string>> StatePaths(const Deps& deps) {
  // An explicit state path wins and is paired with backup_path as given; otherwise both come from
  // the home layout.
  if (!deps.state_path.empty()) return std::pair{deps.state_path, deps.backup_path};
  auto home = Home(deps);
  if (!home) return base::Fail(home.error());
  settings::HomeLayout layout(*home);
  return std::pair{layout.StateFile(), layout.StateBackup()};
}

api::HTTPClient& HTTP(const Deps& deps) {
  return deps.http != nullptr ? *deps.http : api::DefaultHTTPClient();
}

}  // namespace tavik::cli
