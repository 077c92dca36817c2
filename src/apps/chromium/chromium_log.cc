#include "apps/chromium/chromium_log.h"

namespace tavik::apps::chromium {

// Made on first use: the package's files bind their own references to it during static
// initialisation, in no fixed order.
logging::Logger& ChromiumLog() {
  static logging::Logger& log = logging::NewPackageLogger("chromium", "(App) Chromium");
  return log;
}

}  // namespace tavik::apps::chromium
