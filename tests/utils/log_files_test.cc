#include "utils/log_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tavik::utils {
namespace {

using tavik::testing::TempDir;
using tavik::testing::WriteFile;
using Lines = std::vector<std::string>;

std::string Numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

void SetMtime(const std::string& path, time_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST(ReadLastNLinesTest, SplitsAndKeepsTheLastLines) {
  struct Case {
    const char* name;
    std::string content;
    int n;
    Lines want;
  };
  const Case cases[] = {
      {"empty file", "", 200, {}},
      {"fewer lines than asked", "a\nb\n", 200, {"a", "b"}},
      {"last line without line feed", "a\nb", 200, {"a", "b"}},
      {"carriage return before line feed dropped", "a\r\nb\r\n", 200, {"a", "b"}},
      {"lone carriage return kept", "a\rb\n", 200, {"a\rb"}},
      {"empty lines count", "a\n\nb\n", 200, {"a", "", "b"}},
      {"only the last n, oldest first", "1\n2\n3\n4\n", 2, {"3", "4"}},
      {"zero asked", "1\n2\n", 0, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join("f.log");
    WriteFile(path, c.content);
    auto got = ReadLastNLines(path, c.n);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadLastNLinesTest, ThousandLinesGiveTheLast200) {
  TempDir dir;
  WriteFile(dir.Join("f.log"), Numbered(1, 1000));
  auto got = ReadLastNLines(dir.Join("f.log"), 200);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 200u);
  EXPECT_EQ(got->front(), "line 801");
  EXPECT_EQ(got->back(), "line 1000");
}

TEST(ReadLastNLinesTest, LineLimitIs64KiBWithItsLineFeed) {
  TempDir dir;
  std::string path = dir.Join("f.log");
  const std::string fits(kMaxLogLineBytes - 1, 'x');
  // A long line anywhere fails the read, even one that would not be among the last n.
  for (const std::string& content :
       {fits + "\n", fits, "a\n" + fits + "\nb\n"}) {
    WriteFile(path, content);
    auto got = ReadLastNLines(path, 1);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), 1u);
  }
  for (const std::string& content :
       {fits + "x\n", fits + "x", "a\n" + fits + "x\nb\n", fits + "\r\n"}) {
    WriteFile(path, content);
    auto got = ReadLastNLines(path, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "token too long");
  }
}

TEST(ReadLastNLinesTest, MissingFileFails) {
  TempDir dir;
  auto got = ReadLastNLines(dir.Join("none.log"), 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open " + dir.Join("none.log") + ": no such file or directory");
}

TEST(FindLatestLogFileTest, ChoosesTheNewestMatch) {
  TempDir dir;
  WriteFile(dir.Join("tavik-supervisor-1.6.6.log"), "current\n");
  WriteFile(dir.Join("tavik-supervisor-1.6.6-2024-01-01T00-00-00.000.log"), "rotated\n");
  WriteFile(dir.Join("other.log"), "newest but not matching\n");
  WriteFile(dir.Join("tavik-supervisor-1.6.6.log.gz"), "not matching either\n");
  SetMtime(dir.Join("tavik-supervisor-1.6.6.log"), 2000);
  SetMtime(dir.Join("tavik-supervisor-1.6.6-2024-01-01T00-00-00.000.log"), 1000);
  SetMtime(dir.Join("other.log"), 3000);
  SetMtime(dir.Join("tavik-supervisor-1.6.6.log.gz"), 3000);

  auto got = FindLatestLogFile(dir.path().string(), "tavik-supervisor-*.log");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, dir.Join("tavik-supervisor-1.6.6.log"));

  // The version in the name plays no part: the rotated copy wins once it is newer.
  SetMtime(dir.Join("tavik-supervisor-1.6.6-2024-01-01T00-00-00.000.log"), 2500);
  got = FindLatestLogFile(dir.path().string(), "tavik-supervisor-*.log");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dir.Join("tavik-supervisor-1.6.6-2024-01-01T00-00-00.000.log"));
}

TEST(FindLatestLogFileTest, Errors) {
  TempDir dir;
  auto none = FindLatestLogFile(dir.path().string(), "tavik-supervisor-*.log");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no log files found matching pattern: tavik-supervisor-*.log");

  auto missing_dir = FindLatestLogFile(dir.Join("nope"), "*.log");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().Message(), "no log files found matching pattern: *.log");

  auto bad = FindLatestLogFile(dir.path().string(), "tavik-[supervisor-*.log");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to glob log files: syntax error in pattern");
}

TEST(ReadRecentLogsTest, WrapsTheStepThatFailed) {
  TempDir dir;
  auto none = ReadRecentLogs(dir.path().string(), "tavik-supervisor-*.log", 200);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "failed to find log file: no log files found matching pattern: "
            "tavik-supervisor-*.log");

  WriteFile(dir.Join("tavik-supervisor-1.6.6.log"), std::string(kMaxLogLineBytes, 'x'));
  auto long_line = ReadRecentLogs(dir.path().string(), "tavik-supervisor-*.log", 200);
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().Message(), "failed to read log file: token too long");

  WriteFile(dir.Join("tavik-supervisor-1.6.6.log"), Numbered(1, 150));
  auto all = ReadRecentLogs(dir.path().string(), "tavik-supervisor-*.log", 200);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 150u);
  EXPECT_EQ(all->front(), "line 1");
}

}  // namespace
}  // namespace tavik::utils
