#include "service/log_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "logging/logger.h"
#include "service/service_log.h"
#include "settings/home_layout.h"
#include "testing/temp_dir.h"

namespace tavik::service {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// Sends the process's standard output to a file while it lives.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { Stop(); }
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class LogSetupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    logging::Wait();
    logging::SetLoggerDest(logging::StdoutWriter());
    CloseLogFile();
  }
  fs::path LogsDir() const { return dir_.path() / "logs"; }
  std::string CapturePath() const { return (dir_.path() / "stdout").string(); }
  std::string LogFilePath() const { return service::LogFilePath(home_); }

  TempDir dir_;
  settings::HomeLayout home_{dir_.path().string()};
};

TEST_F(LogSetupTest, FirstStartMakesFolderAndFileAndLogsToBoth) {
  StdoutCapture capture(CapturePath());
  setupLogger(home_);
  logging::Wait();
  std::string out = capture.Stop();

  std::string path = LogFilePath();
  EXPECT_EQ(path, (LogsDir() / "tavik-supervisor-1.6.6.log").string());
  ASSERT_TRUE(fs::is_directory(LogsDir()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::string file = ReadFile(path);
  EXPECT_TRUE(file.ends_with("] Service: Logger setup complete\n")) << file;
  EXPECT_TRUE(out.ends_with("] Service: Logger setup complete\n")) << out;

  // Closing (the end of a run) does not lose a late entry: the file is opened again.
  CloseLogFile();
  ServiceLog().Info("late entry");
  logging::Wait();
  EXPECT_TRUE(ReadFile(path).ends_with("] Service: late entry\n"));
}

// A file that cannot be written (here: a file where the folder belongs; a full disk alike) does
// not silence the standard output: its entries still go there, with one notice when the file
// starts failing and one when it takes entries again.
TEST_F(LogSetupTest, EntriesTheFileRefusesStillReachStdoutWithANotice) {
  testing::WriteFile(LogsDir(), "a file where the folder belongs");
  StdoutCapture capture(CapturePath());
  setupLogger(home_);  // the folder, the file and the mode all fail
  ServiceLog().Info("first entry");
  ServiceLog().Info("second entry");
  logging::Wait();
  std::string out = capture.Stop();
  const std::string failing = "Log file " + LogFilePath() +
                              " cannot be written, log entries go to the standard output only: ";
  auto notice = out.find(failing);
  ASSERT_NE(notice, std::string::npos) << out;
  EXPECT_EQ(out.find(failing, notice + 1), std::string::npos) << out;  // once
  EXPECT_LT(notice, out.find("] Service: Logger setup complete\n"));
  EXPECT_NE(out.find("] Service: first entry\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("] Service: second entry\n")) << out;

  // The writer makes the folder itself once it can.
  fs::remove(LogsDir());
  StdoutCapture again(CapturePath());
  ServiceLog().Info("recovered");
  logging::Wait();
  EXPECT_EQ(again.Stop(), "Log file " + LogFilePath() + " is written again\n" +
                              ReadFile(LogFilePath()));
  EXPECT_TRUE(ReadFile(LogFilePath()).ends_with("] Service: recovered\n"));
}

}  // namespace
}  // namespace tavik::service
