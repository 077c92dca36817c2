#include "service/handover.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include "base/format.h"
#include "service/service_log.h"
#include "settings/home_entries.h"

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

base::Status cleanupOldService(const HandoverEnv& env) {
  auto& log = ServiceLog();
  log.Info("Checking for old service version");
  fs::path file = fs::path(env.home) / kHandoverFileName;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec) {
      log.Info("No previous version file was found");
      return {};
    }
    return base::Fail(base::Errorf("failed to read {}: {}", kHandoverFileName,
                                   ec ? ec.message() : base::ErrnoText(errno)));
  }
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    return base::Fail(
        base::Errorf("failed to read {}: {}", kHandoverFileName, base::ErrnoText(errno)));
  }
  in.close();
  std::string prev = content.str();
  log.Info("Found service version '{}' running.", prev);

  if (!SafePreviousVersion(prev, env.running_version)) {
    // Nothing is run or deleted for such content; the stale file is removed so that it does not
    // come back at every start.
    log.Error("Refusing hand-over from previous version '{}': not a separate version directory",
              prev);
    if (auto s = env.remove_file(file); !s) {
      log.Error("Failed to delete {}: {}", kHandoverFileName, s.error());
    }
    return {};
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
      log.Error("Failed to delete {}: {}", kHandoverFileName, s.error());
    }
    env.clean_logs(prev);
    log.Info("Old service version '{}' cleaned up (Docker)", prev);
    return {};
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
    return {};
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
    if (!r) return base::Fail(base::Wrap(step.start_error, r.error()));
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

  base::Error last = base::Errorf("");
  bool deleted = false;
  for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
    auto s = env.remove_file(file);
    if (s) {
      log.Info("Successfully deleted {} (success signal sent)", kHandoverFileName);
      deleted = true;
      break;
    }
    last = s.error();
    if (attempt < kDeleteAttempts) {
      auto pause = std::chrono::seconds(2 * attempt);
      log.Warning("Failed to delete {} (attempt {}/{}), retrying in {}: {}", kHandoverFileName,
                  attempt, kDeleteAttempts, base::FormatDuration(pause), last);
      env.clock->Sleep(pause);
    }
  }
  if (!deleted) {
    log.Error("CRITICAL: Failed to delete {} after {} attempts - old supervisor may revert: {}",
              kHandoverFileName, kDeleteAttempts, last);
  }
  env.clean_logs(prev);
  log.Info("Old service version '{}' cleaned up", prev);
  return {};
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

std::optional<int> singleInstanceLockHolder(const std::string& home) {
  return platform::FlockHolder(fs::path(home) / kLockFileName);
}

}  // namespace tavik::service
