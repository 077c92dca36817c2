/*
 * Each WaitForExclusiveLock call opens its own inotify and eventfd descriptors, watches the lock
 * file for closes and the other paths for removal or change, and then alternates non-blocking
 * flock attempts with poll. A close on the lock file or an inotify overflow triggers a new
 * attempt. Records on the other watched paths end the wait with kChanged, and a stop request
 * writes to the eventfd so that the wait returns kStopped. ReadOwnExecutable and OwnSystemdUnit
 * read /proc/self for the executable's path and deletion state and for the service unit named in
 * the control-group file.
 */
#include "platform/lock_wait.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/scoped_fd.h"

namespace tavik::platform {

namespace {

// One non-blocking attempt: true when taken, false when held elsewhere.
base::Result<bool> TryLock(int fd, const std::string& path) {
  // EINTR retries; EWOULDBLOCK means another open file holds the lock; any other errno becomes a
  // flock error naming the path.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return base::Fail(base::PathError("flock", path, errno));
  }
}

}  // namespace

base::Result<LockWaitResult> WaitForExclusiveLock(int fd, const std::string& path,
                                                  const std::vector<std::string>& watched,
                                                  std::stop_token stop) {
  ScopedFd ino(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK), "inotify");
  if (!ino.valid()) return base::Fail(base::ErrnoError("inotify_init1", errno));
  ScopedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd");
  if (!wake.valid()) return base::Fail(base::ErrnoError("eventfd", errno));
  // The watches come before the first attempt: a release between the two is not missed.
  int lock_wd = ::inotify_add_watch(ino.get(), path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
  // Without the lock file's watch no release could wake the wait, so its failure ends the call.
  if (lock_wd < 0) return base::Fail(base::PathError("inotify_add_watch", path, errno));
  for (const std::string& p : watched) {
    // A path that is missing already is no change to wait for.
    (void)::inotify_add_watch(ino.get(), p.c_str(),
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_DELETE |
                                  IN_MOVED_FROM | IN_MOVED_TO);
  }
  // Captures the eventfd number rather than the ScopedFd. Because it is declared after wake, it is
  // unregistered before wake is closed.
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  });
  // True for the first pass and after records that can mean a release.
  bool try_lock = true;
  for (;;) {
    if (stop.stop_requested()) return LockWaitResult::kStopped;
    if (try_lock) {
      auto taken = TryLock(fd, path);
      if (!taken) return base::Fail(taken.error());
      if (*taken) return LockWaitResult::kLocked;
    }
    pollfd fds[2] = {{ino.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("poll", errno));
    }
    // A stop wins over any inotify records that are ready in the same poll.
    if (fds[1].revents != 0) return LockWaitResult::kStopped;
    // Room for 32 records without names plus one name of maximal length, so at least one record
    // always fits.
    alignas(inotify_event) char buf[sizeof(inotify_event) * 32 + NAME_MAX + 1];
    ssize_t n = ::read(ino.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::ErrnoError("read inotify", errno));
    }
    try_lock = false;
    bool changed = false;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      // An overflow means records were lost, possibly a close of the lock file or a change, so it
      // causes both a new attempt and kChanged.
      if (ev->mask & IN_Q_OVERFLOW) {
        try_lock = changed = true;
      } else if (ev->wd == lock_wd) {
        try_lock = true;
      } else if ((ev->mask & IN_IGNORED) == 0) {
        changed = true;
      }
    }
    // The attempt comes before the change check, so a batch holding both a release and a change
    // returns kLocked.
    if (try_lock) {
      auto taken = TryLock(fd, path);
      if (!taken) return base::Fail(taken.error());
      if (*taken) return LockWaitResult::kLocked;
      try_lock = false;
    }
    // The caller decides whether to wait again; a new call sets up all watches afresh.
    if (changed) return LockWaitResult::kChanged;
  }
}

std::optional<OwnExecutable> ReadOwnExecutable() {
  // readlink appends no NUL, hence the explicit length below; the extra 16 bytes leave room beyond
  // PATH_MAX for the " (deleted)" suffix.
  char buf[PATH_MAX + 16];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::nullopt;
  std::string target(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  OwnExecutable out;
  // The kernel appends " (deleted)" to the link once the file is unlinked or replaced; cutting it
  // keeps the name as started, so "/opt/x/bin (deleted)" gives "/opt/x/bin" with removed set.
  if (target.ends_with(kDeleted)) {
    out.removed = true;
    target.resize(target.size() - kDeleted.size());
  }
  out.path = std::move(target);
  return out;
}

std::optional<std::string> OwnSystemdUnit() {
  // Read close-on-exec: the agent may be started on another thread meanwhile.
  auto text = ReadWholeFileIfPresent("/proc/self/cgroup", 64 * 1024);
  // A failed read and a missing file both give nullopt.
  if (!text || !*text) return std::nullopt;
  std::string_view rest = **text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline consumes the rest and ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // "0::/system.slice/name.service" (unified), or a controller's line of the same form.
    auto slash = line.rfind('/');
    if (slash == std::string_view::npos) continue;
    std::string_view name = line.substr(slash + 1);
    // The size check rejects a name that is only ".service"; the first matching line wins.
    if (name.ends_with(".service") && name.size() > 8) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace tavik::platform
