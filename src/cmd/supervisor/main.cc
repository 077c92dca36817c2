// The supervisor's executable: the system service and the installation-time command-line tool.
#include <unistd.h>

#include "build_config.h"
#include "logging/logger.h"

namespace {
tavik::logging::Logger& main_log = tavik::logging::NewPackageLogger("main", "Main");
}  // namespace

int main() {
  main_log.Info("Starting Tavik Supervisor version {}", tavik::build::kVersion);
  main_log.Info("Exiting Tavik Supervisor\n");
  tavik::logging::Wait();
  return 0;
}
