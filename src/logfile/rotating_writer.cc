/*
 * Keeps one log file open under mu_ and appends each Write to it. Before a write that would take
 * it past max_size, the file is renamed to a time-stamped backup and a new file is opened in its
 * place. Each rotation or (re)open sets a flag that wakes the writer's own clean-up thread. That
 * thread lists the directory, parses backup names back into times, and deletes backups beyond the
 * count and age limits. The file lock and the clean-up lock are never held together, so slow
 * deletions never hold up writers.
 */
#include "logfile/rotating_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace tavik::logfile {

namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::milliseconds;

// Length of the stamp between "<stem>-" and the extension; FormatBackupTime always produces
// exactly this many characters, and ParseBackupTime accepts only this many.
constexpr std::size_t kTimeStampLen = 23;  // 2006-01-02T15-04-05.000

// floor rather than a cast, so that a time before the epoch still rounds down to whole
// milliseconds and days; the time of day (ms - day) is then always within 0..24 h.
std::string FormatBackupTime(base::SysTime t) {
  auto ms = std::chrono::floor<milliseconds>(t);
  auto day = std::chrono::floor<days>(ms);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(ms - day);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), hms.subseconds().count());
}

// Parses exactly "YYYY-MM-DDTHH-MM-SS.mmm" as UTC.
std::optional<base::SysTime> ParseBackupTime(std::string_view s) {
  // The shape check rejects any non-digit where a digit belongs, so num below only ever sees
  // digits.
  if (s.size() != kTimeStampLen) return std::nullopt;
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kTimeStampLen; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                  std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                  std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  // ymd.ok() also rejects a day past the month's end (day 31 of a 30-day month); the month is
  // checked there too, and milliseconds 000..999 need no check.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + milliseconds(num(20, 3));
}

base::Error SysError(std::string_view op, const std::string& path) {
  return base::Errorf("{} {}: {}", op, path, base::ErrnoText(errno));
}

}  // namespace

// The clock falls back to the real clock when none is given; the file itself is opened lazily by
// the first Write.
RotatingWriter::RotatingWriter(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::RealClock()) {
  fs::path p(options_.filename);
  // A bare name like "agent.log" has no parent path, so backups and clean-up use the current
  // directory.
  dir_ = p.has_parent_path() ? p.parent_path().string() : ".";
  stem_ = p.stem().string();
  ext_ = p.extension().string();
  // Started last in the body, after dir_, stem_ and ext_ are set, because RemoveSuperfluousBackups
  // reads them.
  cleanup_thread_ = std::jthread([this](std::stop_token stop) { CleanupLoop(stop); });
}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(mu_);
    CloseFile();
  }
  // Stopping after the file is closed; a clean-up already requested still runs before the thread
  // exits.
  cleanup_thread_.request_stop();
  cleanup_thread_.join();
}

base::Result<std::size_t> RotatingWriter::Write(std::string_view bytes) {
  const auto len = static_cast<int64_t>(bytes.size());
  // Checked before locking: an entry longer than the whole limit could never fit even in an empty
  // file, so nothing is written.
  if (len > options_.max_size) {
    return base::Fail(
        base::Errorf("write length {} exceeds maximum file size {}", len, options_.max_size));
  }
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(bytes.size()); !st) return base::Fail(st.error());
  }
  // Example: max_size 5242880, size_ 5242000, a 1000-byte entry gives 5243000 > 5242880, so the
  // file is rotated first and the entry starts the new file.
  if (size_ + len > options_.max_size) {
    if (auto st = Rotate(); !st) return base::Fail(st.error());
  }
  std::string_view rest = bytes;
  // write may take fewer bytes than asked; the loop resumes from the rest, and size_ counts only
  // what was actually written.
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("write", options_.filename));
    }
    size_ += n;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.size();
}

base::Status RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::Fail(SysError("close", options_.filename));
  return {};
}

std::string RotatingWriter::BackupName(base::SysTime t) const {
  return (fs::path(dir_) / (stem_ + "-" + FormatBackupTime(t) + ext_)).string();
}

std::optional<base::SysTime> RotatingWriter::BackupTime(std::string_view name) const {
  std::string prefix = stem_ + "-";
  // Cheap length test before prefix and suffix: for stem "agent" and ext ".log" only names of 6 +
  // 23 + 4 = 33 characters can be backups.
  if (name.size() != prefix.size() + kTimeStampLen + ext_.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(ext_)) return std::nullopt;
  return ParseBackupTime(name.substr(prefix.size(), kTimeStampLen));
}

