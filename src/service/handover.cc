#include "service/handover.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <span>

#include "base/format.h"
#include "platform/exchange.h"
#include "platform/lock_wait.h"
#include "platform/scoped_fd.h"
#include "service/service_log.h"
#include "settings/home_entries.h"
#include "settings/settings.h"

namespace tavik::service {


namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kDeleteAttempts = 5;
constexpr auto kOrphanAge = 30s;
constexpr auto kPauseAfterKill = 2s;

// The hand-over file names a directory under the home that is deleted with everything in it, so
// only a plain name that is neither one of the home's own entries nor our own version may be used.
bool SafePreviousVersion(const std::string& prev, const std::string& running) {
  return settings::CheckOutsideName(prev).has_value() && prev != running;
}

}  // namespace

base::Status RemoveFile(const std::filesystem::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return base::Fail(base::Errorf("remove {}: {}", path.string(), ec.message()));
  return {};
}

namespace {

// Test-settings builds only: waits while the file the setting `knob` names exists.
void HoldForTests(const char* knob) {
  const std::string file = settings::TestSetting(knob);
  if (file.empty()) return;
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  ServiceLog().Warning("Test hold: hand-over held while {} exists", file);
  while (fs::exists(file, ec)) base::RealClock().Sleep(std::chrono::milliseconds(100));
  ServiceLog().Info("Test hold: hand-over released");
}

// The whole content of `file` (a version name, written by another version's process); nullopt
// when it does not exist.
base::Result<std::optional<std::string>> ReadIfExists(const fs::path& file) {
  auto read = platform::ReadWholeFileIfPresent(file.string(), 64 * 1024);
  if (!read) {
    return base::Fail(base::Wrap(fmt::format("failed to read {}", file.filename().string()),
                                 read.error()));
  }
  return read;
}

}  // namespace

