// The running supervisor's version.
#pragma once

#include <string_view>

#include "build_config.h"

namespace tavik::state {

// A dotted decimal triple fixed when the executable is linked ("1.6.6"). Written into the state
// file and used wherever the running version is needed.
inline const std::string_view& Version = build::kVersion;

}  // namespace tavik::state
