#include "cli/cli_log.h"

namespace tavik::cli {

// Made on first use, so that other files' static initialisers may take it.
logging::Logger& CliLog() {
  static logging::Logger& log = logging::NewPackageLogger("cli", "CLI");
  return log;
}

}  // namespace tavik::cli
