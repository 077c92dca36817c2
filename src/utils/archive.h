// Extraction of the ".zip" and ".tar.gz" packages the supervisor downloads.
//
// Every entry's target is its cleaned name joined below the cleaned destination; an entry whose
// target is not strictly inside the destination (it climbs out through "..", or names the
// destination itself) fails the extraction with "invalid file path: <target>". An absolute name
// is placed under the destination. Extraction never creates symbolic links, hard links, devices
// or FIFOs, so no later entry can be written through one of them. One entry writes at most
// kMaxEntryBytes; a longer one fails the extraction and its partial file is removed. The first
// failure ends an extraction and the entries already written stay.
//
// The functions keep no state; concurrent calls on different destinations are independent.
// UnzipFile may sleep on the calling thread while it waits for a locked file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavik::utils {

// Most bytes one archive entry may write (500 MiB).
inline constexpr std::uint64_t kMaxEntryBytes = 524'288'000;
// Attempts at creating one file during zip extraction while it is locked by another process.
inline constexpr int kLockRetries = 3;

// Opens `path` for writing, created or truncated, with permission bits `mode` (the process's
// file-creation mask applies). Returns the descriptor, which the caller owns.
using FileOpener = std::function<base::Result<int>(const std::string& path, mode_t mode)>;

// Dependencies of the extraction, replaceable by tests and tools.
struct ExtractOptions {
  // Used for the locked-file back-off; nullptr means base::RealClock().
  base::Clock* clock = nullptr;
  // Cap on the bytes written for one entry.
  std::uint64_t max_entry_bytes = kMaxEntryBytes;
  // Creates each regular file; empty means open(2) without following a symbolic link in the last
  // path element (such a link is replaced by the file).
  FileOpener open_file;
};

// Extracts `zip_file_path` into `unzip_path` by `ext`, compared exactly: ".zip" (UnzipFile) or
// ".tar.gz" (UntarFile); anything else fails with "unsupported file extension: <ext>".
[[nodiscard]] base::Status UncompressFile(const std::string& zip_file_path,
                                          const std::string& unzip_path, std::string_view ext,
                                          const ExtractOptions& options = {});

// Extracts a gzip-compressed tar archive. Regular files get the entry's permission bits (mode &
// 0777) set explicitly; directories the entry's bits minus the file-creation mask. Links, devices
// and FIFOs are skipped with an INFO line. Missing destination directories are created.
[[nodiscard]] base::Status UntarFile(const std::string& zip_file_path,
                                     const std::string& unzip_path,
                                     const ExtractOptions& options = {});

// Extracts a zip archive in the order of its central directory. Directories are created with
// 0755 minus the mask; every other entry becomes a regular file with the entry's permission bits
// (mode & 0777). Creating a file that another process holds locked is tried kLockRetries times
// with a back-off of 2 s times the attempt number.
[[nodiscard]] base::Status UnzipFile(const std::string& zip_file_path,
                                     const std::string& unzip_path,
                                     const ExtractOptions& options = {});

}  // namespace tavik::utils
