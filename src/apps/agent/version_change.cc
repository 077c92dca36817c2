// A version change without a gap. The new version is downloaded, checked and extracted into a
// staging folder beside the installed one while the old agent keeps running; only then is the old
// agent stopped, the two folders exchanged, and the new agent started. The replaced installation
// is removed once the new agent has run for its start check; a new version that cannot start, or
// ends during that check, is exchanged back and the replaced one started again. Whatever fails
// before the new agent runs, an installed version is left installed and running.
//
// Every instant leaves a state that the next Install recovers from, and the agent folder's
// version file always describes a complete folder (it is written last, into the staging folder):
// - while staging, and after a failed or interrupted staging, the installed folder is untouched;
//   whatever the staging folder holds is a leftover that the next attempt removes first;
// - the exchange (renameat2 RENAME_EXCHANGE) swaps both names at once: before it the agent
//   folder holds the old version, after it the new one, and the staging name the old one;
// - where the file system cannot exchange, two renames through the "previous" folder leave a
//   moment without an agent folder; a crash there is repaired by renaming the previous folder
//   back (RecoverInterruptedSwap), after which the change starts over.
// What must survive a version change, the credentials file and the incident records, is linked
// into the staging folder before the exchange, so that both folders hold it until the old one
// goes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "apps/agent/agent.h"
#include "apps/agent/agent_log.h"
#include "apps/agent/child_process.h"
#include "base/format.h"
#include "platform/exchange.h"
#include "platform/scoped_fd.h"
#include "status/incidents.h"
#include "utils/files.h"

namespace tavik::apps::agent {

namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::Fail(base::Errorf("unlinkat {}: {}", path, ec.message()));
  return {};
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Errorf("rename {} {}: {}", from, to, base::ErrnoText(errno)));
  }
  return {};
}

// Makes `to` a second name of the file `from` (a copy where the file system has no hard links),
// replacing what `to` held. A missing `from` is no error.
base::Status LinkOrCopy(const std::string& from, const std::string& to) {
  if (!Exists(from)) return {};
  ::unlink(to.c_str());
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  auto data = utils::ReadFromFile(from);
  if (!data) return base::Fail(data.error());
  return utils::WriteToFile(*data, to);
}

// Flushes the file system holding `dir` to stable storage, so that a complete staging folder is
// also complete after a power loss. Failures are only logged: the exchange is still correct.
void SyncFileSystem(const std::string& dir) {
  platform::ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0) {
    log.Warning("Could not sync the staging folder {}: {}", dir, base::ErrnoText(errno));
  }
}

}  // namespace

base::Result<std::string> Agent::StagingFolder() const {
  auto folder = AgentFolder();
  if (!folder) return base::Fail(folder.error());
  return *folder + std::string(kStagingSuffix);
}

base::Result<std::string> Agent::PreviousFolder() const {
  auto folder = AgentFolder();
  if (!folder) return base::Fail(folder.error());
  return *folder + std::string(kPreviousSuffix);
}

void Agent::RecoverInterruptedSwap() {
  auto folder = AgentFolder();
  auto staging = StagingFolder();
  auto previous = PreviousFolder();
  if (!folder || !staging || !previous) return;
  if (Exists(*previous) && !Exists(*folder)) {
    log.Warning("Agent folder missing after an interrupted version change, restoring {}",
                *previous);
    if (auto st = Rename(*previous, *folder); !st) {
      log.Error("Could not restore the previous agent folder: {}", st.error());
    }
  }
  // No version change is in progress here (Install alone makes one, on the update loop's
  // thread): whatever is left beside the agent folder is garbage.
  for (const std::string& leftover : {*staging, *previous}) {
    if (!Exists(leftover)) continue;
    if (auto st = RemoveTree(leftover); !st) {
      log.Warning("Could not remove {}: {}", leftover, st.error());
    }
  }
}

