// A log file that rotates by size and keeps a bounded number of time-stamped backups.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace tavik::logfile {

// Writes go to `filename`. Before a write that would take the file past `max_size` bytes the
// file is moved to a backup "<name without extension>-<UTC 2006-01-02T15-04-05.000><extension>"
// in the same directory and a new file with the old file's permissions (and owner) is started.
// After every rotation, and when the file is (re)opened, a background thread of the writer
// removes superfluous backups of this file: all but the newest `max_backups`, then among those any
// whose time stamp is more than `max_age_days` before now. Only names made of this file's name,
// a valid time stamp and its extension count, so other files in the directory (other versions'
// logs) are never touched.
//
// Thread-safe: one lock guards the file, so Close and Write never interleave. Write after Close
// opens the file again.
class RotatingWriter {
 public:
  static constexpr int64_t kMegabyte = 1024 * 1024;

  struct Options {
    std::string filename;
    int64_t max_size = 5 * kMegabyte;  // bytes
    int max_backups = 3;               // 0 keeps all
    int max_age_days = 90;             // 0 keeps all
    // Time of backup names and of the age limit; RealClock() when null. Must outlive the writer.
    base::Clock* clock = nullptr;
  };

  explicit RotatingWriter(Options options);
  // Closes the file, finishes a pending clean-up and joins the clean-up thread.
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `bytes` (one entry) to the file, rotating first when needed. Returns the number of
  // bytes written. Fails with "write length <n> exceeds maximum file size <max>" for an entry
  // longer than the limit (nothing written), or with the cause when the file cannot be opened,
  // rotated or written; the next write tries again.
  [[nodiscard]] base::Result<std::size_t> Write(std::string_view bytes);

  // Closes the file if open. The next Write opens it again.
  [[nodiscard]] base::Status Close();

  // The name a backup made at `t` gets (full path).
  [[nodiscard]] std::string BackupName(base::SysTime t) const;

  // The time stamp in a backup's file name (no directory) of this file, or nothing when the name
  // is not one of this file's backups.
  [[nodiscard]] std::optional<base::SysTime> BackupTime(std::string_view name) const;

 private:
  base::Status OpenExistingOrNew(std::size_t write_len);
  base::Status OpenNew();
  base::Status Rotate();
  void CloseFile();
  void RequestCleanup();
  void CleanupLoop(std::stop_token stop);
  void RemoveSuperfluousBackups();

  const Options options_;
  base::Clock& clock_;
  std::string dir_;
  std::string stem_;  // file name without directory and extension
  std::string ext_;

  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex cleanup_mu_;
  std::condition_variable_any cleanup_cv_;
  bool cleanup_pending_ = false;
  std::jthread cleanup_thread_;  // last member: stops before the state above goes
};

}  // namespace tavik::logfile
