#include "cli/deps.h"

#include "api/send_request.h"
#include "settings/settings.h"

namespace tavik::cli {

base::Result<std::string> Home(const Deps& deps) {
  if (!deps.home.empty()) return deps.home;
  const auto& home = settings::SupervisorHome();
  if (!home) return base::Fail(home.error());
  return *home;
}

base::Result<std::pair<std::string, std::string>> StatePaths(const Deps& deps) {
  if (!deps.state_path.empty()) return std::pair{deps.state_path, deps.backup_path};
  return settings::GetDiskStatePaths();
}

api::HTTPClient& HTTP(const Deps& deps) {
  return deps.http != nullptr ? *deps.http : api::DefaultHTTPClient();
}

}  // namespace tavik::cli
