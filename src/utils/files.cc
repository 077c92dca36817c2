#include "utils/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>

#include "utils/utils_log.h"

namespace tavik::utils {

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";
// Names tried before giving up when every random name is taken.
constexpr int kTempNameAttempts = 10000;
constexpr std::size_t kCopyBufferSize = 64 * 1024;

// read() that resumes after interruptions.
ssize_t ReadSome(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::string DirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool IsTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() == kTempPrefix.size()) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Removes ".tmp-<digits>" files that a writer killed between creating and renaming its temporary
// file left behind. A live writer holds an exclusive flock on its temporary file until after the
// rename, so a file whose lock can be taken belongs to nobody. The inode is compared before the
// unlink so that only the file that was locked is removed.
void RemoveStaleTempFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // creating the temporary file reports the problem
  int dfd = ::dirfd(d);
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (!IsTempName(name)) continue;
    platform::ScopedFd fd(
        ::openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat locked {};
    if (::fstat(fd.get(), &locked) != 0 || !S_ISREG(locked.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is alive
    struct stat current {};
    if (::fstatat(dfd, entry->d_name, &current, AT_SYMLINK_NOFOLLOW) != 0 ||
        current.st_dev != locked.st_dev || current.st_ino != locked.st_ino) {
      continue;
    }
    if (::unlinkat(dfd, entry->d_name, 0) == 0) {
      UtilsLog().Info("Removed stale temp file {} left by an interrupted write",
                      JoinPath(dir, name));
    }
  }
  ::closedir(d);
}

std::string RandomDecimal() {
  std::random_device rd;
  return std::to_string(static_cast<uint32_t>(rd()));
}

// Creates a fresh, locked temporary file in `dir`. On success returns its descriptor (which holds
// the lock) and sets `*tmp_path`.
base::Result<platform::ScopedFd> CreateLockedTemp(const std::string& dir, std::string* tmp_path) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string path = JoinPath(dir, std::string(kTempPrefix) + RandomDecimal());
    platform::ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return base::Fail(base::PathError("open", path, errno));
    }
    // A cleaner that took the lock between our open and flock is about to remove (or has
    // removed) this file: start over with another name. On a file system without flock support
    // the file stays unlocked, but no cleaner can lock it either, so it is never taken for a
    // dead writer's.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
    if (st.st_nlink == 0) continue;
    // The creation mask may have taken bits away.
    if (::fchmod(fd.get(), 0600) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return base::Fail(base::PathError("chmod", path, err));
    }
    *tmp_path = std::move(path);
    return fd;
  }
  return base::Fail(base::Errorf("open {}: too many temporary files", JoinPath(dir, ".tmp-*")));
}

}  // namespace

