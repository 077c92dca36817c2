// File descriptors: the one holder, which closes with the failure logged instead of returned, a
// write loop and the small-file writer. Any thread may use them. (The error for a failed call on a
// path is base::PathError.)
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavik::platform {

// Closes `fd`; a failure is logged at WARNING ("Error closing file: ...") and never returned.
// A negative `fd` is ignored. `path` names the file in the log line.
void SafeClose(int fd, std::string_view path = {});

// Owns one file descriptor and closes it with SafeClose when destroyed. Move-only.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ~ScopedFd() { CloseLogged(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Gives up ownership without closing; returns the descriptor (-1 when none).
  int Release() { return std::exchange(fd_, -1); }
  // Closes now and returns close()'s errno (0 on success) for callers that must report it.
  int Close();
  // Closes now (if open) with SafeClose.
  void CloseLogged();

 private:
  int fd_ = -1;
  std::string path_;
};

// Writes all of `data`, resuming after interruptions and short writes. Fails with
// base::PathError("write", path, errno).
[[nodiscard]] base::Status WriteAll(int fd, const void* data, std::size_t size,
                                    std::string_view path);

// The small-file writer: creates or truncates `path` with `mode` (minus the file-creation mask;
// an existing file keeps its mode), writes all of `data` and closes it. Not atomic (see
// utils::AtomicWriteToFile for that). Fails with base::PathError "open", "write" or "close".
[[nodiscard]] base::Status WriteWholeFile(const std::string& path, std::string_view data,
                                          mode_t mode);

// Makes the renames and links made inside the directory `dir` durable (fsync of the directory). A
// failure is logged at WARNING ("Failed to sync directory <dir>: ...") and not returned: what it
// concerns is in place already.
void SyncDirectory(const std::string& dir);

// The small-file reader: the whole content of `path`, nullopt when it does not exist. Fails with
// base::PathError "open" or "read", or when the file is larger than `max_size`.
[[nodiscard]] base::Result<std::optional<std::string>> ReadWholeFileIfPresent(
    const std::string& path, std::size_t max_size);

}  // namespace tavik::platform
