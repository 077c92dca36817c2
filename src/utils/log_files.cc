/*
 * Locates the newest matching log file and returns its tail. FindLatestLogFile checks the pattern,
 * scans the directory with fnmatch and picks the entry with the latest modification time.
 * ReadLastNLines streams that file in fixed chunks, keeping a sliding window of at most n lines,
 * while still enforcing the per-line length limit on every line. ReadRecentLogs chains the two and
 * prefixes each stage's error.
 */
#include "utils/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <utility>

#include "platform/scoped_fd.h"

namespace tavik::utils {

namespace {

// The read buffer size; a line may span several reads.
constexpr std::size_t kReadChunk = 64 * 1024;

// fnmatch() takes a malformed pattern literally; a pattern with an unclosed "[" or a trailing
// escape is refused instead, so that a typo does not silently match nothing.
bool WellFormedPattern(const std::string& pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // A backslash escapes the next character, so a backslash with nothing after it is malformed.
      if (++i >= pattern.size()) return false;
    } else if (pattern[i] == '[') {
      std::size_t j = i + 1;
      // A leading "!" or "^" negates the set, and a "]" right after it is a literal member. So
      // "[]a]" is one set of "]" and "a".
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      // Reaching the end means the set never closes. For example, "app[.log" is refused.
      if (j >= pattern.size()) return false;
      i = j;
    }
  }
  return true;
}

}  // namespace

base::Result<std::vector<std::string>> ReadRecentLogs(const std::string& logDir,
                                                      const std::string& pattern, int maxLines) {
  auto file = FindLatestLogFile(logDir, pattern);
  if (!file) return base::Fail(base::Wrap("failed to find log file", file.error()));
  auto lines = ReadLastNLines(*file, maxLines);
  if (!lines) return base::Fail(base::Wrap("failed to read log file", lines.error()));
  return lines;
}

base::Result<std::string> FindLatestLogFile(const std::string& logDir, const std::string& pattern) {
  if (!WellFormedPattern(pattern)) {
    return base::Fail(
        base::Wrap("failed to glob log files", base::Error("syntax error in pattern")));
  }
  struct Match {
    std::string path;
    std::optional<struct timespec> mtime;
  };
  std::vector<Match> matches;
  // A directory that cannot be opened is treated like an empty one, which ends in the "no log
  // files found" error.
  if (DIR* dir = ::opendir(logDir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // FNM_PATHNAME keeps "*" and "?" from matching "/".
      if (::fnmatch(pattern.c_str(), e->d_name, FNM_PATHNAME) != 0) continue;
      std::string path =
          logDir.empty() || logDir.ends_with('/') ? logDir + e->d_name : logDir + "/" + e->d_name;
      struct stat st {};
      std::optional<struct timespec> mtime;
      // An entry whose stat fails is kept, but without a time, so it loses to any entry that has
      // one.
      if (::stat(path.c_str(), &st) == 0) mtime = st.st_mtim;
      matches.push_back({std::move(path), mtime});
    }
    ::closedir(dir);
  }
  if (matches.empty()) {
    return base::Fail(base::Errorf("no log files found matching pattern: {}", pattern));
  }
  auto newer = [](const Match& a, const Match& b) {
    // Ordering for min_element, where "less" means "newer". An entry with a time beats one
    // without, and two timeless entries compare equal.
    if (!a.mtime || !b.mtime) return a.mtime.has_value() && !b.mtime.has_value();
    if (a.mtime->tv_sec != b.mtime->tv_sec) return a.mtime->tv_sec > b.mtime->tv_sec;
    return a.mtime->tv_nsec > b.mtime->tv_nsec;
  };
  return std::min_element(matches.begin(), matches.end(), newer)->path;
}

base::Result<std::vector<std::string>> ReadLastNLines(const std::string& filename, int n) {
  int raw = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return base::Fail(base::PathError("open", filename, errno));
  platform::ScopedFd fd(raw, filename);

  // Only the last n lines are kept, but every line is checked against the length limit.
  std::deque<std::string> kept;
  std::string line;
  // Ends the current line. The window is trimmed from the front, so with n = 2 and lines a, b, c
  // it ends as b, c.
  auto finish_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines are still read and length-checked for n <= 0, but none are kept.
    if (n <= 0) {
      line.clear();
      return;
    }
    kept.push_back(std::move(line));
    line.clear();
    if (kept.size() > static_cast<std::size_t>(n)) kept.pop_front();
  };
  auto too_long = [] { return base::Fail(base::Error("token too long")); };

  std::string buf(kReadChunk, '\0');
  for (;;) {
    ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0) {
      // A read interrupted by a signal is retried instead of failing.
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", filename, errno));
    }
    if (got == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // The line with its line feed must fit the limit.
      if (line.size() + part.size() + 1 > kMaxLogLineBytes) return too_long();
      line.append(part);
      // No line feed in the rest of this chunk, so the line continues in the next read.
      if (nl == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a line feed still counts; an empty remainder adds nothing.
  if (!line.empty()) finish_line();
  return std::vector<std::string>(std::make_move_iterator(kept.begin()),
                                  std::make_move_iterator(kept.end()));
}

}  // namespace tavik::utils
