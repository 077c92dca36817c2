/*
 * Implements the directory watcher on inotify. NewDirWatcher opens a non-blocking inotify
 * descriptor and an eventfd. Add registers each directory and remembers its cleaned path by watch
 * descriptor. Next hands out queued results one at a time, and only blocks in poll on both
 * descriptors when the queue is empty. ReadEvents turns each batch of raw records into FsEvents,
 * overflow errors or end-of-watch notices, appended in the order the kernel wrote them. The watch
 * map and the queue are used without locking, and Close closes both descriptors once, after which
 * Add and Next fail.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/dir_watcher.h"

namespace tavik::platform {

namespace {

// The kernel events that ToOps maps to FsOp bits; the two *_SELF flags report the watched
// directory itself, with an empty name.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Several inotify bits can fold into one result: a move into the directory counts as a create and
// a move out as a rename, so IN_MOVED_TO|IN_ATTRIB gives kFsCreate|kFsChmod = 17. A mask with none
// of these bits, such as IN_IGNORED alone, gives 0.
int ToOps(uint32_t m) {
  int ops = 0;
  if (m & (IN_CREATE | IN_MOVED_TO)) ops |= kFsCreate;
  if (m & IN_MODIFY) ops |= kFsWrite;
  if (m & (IN_DELETE | IN_DELETE_SELF)) ops |= kFsRemove;
  if (m & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kFsRename;
  if (m & IN_ATTRIB) ops |= kFsChmod;
  return ops;
}

class InotifyWatcher final : public DirWatcher {
 public:
  InotifyWatcher(int ino, int wake) : ino_(ino), wake_(wake) {}
  ~InotifyWatcher() override { (void)Close(); }

  base::Status Add(const std::string& dir) override {
    if (ino_ < 0) return base::Fail(base::Errorf("watcher is closed"));
    // Adding a directory that is already watched yields the same watch descriptor, so the map
    // entry below is overwritten rather than duplicated.
    int wd = inotify_add_watch(ino_, dir.c_str(), kMask);
    if (wd < 0) return base::Fail(base::Errorf("{}", base::ErrnoText(errno)));
    // Trailing slashes are dropped so that joining a name adds exactly one separator:
    // "/var/spool//" becomes "/var/spool", while a one-character path is left as it is.
    std::string clean = dir;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    dirs_[wd] = clean;
    return {};
  }

  std::variant<std::monostate, FsEvent, base::Error> Next(std::stop_token stop) override {
    if (ino_ < 0) return base::Errorf("watcher is closed");
    // The callback runs on the thread that requests the stop (or at once if it was already
    // requested) and wakes poll through the eventfd; it is unregistered when Next returns.
    std::stop_callback wake(stop, [this] {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof(one));
    });
    for (;;) {
      // Stop is checked before the queue, so queued events wait for a later call instead of being
      // returned after a stop.
      if (stop.stop_requested()) return std::monostate{};
      if (!pending_.empty()) {
        auto e = std::move(pending_.front());
        pending_.pop_front();
        return e;
      }
      // Blocks with no timeout until inotify has records or the eventfd is signalled.
      pollfd fds[2] = {{ino_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("poll", errno);
      }
      // Draining the eventfd counter lets the next poll block again; the loop then finds the stop
      // request at its top.
      if (fds[1].revents != 0) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof(n));
        continue;
      }
      // Decoded events are returned from the queue on the next pass; a read that finds nothing
      // (EAGAIN) just leads back to poll.
      if (auto err = ReadEvents(); err) return *err;
    }
  }

  base::Status Close() override {
    int ino = ino_;
    // A second Close does nothing and reports success.
    if (ino < 0) return {};
    ino_ = -1;
    ::close(wake_);
    if (::close(ino) != 0) return base::Fail(base::ErrnoError("close", errno));
    return {};
  }

 private:
  // Reads one batch of inotify records into pending_.
  std::optional<base::Error> ReadEvents() {
    // Room for 64 records without names plus one name of maximal length, so at least one record of
    // any length always fits; read fails if the next record does not fit.
    alignas(inotify_event) char buf[sizeof(inotify_event) * 64 + NAME_MAX + 1];
    ssize_t n = ::read(ino_, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return std::nullopt;
      return base::ErrnoError("read", errno);
    }
    // Each record is the fixed header followed by ev->len bytes of NUL-padded name, which is why
    // the step adds len.
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      // An overflow record carries no usable watch descriptor; it is queued as an error value that
      // Next returns like an event.
      if (ev->mask & IN_Q_OVERFLOW) {
        pending_.emplace_back(base::Errorf("queue or buffer overflow"));
        continue;
      }
      auto it = dirs_.find(ev->wd);
      // Records for descriptors no longer in dirs_ (watches already ended) are dropped.
      if (it == dirs_.end()) continue;
      // The kernel sends IN_IGNORED when a watch ends; the map entry is erased so later records
      // for that descriptor are dropped.
      if (ev->mask & IN_IGNORED) {
        pending_.emplace_back(FsEvent{it->second, kFsUnwatched});
        dirs_.erase(it);
        continue;
      }
      FsEvent e;
      e.path = it->second;
      // Events on the directory itself carry no name and keep the directory's path.
      if (ev->len > 0 && ev->name[0] != '\0') {
        e.path.push_back('/');
        e.path.append(ev->name);
      }
      e.ops = ToOps(ev->mask);
      // Records whose mask maps to no FsOp bit are not queued.
      if (e.ops != 0) pending_.emplace_back(std::move(e));
    }
    return std::nullopt;
  }

  int ino_;
  int wake_;
  std::map<int, std::string> dirs_;
  std::deque<std::variant<std::monostate, FsEvent, base::Error>> pending_;
};

}  // namespace

std::string FsEvent::String() const {
  std::string names;
  // This order fixes how names appear in the joined text: create, write, remove, rename, chmod,
  // unwatched.
  const std::pair<int, const char*> kNames[] = {{kFsCreate, "CREATE"}, {kFsWrite, "WRITE"},
                                                {kFsRemove, "REMOVE"}, {kFsRename, "RENAME"},
                                                {kFsChmod, "CHMOD"},   {kFsUnwatched, "UNWATCHED"}};
  for (const auto& [bit, name] : kNames) {
    if ((ops & bit) == 0) continue;
    if (!names.empty()) names += '|';
    names += name;
  }
  // The names are left-aligned in 13 columns: ops 1|16 prints "CREATE|CHMOD" padded by one space,
  // then a space and the quoted path.
  return fmt::format("{:<13} \"{}\"", names, path);
}

base::Result<std::unique_ptr<DirWatcher>> NewDirWatcher() {
  // Both descriptors are non-blocking so reads after poll never hang, and close-on-exec so started
  // children do not inherit them.
  int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ino < 0) return base::Fail(base::ErrnoError("inotify_init1", errno));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // errno is saved before close can overwrite it.
    int e = errno;
    ::close(ino);
    return base::Fail(base::ErrnoError("eventfd", e));
  }
  return std::unique_ptr<DirWatcher>(new InotifyWatcher(ino, wake));
}

}  // namespace tavik::platform
