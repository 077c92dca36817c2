// The daemon package's logger.
#pragma once

#include "logging/logger.h"

namespace tavik::daemon {

// Namespace "daemon", prefix "[<pid>] Daemon: ".
logging::Logger& DaemonLog();

}  // namespace tavik::daemon
