// Removal of the running supervisor version on the backend's instruction.
#include "platform/command.h"
#include "supervisor/self_upgrade.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_log.h"
#include "supervisor/upgrade_internal.h"
#include "utils/clean_path.h"

namespace tavik::supervisor {

base::Status SelfUpgrade::Uninstall() {
  auto& log = SupervisorLog();
  log.Info("Uninstalling supervisor");
  const settings::HomeLayout& home = s_.Home();
  // The running version's own executable, not the link: the link may name another version.
  std::vector<std::string> argv = {home.VersionExecutable(Supervisor::Version()), "-service",
                                   "uninstall"};
  log.Info("Running cmd '{}'", platform::JoinArgs(argv));
  // Not waited for: the command stops this service, and with it this process.
  return internal::StartDetached(argv);
}

}  // namespace tavik::supervisor
