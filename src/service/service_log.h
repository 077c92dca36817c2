// The service package's logger, shared by all its operations.
#pragma once

#include "logging/logger.h"

namespace tavik::service {

// Namespace "service", prefix "[<pid>] Service: ".
logging::Logger& ServiceLog();

}  // namespace tavik::service
