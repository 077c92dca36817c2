// The application kinds the supervisor manages, for loading the state file.
#pragma once

#include "apps/convert.h"

namespace tavik::supervisor {

// The kinds stored records can become: "agent" (apps::agent::Agent) and "chromium"
// (apps::chromium::Chromium), both with their real dependencies. Pass it as
// state::InternalState::Options::app_kinds wherever the state file is loaded.
[[nodiscard]] apps::AppKinds AppKinds();

}  // namespace tavik::supervisor
