// The agent package's logger, shared by its operations.
#pragma once

#include "logging/logger.h"

namespace tavik::apps::agent {

// Namespace "agent", prefix "[<pid>] (App) Agent: ".
logging::Logger& AgentLog();

}  // namespace tavik::apps::agent
