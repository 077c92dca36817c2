// Installing a new supervisor version beside the running one, the hand-over wait and the rollback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "platform/command.h"
#include "platform/exchange.h"
#include "platform/scoped_fd.h"
#include "settings/settings.h"
#include "supervisor/self_upgrade.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_log.h"
#include "supervisor/upgrade_internal.h"
#include "utils/clean_path.h"

namespace tavik::supervisor {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using internal::kExecutableName;
using internal::kHandoverFileName;

// Removes the hand-over file, also under the name the rollback claimed it by.
base::Status RemoveHandoverFile(const settings::HomeLayout& home) {
  for (const std::string& path : {home.HandoverFile(), home.HandoverRollbackFile()}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(base::PathError("remove", path, errno));
    }
  }
  return {};
}

// Test-settings builds only: waits while the file TAVIK_TEST_HOLD_ROLLBACK_FILE names exists, so
// that a test can place a late start of the new version inside the rollback.
void HoldRollbackForTests() {
  const std::string file = settings::TestSetting("TAVIK_TEST_HOLD_ROLLBACK_FILE");
  if (file.empty()) return;
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  SupervisorLog().Warning("Test hold: rollback held while {} exists", file);
  while (fs::exists(file, ec)) base::RealClock().Sleep(std::chrono::milliseconds(100));
  SupervisorLog().Info("Test hold: rollback released");
}

}  // namespace

base::Status SelfUpgrade::Install(std::stop_token ctx, const api::res::AppConfig& config) {
  const std::string& version = config.Version;
  if (!shouldInstall(version, config.ForceInstall)) return {};
  // The version becomes a directory under the home that a rollback deletes.
  if (auto st = internal::CheckVersionName(version); !st) return st;
  // A forced install of the running version: the hand-over below would stop and remove the very
  // service that carries it out.
  if (version == Supervisor::Version()) return reinstall(ctx, config);
  const settings::HomeLayout& home = s_.Home();
  std::string installer_path =
      utils::JoinPath(home.Version(version), "installer/" + installer(version));

  const base::SysTime started = s_.Clock().Now();
  noteUpgrade(version, started, status::kUpgradeInProgress);
  const int rollbacks = rollbacks_;
  base::Status result = takeOver(ctx, config, home, installer_path);
  if (result) {
    noteUpgrade(version, started, status::kUpgradeConfirmed);
  } else if (!result.error().Is(base::kCanceled)) {
    // A cancelled wait is the service stopping, normally for the new version: whether it took
    // over is for the next start to record.
    noteUpgrade(version, started,
                rollbacks_ != rollbacks ? status::kUpgradeRolledBack : status::kUpgradeFailed,
                result.error().Message());
  }
  return result;
}

void SelfUpgrade::noteUpgrade(const std::string& version, base::SysTime started,
                              std::string_view outcome, std::string error) {
  if (!s_.StatusFile) return;
  s_.StatusFile->RecordFailedUpgrades(s_.UpgradeAttempts);
  s_.StatusFile->RecordUpgradeAttempt(status::UpgradeAttempt{
      version, Supervisor::Version(), started, std::string(outcome), std::move(error)});
}

base::Status SelfUpgrade::takeOver(std::stop_token ctx, const api::res::AppConfig& config,
                                   const settings::HomeLayout& home,
                                   const std::string& installer_path) {
  auto& log = SupervisorLog();
  const std::string& version = config.Version;
  if (auto st = prepareInstaller(ctx, installer_path, config); !st) {
    return Fail(base::Wrap("error while installing new version", st.error()));
  }
  if (auto st = updateSymlink(version); !st) {
    return Fail(base::Wrap("error while updating symlink. Error", st.error()));
  }
  if (s_.Upgrade.docker.value_or(settings::IsDocker())) return installDocker(ctx, config);

  if (auto st = runSupervisor(home.ExecutableLink()); !st) {
    if (auto rm = RemoveHandoverFile(home); !rm) {
      log.Error("Error removing previous supervisor version file: {}", rm.error());
    }
    return Fail(
        base::Wrapf(st.error(), "error while running installer. Path = {}, Error", installer_path));
  }

  base::Duration wait = internal::ConfirmWait();
  log.Info("Waiting for new version to start (timeout: {})", base::FormatDuration(wait));
  if (waitForStop(ctx, wait)) return Fail(base::KindError(base::kCanceled));

  // The rollback claims the hand-over file with one rename, as the new version's confirmation
  // does: whichever moves it first acts, and the other stops nothing.
  auto claim = platform::ClaimByRename(home.HandoverFile(), home.HandoverRollbackFile());
  if (claim && !*claim) {
    log.Info("New supervisor version '{}' started successfully", version);
    return {};
  }
  if (!claim) log.Error("Cannot claim the hand-over file for the rollback: {}", claim.error());
  log.Error(
      "New supervisor version '{}' failed to confirm startup (signal file still exists), "
      "reverting",
      version);
  revertInstall(version);
  return Fail(base::Errorf("new supervisor version '{}' failed to start within {}", version,
                           base::FormatDuration(wait)));
}

