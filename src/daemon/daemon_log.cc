/*
 * Holds the daemon package's single logger, created during static initialisation.
 */
#include "daemon/daemon_log.h"

namespace tavik::daemon {

namespace {
logging::Logger& log = logging::NewPackageLogger("daemon", "Daemon");
}  // namespace

logging::Logger& DaemonLog() { return log; }

}  // namespace tavik::daemon
