// The application kinds the supervisor manages, for loading the state file.
#pragma once

#include <string>

#include "apps/convert.h"

namespace tavik::supervisor {

// The kinds stored records can become: "agent" (apps::agent::Agent) and "chromium"
// (apps::chromium::Chromium), both working in the supervisor home `home` with their other real
// dependencies. Pass it as state::InternalState::Options::app_kinds wherever the state file is
// loaded.
[[nodiscard]] apps::AppKinds AppKinds(const std::string& home);

}  // namespace tavik::supervisor
