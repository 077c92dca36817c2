#include "apps/agent/agent_log.h"

namespace tavik::apps::agent {

namespace {
logging::Logger& log = logging::NewPackageLogger("agent", "(App) Agent");
}  // namespace

logging::Logger& AgentLog() { return log; }

}  // namespace tavik::apps::agent
