// Removal of a first-generation installation ("/Library/TavikAgent"), run at every service start
// outside container mode.
#pragma once

#include <string>

#include "base/error.h"

namespace tavik::v1 {

inline constexpr std::string_view kInstallDir = "/Library/TavikAgent";
inline constexpr std::string_view kLaunchdLabel = "com.tavik.agent";

// Runs {dir}/uninstall when it is an executable file; when it cannot be run or fails, removes the
// first-generation job with `launchctl remove com.tavik.agent` and returns that command's failure.
// Success when there is no first-generation installation.
[[nodiscard]] base::Status UninstallSupervisor(const std::string& dir = std::string(kInstallDir));

}  // namespace tavik::v1
