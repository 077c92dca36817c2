// A version change without a gap. The new version is downloaded, checked and extracted into a
// staging folder beside the installed one while the old agent keeps running; only then is the old
// agent stopped, the two folders exchanged, and the new agent started. The replaced installation
// is removed once the new agent runs.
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

#include "apps/agent/agent.h"
#include "apps/agent/agent_log.h"
#include "apps/agent/child_process.h"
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

base::Status Agent::ChangeVersion(std::stop_token stop, const std::string& installed) {
  auto folder = AgentFolder();
  auto staging = StagingFolder();
  if (!folder || !staging) {
    return base::Fail(
        base::Wrap("error while installing agent", !folder ? folder.error() : staging.error()));
  }
  // A leftover of an earlier attempt is never trusted: it may be incomplete.
  if (Exists(*staging)) {
    if (auto st = RemoveTree(*staging); !st) {
      return base::Fail(base::Wrap("error while installing agent", st.error()));
    }
  }
  // The old agent keeps running meanwhile; a failure leaves it running and installed.
  if (auto st = SetUp(stop, *staging); !st) {
    if (auto rm = RemoveTree(*staging); !rm) log.Warning("{}", rm.error());
    return base::Fail(base::Wrap("error while installing agent", st.error()));
  }
  if (auto st = CarryOver(*folder, *staging); !st) {
    (void)RemoveTree(*staging);
    return base::Fail(base::Wrap("error while installing agent", st.error()));
  }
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
  if (auto st = SwapIn(*folder, *staging); !st) {
    (void)RemoveTree(*staging);
    if (replacing && !stop.stop_requested()) {
      // Nothing was replaced: the old version is still installed and runs again.
      if (auto again = Start(stop); !again) {
        log.Error("Could not restart the installed agent: {}", again.error());
      }
    }
    return base::Fail(base::Wrap("error while installing agent", st.error()));
  }
  log.Info("Agent installed successfully");
  if (stop.stop_requested()) return base::Fail(base::KindError(base::kCanceled));
  if (auto st = Start(stop); !st) {
    RemoveReplaced(stop, *staging, replacing);
    return base::Fail(base::Wrap("error starting agent", st.error()));
  }
  RemoveReplaced(stop, *staging, replacing);
  return {};
}

}  // namespace tavik::apps::agent
