// The version file that an application kind keeps in its folder ("current_version.txt").
#pragma once

#include <string>
#include <string_view>

#include "logging/logger.h"

namespace tavik::apps {

inline constexpr std::string_view kVersionFileName = "current_version.txt";

// The installed version recorded in `folder`'s version file, trimmed of white space: "" when the
// file does not exist (logged "No <app> installed, no version file found at <path>"), "unknown"
// when it cannot be read (logged at WARNING). Found versions are logged. Thread-safe.
[[nodiscard]] std::string ReadVersionFile(logging::Logger& log, std::string_view app,
                                          const std::string& folder);

}  // namespace tavik::apps
