// The supervisor's executable: the system service and the installation-time command-line tool.
#include <iostream>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/cli.h"
#include "daemon/daemon.h"
#include "logging/logger.h"
#include "logging/panic.h"
#include "platform/service_notify.h"
#include "platform/signals.h"
#include "runtime/context.h"
#include "service/log_setup.h"
#include "service/program.h"
#include "settings/home_layout.h"

namespace {

tavik::logging::Logger& main_log = tavik::logging::NewPackageLogger("main", "Main");

}  // namespace

int main(int argc, char** argv) {
  tavik::logging::InstallPanicHandler();
  // Before any other thread starts: the service manager's variables leave the environment, so
  // that no child inherits them.
  static const auto notifier = tavik::platform::ServiceNotifier::TakeFromEnvironment();
  // Before any other thread starts: the exit signals go to one signal thread only.
  tavik::platform::InitSignalHandling();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The report of -status or -check alone goes to the standard output; log lines go to the log
  // file.
  if (tavik::cli::IsStatusCommand(args) || tavik::cli::IsCheckCommand(args) ||
      tavik::cli::IsDiagnosticsCommand(args)) {
    tavik::service::ReportOnStandardOutput();
  }
  // The one place the home directory is looked up; everything below is handed it.
  auto home = tavik::settings::ResolveHome();
  if (!home) {
    std::cerr << home.error().Message() << std::endl;
    return 2;
  }
  main_log.Info("Starting Tavik Supervisor version {}", tavik::build::kVersion);
  // The one context: what every part below works with. Like the hooks, it outlives the threads
  // the service may leave behind at exit.
  static const tavik::runtime::Context context = tavik::runtime::RealContext(*home);
  // The service host starts the update loop through this hook (the loop lives in a package
  // above it).
  static const tavik::service::ProgramHooks hooks{.run_async = tavik::daemon::RunAsync,
                                                  .notifier = notifier.get()};
  int status = tavik::service::Run(args, hooks, context);
  if (status != 0) return status;
  main_log.Info("Exiting Tavik Supervisor\n");
  tavik::logging::Wait();  // so that the last line is not lost
  return 0;
}
