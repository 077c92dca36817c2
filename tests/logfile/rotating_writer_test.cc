#include "logfile/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace tavik::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr int64_t kLimit = 5'242'880;

// 2025-03-05T19:07:09.042Z
base::SysTime Start() {
  return std::chrono::sys_days(std::chrono::year(2025) / 3 / 5) + 19h + 7min + 9s + 42ms;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  RotatingWriterTest() : clock_(Start()) {}

  RotatingWriter::Options Opts(int64_t max_size = kLimit) {
    return {.filename = LogPath(), .max_size = max_size, .clock = &clock_};
  }
  std::string LogPath() const { return dir_.Join("tavik-supervisor-1.6.6.log"); }
  std::string Backup(base::SysTime t) {
    RotatingWriter w({.filename = LogPath(), .clock = &clock_});
    return w.BackupName(t);
  }
  // File names in the directory, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  base::FakeClock clock_;
};

TEST_F(RotatingWriterTest, BackupNamesCarryTheUTCTimeAndOnlyThisFilesBackupsParse) {
  RotatingWriter w(Opts());
  EXPECT_EQ(w.BackupName(Start()),
            dir_.Join("tavik-supervisor-1.6.6-2025-03-05T19-07-09.042.log"));
  EXPECT_EQ(w.BackupTime("tavik-supervisor-1.6.6-2025-03-05T19-07-09.042.log"), Start());

  for (const char* other : {
           "tavik-supervisor-1.6.6.log",                          // the file itself
           "tavik-supervisor-1.6.5-2025-03-05T19-07-09.042.log",  // another version
           "tavik-supervisor-1.6.6-2025-03-05T19-07-09.042.txt",  // another extension
           "tavik-supervisor-1.6.6-2025-02-30T19-07-09.042.log",  // no such day
           "tavik-supervisor-1.6.6-2025-03-05T24-07-09.042.log",  // no such hour
           "tavik-supervisor-1.6.6-2025-03-05T19-07-09.log",      // milliseconds missing
           "tavik-supervisor-1.6.6-2025-03-05T19:07:09.042.log",  // wrong separators
       }) {
    EXPECT_FALSE(w.BackupTime(other)) << other;
  }
}

