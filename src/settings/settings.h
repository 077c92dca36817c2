// Process-wide settings, each computed once at first use and cached for the life of the process.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavik::settings {

// The flavour word: "linux" or "darwin" (fixed at build time).
[[nodiscard]] std::string_view OS();

// True exactly when TAVIK_DOCKER is "yes".
[[nodiscard]] bool IsDocker();

// True exactly when TAVIK_LOCAL is "yes" (read at every call): a development run that never
// installs another supervisor version.
[[nodiscard]] bool IsLocalMode();

// The test-only settings, honoured by test-settings builds only (build::kTestSettings) and read
// at every call. TestDuration: the environment variable `name` as a positive whole number of
// milliseconds, nullopt when unset, malformed or in the product. TestSetting: its value, empty
// when unset or in the product.
[[nodiscard]] std::optional<base::Duration> TestDuration(const char* name);
[[nodiscard]] std::string TestSetting(const char* name);

// The home directory that follows from an executable path `argv0` started in `cwd` (pure).
[[nodiscard]] std::string HomeFromExecutablePath(std::string_view argv0, std::string_view cwd);

// True when `name` contains a dotted decimal triple without leading zeros anywhere.
[[nodiscard]] bool ContainsVersion(std::string_view name);

}  // namespace tavik::settings
