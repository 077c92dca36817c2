// A forced install of the running version. The hand-over of an upgrade cannot serve here: the
// "new" version's service is this very service, which its rollback would stop and remove. Instead
// the installer's executable takes the running one's place, atomically, and the service manager
// restarts this service; every failure leaves the running installation as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/format.h"
#include "platform/command.h"
#include "platform/scoped_fd.h"
#include "settings/settings.h"
#include "supervisor/self_upgrade.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_log.h"
#include "supervisor/upgrade_internal.h"
#include "utils/clean_path.h"
#include "utils/private_files.h"

namespace tavik::supervisor {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;

// Where the installer is downloaded and unpacked, inside the running version's folder so that the
// executable can be renamed into place; removed again on every way out.
constexpr std::string_view kStageDirName = ".reinstall";
// The running executable while the new one is in its place, until the service manager stopped
// this process; renamed back on failure.
constexpr std::string_view kPreviousName = "TavikSupervisorService.previous";

// Whether the two files hold the same bytes.
bool SameContent(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  auto size_a = fs::file_size(a, ec1), size_b = fs::file_size(b, ec2);
  if (ec1 || ec2 || size_a != size_b) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  if (!in_a || !in_b) return false;
  std::vector<char> buf_a(1 << 16), buf_b(1 << 16);
  while (in_a && in_b) {
    in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
    in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        !std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin())) {
      return false;
    }
  }
  return in_a.eof() && in_b.eof();
}

// Makes a rename inside `dir` durable.
void SyncDir(const std::string& dir) {
  platform::ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir);
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    SupervisorLog().Warning("Error syncing directory {}: {}", dir, base::ErrnoText(errno));
  }
}

}  // namespace

base::Status SelfUpgrade::reinstall(std::stop_token ctx, const api::res::AppConfig& config) {
  auto& log = SupervisorLog();
  const std::string& version = config.Version;
  const settings::HomeLayout& home = s_.Home();
  const std::string dir = home.Version(version);
  const std::string exe = utils::JoinPath(dir, std::string(internal::kExecutableName));
  auto failed = [&version](const Error& cause) {
    return Fail(base::Wrapf(cause, "error while reinstalling version {}", version));
  };
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0) return failed(base::PathError("lstat", exe, errno));
  if (!S_ISREG(st.st_mode)) return failed(base::Errorf("{} is not a regular file", exe));
  // The executable carries secrets: it and its folder are closed to other users, whatever
  // happens below.
  if (auto s = utils::RestrictAccess(exe, 0700); !s) return failed(s.error());
  if (auto s = utils::RestrictAccess(dir, 0750); !s) return failed(s.error());
  log.Info("Reinstalling the running version {} in place", version);

  const std::string stage = utils::JoinPath(dir, std::string(kStageDirName));
  struct RemoveStage {
    std::string path;
    ~RemoveStage() {
      std::error_code ec;
      fs::remove_all(path, ec);
      if (ec) SupervisorLog().Error("Error removing {}: {}", path, ec.message());
    }
  } remove_stage{stage};
  {
    // Whatever an interrupted attempt left.
    std::error_code ec;
    fs::remove_all(stage, ec);
  }
  const std::string installer_path = utils::JoinPath(stage, "installer/" + installer(version));
  if (auto s = prepareInstaller(ctx, installer_path, config, stage); !s) {
    return Fail(base::Wrap("error while installing new version", s.error()));
  }
  const std::string fresh = utils::JoinPath(stage, std::string(internal::kExecutableName));
  if (SameContent(fresh, exe)) {
    // A backend repeats its instruction at every poll: the same executable is not replaced and
    // the service not restarted again.
    log.Info("Version {} already runs this installer's executable, nothing to reinstall", version);
    return {};
  }

  const std::string previous = utils::JoinPath(stage, std::string(kPreviousName));
  if (::link(exe.c_str(), previous.c_str()) != 0) {
    return failed(base::PathError("link", exe + " " + previous, errno));
  }
  if (::rename(fresh.c_str(), exe.c_str()) != 0) {
    return failed(base::PathError("rename", fresh + " " + exe, errno));
  }
  SyncDir(dir);
  log.Info("Replaced the executable {} of version {}", exe, version);
  auto restore = [&] {
    if (::rename(previous.c_str(), exe.c_str()) != 0) {
      log.Error("Error restoring the previous executable {}: {}", exe, base::ErrnoText(errno));
      return;
    }
    SyncDir(dir);
    log.Info("Restored the previous executable {}", exe);
  };

  if (s_.Upgrade.docker.value_or(settings::IsDocker())) {
    // No service manager: this process takes the new image itself. Returns only on failure; after
    // a successful exec the stage (with the previous executable) stays until the next attempt.
    auto s = replaceProcess(ctx, exe, version);
    restore();
    return s;
  }

  // Restarted by a process of its own, not waited for: the service manager's stop ends this
  // process, which must not be waiting for the command that asked for it.
  std::vector<std::string> restart = {exe, "-service", "restart"};
  log.Info("Running cmd '{}'", platform::JoinArgs(restart));
  if (auto s = internal::StartDetached(restart); !s) {
    restore();
    return Fail(base::Wrap("error restarting service", s.error()));
  }
  base::Duration wait = internal::ConfirmWait();
  log.Info("Waiting for the service to restart (timeout: {})", base::FormatDuration(wait));
  if (waitForStop(ctx, wait)) return Fail(base::KindError(base::kCanceled));

  log.Error("The service was not restarted within {}, putting the previous executable back",
            base::FormatDuration(wait));
  restore();
  return Fail(base::Errorf("the service of version {} was not restarted within {}", version,
                           base::FormatDuration(wait)));
}

}  // namespace tavik::supervisor
