// An owned POSIX file descriptor for the download, checksum and archive operations, and the
// error texts they build from errno. Not thread-safe; one owner at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavik::utils {

// "<op> <path>: <strerror(err)>", e.g. "open /x: No such file or directory".
[[nodiscard]] base::Error ErrnoError(std::string_view op, std::string_view path, int err);

class ScopedFd {
 public:
  ScopedFd() = default;
  ScopedFd(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  // Closes like CloseLogged().
  ~ScopedFd() { CloseLogged(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Closes the descriptor (if open); a failure is logged at WARNING "Error closing file: %v" and
  // not returned, so that a close never turns a finished operation into a failure.
  void CloseLogged();

 private:
  int fd_ = -1;
  std::string path_;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR. On failure the error is
// "write <path>: <strerror>".
[[nodiscard]] base::Status WriteAll(int fd, const void* data, std::size_t size,
                                    std::string_view path);

}  // namespace tavik::utils