base::Status RotatingWriter::OpenExistingOrNew(std::size_t write_len) {
  // Also done when an existing file is reopened, so old backups get pruned on start-up without
  // waiting for a rotation.
  RequestCleanup();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return base::Fail(
        base::Wrap("error getting log file info", SysError("stat", options_.filename)));
  }
  // An existing file that this write would fill up to or past the limit is rotated instead of
  // reopened.
  if (st.st_size + static_cast<int64_t>(write_len) >= options_.max_size) return Rotate();
  // O_APPEND keeps lines whole when another process of the same version writes the same file.
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // unusable file: move it aside and start a new one
  fd_ = fd;
  // size_ starts from the file's current length, so the size limit includes what earlier runs
  // wrote.
  size_ = st.st_size;
  return {};
}

base::Status RotatingWriter::OpenNew() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) {
    return base::Fail(
        base::Errorf("can't make directories for new logfile: mkdir {}: {}", dir_, ec.message()));
  }

  // Default mode only for a file created fresh; when a file is being replaced, its own permission
  // bits (07777) are carried over.
  mode_t mode = 0600;
  struct stat old {};
  bool had_old = ::stat(options_.filename.c_str(), &old) == 0;
  if (had_old) {
    mode = old.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite the first backup.
    base::SysTime t = clock_.Now();
    std::string backup = BackupName(t);
    // Each collision moves the stamp one millisecond later until a free name is found.
    while (::access(backup.c_str(), F_OK) == 0) {
      t += milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return base::Fail(base::Errorf("can't rename log file: rename {} {}: {}", options_.filename,
                                     backup, base::ErrnoText(errno)));
    }
  }

  // O_TRUNC: if another process recreated the file between the rename and this open, it is
  // emptied, matching size_ = 0 below.
  int fd =
      ::open(options_.filename.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    return base::Fail(base::Wrap("can't open new logfile", SysError("open", options_.filename)));
  }
  // The mode given to open is reduced by the umask; the new file takes the old one's exactly.
  (void)::fchmod(fd, mode);
  if (had_old) (void)::fchown(fd, old.st_uid, old.st_gid);  // best effort: needs privileges
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Status RotatingWriter::Rotate() {
  CloseFile();
  // On failure fd_ stays -1 (CloseFile ran), so the next Write retries opening.
  if (auto st = OpenNew(); !st) return st;
  RequestCleanup();
  return {};
}

void RotatingWriter::CloseFile() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// A flag rather than a counter: several requests before the thread wakes collapse into one
// directory pass.
void RotatingWriter::RequestCleanup() {
  std::lock_guard lock(cleanup_mu_);
  cleanup_pending_ = true;
  cleanup_cv_.notify_one();
}

void RotatingWriter::CleanupLoop(std::stop_token stop) {
  std::unique_lock lock(cleanup_mu_);
  for (;;) {
    // A clean-up requested before the stop still runs, so that destruction leaves the directory
    // in its final state.
    cleanup_cv_.wait(lock, stop, [this] { return cleanup_pending_; });
    // The wait returns with the flag still clear only when a stop was requested and no clean-up is
    // pending.
    if (!cleanup_pending_) return;
    cleanup_pending_ = false;
    // Unlocked during the directory pass, so RequestCleanup called from Write never waits on file
    // deletion.
    lock.unlock();
    RemoveSuperfluousBackups();
    lock.lock();
  }
}

void RotatingWriter::RemoveSuperfluousBackups() {
  struct Backup {
    base::SysTime time;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (auto t = BackupTime(it->path().filename().string())) {
      backups.push_back({*t, it->path()});
    }
  }
  // Newest first, so index i < keep are the newest backups.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  // Removal failures are left for the next clean-up; there is nobody to report them to (a log
  // line would come back through this very file).
  std::size_t keep = backups.size();
  // Example: max_backups 3 with five backups removes the two oldest; max_backups 0 leaves keep at
  // the full count.
  if (options_.max_backups > 0) {
    keep = std::min(keep, static_cast<std::size_t>(options_.max_backups));
  }
  for (std::size_t i = keep; i < backups.size(); ++i) fs::remove(backups[i].path, ec);
  if (options_.max_age_days > 0) {
    // Age limit applied only to the kept backups; those beyond keep were already removed.
    base::SysTime cutoff = clock_.Now() - days(options_.max_age_days);
    for (std::size_t i = 0; i < keep; ++i) {
      if (backups[i].time < cutoff) fs::remove(backups[i].path, ec);
    }
  }
}

}  // namespace tavik::logfile
