#include "apps/chromium/chromium_log.h"

namespace tavik::apps::chromium {

namespace {
logging::Logger& log = logging::NewPackageLogger("chromium", "(App) Chromium");
}  // namespace

logging::Logger& ChromiumLog() { return log; }

}  // namespace tavik::apps::chromium
