/*
 * Creates the utils logger once; UtilsLog returns that instance.
 */
#include "utils/utils_log.h"

namespace tavik::utils {

namespace {
logging::Logger& log = logging::NewPackageLogger("utils", "Utils");
}  // namespace

logging::Logger& UtilsLog() { return log; }

}  // namespace tavik::utils
