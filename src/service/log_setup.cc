#include "service/log_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "build_config.h"
#include "logfile/rotating_writer.h"
#include "logging/logger.h"
#include "service/service_log.h"
#include "settings/home_layout.h"

namespace tavik::service {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxSizeMegabytes = 5;
constexpr int kMaxBackups = 3;
constexpr int kMaxAgeDays = 90;

std::mutex log_file_mu;
// Shared with the logger's destination, which may still write after a close (and reopen).
std::shared_ptr<logfile::RotatingWriter> logFile;

// Each entry goes to the file, then to the standard output. An entry the file cannot take (a full
// disk, a folder that cannot be made) still reaches the standard output, so that the service is
// not silenced where its home fails; the standard output says once when the file starts failing
// and once when it takes entries again. Only an entry too long for any file reaches neither.
class FileAndStdout final : public logging::Writer {
 public:
  FileAndStdout(std::shared_ptr<logfile::RotatingWriter> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)), stdout_(logging::StdoutWriter()) {}

  base::Status Write(std::string_view line) override {
    auto n = file_->Write(line);
    constexpr int64_t kMaxEntry = kMaxSizeMegabytes * logfile::RotatingWriter::kMegabyte;
    if (!n && static_cast<int64_t>(line.size()) > kMaxEntry) return base::Fail(n.error());
    std::lock_guard lock(mu_);
    if (!n && !file_failing_) {
      (void)stdout_->Write(fmt::format(
          "Log file {} cannot be written, log entries go to the standard output only: {}\n", path_,
          n.error()));
    } else if (n && file_failing_) {
      (void)stdout_->Write(fmt::format("Log file {} is written again\n", path_));
    }
    file_failing_ = !n;
    auto out = stdout_->Write(line);
    if (!n) return base::Fail(n.error());
    return out;
  }

 private:
  std::shared_ptr<logfile::RotatingWriter> file_;
  std::string path_;
  std::shared_ptr<logging::Writer> stdout_;
  std::mutex mu_;
  bool file_failing_ = false;
};

// Only to the file: the standard output carries a report.
class FileOnly final : public logging::Writer {
 public:
  explicit FileOnly(std::shared_ptr<logfile::RotatingWriter> file) : file_(std::move(file)) {}
  base::Status Write(std::string_view line) override { return base::ToStatus(file_->Write(line)); }

 private:
  std::shared_ptr<logfile::RotatingWriter> file_;
};

// Keeps the entries written before the log file is open (at most kMaxHeld).
class Holding final : public logging::Writer {
 public:
  static constexpr std::size_t kMaxHeld = 1000;
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (lines_.size() < kMaxHeld) lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::move(lines_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Set by ReportOnStandardOutput, on the main thread, before other threads start.
std::shared_ptr<Holding> held;

base::Status MakeLogDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 before the umask
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", dir, ec.message()));
  return {};
}

base::Status CreateIfMissing(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  ::close(fd);
  return {};
}

}  // namespace

std::string LogFilePath(const settings::HomeLayout& home) {
  return (fs::path(home.Logs()) / fmt::format("tavik-supervisor-{}.log", build::kVersion)).string();
}

void setupLogger(const settings::HomeLayout& home) {
  logging::Logger& log = ServiceLog();

  if (auto st = MakeLogDir(home.Logs()); !st) log.Error("Error creating log folder: {}", st.error());

  std::string path = LogFilePath(home);
  if (auto st = CreateIfMissing(path); !st) log.Error("Error creating log file: {}", st.error());

  auto writer = std::make_shared<logfile::RotatingWriter>(logfile::RotatingWriter::Options{
      .filename = path,
      .max_size = kMaxSizeMegabytes * logfile::RotatingWriter::kMegabyte,
      .max_backups = kMaxBackups,
      .max_age_days = kMaxAgeDays,
  });
  {
    std::lock_guard lock(log_file_mu);
    logFile = writer;
  }
  if (held) {
    logging::Wait();  // every held entry has reached the holding writer
    for (const auto& line : held->Take()) (void)writer->Write(line);
    logging::SetLoggerDest(std::make_shared<FileOnly>(writer));
  } else {
    logging::SetLoggerDest(std::make_shared<FileAndStdout>(writer, path));
  }

  if (::chmod(path.c_str(), 0644) != 0) {
    log.Error("Error changing log file permissions: chmod {}: {}", path, base::ErrnoText(errno));
  }

  log.Info("Logger setup complete");
}

void ReportOnStandardOutput() {
  held = std::make_shared<Holding>();
  logging::SetLoggerDest(held);
}

void CloseLogFile() {
  std::shared_ptr<logfile::RotatingWriter> file;
  {
    std::lock_guard lock(log_file_mu);
    file = logFile;
  }
  // Nobody is left to report a failed close to: the run is ending, and a later entry reopens.
  if (file) (void)file->Close();
}

}  // namespace tavik::service
