#include "apps/agent/agent_log.h"

namespace tavik::apps::agent {

// Made on first use: the package's files bind their own references to it during static
// initialisation, in no fixed order.
logging::Logger& AgentLog() {
  static logging::Logger& log = logging::NewPackageLogger("agent", "(App) Agent");
  return log;
}

}  // namespace tavik::apps::agent
