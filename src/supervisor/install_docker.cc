// Docker-mode take-over: without a service manager the running process replaces its own image
// with the new version, which completes the hand-over at its start.
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "logging/logger.h"
#include "platform/scoped_fd.h"
#include "settings/settings.h"
#include "supervisor/self_upgrade.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_log.h"
#include "supervisor/upgrade_internal.h"
#include "utils/clean_path.h"
#include "utils/files.h"

namespace tavik::supervisor {

namespace {

namespace fs = std::filesystem;
using base::Fail;

// execv() with this process's own argument vector, read from /proc/self/cmdline.
base::Status ExecSelfArgs(const std::string& executable) {
  auto cmdline = utils::ReadFromFile("/proc/self/cmdline");
  if (!cmdline) return Fail(cmdline.error());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < cmdline->size()) {
    std::size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.emplace_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image gets the standard streams only.
  ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv.data());
  return Fail(base::PathError("exec", executable, errno));
}

}  // namespace

base::Status SelfUpgrade::installDocker(std::stop_token ctx, const api::res::AppConfig& config) {
  const settings::HomeLayout& home = s_.Home();
  if (auto written = platform::WriteWholeFile(home.HandoverFile(), Supervisor::Version(), 0755);
      !written) {
    return Fail(base::Wrap("error writing prev version file", written.error()));
  }

  return replaceProcess(ctx, home.ExecutableLink(), config.Version);
}

base::Status SelfUpgrade::replaceProcess(std::stop_token ctx, const std::string& executable,
                                         const std::string& version) {
  auto& log = SupervisorLog();
  // Every application has stopped before the state is saved.
  s_.StopAllApps(ctx);
  if (auto st = internal::SaveState(*s_.State, s_.Home()); !st) {
    log.Error("Error saving state before docker exec: {}", st.error());
  }

  std::error_code ec;
  fs::path resolved = fs::canonical(executable, ec);
  if (ec) {
    base::Error err = base::Errorf("lstat {}: {}", executable, ec.message());
    return Fail(base::Wrap("error resolving symlink for new binary", err));
  }
  log.Info("Docker self-update: exec to {} (version {})", resolved.string(), version);
  logging::Wait();
  if (s_.Upgrade.exec) return s_.Upgrade.exec(resolved.string());
  return ExecSelfArgs(resolved.string());
}

}  // namespace tavik::supervisor
