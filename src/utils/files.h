// Whole-file operations: read, write, copy and atomic replacement, plus the file-descriptor holder
// that closes with the failure logged instead of returned. None of them keeps state or takes a
// lock; any thread may call them. Two calls on the same path at the same time are not
// coordinated (AtomicWriteToFile keeps every write whole, the last writer wins).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/scoped_fd.h"

namespace tavik::utils {

// The whole content of the file at `fPath`. Fails with "error while opening file <path>: <cause>"
// or "error while reading file <path>: <cause>".
[[nodiscard]] base::Result<std::string> ReadFromFile(const std::string& fPath);

// Creates or truncates `filePath` and writes `data`; the file ends up with permissions 0600 even
// when it existed with others. Fails with "error while creating file '<path>': <cause>" or "error
// while writing to file <path>: <cause>"; a close failure is only logged.
[[nodiscard]] base::Status WriteToFile(std::string_view data, const std::string& filePath);

// Copies the content of `srcFilePath` into `dstFilePath` (created or truncated, permissions 0600
// even when it existed; the source's permissions and times are not carried over). Fails with
// "could not open <src>: ...", "could not create <dst>: ..." or "could not copy content of <src>
// to <dst>: ...". Not atomic: a crash during the copy can leave a partial destination.
[[nodiscard]] base::Status CopyFile(const std::string& srcFilePath, const std::string& dstFilePath);

// Replaces `filePath` by a file holding exactly `data`, permissions 0600, so that every reader
// and every crash sees either the previous file or the complete new one: a temporary file
// ".tmp-<random decimal>" in the same directory is written, synced, closed and renamed over the
// target, and the directory is synced afterwards so that the rename survives a power loss.
// Failures: "error creating temp file in <dir>: ...", "error writing to temp file <tmp>: ...",
// "error syncing temp file <tmp>: ...", "error closing temp file <tmp>: ...", "error renaming
// <tmp> to <path>: ..."; on every failure the temporary file is removed. A writer holds an
// advisory lock on its temporary file until the rename; temporary files left in the directory by
// writers that died (no lock held) are removed before a new one is made.
[[nodiscard]] base::Status AtomicWriteToFile(std::string_view data, const std::string& filePath);

}  // namespace tavik::utils
