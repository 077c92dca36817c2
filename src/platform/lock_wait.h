// Waiting for a flock(2) lock that another process holds, woken by the kernel (inotify) instead of
// polling, and the facts a waiting service needs about itself: whether its executable was removed
// and which systemd unit it runs in.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::platform {

enum class LockWaitResult {
  kLocked,   // the exclusive lock is held through `fd` now
  kChanged,  // one of the watched paths changed: the caller judges whether to wait on
  kStopped,  // `stop` was requested
};

// Waits until the exclusive flock(2) on the open file `fd` (at `path`) can be taken, and takes it.
// A flock ends when the last descriptor of the holder's open file is closed (or unlocked right
// before), which inotify reports as a close of the file: every close is followed by one
// non-blocking attempt, so the wait wakes only when the file is closed somewhere. `watched` are
// further paths (files or directories; missing ones are left out) whose removal, rename or change
// of attributes ends the wait with kChanged. Fails when inotify cannot be set up or the lock
// attempt fails for another reason than the lock being held.
[[nodiscard]] base::Result<LockWaitResult> WaitForExclusiveLock(
    int fd, const std::string& path, const std::vector<std::string>& watched, std::stop_token stop);

// The path of this process's executable as it was started, and whether that file has been
// removed since (its folder deleted, or another file renamed over it).
struct OwnExecutable {
  std::string path;
  bool removed = false;
};
[[nodiscard]] std::optional<OwnExecutable> ReadOwnExecutable();

// The name of the systemd service unit whose control group this process is in (for example
// "com.tavik.supervisor-1.6.6.service"); nullopt outside a service unit.
[[nodiscard]] std::optional<std::string> OwnSystemdUnit();

}  // namespace tavik::platform
