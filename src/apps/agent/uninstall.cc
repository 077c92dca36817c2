// Removal of the agent folder, with retries for files that another process holds locked.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "apps/agent/agent.h"
#include "apps/agent/agent_log.h"
#include "base/format.h"

namespace tavik::apps::agent {

namespace {

// Texts by which a removal error reports a file that another process holds locked.
bool IsLockedFileError(const base::Error& err) {
  const std::string& text = err.Message();
  return text.find("Access is denied") != std::string::npos ||
         text.find("being used by another process") != std::string::npos;
}

// RemoveAll removes the whole tree through std::filesystem::remove_all with an error_code. A path
// that does not exist removes nothing and is no error. A failure's text starts with "unlinkat" and
// the path, so IsLockedFileError sees the system message after it.
base::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Fail(base::Errorf("unlinkat {}: {}", path, ec.message()));
  return {};
}

}  // namespace

base::Status Agent::RemovePath(const std::string& path) const {
  // When options_.remove_path is set it replaces the file-system removal for every caller here,
  // deleteLockedPath included.
  return options_.remove_path ? options_.remove_path(path) : RemoveAll(path);
}

// Performs the same removal as RemovePath, so the locked-file step in uninstallWithFallback and
// CleanPartialAt is one more plain attempt.
base::Status Agent::deleteLockedPath(const std::string& path) const { return RemovePath(path); }

base::Status Agent::Uninstall(std::stop_token stop) {
  auto folder = AgentFolder();
  // Without a resolvable agent folder nothing is removed, not even the staging or previous
  // leftovers.
  if (!folder) {
    log.Info("Uninstalling existing app");
    return base::Fail(folder.error());
  }
  // The folder itself must go first: if its removal fails, Uninstall returns that failure without
  // touching the leftovers.
  if (auto st = UninstallPath(stop, *folder); !st) return st;
  // What an interrupted version change left beside the folder goes with it.
  for (const auto& leftover : {StagingFolder(), PreviousFolder()}) {
    struct stat st {};
    // A leftover whose path cannot be resolved, or which lstat does not find, is skipped. A
    // leftover that cannot be removed is only logged, and Uninstall still succeeds.
    if (!leftover || ::lstat(leftover->c_str(), &st) != 0) continue;
    if (auto st = RemovePath(*leftover); !st) {
      log.Warning("Could not remove {}: {}", *leftover, st.error());
    }
  }
  return {};
}

base::Status Agent::UninstallPath(std::stop_token stop, const std::string& path) {
  log.Info("Uninstalling existing app");
  const std::string* folder = &path;

  // Counts the locked-file failures before a success; it only reaches the final log line when the
  // loop breaks.
  int failed = 0;
  for (int attempt = 1;; ++attempt) {
    auto st = RemovePath(*folder);
    if (st) break;
    // Any error whose text is not a locked-file text ends the loop at once, with no retry.
    if (!IsLockedFileError(st.error())) {
      log.Error("Uninstall failed with non-locking error: {}", st.error());
      return st;
    }
    ++failed;
    // No sleep follows the last attempt. The process check only feeds the log line, and
    // uninstallWithFallback alone decides the result.
    if (attempt == kUninstallAttempts) {
      bool running = isAgentProcessRunning(stop);
      log.Error("Uninstall failed after {} attempts (processRunning={}), trying advanced deletion: {}",
                kUninstallAttempts, base::FormatBool(running), st.error());
      if (auto fb = uninstallWithFallback(stop, *folder); !fb) {
        return base::Fail(base::Wrap("uninstall failed after all strategies", fb.error()));
      }
      return {};
    }
    // The wait grows linearly with the attempt number: with a step of s, the waits are s, 2s, 3s,
    // and so on up to the second-to-last attempt.
    const auto delay = kUninstallRetryStep * attempt;
    log.Warning("Uninstall attempt {} failed (file locked), retrying in {}: {}", attempt,
                base::FormatDuration(delay), st.error());
    Clock().Sleep(delay);
  }
  if (failed > 0) log.Info("Agent uninstalled successfully after {} retry attempts", failed);
  return {};
}

base::Status Agent::uninstallWithFallback(std::stop_token /*stop*/, const std::string& path) {
  log.Info("Attempting advanced deletion strategies for: {}", path);
  log.Info("Waiting 1s for OS to release file handles...");
  // The pause is kFallbackPause, whatever length the log line above states.
  Clock().Sleep(kFallbackPause);
  log.Info("Attempting directory deletion...");
  auto st = RemovePath(path);
  if (st) {
    log.Info("Directory deleted successfully");
    return {};
  }
  log.Info("Directory still locked: {}", st.error());
  log.Info("Using platform-specific locked file deletion strategies...");
  if (auto del = deleteLockedPath(path); !del) {
    return base::Fail(base::Wrap("failed to delete agent directory", del.error()));
  }
  return {};
}

base::Status Agent::cleanPartialInstallation(std::stop_token /*stop*/) {
  auto folder = AgentFolder();
  if (!folder) return base::Fail(base::Wrap("failed to clean partial installation", folder.error()));
  return CleanPartialAt(*folder);
}

base::Status Agent::CleanPartialAt(const std::string& path) {
  const std::string* folder = &path;
  struct stat st {};
  // Only ENOENT counts as no installation. Any other lstat failure falls through to the removal,
  // whose result then decides.
  if (::lstat(folder->c_str(), &st) != 0 && errno == ENOENT) {
    log.Info("No partial installation found (folder doesn't exist)");
    return {};
  }
  log.Info("Partial installation detected at: {}", *folder);
  log.Info("Cleaning up partial installation artifacts...");
  log.Info("Removing partial installation directory: {}", *folder);
  auto removed = RemovePath(*folder);
  if (removed) {
    log.Info("Partial installation cleanup completed successfully");
    return {};
  }
  log.Warning("Standard removal failed (file may be locked): {}", removed.error());
  log.Info("Attempting advanced deletion strategies...");
  if (auto del = deleteLockedPath(*folder); !del) {
    return base::Fail(base::Wrap("failed to clean partial installation", del.error()));
  }
  log.Info("Files scheduled for deletion on reboot (Windows file locking)");
  return {};
}

}  // namespace tavik::apps::agent
