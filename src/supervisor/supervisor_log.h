// The supervisor package's logger, shared by all its operations.
#pragma once

#include "logging/logger.h"

namespace tavik::supervisor {

// Namespace "supervisor", prefix "[<pid>] Supervisor: ".
logging::Logger& SupervisorLog();

}  // namespace tavik::supervisor
