// The agent package's logger, shared by its operations.
#pragma once

#include "logging/logger.h"

namespace tavik::apps::agent {

// Namespace "agent", prefix "[<pid>] (App) Agent: ".
logging::Logger& AgentLog();
// The same, under the short name the package's sources use.
inline logging::Logger& log = AgentLog();

}  // namespace tavik::apps::agent
