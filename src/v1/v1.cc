/*
 * Detects a first-generation installation by its uninstall executable and runs it, falling back to
 * removing its launchd job; commands run without captured output, and a nonzero exit becomes the
 * command's exit error.
 */
#include "v1/v1.h"

#include <sys/stat.h>
#include <unistd.h>

#include "logging/logger.h"
#include "platform/command.h"

namespace tavik::v1 {

namespace {

logging::Logger& log = logging::NewPackageLogger("v1", "Supervisor V1");

base::Status RunQuiet(const std::vector<std::string>& argv) {
  auto r = platform::RunCommand(argv, {.capture_output = false});
  if (!r) return base::Fail(r.error());
  if (!r->Success()) return base::Fail(r->ExitError());
  return {};
}

}  // namespace

base::Status UninstallSupervisor(const std::string& dir) {
  log.Info("Uninstalling supervisor v1");
  std::string uninstaller = dir + "/uninstall";
  struct stat st {};
  // A missing, non-regular or non-executable uninstaller counts as no installation, which is
  // success.
  if (::stat(uninstaller.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(uninstaller.c_str(), X_OK) != 0) {
    log.Info("Supervisor v1 not found");
    return {};
  }
  if (auto s = RunQuiet({uninstaller}); !s) {
    log.Error("Failed to run uninstaller: {}, trying to delete service", s.error());
    return RunQuiet({"launchctl", "remove", std::string(kLaunchdLabel)});
  }
  log.Info("Supervisor v1 uninstalled");
  return {};
}

}  // namespace tavik::v1