base::Result<std::string> ReadFromFile(const std::string& fPath) {
  platform::ScopedFd fd(::open(fPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    base::Error cause = base::PathError("open", fPath, errno);
    return base::Fail(base::Wrapf(cause, "error while opening file {}", fPath));
  }
  // Read straight into the result, sized from the file when it tells its size (one byte more,
  // so that the end is seen without growing).
  std::string content;
  struct stat st {};
  std::size_t cap = 4096;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    cap = static_cast<std::size_t>(st.st_size) + 1;
  }
  content.resize(cap);
  std::size_t len = 0;
  for (;;) {
    if (len == content.size()) content.resize(content.size() * 2);
    ssize_t n = ReadSome(fd.get(), content.data() + len, content.size() - len);
    if (n < 0) {
      base::Error cause = base::PathError("read", fPath, errno);
      return base::Fail(base::Wrapf(cause, "error while reading file {}", fPath));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  content.resize(len);
  return content;
}

base::Status WriteToFile(std::string_view data, const std::string& filePath) {
  platform::ScopedFd fd(::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid() || ::fchmod(fd.get(), 0600) != 0) {
    base::Error cause = base::PathError(fd.valid() ? "chmod" : "open", filePath, errno);
    return base::Fail(base::Wrapf(cause, "error while creating file '{}'", filePath));
  }
  if (auto w = platform::WriteAll(fd.get(), data.data(), data.size(), filePath); !w) {
    return base::Fail(base::Wrapf(w.error(), "error while writing to file {}", filePath));
  }
  return {};
}

base::Status CopyFile(const std::string& srcFilePath, const std::string& dstFilePath) {
  platform::ScopedFd src(::open(srcFilePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.valid()) {
    base::Error cause = base::PathError("open", srcFilePath, errno);
    return base::Fail(base::Wrapf(cause, "could not open {}", srcFilePath));
  }
  platform::ScopedFd dst(
      ::open(dstFilePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!dst.valid() || ::fchmod(dst.get(), 0600) != 0) {
    base::Error cause = base::PathError(dst.valid() ? "chmod" : "open", dstFilePath, errno);
    return base::Fail(base::Wrapf(cause, "could not create {}", dstFilePath));
  }
  std::array<char, kCopyBufferSize> buf;
  for (;;) {
    ssize_t n = ReadSome(src.get(), buf.data(), buf.size());
    if (n == 0) return {};
    std::optional<base::Error> cause;
    if (n < 0) {
      cause = base::PathError("read", srcFilePath, errno);
    } else if (auto w = platform::WriteAll(dst.get(), buf.data(), static_cast<std::size_t>(n),
                                           dstFilePath);
               !w) {
      cause = w.error();
    }
    if (cause) {
      return base::Fail(
          base::Wrapf(*cause, "could not copy content of {} to {}", srcFilePath, dstFilePath));
    }
  }
}

base::Status AtomicWriteToFile(std::string_view data, const std::string& filePath) {
  const std::string dir = DirOf(filePath);
  RemoveStaleTempFiles(dir);

  std::string tmp;
  auto created = CreateLockedTemp(dir, &tmp);
  if (!created) {
    return base::Fail(base::Wrapf(created.error(), "error creating temp file in {}", dir));
  }
  platform::ScopedFd fd = std::move(*created);
  // A second descriptor of the same open file keeps the lock after `fd` is closed, until the
  // rename is done, so that no cleaner takes the finished file for a dead writer's.
  platform::ScopedFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));

  auto fail = [&](base::Error err) -> base::Status {
    if (fd.valid()) {
      if (int close_err = fd.Close(); close_err != 0) {
        UtilsLog().Warning("Failed to close temp file {} during cleanup: {}", tmp,
                           base::PathError("close", tmp, close_err));
      }
    }
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      UtilsLog().Warning("Failed to remove temp file {} during cleanup: {}", tmp,
                         base::PathError("remove", tmp, errno));
    }
    return base::Fail(std::move(err));
  };

  if (!lock.valid()) {
    base::Error cause = base::PathError("dup", tmp, errno);
    return fail(base::Wrapf(cause, "error creating temp file in {}", dir));
  }
  if (auto w = platform::WriteAll(fd.get(), data.data(), data.size(), tmp); !w) {
    return fail(base::Wrapf(w.error(), "error writing to temp file {}", tmp));
  }
  if (::fsync(fd.get()) != 0) {
    base::Error cause = base::PathError("sync", tmp, errno);
    return fail(base::Wrapf(cause, "error syncing temp file {}", tmp));
  }
  if (int err = fd.Close(); err != 0) {
    base::Error cause = base::PathError("close", tmp, err);
    return fail(base::Wrapf(cause, "error closing temp file {}", tmp));
  }
  if (::rename(tmp.c_str(), filePath.c_str()) != 0) {
    base::Error cause = base::PathError("rename", fmt::format("{} {}", tmp, filePath), errno);
    return fail(base::Wrapf(cause, "error renaming {} to {}", tmp, filePath));
  }

  // The new content is in place; the directory sync only makes the rename durable across a power
  // loss, so its failure is reported without turning the completed replacement into an error.
  platform::ScopedFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid() || ::fsync(dfd.get()) != 0) {
    UtilsLog().Warning("Failed to sync directory {} after writing {}: {}", dir, filePath,
                       base::PathError(dfd.valid() ? "sync" : "open", dir, errno));
  }
  return {};
}

}  // namespace tavik::utils
