// The supervisor's executable: the system service and the installation-time command-line tool.
#include <unistd.h>

#include "build_config.h"
#include "logging/logger.h"
#include "logging/panic.h"
#include "service/log_setup.h"

namespace {
tavik::logging::Logger& main_log = tavik::logging::NewPackageLogger("main", "Main");

void Run() {
  tavik::service::setupLogger();
  // Every way out of the run closes the log file and then flushes the logger.
  tavik::service::CloseLogFile();
  tavik::logging::Wait();
}
}  // namespace

int main() {
  tavik::logging::InstallPanicHandler();
  main_log.Info("Starting Tavik Supervisor version {}", tavik::build::kVersion);
  Run();
  main_log.Info("Exiting Tavik Supervisor\n");
  tavik::logging::Wait();
  return 0;
}
