/*
 * Tests the file helpers from utils/files.h against a real temporary directory: whole-file reads,
 * owner-only writes and copies, atomic replacement through a .tmp- file beside the target, removal
 * of temporary files left by dead writers, and descriptor closing through platform::ScopedFd. Each
 * test makes its own TempDir, so tests share no state. Error tests compare the full message, which
 * chains the helper's step, the system call, the path and the errno text.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tavik::utils {
namespace {

namespace fs = std::filesystem;
using tavik::testing::ReadFile;
using tavik::testing::TempDir;
using tavik::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps only the permission bits and drops the file-type bits of st_mode, so a regular file with
// mode 0100600 gives 0600; a failed stat is a test failure and returns 0 from the zeroed struct.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Collects bare names, not paths, of entries directly in dir that begin with .tmp-;
// directory_iterator order is unspecified, so a caller comparing whole lists must sort them first.
std::vector<std::string> TempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".tmp-")) out.push_back(name);
  }
  return out;
}

// Content longer than one copy buffer, with every byte value.
std::string BigContent() {
  std::string s;
  // Because 7 and 256 share no factor, each run of 256 consecutive i hits every byte value once;
  // for example i = 37 gives 259 % 256 = 3. Embedded NUL bytes check that content is handled by
  // length, not as a C string.
  for (int i = 0; i < 200'000; ++i) s.push_back(static_cast<char>(i * 7 % 256));
  return s;
}

TEST(FilesTest, ReadFromFileReturnsWholeContentOrTheOpenAndReadErrors) {
  TempDir dir;
  std::string big = dir.Join("big");
  WriteFile(big, BigContent());
  // The 200000-byte file needs more than one read, and the empty file checks that zero bytes come
  // back as a value rather than an error.
  ASSERT_EQ(ReadFromFile(big).value(), BigContent());
  WriteFile(dir.Join("empty"), "");
  EXPECT_EQ(ReadFromFile(dir.Join("empty")).value(), "");

  std::string missing = dir.Join("missing");
  auto r = ReadFromFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error while opening file " + missing + ": open " + missing +
                                     ": no such file or directory");
  // Besides its text, the error carries a kind that callers test with Is, here base::kNotFound for
  // a missing file.
  EXPECT_TRUE(r.error().Is(base::kNotFound));

  // Opening a directory read-only succeeds, so this failure comes from the read step with EISDIR
  // rather than from the open step.
  r = ReadFromFile(dir.path().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error while reading file " + dir.path().string() + ": read " +
                                     dir.path().string() + ": is a directory");
}

TEST(FilesTest, WriteToFileTruncatesAndLeavesOwnerOnlyPermissions) {
  TempDir dir;
  std::string path = dir.Join("secret");
  ASSERT_TRUE(WriteToFile("first content, long", path));
  EXPECT_EQ(Mode(path), 0600u);

  // Loosening the mode before rewriting shows 0600 is applied on every write, not only on
  // creation; the shorter second content shows the old tail is truncated.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteToFile("short", path));
  EXPECT_EQ(ReadFile(path), "short");
  EXPECT_EQ(Mode(path), 0600u);

  WriteFile(dir.Join("file"), "x");
  std::string bad = dir.Join("file/secret");  // parent is a regular file
  // Creation fails with ENOTDIR because a component of the path is a regular file; only the outer
  // part of the message quotes the path.
  auto st = WriteToFile("x", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "error while creating file '" + bad + "': open " + bad + ": not a directory");
}

TEST(FilesTest, CopyFileCopiesExactlyWithOwnerOnlyPermissions) {
  TempDir dir;
  std::string src = dir.Join("src");
  std::string dst = dir.Join("dst");
  WriteFile(src, BigContent());
  // The destination starts longer than the source and world-writable, so the copy must both
  // truncate it and narrow the mode to 0600.
  WriteFile(dst, BigContent() + "longer than the source");
  ASSERT_EQ(::chmod(dst.c_str(), 0666), 0);

  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(ReadFile(dst), BigContent());
  EXPECT_EQ(Mode(dst), 0600u);
}

TEST(FilesTest, CopyFileErrors) {
  TempDir dir;
  WriteFile(dir.Join("file"), "content");
  std::string file = dir.Join("file");
  std::string missing = dir.Join("missing");
  std::string under_file = dir.Join("file/dst");
  std::string a_dir = dir.path().string();
  std::string dst = dir.Join("dst");
  // Each case fails at a different step and the message names it: opening the source, creating the
  // destination, then copying, where a directory opens but cannot be read.
  struct Case {
    std::string src, dst, want;
  } cases[] = {
      {missing, dst,
       "could not open " + missing + ": open " + missing + ": no such file or directory"},
      {file, under_file,
       "could not create " + under_file + ": open " + under_file + ": not a directory"},
      {a_dir, dst,
       "could not copy content of " + a_dir + " to " + dst + ": read " + a_dir +
           ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = CopyFile(c.src, c.dst);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(FilesTest, AtomicWriteToFileCreatesAndReplacesWithOwnerOnlyPermissions) {
  TempDir dir;
  std::string path = dir.Join("db.local");
  ASSERT_TRUE(AtomicWriteToFile("one", path));
  EXPECT_EQ(ReadFile(path), "one");
  EXPECT_EQ(Mode(path), 0600u);

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(AtomicWriteToFile(BigContent(), path));
  EXPECT_EQ(ReadFile(path), BigContent());
  EXPECT_EQ(Mode(path), 0600u);
  // A successful write leaves no .tmp- file behind in the target's directory.
  EXPECT_THAT(TempFiles(dir.path()), ::testing::IsEmpty());
}

TEST(FilesTest, AtomicWriteToFileFailsToCreateTempFileAndChangesNothing) {
  TempDir dir;
  WriteFile(dir.Join("file"), "x");
  // The temporary file is made in the target's parent, so a missing parent or a parent that is a
  // regular file fails before anything is written; only the .tmp- prefix of its name is checked.
  struct Case {
    std::string target, dir, cause;
  } cases[] = {
      {dir.Join("missing/db.local"), dir.Join("missing"), "no such file or directory"},
      {dir.Join("file/db.local"), dir.Join("file"), "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto st = AtomicWriteToFile("data", c.target);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                StartsWith("error creating temp file in " + c.dir + ": open " + c.dir + "/.tmp-"));
    EXPECT_THAT(st.error().Message(), ::testing::EndsWith(c.cause));
  }
  // The failed writes create no missing directory and leave the regular file's content unchanged.
  EXPECT_FALSE(fs::exists(dir.Join("missing")));
  EXPECT_EQ(ReadFile(dir.Join("file")), "x");
}

TEST(FilesTest, AtomicWriteToFileRemovesTempFileWhenRenameFails) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  std::string target = dir.Join("target");
  // Renaming onto a non-empty directory fails with EISDIR after the temporary file is fully
  // written, so this checks cleanup at the last step.
  WriteFile(dir.Join("target/inner"), "keep");
  auto st = AtomicWriteToFile("data", target);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("error renaming " + dir.path().string() + "/.tmp-"));
  EXPECT_THAT(st.error().Message(), HasSubstr(" to " + target + ": rename "));
  EXPECT_THAT(st.error().Message(), ::testing::EndsWith(": is a directory"));
  EXPECT_THAT(TempFiles(dir.path()), ::testing::IsEmpty());
  EXPECT_EQ(ReadFile(dir.Join("target/inner")), "keep");
}

// A write that fails part-way (file size limit) reports the write step and leaves neither a
// temporary file nor a changed target. Runs in a child process because the limit is per process.
TEST(FilesTest, AtomicWriteToFileRemovesTempFileWhenWriteFails) {
  TempDir dir;
  std::string target = dir.Join("db.local");
  WriteFile(target, "old");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits of 4 bytes let the temporary file open but make writing the 20-byte
    // content fail.
    struct rlimit lim {
      4, 4
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = AtomicWriteToFile("more than four bytes", target);
    // The child reports only through its exit code; _exit skips exit handlers and stream flushing
    // in the forked copy of the test process.
    bool ok = !st &&
              st.error().Message().starts_with("error writing to temp file " + dir.path().string() +
                                               "/.tmp-") &&
              st.error().Message().ends_with(": file too large");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The lowered limit applied only in the child, so the parent can still read the untouched target
  // and list the directory.
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_THAT(TempFiles(dir.path()), ::testing::IsEmpty());
}

// Temporary files of writers that died are removed by the next write; the temporary file of a
// live writer (which holds its lock) and files that merely look similar are left alone.
TEST(FilesTest, AtomicWriteToFileRemovesOnlyStaleTempFiles) {
  TempDir dir;
  // Only .tmp-12345 is expected to go: a regular file with a digits-only suffix whose lock nobody
  // holds. The others have a non-digit or empty suffix, are a directory, or are locked below.
  WriteFile(dir.Join(".tmp-12345"), "dead writer");
  WriteFile(dir.Join(".tmp-notdigits"), "not ours");
  WriteFile(dir.Join(".tmp-"), "not ours");
  fs::create_directory(dir.Join(".tmp-777"));
  WriteFile(dir.Join(".tmp-999"), "live writer");
  // The exclusive flock makes .tmp-999 look like the file of a writer still running; it is held
  // until close after the write.
  int live = ::open(dir.Join(".tmp-999").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  // Created before the write so the removal message is captured.
  tavik::testing::LogCapture logs;
  ASSERT_TRUE(AtomicWriteToFile("data", dir.Join("db.local")));
  ::close(live);

  auto left = TempFiles(dir.path());
  // Sorted because directory order is unspecified and ElementsAre compares in order.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ::testing::ElementsAre(".tmp-", ".tmp-777", ".tmp-999", ".tmp-notdigits"));
  EXPECT_THAT(logs.TakeText(), HasSubstr("Removed stale temp file " + dir.Join(".tmp-12345") +
                                         " left by an interrupted write"));
}

TEST(FilesTest, SafeCloseLogsFailureInsteadOfReturningIt) {
  tavik::testing::LogCapture logs;
  // Far above any descriptor the process has open.
  { platform::ScopedFd fd(1 << 20); }
  auto lines = logs.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" WAR "));
  EXPECT_THAT(lines[0], HasSubstr("Error closing file: close fd 1048576: bad file descriptor"));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::ScopedFd a(fds[0]);
  platform::ScopedFd b(fds[1]);
  a = std::move(b);  // closes the old read end, takes the write end
  // fcntl F_GETFD returning -1 shows the old read end was really closed, while the moved-from b no
  // longer owns the write end that a now holds.
  EXPECT_EQ(a.get(), fds[1]);
  EXPECT_FALSE(b.valid());
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  // An explicit Close returns 0 on success and, unlike the failed close above, logs nothing.
  EXPECT_EQ(a.Close(), 0);
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
  EXPECT_THAT(logs.Take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tavik::utils
