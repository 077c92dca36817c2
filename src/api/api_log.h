// The api package's logger, shared by its operations.
#pragma once

#include "logging/logger.h"

namespace tavik::api {

// Namespace "api", prefix "[<pid>] api: ".
logging::Logger& APILog();

}  // namespace tavik::api
