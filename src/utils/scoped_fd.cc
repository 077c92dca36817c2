/*
 * Implements the errno error text, logged closing, move assignment and a retrying write loop for
 * owned descriptors; SafeClose is the close path that logs a failure instead of returning it, and
 * CloseLogged goes through it.
 */
#include "utils/scoped_fd.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "utils/utils_log.h"

namespace tavik::utils {

base::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  // Lowercases the first letter of strerror's text, so ENOENT when opening /x reads "open /x: no
  // such file or directory" and carries kNotFound.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error(fmt::format("{} {}: {}", op, path, text),
                     err == ENOENT ? &base::kNotFound : nullptr);
}

void SafeClose(int fd, std::string_view path) {
  if (fd < 0) return;
  // Linux releases the descriptor even when close() reports EINTR, so it is never retried.
  if (::close(fd) != 0) {
    std::string name = path.empty() ? fmt::format("fd {}", fd) : std::string(path);
    UtilsLog().Warning("Error closing file: {}", PathError("close", name, errno));
  }
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed before the other's is taken, so none leaks; the self-check
    // keeps a self-move from closing what it keeps.
    CloseLogged();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

int ScopedFd::Close() {
  int fd = Release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

void ScopedFd::CloseLogged() { SafeClose(Release(), path_); }

base::Status WriteAll(int fd, const void* data, std::size_t size, std::string_view path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("write", path, errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tavik::utils
