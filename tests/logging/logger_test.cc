#include "logging/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <regex>
#include <vector>

namespace tavik::logging {
namespace {

// Collects written lines; restores the standard output as destination when destroyed.
class CaptureWriter : public Writer {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> Take() {
    Wait();
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<CaptureWriter>();
    SetLoggerDest(capture_);
  }
  void TearDown() override {
    Wait();
    SetLoggerDest(StdoutWriter());
  }
  std::shared_ptr<CaptureWriter> capture_;
};

const std::regex kTimeStamp(R"([A-Z+\-0-9]+ \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");

// Replaces the time stamp (after the 54-column header) with "TS".
std::string WithoutTime(const std::string& line) {
  return std::regex_replace(line, kTimeStamp, "TS", std::regex_constants::format_first_only);
}

TEST_F(LoggerTest, LineMatchesTheFixedFormat) {
  Logger& log = NewPackageLogger("service", "Service");
  std::source_location here = std::source_location::current();
  log.Info("Starting service");
  auto lines = capture_->Take();
  ASSERT_EQ(lines.size(), 1u);
  std::string where = fmt::format("{}:{}", here.file_name(), here.line() + 1);
  if (where.rfind("/s/internal/", 0) == 0) where = where.substr(12);
  if (where.size() >= 40) where = where.substr(where.size() - 40);
  EXPECT_EQ(WithoutTime(lines[0]),
            fmt::format(" service INF {:>40} TS [{}] Service: Starting service\n", where, getpid()));
  EXPECT_TRUE(std::regex_search(lines[0].substr(54), kTimeStamp));
}

TEST(LoggerFormatTest, HeaderColumnsFollowTheRules) {
  struct Case {
    const char* ns;
    LogLevel level;
    const char* file;
    unsigned line;
    const char* want_header;
  } cases[] = {
      // A namespace of exactly 8 bytes is printed whole; longer ones keep their first 7.
      {"chromium", LogLevel::kInfo, "/s/internal/service/program", 31,
       "chromium INF                       service/program:31 "},
      {"service", LogLevel::kInfo, "/s/internal/service/program", 31,
       " service INF                       service/program:31 "},
      {"supervisor", LogLevel::kError, "/home/build/project/internal/supervisor/supervisor", 212,
       " supervi ERR oject/internal/supervisor/supervisor:212 "},
      {"fileWatcher", LogLevel::kWarning, "/s/internal/x", 1,
       " fileWat WAR                                      x:1 "},
      // Only a leading "/s/internal/" with something after it is stripped.
      {"api", LogLevel::kInfo, "/s/internalx/abcdefghijklmnopqrstuv", 7,
       "     api INF    /s/internalx/abcdefghijklmnopqrstuv:7 "},
      {"api", LogLevel::kInfo, "/s/internal/", 9,
       "     api INF                           /s/internal/:9 "},
      // Exactly 40 bytes stays whole; 41 keeps its last 40.
      {"api", LogLevel::kInfo, "/a/bcdefghijklmnopqrstuvwxyz0123456789", 1,
       "     api INF /a/bcdefghijklmnopqrstuvwxyz0123456789:1 "},
      {"api", LogLevel::kInfo, "/a/bcdefghijklmnopqrstuvwxyz0123456789", 12,
       "     api INF a/bcdefghijklmnopqrstuvwxyz0123456789:12 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_header);
    ASSERT_EQ(std::string_view(c.want_header).size(), 54u);
    Logger log(c.ns, LogLevel::kInfo);
    log.AddPrefix("[4242] Supervisor: ");
    std::string line = log.FormatEntry(c.level, c.file, c.line, "100%");
    EXPECT_EQ(WithoutTime(line), std::string(c.want_header) + "TS [4242] Supervisor: 100%");
  }
}

TEST_F(LoggerTest, DebugIsDroppedAndArgumentlessFormatsStayLiteral) {
  Logger& log = GetLogger("loggertest");
  log.Debug("not written");
  log.Info("ends in %");
  log.Info("literal {} braces");
  log.Info("value {} and {}", 42, "x");
  log.Info("Exiting after processing flag commands\n");
  auto lines = capture_->Take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with("] ends in %\n") || lines[0].ends_with("ends in %\n"));
  EXPECT_TRUE(lines[1].ends_with("literal {} braces\n"));
  EXPECT_TRUE(lines[2].ends_with("value 42 and x\n"));
  // A message ending in a line feed is followed by an empty line.
  EXPECT_TRUE(lines[3].ends_with("commands\n\n"));
}

TEST_F(LoggerTest, WaitTakesAtLeastTwentyMilliseconds) {
  auto start = std::chrono::steady_clock::now();
  Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(LoggerTest, EntriesKeepTheirOrderAcrossThreads) {
  Logger& log = GetLogger("order");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 500; ++i) log.Info("t{} n{}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = capture_->Take();
  ASSERT_EQ(lines.size(), 2000u);
  int next[4] = {0, 0, 0, 0};
  for (const auto& l : lines) {
    auto pos = l.rfind(" t");
    int t = l[pos + 2] - '0';
    int n = std::stoi(l.substr(l.rfind('n') + 1));
    EXPECT_EQ(n, next[t]++);
  }
}

// A destination that blocks until released, to fill the queue.
class BlockingWriter : public Writer {
 public:
  base::Status Write(std::string_view) override {
    std::unique_lock lock(mu);
    ++written;
    cv.wait(lock, [this] { return open; });
    return {};
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int written = 0;
};

TEST(LoggerQueueTest, FullQueueMakesTheLoggingThreadWait) {
  Wait();
  auto blocker = std::make_shared<BlockingWriter>();
  SetLoggerDest(blocker);
  Logger& log = GetLogger("queue");
  // One entry is taken by the writer (blocked in Write); 1000 more fill the queue.
  for (int i = 0; i < 1001; ++i) log.Info("fill {}", i);
  std::atomic<bool> returned{false};
  std::thread extra([&] {
    log.Info("one too many");
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(QueuedEntries(), 1000u);
  blocker->Open();
  extra.join();
  EXPECT_TRUE(returned.load());
  Wait();
  EXPECT_EQ(blocker->written, 1002);
  SetLoggerDest(StdoutWriter());
}

}  // namespace
}  // namespace tavik::logging
