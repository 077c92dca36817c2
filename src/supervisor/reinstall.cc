// A forced install of the running version. The hand-over of an upgrade cannot serve here: the
// "new" version's service is this very service, which its rollback would stop and remove. Instead
// the installer's executable takes the running one's place, atomically, and a watcher (the
// previous executable, started detached: the service manager stops only the service's main
// process) restarts the service and waits for the restarted service to confirm once its update
// loop runs. The previous executable is kept until then; without a confirmation within 60 s the
// watcher puts it back and restarts the service again. The confirmation and the rollback each
// claim the kept executable with one rename or removal, so that only one of them acts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <optional>
#include <sstream>
#include <vector>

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
#include "utils/files.h"
#include "utils/private_files.h"

namespace tavik::supervisor {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;

// Where the installer is downloaded and unpacked, inside the running version's folder so that the
// executable can be renamed into place; removed again on every way out.
constexpr std::string_view kStageDirName = ".reinstall";
// In the version's folder while a reinstallation waits for its confirmation: the previous
// executable (a second link to it). The restarted service's confirmation removes it; the
// watcher's rollback claims it by renaming it to kRollbackName, then puts it back.
constexpr std::string_view kPreviousName = "TavikSupervisorService.previous";
constexpr std::string_view kRollbackName = "TavikSupervisorService.rollback";
// The executable a rollback replaced: an installer holding the same one is not reinstalled again.
constexpr std::string_view kRejectedName = "TavikSupervisorService.rejected";
// The name a replacement is made under before it is renamed into place.
constexpr std::string_view kReplacementName = "TavikSupervisorService.replacement";
// While a reinstallation waits: the id of that attempt, which its watcher was given. A watcher
// acts only on its own attempt: one from an earlier attempt, which was confirmed, never rolls back
// a later one.
constexpr std::string_view kAttemptName = "TavikSupervisorService.attempt";
// How much longer than the watcher's wait an attempt may take before a start of the service puts
// the previous executable back.
constexpr base::Duration kDeadlineMargin = std::chrono::seconds(30);
// The start of the service (counted by the hook) at which an attempt that has not confirmed is
// rolled back: the first is the watcher's restart, each further one follows an exit of the new
// executable.
constexpr int kStartsBeforeRollback = 3;

std::string InDir(const std::string& dir, std::string_view name) {
  return utils::JoinPath(dir, std::string(name));
}

// Holds the exclusive lock on the version folder while the kept executable and the attempt's id
// are looked at and changed together: the confirmation, a new attempt and a watcher's rollback
// exclude each other. A folder that cannot be locked is logged and not waited for.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir) {
    while (fd_.valid() && ::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      SupervisorLog().Warning("Error locking {}: {}", dir, base::ErrnoText(errno));
      break;
    }
  }

 private:
  platform::ScopedFd fd_;
};

// A new attempt's id: 16 random bytes in hexadecimal.
std::string NewAttemptId() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The attempt that waits in a version folder, as kept in kAttemptName: "<id> <deadline> <starts>"
// (the deadline in seconds since 1970; the starts counted by the service manager's hook).
struct AttemptRecord {
  std::string id;
  std::int64_t deadline = 0;
  int starts = 0;
};

std::optional<AttemptRecord> ReadAttempt(const std::string& dir) {
  auto read = platform::ReadWholeFileIfPresent(InDir(dir, kAttemptName), 256);
  if (!read || !*read) return std::nullopt;
  std::istringstream in(**read);
  AttemptRecord r;
  in >> r.id >> r.deadline >> r.starts;
  if (r.id.empty()) return std::nullopt;
  return r;
}

base::Status WriteAttempt(const std::string& dir, const AttemptRecord& r) {
  return utils::AtomicWriteToFile(fmt::format("{} {} {}\n", r.id, r.deadline, r.starts),
                                  InDir(dir, kAttemptName));
}

// The id of the attempt that waits in `dir`; empty when none is recorded.
std::string WaitingAttempt(const std::string& dir) {
  auto r = ReadAttempt(dir);
  return r ? r->id : std::string();
}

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

