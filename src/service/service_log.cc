/*
 * Creates the package logger once, at static initialisation, and returns that one instance to
 * every caller.
 */
#include "service/service_log.h"

namespace tavik::service {

namespace {
logging::Logger& log = logging::NewPackageLogger("service", "Service");
}  // namespace

logging::Logger& ServiceLog() { return log; }

}  // namespace tavik::service
