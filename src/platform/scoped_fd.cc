/*
 * Wraps POSIX file descriptors in an owning holder and builds small whole-file helpers on it. Each
 * writer or reader opens a ScopedFd and loops over write() or read(), retrying on EINTR. It then
 * either closes explicitly to report close()'s errno, or leaves the close to the destructor, which
 * only logs a failure through SafeClose. Log lines go to a package logger created on first use.
 */
#include "platform/scoped_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/logger.h"

namespace tavik::platform {

namespace {
// Made on first use: a logger made while statics are initialised would start the logging thread
// before the program has set up its signal handling.
logging::Logger& Log() {
  // The function-local static is built on the first call only and reused afterwards; concurrent
  // first calls wait for that one initialisation.
  static logging::Logger& log = logging::NewPackageLogger("platform", "Platform");
  return log;
}
}  // namespace

void SafeClose(int fd, std::string_view path) {
  if (fd < 0) return;
  // Linux releases the descriptor even when close() reports EINTR, so it is never retried.
  if (::close(fd) != 0) {
    // Without a path the log line names the descriptor number instead, e.g. "fd 7".
    std::string name = path.empty() ? fmt::format("fd {}", fd) : std::string(path);
    Log().Warning("Error closing file: {}", base::PathError("close", name, errno));
  }
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    // The descriptor held now is closed first, with any failure only logged; the self-check keeps
    // a self-move from closing the descriptor it would then keep.
    CloseLogged();
    // The source is left at -1, so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

int ScopedFd::Close() {
  // Release clears fd_ before close(), so the destructor never closes the same number again, even
  // when this close() failed.
  int fd = Release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

// Release yields -1 when nothing is held, and SafeClose ignores that, so a second call or the
// later destructor does nothing.
void ScopedFd::CloseLogged() { SafeClose(Release(), path_); }

base::Status WriteWholeFile(const std::string& path, std::string_view data, mode_t mode) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode), path);
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  if (auto st = WriteAll(fd.get(), data.data(), data.size(), path); !st) return st;
  // The explicit close lets an error that close() reports fail the write; on the early returns
  // above, the destructor closes and only logs.
  if (int err = fd.Close(); err != 0) return base::Fail(base::PathError("close", path, err));
  return {};
}

void SyncDirectory(const std::string& dir) {
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir);
  // fd.valid() tells which of the two calls failed, and errno still holds that call's error.
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    Log().Warning("Failed to sync directory {}: {}", dir,
                  base::PathError(fd.valid() ? "sync" : "open", dir, errno));
  }
}

base::Status WriteAll(int fd, const void* data, std::size_t size, std::string_view path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", path, errno));
    }
    // A short write resumes where it stopped, e.g. 10000 bytes with write() returning 4096 leaves
    // 5904 bytes from p + 4096 for the next call.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

base::Result<std::optional<std::string>> ReadWholeFileIfPresent(const std::string& path,
                                                                std::size_t max_size) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  if (!fd.valid()) {
    // A missing file is success with nullopt; any other open error fails.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::PathError("open", path, errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so a file of exactly max_size bytes is accepted and at most one
    // buffer of 4096 bytes is read past the limit.
    if (text.size() > max_size) {
      return base::Fail(base::Errorf("{} is larger than {} bytes", path, max_size));
    }
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace tavik::platform