base::Result<HandoverOutcome> cleanupOldService(const HandoverEnv& env) {
  auto& log = ServiceLog();
  log.Info("Checking for old service version");
  const fs::path handover = fs::path(env.home) / kHandoverFileName;
  const fs::path confirmed = fs::path(env.home) / kHandoverConfirmedName;
  const fs::path rollback = fs::path(env.home) / kHandoverRollbackName;
  auto read = ReadIfExists(handover);
  if (!read) return base::Fail(read.error());
  // The file the hand-over goes on from: the hand-over file, or its confirmed name when a
  // hand-over that had claimed it ended before it was done.
  fs::path file = handover;
  bool claimed = false;
  if (!*read) {
    read = ReadIfExists(confirmed);
    if (!read) return base::Fail(read.error());
    if (*read) {
      file = confirmed;
      claimed = true;
      log.Warning(
          "Found a claimed hand-over from version '{}' that did not complete; completing it",
          **read);
    }
  }
  if (!*read) {
    std::error_code ec;
    if (fs::exists(rollback, ec)) {
      if (singleInstanceLockHeld(env.home)) {
        log.Warning("The previous version is rolling back a take-over ({} exists); standing down",
                    kHandoverRollbackName);
        return HandoverOutcome::kStandDown;
      }
      // Its rollback ended before it was done; nothing holds it any more.
      log.Warning("Removing {} left by a rollback that did not complete", kHandoverRollbackName);
      if (auto s = env.remove_file(rollback); !s) {
        log.Error("Failed to delete {}: {}", kHandoverRollbackName, s.error());
      }
    }
    log.Info("No previous version file was found");
    return HandoverOutcome::kProceed;
  }

  const std::string prev = **read;
  if (!claimed) log.Info("Found service version '{}' running.", prev);

  if (!SafePreviousVersion(prev, env.running_version)) {
    // Nothing is run or deleted for such content; the stale file is removed so that it does not
    // come back at every start.
    log.Error("Refusing hand-over from previous version '{}': not a separate version directory",
              prev);
    if (auto s = env.remove_file(file); !s) {
      log.Error("Failed to delete {}: {}", file.filename().string(), s.error());
    }
    return HandoverOutcome::kProceed;
  }

  fs::path prev_dir = fs::path(env.home) / prev;
  auto remove_prev_dir = [&] {
    std::error_code ec;
    fs::remove_all(prev_dir, ec);
    if (ec) log.Error("Failed to remove old supervisor version '{}': {}", prev, ec.message());
  };

  if (env.docker) {
    log.Info("Docker mode: cleaning up old version '{}' (no service commands needed)", prev);
    remove_prev_dir();
    if (auto s = env.remove_file(file); !s) {
      log.Error("Failed to delete {}: {}", file.filename().string(), s.error());
    }
    env.clean_logs(prev);
    log.Info("Old service version '{}' cleaned up (Docker)", prev);
    return HandoverOutcome::kProceed;
  }

  if (env.is_service_of && env.is_service_of(prev)) {
    // The previous version's service was started again (it ended during the take-over) after
    // the link had moved to this version. Stopping that service would stop this very process
    // and leave no supervisor running, as nothing would start this version's own service.
    log.Warning(
        "This process runs as the service of version '{}'; starting the service of "
        "version '{}' to complete the hand-over",
        prev, env.running_version);
    if (!env.start_own_service) {
      return base::Fail(base::Errorf("cannot start this version's service"));
    }
    if (auto s = env.start_own_service(); !s) {
      return base::Fail(base::Wrap("failed to start this version's service", s.error()));
    }
    return HandoverOutcome::kProceed;
  }

  if (!claimed) {
    // The confirmation: the previous version, at the end of its wait, claims the same file for
    // its rollback, and whichever renames it first acts alone. Nothing of the previous version is
    // touched before this.
    HoldForTests("TAVIK_TEST_HOLD_HANDOVER_FILE");
    auto claim = env.claim ? env.claim : [](const fs::path& from, const fs::path& to) {
      return platform::ClaimByRename(from.string(), to.string());
    };
    base::Error last = base::Errorf("");
    for (int attempt = 1; attempt <= kDeleteAttempts && !claimed; ++attempt) {
      auto won = claim(handover, confirmed);
      if (won && !*won) {
        log.Warning(
            "The hand-over file was taken by the rollback of version '{}'; standing down without "
            "stopping it",
            prev);
        return HandoverOutcome::kStandDown;
      }
      if (won) {
        log.Info("Successfully deleted {} (success signal sent)", kHandoverFileName);
        claimed = true;
        break;
      }
      last = won.error();
      if (attempt < kDeleteAttempts) {
        auto pause = std::chrono::seconds(2 * attempt);
        log.Warning("Failed to delete {} (attempt {}/{}), retrying in {}: {}", kHandoverFileName,
                    attempt, kDeleteAttempts, base::FormatDuration(pause), last);
        env.clock->Sleep(pause);
      }
    }
    if (!claimed) {
      // Unconfirmed, the previous version rolls this version back; stopping it now would leave
      // both stopped.
      log.Error(
          "CRITICAL: Failed to delete {} after {} attempts - old supervisor may revert: {}; "
          "standing down",
          kHandoverFileName, kDeleteAttempts, last);
      return HandoverOutcome::kStandDown;
    }
    HoldForTests("TAVIK_TEST_HOLD_CLAIMED_HANDOVER_FILE");
  }

  std::string exe = (prev_dir / kSupervisorProcessName).string();
  struct Step {
    const char* word;
    const char* start_error;
  };
  const Step steps[] = {
      {"stop", "failed to stop old supervisor version"},
      {"uninstall", "failed to uninstall old supervisor version"},
  };
  // A hand-over that ended (a crash, a kill) after it had uninstalled the previous version and
  // removed its executable, but before it deleted the file, is completed: failing on the missing
  // executable would leave this process without its update loop.
  std::error_code exe_ec;
  const bool removed =
      env.is_installed && !env.is_installed(prev) && !fs::exists(exe, exe_ec) && !exe_ec;
  if (removed) {
    log.Warning(
        "The previous version '{}' is uninstalled and removed already; completing the "
        "hand-over",
        prev);
  }
  for (const auto& step : removed ? std::span<const Step>() : std::span<const Step>(steps)) {
    std::vector<std::string> argv = {exe, "-service", step.word};
    log.Info("Executing cmd '{}' to uninstall prev supervisor '{}'", platform::JoinArgs(argv),
             prev);
    auto r = env.run(argv);
    if (!r) {
      // Nothing of the previous version could be stopped: the file goes back, so that the
      // previous version, when it still waits, rolls this version back.
      if (std::string_view(step.word) == "stop" &&
          ::rename(confirmed.c_str(), handover.c_str()) != 0) {
        log.Error("Failed to put {} back: {}", kHandoverFileName, base::ErrnoText(errno));
      }
      return base::Fail(base::Wrap(step.start_error, r.error()));
    }
    if (!r->Success()) {
      base::Error err = r->ExitError();
      if (std::string_view(step.word) == "stop") {
        log.Error("Failed to stop old supervisor version: {}", err);
      } else {
        log.Error("Failed to wait for old supervisor version to uninstall: {}", err);
      }
    }
  }
  remove_prev_dir();
  if (auto s = env.remove_file(confirmed); !s) {
    log.Error("Failed to delete {}: {}", kHandoverConfirmedName, s.error());
  }
  env.clean_logs(prev);
  log.Info("Old service version '{}' cleaned up", prev);
  return HandoverOutcome::kProceed;
}

