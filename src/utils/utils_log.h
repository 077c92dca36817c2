// The utils package's logger, shared by all its operations.
#pragma once

#include "logging/logger.h"

namespace tavik::utils {

// Namespace "utils", prefix "[<pid>] Utils: ".
logging::Logger& UtilsLog();

}  // namespace tavik::utils
