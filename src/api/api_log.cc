/*
 * Makes the api package's logger once, at static initialization, and returns that one instance.
 */
#include "api/api_log.h"

namespace tavik::api {

namespace {
logging::Logger& log = logging::NewPackageLogger("api", "api");
}  // namespace

logging::Logger& APILog() { return log; }

}  // namespace tavik::api
