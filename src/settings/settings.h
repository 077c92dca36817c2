// Process-wide settings, each computed once at first use and cached for the life of the process.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavik::settings {

// The supervisor's home directory: TAVIK_HOME when set and not empty, otherwise the directory of
// the path the executable was started by (made absolute), or that directory's parent when its
// name contains a version (a dotted triple of decimal numbers without leading zeros). Fails only
// when the working directory cannot be determined.
[[nodiscard]] const base::Result<std::string>& SupervisorHome();

// The state file and its backup: {home}/db.local and {home}/db.local.back.
[[nodiscard]] base::Result<std::pair<std::string, std::string>> GetDiskStatePaths();

// The flavour word: "linux" or "darwin" (fixed at build time).
[[nodiscard]] std::string_view OS();

// True exactly when TAVIK_DOCKER is "yes".
[[nodiscard]] bool IsDocker();

// The home directory that follows from an executable path `argv0` started in `cwd` (pure).
[[nodiscard]] std::string HomeFromExecutablePath(std::string_view argv0, std::string_view cwd);

// True when `name` contains a dotted decimal triple without leading zeros anywhere.
[[nodiscard]] bool ContainsVersion(std::string_view name);

}  // namespace tavik::settings