void killOrphanedSupervisors(
    std::stop_token stop, base::Clock& clock,
    const std::function<base::Result<std::vector<platform::Process>>(std::stop_token)>& list,
    const std::function<base::Status(const platform::Process&, int sig)>& kill) {
  auto& log = ServiceLog();
  int self = ::getpid();
  auto procs = list(stop);
  if (!procs) {
    log.Warning("Failed to list processes for orphan supervisor detection: {}", procs.error());
    return;
  }
  int killed = 0;
  for (const auto& p : *procs) {
    if (p.Pid() == self || p.Name() != kSupervisorProcessName) continue;
    auto age = clock.Now() - p.CreateTime();
    if (age >= kOrphanAge) {
      log.Warning("Killing orphaned supervisor process PID {}", p.Pid());
      if (auto st = kill(p, SIGKILL); !st) {
        log.Error("Failed to kill orphaned supervisor PID {}: {}", p.Pid(), st.error());
      } else {
        ++killed;
      }
    } else {
      log.Info(
          "Skipping young supervisor process PID {} (age {} < {}) \xE2\x80\x94 likely a transient "
          "CLI invoker",
          p.Pid(), base::FormatDuration(age), base::FormatDuration(kOrphanAge));
    }
  }
  if (killed > 0) {
    log.Info("Killed {} orphaned supervisor process(es)", killed);
    clock.Sleep(kPauseAfterKill, stop);
  }
}

void killOrphanedSupervisors(std::stop_token stop, const runtime::Context& context) {
  killOrphanedSupervisors(
      stop, context.clock, context.list_processes,
      [](const platform::Process& p, int sig) { return platform::SignalListedProcess(p, sig); });
}

std::optional<ReleaseFunc> acquireSingleInstanceLock(const std::string& home) {
  auto& log = ServiceLog();
  std::string path = (fs::path(home) / kLockFileName).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log.Error("Failed to acquire single-instance lock: open {}: {}", path, base::ErrnoText(errno));
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      log.Error("Another supervisor instance is already running, exiting");
    } else {
      log.Error("Failed to acquire single-instance lock: {}", base::ErrnoText(err));
    }
    return std::nullopt;
  }
  log.Info("Single-instance lock acquired ({})", path);
  auto held = std::make_shared<int>(fd);
  return ReleaseFunc([held] {
    if (*held < 0) return;
    ::flock(*held, LOCK_UN);
    ::close(*held);
    *held = -1;
  });
}

base::Result<LockWaitOutcome> waitForSingleInstanceLock(
    const std::string& home, std::stop_token stop, const std::vector<std::string>& watched,
    const std::function<std::optional<std::string>()>& gone) {
  auto& log = ServiceLog();
  std::string path = (fs::path(home) / kLockFileName).string();
  platform::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600), path);
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  for (;;) {
    if (auto why = gone(); why) return LockWaitOutcome{.gone = std::move(why)};
    auto waited = platform::WaitForExclusiveLock(fd.get(), path, watched, stop);
    if (!waited) return base::Fail(waited.error());
    if (*waited == platform::LockWaitResult::kStopped) return LockWaitOutcome{};
    if (*waited == platform::LockWaitResult::kLocked) break;
  }
  log.Info("Single-instance lock acquired ({}): its holder has ended", path);
  auto held = std::make_shared<int>(fd.Release());
  return LockWaitOutcome{.release = ReleaseFunc([held] {
    if (*held < 0) return;
    ::flock(*held, LOCK_UN);
    ::close(*held);
    *held = -1;
  })};
}

std::optional<int> singleInstanceLockHolder(const std::string& home) {
  return platform::FlockHolder(fs::path(home) / kLockFileName);
}

bool singleInstanceLockHeld(const std::string& home) {
  std::string path = (fs::path(home) / kLockFileName).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace tavik::service
