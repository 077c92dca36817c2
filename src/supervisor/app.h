// The application kinds the supervisor manages, for loading the state file.
#pragma once

#include "apps/convert.h"
#include "runtime/context.h"

namespace tavik::supervisor {

// The kinds stored records can become: "agent" (apps::agent::Agent) and "chromium"
// (apps::chromium::Chromium), both working with `context` (which outlives the table and every
// object made through it). Pass it as state::InternalState::Options::app_kinds wherever the state
// file is loaded.
[[nodiscard]] apps::AppKinds AppKinds(const runtime::Context& context);

}  // namespace tavik::supervisor