TEST_F(RotatingWriterTest, EntryLongerThanTheLimitIsRefused) {
  RotatingWriter w(Opts());
  auto r = w.Write(std::string(kLimit + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write length 5242881 exceeds maximum file size 5242880");
  EXPECT_FALSE(fs::exists(LogPath()));
  // An entry of exactly the limit fits.
  EXPECT_EQ(w.Write(std::string(kLimit, 'x')).value_or(0), static_cast<std::size_t>(kLimit));
}

TEST_F(RotatingWriterTest, NearlyFullFileIsRotatedBeforeTheEntry) {
  WriteFile(LogPath(), std::string(5'242'000, 'o'));
  ::chmod(LogPath().c_str(), 0640);
  {
    RotatingWriter w(Opts());
    std::string entry(999, 'n');
    entry += '\n';
    ASSERT_TRUE(w.Write(entry));
    EXPECT_EQ(ReadFile(LogPath()), entry);  // the entry is the first line of the new file
  }
  std::string backup = Backup(Start());
  EXPECT_EQ(fs::file_size(backup), 5'242'000u);
  struct stat st {};
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the new file keeps the old one's permissions
}

TEST_F(RotatingWriterTest, RotatesOnlyWhenTheEntryWouldPassTheLimit) {
  // Open file: size + entry may reach the limit exactly; one byte more rotates.
  {
    RotatingWriter w(Opts(100));
    ASSERT_TRUE(w.Write(std::string(60, 'a')));
    ASSERT_TRUE(w.Write(std::string(40, 'b')));
    EXPECT_EQ(Files().size(), 1u);
    clock_.Advance(1s);
    ASSERT_TRUE(w.Write("c"));
    EXPECT_EQ(ReadFile(LogPath()), "c");
    EXPECT_EQ(ReadFile(Backup(Start() + 1s)), std::string(60, 'a') + std::string(40, 'b'));
  }
  // Reopening: an existing file that the entry would fill to the limit is rotated first.
  WriteFile(LogPath(), std::string(99, 'd'));
  clock_.Advance(1s);
  RotatingWriter w(Opts(100));
  ASSERT_TRUE(w.Write("e"));
  EXPECT_EQ(ReadFile(LogPath()), "e");
  EXPECT_EQ(ReadFile(Backup(Start() + 2s)), std::string(99, 'd'));
}

TEST_F(RotatingWriterTest, NeverMoreThanThreeBackups) {
  {
    RotatingWriter w(Opts(10));
    for (int i = 0; i < 5; ++i) {  // the first write starts the file; four rotations follow
      clock_.Advance(1s);
      ASSERT_TRUE(w.Write(fmt::format("entry {}\n", i)));
    }
  }  // destruction finishes the clean-up
  EXPECT_EQ(Files(), (std::vector<std::string>{
                         // rotations at +2 s to +5 s; the one at +2 s is gone
                         "tavik-supervisor-1.6.6-2025-03-05T19-07-12.042.log",
                         "tavik-supervisor-1.6.6-2025-03-05T19-07-13.042.log",
                         "tavik-supervisor-1.6.6-2025-03-05T19-07-14.042.log",
                         "tavik-supervisor-1.6.6.log",
                     }));
  EXPECT_EQ(ReadFile(LogPath()), "entry 4\n");
}

TEST_F(RotatingWriterTest, OldBackupsGoAndOtherVersionsStay) {
  std::vector<std::string> untouched = {
      "tavik-supervisor-1.6.5.log",
      "tavik-supervisor-1.6.5-2024-01-01T00-00-00.000.log",  // old, but another version's
      "tavik-supervisor-1.6.5-2024-01-02T00-00-00.000.log",
      "tavik-supervisor-1.6.5-2024-01-03T00-00-00.000.log",
      "tavik-supervisor-1.6.5-2024-01-04T00-00-00.000.log",
      "notes.txt",
  };
  for (const auto& name : untouched) WriteFile(dir_.path() / name, "x");
  std::string stale = Backup(Start() - std::chrono::days(91));
  std::string recent = Backup(Start() - std::chrono::days(89));
  WriteFile(stale, "stale");
  WriteFile(recent, "recent");
  {
    RotatingWriter w(Opts());
    ASSERT_TRUE(w.Write("first entry\n"));  // opening the file starts a clean-up
  }
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(recent));
  for (const auto& name : untouched) EXPECT_TRUE(fs::exists(dir_.path() / name)) << name;
}

TEST_F(RotatingWriterTest, WriteAfterCloseReopensAndMissingFolderIsMade) {
  std::string path = dir_.Join("logs/tavik-supervisor-1.6.6.log");
  RotatingWriter w({.filename = path, .clock = &clock_});
  ASSERT_TRUE(w.Write("before close\n"));
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(w.Close());  // closing twice is harmless
  ASSERT_TRUE(w.Write("after close\n"));
  EXPECT_EQ(ReadFile(path), "before close\nafter close\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a file the writer starts itself is the owner's only
}

TEST_F(RotatingWriterTest, ConcurrentWritesAndClosesLoseNothing) {
  RotatingWriter::Options opts = Opts(4096);
  opts.max_backups = 0;  // keep every backup, so that every line can be counted
  opts.max_age_days = 0;
  RotatingWriter w(opts);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&w, t] {
      for (int i = 0; i < 300; ++i) ASSERT_TRUE(w.Write(fmt::format("t{} line {:04d}\n", t, i)));
    });
  }
  std::thread closer([&w] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(w.Close());
      std::this_thread::yield();
    }
  });
  for (auto& th : writers) th.join();
  closer.join();

  // Rotations within one fake millisecond get distinct backup names, so every line survives.
  std::multiset<std::string> lines;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    std::string text = ReadFile(e.path());
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t nl = text.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      lines.insert(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  EXPECT_GT(Files().size(), 3u);
  ASSERT_EQ(lines.size(), 1200u);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 300; ++i) EXPECT_EQ(lines.count(fmt::format("t{} line {:04d}", t, i)), 1u);
  }
}

}  // namespace
}  // namespace tavik::logfile
