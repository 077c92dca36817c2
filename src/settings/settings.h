// Process-wide settings, each computed once at first use and cached for the life of the process.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::settings {

// The flavour word: "linux" or "darwin" (fixed at build time).
[[nodiscard]] std::string_view OS();

// True exactly when TAVIK_DOCKER is "yes".
[[nodiscard]] bool IsDocker();

// The home directory that follows from an executable path `argv0` started in `cwd` (pure).
[[nodiscard]] std::string HomeFromExecutablePath(std::string_view argv0, std::string_view cwd);

// True when `name` contains a dotted decimal triple without leading zeros anywhere.
[[nodiscard]] bool ContainsVersion(std::string_view name);

}  // namespace tavik::settings
