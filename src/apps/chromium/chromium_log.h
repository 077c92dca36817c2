// The chromium package's logger, shared by its operations.
#pragma once

#include "logging/logger.h"

namespace tavik::apps::chromium {

// Namespace "chromium", prefix "[<pid>] (App) Chromium: ".
logging::Logger& ChromiumLog();
// The same, under the short name the package's sources use.
inline logging::Logger& log = ChromiumLog();

}  // namespace tavik::apps::chromium
