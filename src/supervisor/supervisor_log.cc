/*
 * Creates the package's logger once, when the program starts, and hands out that one instance by
 * reference.
 */
#include "supervisor/supervisor_log.h"

namespace tavik::supervisor {

namespace {
logging::Logger& log = logging::NewPackageLogger("supervisor", "Supervisor");
}  // namespace

logging::Logger& SupervisorLog() { return log; }

}  // namespace tavik::supervisor