base::Status Agent::CarryOver(const std::string& folder, const std::string& staging) const {
  if (auto st = LinkOrCopy((fs::path(folder) / kCredentialsFileName).string(),
                           (fs::path(staging) / kCredentialsFileName).string());
      !st) {
    return base::Fail(base::Wrap("error keeping the credentials file", st.error()));
  }
  const fs::path incidents = fs::path(folder) / status::kIncidentsDirName;
  std::error_code ec;
  if (!fs::is_directory(incidents, ec)) return {};
  const fs::path target = fs::path(staging) / status::kIncidentsDirName;
  fs::create_directories(target, ec);
  if (!ec) fs::permissions(target, fs::perms::owner_all, ec);
  if (ec) {
    return base::Fail(base::Errorf("error keeping the incident records: mkdir {}: {}",
                                   target.string(), ec.message()));
  }
  for (fs::directory_iterator it(incidents, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    if (auto st = LinkOrCopy(it->path().string(), (target / it->path().filename()).string()); !st) {
      return base::Fail(base::Wrap("error keeping the incident records", st.error()));
    }
  }
  return {};
}

base::Status Agent::SwapIn(const std::string& folder, const std::string& staging) {
  // Again, cheaply (links), for what changed while the old agent was being stopped.
  if (auto st = CarryOver(folder, staging); !st) return st;
  if (!Exists(folder)) return Rename(staging, folder);

  auto exchanged = platform::ExchangePaths(staging, folder);
  if (exchanged) return {};
  if (!exchanged.error().Is(platform::kExchangeUnsupported)) return exchanged;

  auto previous = PreviousFolder();
  if (!previous) return base::Fail(previous.error());
  if (auto st = RemoveTree(*previous); !st) return st;
  if (auto st = Rename(folder, *previous); !st) return st;
  if (auto st = Rename(staging, folder); !st) {
    // Put the old version back so that it can run again.
    if (auto back = Rename(*previous, folder); !back) {
      log.Error("Could not restore the previous agent folder: {}", back.error());
    }
    return st;
  }
  // The replaced installation goes where the exchange would have put it.
  return Rename(*previous, staging);
}

void Agent::RemoveReplaced(std::stop_token stop, const std::string& replaced, bool had_version) {
  if (had_version) {
    // The previous version's files, now beside the running new version.
    if (auto st = UninstallPath(stop, replaced); !st) {
      log.Warning(
          "Could not remove the replaced installation (removed at the next version "
          "change): {}",
          st.error());
    }
    return;
  }
  if (auto st = CleanPartialAt(replaced); !st) {
    log.Warning("Could not clean partial installation: {}", st.error());
  }
}

base::Status Agent::StartOnTrial(std::stop_token stop) {
  bool started = false;
  base::Status st = StartProcess(stop, &started, /*on_trial=*/true);
  if (started) NotifyStatus();
  if (!st) return st;
  base::Clock& clock = Clock();
  const base::MonoTime checked = clock.SteadyNow() + kStartCheck;
  std::unique_lock lock(mu_);
  clock.WaitUntil(lock, exited_, stop, checked, [this] { return trial_exit_.has_value(); });
  on_trial_.reset();
  std::optional<status::ExitInfo> exit = std::exchange(trial_exit_, std::nullopt);
  if (exit) {
    return base::Fail(base::Errorf("the agent ended within {} of its start ({})",
                                   base::FormatDuration(kStartCheck), exit->Describe()));
  }
  // A check cut short by the service's stop has not tried the new version.
  if (clock.SteadyNow() < checked) return base::Fail(base::KindError(base::kCanceled));
  return {};
}

void Agent::RunInstalled(std::stop_token stop, const std::string& installed) {
  // An unreadable version file ("unknown") is still over a complete installation, which runs.
  if (installed.empty() || stop.stop_requested()) return;
  if (NeedsRestart()) {
    log.Info("Installed agent version {} kept; its restart after a crash is pending", installed);
    return;
  }
  log.Info("Installed agent version {} kept; starting it if not running", installed);
  if (auto st = Start(stop); !st) {
    log.Error("Could not start the installed agent version {}: {}", installed, st.error());
  }
}

base::Status Agent::ChangeVersion(std::stop_token stop, const std::string& installed) {
  auto folder = AgentFolder();
  auto staging = StagingFolder();
  if (!folder || !staging) {
    return base::Fail(
        base::Wrap("error while installing agent", !folder ? folder.error() : staging.error()));
  }
  const std::string wanted = GetVersion();
  // Until the new version runs, a failure leaves the installed one in place, and running:
  // whether it ran before (a restart of the service, the stop before a hand-over, a crash loop)
  // does not decide whether the host has an agent.
  auto keep_installed = [&](const base::Error& cause) {
    if (Exists(*staging)) {
      if (auto rm = RemoveTree(*staging); !rm) log.Warning("{}", rm.error());
    }
    RunInstalled(stop, installed);
    return base::Fail(base::Wrap("error while installing agent", cause));
  };
  // A leftover of an earlier attempt is never trusted: it may be incomplete.
  if (Exists(*staging)) {
    if (auto st = RemoveTree(*staging); !st) return keep_installed(st.error());
  }
  // The old agent keeps running meanwhile.
  if (auto st = SetUp(stop, *staging); !st) return keep_installed(st.error());
  if (auto st = CarryOver(*folder, *staging); !st) return keep_installed(st.error());
  // Durable before the switch, and before the old agent stops: the sync can take a while.
  SyncFileSystem(*staging);
  if (stop.stop_requested()) {
    (void)RemoveTree(*staging);
    return base::Fail(base::KindError(base::kCanceled));
  }

  const bool replacing = !installed.empty();
  if (replacing) {
    log.Info("Uninstalling previous app version");
    std::shared_ptr<ChildProcess> old;
    {
      std::lock_guard lock(mu_);
      old = cmd_;
    }
    Stop(stop, false);
    // Stop has normally seen the process reaped after the whole group was killed; only when it
    // gave up waiting is the host's process list watched.
    if (old != nullptr && !old->Reaped()) {
      if (auto w = WaitForNoAgentProcess(stop, kExitWaitTimeout, /*settle=*/false); !w) {
        log.Warning("Process may still be running after Stop(): {}", w.error());
      }
    }
  }
  // Nothing was replaced when the exchange fails: the old version is still installed.
  if (auto st = SwapIn(*folder, *staging); !st) return keep_installed(st.error());
  log.Info("Agent installed successfully");

  if (!replacing) {
    // Nothing to go back to.
    if (stop.stop_requested()) return base::Fail(base::KindError(base::kCanceled));
    base::Status started = Start(stop);
    RemoveReplaced(stop, *staging, replacing);
    if (!started) return base::Fail(base::Wrap("error starting agent", started.error()));
    return {};
  }

  // The replaced version waits at the staging path until the new one has run.
  base::Status started =
      stop.stop_requested() ? base::Fail(base::KindError(base::kCanceled)) : StartOnTrial(stop);
  if (started) {
    RemoveReplaced(stop, *staging, replacing);
    return {};
  }
  // The new version did not run, or its start check was cut short by the service's stop: the
  // replaced one, the last working copy, comes back, its folder as it was, and the untried one
  // is the leftover that the next Install removes. Once the service is stopping the replaced
  // one is only put back, not started; an untried process still running is ended first (the
  // service's stop ends it as well).
  if (ProcessRunning()) Stop(stop, false);
  if (auto back = SwapIn(*folder, *staging); !back) {
    log.Error("Agent version {} could not start and version {} could not be restored: {}", wanted,
              installed, back.error());
    return base::Fail(base::Wrap("error starting agent", started.error()));
  }
  if (auto rm = RemoveTree(*staging); !rm) log.Warning("{}", rm.error());
  if (stop.stop_requested()) {
    log.Info("Version change to {} canceled; version {} stays installed", wanted, installed);
    return base::Fail(base::KindError(base::kCanceled));
  }
  log.Warning("Agent version {} could not start; restored version {}: {}", wanted, installed,
              started.error());
  RunInstalled(stop, installed);
  return base::Fail(base::Wrap("error starting agent", started.error()));
}

}  // namespace tavik::apps::agent