// Makes `path` a link to the file `from` names, replacing whatever `path` named in one step.
base::Status LinkInPlace(const std::string& from, const std::string& path) {
  const std::string tmp = InDir(fs::path(path).parent_path().string(), kReplacementName);
  ::unlink(tmp.c_str());
  if (::link(from.c_str(), tmp.c_str()) != 0) {
    return Fail(base::PathError("link", from + " " + tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(base::PathError("rename", tmp + " " + path, err));
  }
  return {};
}

// Puts the kept previous executable of the version folder `dir` back in place of the installed
// one, after claiming it (false: the reinstallation was confirmed first, or `attempt` is not
// empty and is not the attempt that waits: nothing changes). With `reject`, the executable it
// replaces is kept as the rejected one. The previous executable's own name goes last: a watcher
// that runs it is never named like a supervisor (the start-up's orphan rule) while it restarts
// the service.
base::Result<bool> RestorePreviousLocked(const std::string& dir, bool reject);

base::Result<bool> RestorePrevious(const std::string& dir, bool reject,
                                   const std::string& attempt) {
  FolderLock lock(dir);
  if (!attempt.empty() && WaitingAttempt(dir) != attempt) return false;
  return RestorePreviousLocked(dir, reject);
}

base::Result<bool> RestorePreviousLocked(const std::string& dir, bool reject) {
  auto& log = SupervisorLog();
  const std::string exe = InDir(dir, internal::kExecutableName);
  const std::string rollback = InDir(dir, kRollbackName);
  auto claimed = platform::ClaimByRename(InDir(dir, kPreviousName), rollback);
  if (!claimed || !*claimed) return claimed;
  ::unlink(InDir(dir, kAttemptName).c_str());
  if (reject) {
    if (auto s = LinkInPlace(exe, InDir(dir, kRejectedName)); !s) {
      log.Error("Error keeping the rejected executable: {}", s.error());
    }
  }
  if (auto s = LinkInPlace(rollback, exe); !s) return Fail(s.error());
  ::unlink(rollback.c_str());
  SyncDir(dir);
  log.Info("Restored the previous executable {}", exe);
  return true;
}

}  // namespace

void SelfUpgrade::ConfirmReinstall() {
  const std::string dir = s_.Home().Version(std::string(Supervisor::Version()));
  FolderLock lock(dir);
  confirmReinstallLocked(dir);
}

bool SelfUpgrade::ReinstallWaits() const {
  struct stat st {};
  return ::lstat(InDir(s_.Home().Version(std::string(Supervisor::Version())), kPreviousName).c_str(),
                 &st) == 0;
}

void SelfUpgrade::confirmReinstallLocked(const std::string& dir) {
  std::lock_guard lock(confirm_mu_);
  if (confirmed_) return;
  confirmed_ = true;
  auto& log = SupervisorLog();
  const std::string version(Supervisor::Version());
  const std::string previous = InDir(dir, kPreviousName);
  struct stat st {};
  if (::lstat(previous.c_str(), &st) != 0) return;
  if (::unlink(previous.c_str()) != 0) {
    if (errno == ENOENT) {
      log.Warning("The reinstallation of version {} is being rolled back", version);
    } else {
      log.Error("Error confirming the reinstallation: {}",
                base::PathError("remove", previous, errno));
    }
    return;
  }
  ::unlink(InDir(dir, kAttemptName).c_str());
  // This executable runs now: an earlier rejection no longer says anything about the next one.
  ::unlink(InDir(dir, kRejectedName).c_str());
  SyncDir(dir);
  log.Info("Reinstallation of version {} confirmed: its update loop runs", version);
}

base::Status SelfUpgrade::WatchReinstall(platform::Controllable& service,
                                         const std::string& attempt,
                                         platform::ServiceManager* manager) {
  auto& log = SupervisorLog();
  const std::string version(Supervisor::Version());
  const std::string dir = s_.Home().Version(version);
  struct stat st {};
  if (::lstat(InDir(dir, kPreviousName).c_str(), &st) != 0 ||
      (!attempt.empty() && WaitingAttempt(dir) != attempt)) {
    return Fail(
        base::Errorf("no reinstallation of version {} waits for its confirmation", version));
  }
  // The way back that outlives this watcher: before every start of the service, the service
  // manager runs the kept executable, which rolls the attempt back once it is over or the new
  // executable keeps exiting (FinishReinstall). Removed again once the attempt is decided here.
  const std::string hook_name(kReinstallHookName);
  bool hooked = false;
  if (manager != nullptr) {
    auto set = manager->SetStartHook(
        hook_name, {"/usr/bin/env", "TAVIK_HOME=" + s_.Home().Root(), InDir(dir, kPreviousName),
                    "-finishreinstall"});
    if (set) {
      hooked = true;
      log.Info("The service manager finishes this reinstallation if this watcher cannot");
    } else {
      log.Warning("No start hook for this reinstallation ({}); only this watcher can roll it back",
                  set.error());
    }
  }
  struct Unhook {
    platform::ServiceManager* manager;
    bool hooked;
    std::string name;
    ~Unhook() {
      if (!hooked) return;
      if (auto s = manager->RemoveStartHook(name); !s) {
        SupervisorLog().Warning("Error removing the reinstallation's start hook: {}", s.error());
      }
    }
  } unhook{manager, hooked, hook_name};
  log.Info("Restarting the service of version {} with its reinstalled executable", version);
  if (auto s = service.Stop(); !s) log.Error("Error stopping the service: {}", s.error());
  // A start that waits for the service's readiness is not waited for here: the confirmation's
  // time runs from now.
  std::jthread start([&service] {
    if (auto s = service.Start(); !s) {
      SupervisorLog().Error("Error starting the service: {}", s.error());
    }
  });
  base::Duration wait = internal::ConfirmWait();
  log.Info("Waiting for the restarted service to confirm (timeout: {})",
           base::FormatDuration(wait));
  s_.Clock().Sleep(wait);
  auto restored = RestorePrevious(dir, true, attempt);
  if (restored && !*restored) {
    log.Info("The restarted service confirmed the reinstallation of version {}", version);
    return {};
  }
  base::Error failure =
      base::Errorf("the reinstalled executable of version {} did not confirm its start within {}",
                   version, base::FormatDuration(wait));
  if (!restored) {
    log.Error("{}; the previous executable cannot be put back: {}", failure, restored.error());
    return Fail(base::Wrap(failure.Message(), restored.error()));
  }
  log.Error("{}; restarting the service with the previous executable", failure);
  // The stop also ends a start still waiting for the unconfirmed executable.
  if (auto s = service.Stop(); !s) log.Error("Error stopping the service: {}", s.error());
  start.join();
  if (auto s = service.Start(); !s) log.Error("Error starting the service: {}", s.error());
  return Fail(failure);
}

base::Status SelfUpgrade::FinishReinstall() {
  auto& log = SupervisorLog();
  const std::string version(Supervisor::Version());
  const std::string dir = s_.Home().Version(version);
  FolderLock lock(dir);
  struct stat st {};
  auto record = ReadAttempt(dir);
  if (::lstat(InDir(dir, kPreviousName).c_str(), &st) != 0 || !record) return {};
  ++record->starts;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(s_.Clock().Now().time_since_epoch())
          .count();
  std::string why;
  if (now > record->deadline) {
    why = "its time is over (the host restarted, or its watcher ended)";
  } else if (record->starts >= kStartsBeforeRollback) {
    why = fmt::format("the reinstalled executable was started {} times without confirming",
                      record->starts);
  } else {
    log.Info("Reinstallation attempt {} of version {}: start {} of the reinstalled executable",
             record->id, version, record->starts);
    return WriteAttempt(dir, *record);
  }
  log.Error("Reinstallation attempt {} of version {}: {}; putting the previous executable back",
            record->id, version, why);
  auto restored = RestorePreviousLocked(dir, true);
  if (!restored) return Fail(base::Wrap("error restoring the previous executable", restored.error()));
  return {};
}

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
  if (SameContent(fresh, InDir(dir, kRejectedName))) {
    // Nor is one that did not confirm its start before.
    log.Warning(
        "Version {}: this installer's executable did not start when it was reinstalled before; "
        "not reinstalling it",
        version);
    return {};
  }

  // The previous executable stays, under a name of its own, until the restarted service
  // confirms; this process's own start is confirmed first (its loop runs: this is it), and what
  // an interrupted attempt left goes. The new attempt's id goes to its watcher.
  const std::string attempt = NewAttemptId();
  const std::string previous = InDir(dir, kPreviousName);
  {
    FolderLock lock(dir);
    confirmReinstallLocked(dir);
    ::unlink(previous.c_str());
    ::unlink(InDir(dir, kRollbackName).c_str());
    // Past the deadline (the watcher's wait and a margin), the service manager's hook rolls the
    // attempt back at the next start: after a reboot, or when the watcher died.
    const auto deadline = s_.Clock().Now() + internal::ConfirmWait() + kDeadlineMargin;
    if (auto s = WriteAttempt(
            dir, {.id = attempt,
                  .deadline = std::chrono::duration_cast<std::chrono::seconds>(
                                  deadline.time_since_epoch())
                                  .count()});
        !s) {
      return failed(s.error());
    }
    if (::link(exe.c_str(), previous.c_str()) != 0) {
      int err = errno;
      ::unlink(InDir(dir, kAttemptName).c_str());
      return failed(base::PathError("link", exe + " " + previous, err));
    }
    if (::rename(fresh.c_str(), exe.c_str()) != 0) {
      int err = errno;
      ::unlink(previous.c_str());
      ::unlink(InDir(dir, kAttemptName).c_str());
      return failed(base::PathError("rename", fresh + " " + exe, err));
    }
    SyncDir(dir);
  }
  log.Info("Replaced the executable {} of version {} (attempt {})", exe, version, attempt);
  auto restore = [&] {
    if (auto r = RestorePrevious(dir, false, attempt); !r) {
      log.Error("Error restoring the previous executable {}: {}", exe, r.error());
    }
  };

  if (s_.Upgrade.docker.value_or(settings::IsDocker())) {
    // No service manager: this process takes the new image itself, which confirms once its
    // update loop runs. Returns only on failure.
    auto s = replaceProcess(ctx, exe, version);
    restore();
    return s;
  }
  if (ctx.stop_requested()) {
    restore();
    return Fail(base::KindError(base::kCanceled));
  }

  // The watcher restarts the service: the service manager's stop ends this process, which must
  // not be waiting for the command that asked for it.
  std::vector<std::string> watch = {previous, "-watchreinstall"};
  log.Info("Running cmd '{}'", platform::JoinArgs(watch));
  if (auto s = internal::StartDetached(
          watch, {"TAVIK_HOME=" + home.Root(), std::string(kAttemptVariable) + "=" + attempt});
      !s) {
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