bool SelfUpgrade::waitForStop(std::stop_token ctx, base::Duration wait) {
  base::MonoTime deadline = s_.Clock().SteadyNow() + wait;
  if (s_.StopServiceChan) {
    s_.StopServiceChan->Wait(ctx, s_.Clock(), deadline);
  } else {
    s_.Clock().Sleep(wait, ctx);
  }
  return ctx.stop_requested() || (s_.StopServiceChan && s_.StopServiceChan->HasBeenNotified());
}

base::Status SelfUpgrade::updateSymlink(const std::string& version) {
  auto& log = SupervisorLog();
  log.Info("Updating symlink to version '{}'", version);
  const settings::HomeLayout& home = s_.Home();
  std::string link = home.ExecutableLink();
  std::string target = home.VersionExecutable(version);

  struct stat st {};
  bool existed = ::lstat(link.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) {
    // A rename cannot replace a directory; an empty one is removed first.
    if (::rmdir(link.c_str()) != 0) {
      return Fail(base::PathError("remove", link, errno));
    }
  }
  // The new link is made beside the old one and renamed over it, so that the path always names
  // an executable, also when the process ends half-way.
  std::string tmp = utils::JoinPath(home.Root(), "." + std::string(kExecutableName) + ".new");
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    return Fail(base::Errorf("symlink {} {}: {}", target, link, base::ErrnoText(errno)));
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(base::Errorf("symlink {} {}: {}", target, link, base::ErrnoText(err)));
  }
  if (existed) log.Info("Old symlink '{}' removed", link);
  return {};
}

base::Status SelfUpgrade::runSupervisor(const std::string& executable) {
  auto& log = SupervisorLog();
  const settings::HomeLayout& home = s_.Home();
  if (auto written = platform::WriteWholeFile(home.HandoverFile(), Supervisor::Version(), 0755);
      !written) {
    return written;
  }

  std::vector<std::string> install = {executable, "-service", "install"};
  log.Info("Running cmd '{}'", platform::JoinArgs(install));
  auto r = platform::RunCommand(install, {.capture_output = false});
  if (!r) return Fail(base::Wrap("error starting installing", r.error()));
  if (!r->Success()) {
    Error err = r->ExitError();
    return Fail(base::Wrap("error waiting for installing", err));
  }

  std::vector<std::string> start = {executable, "-service", "start"};
  log.Info("Running cmd '{}'", platform::JoinArgs(start));
  if (auto st = internal::StartDetached(start); !st) {
    return Fail(base::Wrap("error starting supervisor", st.error()));
  }
  return {};
}

void SelfUpgrade::revertInstall(const std::string& version) {
  auto& log = SupervisorLog();
  ++rollbacks_;
  log.Info(
      "The Supervisor new version '{}' didn't started successfully. Killing it's process and "
      "removing its folder",
      version);
  const settings::HomeLayout& home = s_.Home();
  if (version == Supervisor::Version() || !internal::CheckVersionName(version)) {
    // Whatever the instruction was, the running version's service and folder stay, and so does
    // anything a name that is no version could stand for.
    log.Error(
        "Not stopping or removing version '{}': it is the running version or no plain "
        "version name",
        version);
  } else {
    // The new version's own executable, which the link names at this point, so that the commands
    // can only ever reach that version's service.
    std::string exe = home.VersionExecutable(version);
    auto stop = platform::RunCommand({exe, "-service", "stop"}, {.capture_output = false});
    if (!stop) {
      log.Error("Error stopping process: {}", stop.error());
    } else if (!stop->Success()) {
      log.Error("Error waiting for process to finish: {}", stop->ExitError());
    }
    HoldRollbackForTests();
    auto uninstall =
        platform::RunCommand({exe, "-service", "uninstall"}, {.capture_output = false});
    if (!uninstall) {
      log.Error("Error killing process: {}", uninstall.error());
    } else if (!uninstall->Success()) {
      log.Error("Error waiting for process to finish: {}", uninstall->ExitError());
    }
    if (auto st = CleanInstallDir(version); !st) {
      log.Error("Error cleaning install dir: {}", st.error());
    }
  }
  if (auto st = RemoveHandoverFile(home); !st) {
    log.Error("Error removing previous supervisor version file: {}", st.error());
  }
  handleFailedUpgrade(version);
  if (auto st = updateSymlink(Supervisor::Version()); !st) {
    log.Error("Error updating symlink: {}", st.error());
  }
}

base::Status SelfUpgrade::CleanInstallDir(const std::string& version) {
  SupervisorLog().Info("Cleaning install directory for version {}", version);
  if (!internal::CheckVersionName(version) || version == Supervisor::Version()) {
    return Fail(base::Errorf("refusing to remove the directory of version '{}'", version));
  }
  const settings::HomeLayout& home = s_.Home();
  std::string dir = home.Version(version);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Fail(base::Errorf("unlinkat {}: {}", dir, ec.message()));
  return {};
}

}  // namespace tavik::supervisor
