// The cli package's logger, shared by its commands.
#pragma once

#include "logging/logger.h"

namespace tavik::cli {

// Namespace "cli", prefix "[<pid>] CLI: ".
logging::Logger& CliLog();

}  // namespace tavik::cli
