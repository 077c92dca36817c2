// Whole-file helpers of the development backend. Failures are errors naming the path and the
// system's reason. Thread-safe; concurrent writers of one path each replace it whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace tavik::devbackend {

[[nodiscard]] base::Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Writes `content` to a temporary file beside `path`, syncs it, gives it `mode` and renames it
// over `path`, so that readers see the old or the new content, never a part. Creates missing
// parent directories.
[[nodiscard]] base::Status WriteFileAtomically(const std::filesystem::path& path,
                                               std::string_view content, mode_t mode = 0644);

// Lowercase hexadecimal SHA-256 of `data` / of the file's content.
[[nodiscard]] std::string Sha256Hex(std::string_view data);
[[nodiscard]] base::Result<std::string> Sha256File(const std::filesystem::path& path);

}  // namespace tavik::devbackend
