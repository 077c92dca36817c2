// Reading the newest log file's last lines, for the log upload. The functions keep no state; any
// thread may call them, also while the logger appends to the file being read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::utils {

// Longest line ReadLastNLines accepts, its line feed included.
inline constexpr std::size_t kMaxLogLineBytes = 64 * 1024;

// The last `maxLines` lines of the newest file in `logDir` whose name matches `pattern`.
// Fails with "failed to find log file: <cause>" or "failed to read log file: <cause>".
[[nodiscard]] base::Result<std::vector<std::string>> ReadRecentLogs(const std::string& logDir,
                                                                    const std::string& pattern,
                                                                    int maxLines);

// The path of the most recently modified entry of `logDir` whose name matches the shell pattern
// `pattern` ("*" and "?" never match "/"). A missing or unreadable directory has no matches. Fails
// with "failed to glob log files: syntax error in pattern" for a malformed pattern and "no log
// files found matching pattern: <pattern>" when nothing matches. Entries whose status cannot be
// read sort last; equal times leave the order unspecified.
[[nodiscard]] base::Result<std::string> FindLatestLogFile(const std::string& logDir,
                                                          const std::string& pattern);

// The last `n` lines of the file, in file order, without their line ends (a line ends at "\n";
// a "\r" just before it is dropped; a last line without "\n" counts). No lines for n <= 0. Fails
// with the open or read error ("open <path>: <reason>"), or with "token too long" when a line
// with its line feed is longer than kMaxLogLineBytes; no lines are returned then.
[[nodiscard]] base::Result<std::vector<std::string>> ReadLastNLines(const std::string& filename,
                                                                    int n);

}  // namespace tavik::utils
