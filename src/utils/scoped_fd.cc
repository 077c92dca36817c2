#include "utils/scoped_fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/utils_log.h"

namespace tavik::utils {

base::Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    CloseLogged();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void ScopedFd::CloseLogged() {
  if (fd_ < 0) return;
  // close(2) must not be retried on EINTR on Linux: the descriptor is released either way.
  if (::close(fd_) != 0) UtilsLog().Warning("Error closing file: {}", ErrnoError("close", path_, errno));
  fd_ = -1;
}

base::Status WriteAll(int fd, const void* data, std::size_t size, std::string_view path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("write", path, errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tavik::utils
