/*
 * Exercises UntarFile and UnzipFile, plus the UncompressFile dispatcher, against archives built on
 * the fly by WriteArchive under a private temporary directory. The ArchiveTest fixture fixes the
 * umask, names a destination the extractors must create and a sibling "outside" directory that
 * every escape attempt aims at. The tests check extracted trees and mode bits, refusal of paths
 * that leave the destination, handling of links and special files, the per-entry size cap, error
 * messages layered as context over the reader's reason, and retry with back-off when opening an
 * output file reports a lock, driven through a recording fake clock.
 */
#include "utils/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "testing/temp_dir.h"
#include "utils/transfer_test_helpers.h"

namespace tavik::utils {
namespace {

namespace fs = std::filesystem;
using tavik::testing::ReadFile;
using tavik::testing::TempDir;
using tavik::testing::WriteFile;
using testing::Format;
using testing::LogCapture;
using testing::WriteArchive;
using base::Status;
using Entries = std::vector<testing::FixtureEntry>;

// Uses lstat, not stat, so a symbolic link reports its own mode rather than its target's. If the
// call fails, the failure is recorded and the zero-initialised mode is returned.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// Gives the same bytes for the same seed on every run, so failures reproduce. Each char keeps only
// the low 8 bits of a 32-bit draw.
std::string RandomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Every path below `root`, relative to it, sorted.
std::vector<std::string> Tree(const fs::path& root) {
  // The iterator does not descend into symbolic links to directories, so a link planted in the
  // tree cannot pull outside entries into the listing. Sorting makes comparisons independent of
  // directory order.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Any format other than kTarGz goes to UnzipFile.
Status Extract(Format format, const std::string& archive, const std::string& dest,
               const ExtractOptions& options = {}) {
  return format == Format::kTarGz ? UntarFile(archive, dest, options)
                                  : UnzipFile(archive, dest, options);
}

// Each test gets a fresh TempDir. dest_ is not created here, so the extractors must create it
// themselves. outside_ sits next to it and must stay empty.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixing the mask at 022 makes the expected modes independent of the environment the tests run
    // in. The old mask is restored in TearDown.
    old_umask_ = ::umask(022);
    dest_ = dir_.Join("out");
    outside_ = dir_.Join("outside");
    fs::create_directories(outside_);
  }
  void TearDown() override { ::umask(old_umask_); }

  // The file name depends only on the format, so a second call in the same test overwrites the
  // earlier archive of that format.
  std::string Archive(Format format, const Entries& entries) {
    std::string path = dir_.Join(format == Format::kTarGz ? "a.tar.gz" : "a.zip");
    WriteArchive(path, format, entries);
    return path;
  }

  TempDir dir_;
  std::string dest_;
  std::string outside_;
  mode_t old_umask_ = 0;
};

TEST_F(ArchiveTest, UntarFileExtractsFilesDirectoriesAndPermissionBits) {
  LogCapture logs;
  // 3 << 20 is 3,145,728 bytes.
  std::string big = RandomBytes(3 << 20);  // spans several read blocks
  std::string archive = Archive(Format::kTarGz, {
      {.name = "app/", .type = AE_IFDIR, .perm = 0750},
      {.name = "app/bin/", .type = AE_IFDIR, .perm = 0700},
      {.name = "app/bin/run.sh", .perm = 0755, .content = "#!/bin/sh\necho hi\n"},
      {.name = "app/suid", .perm = 04755, .content = "x"},
      {.name = "app/data.bin", .perm = 0600, .content = big},
      {.name = "app/empty", .perm = 0444},
      // No directory entries: the parents take the file's bits plus search permission.
      {.name = "loose/deep/notes.txt", .perm = 0640, .content = "notes"},
  });
  // The expected modes are traced as follows. The setuid bit of 04755 is dropped, leaving 0755.
  // The parents of "loose/deep/notes.txt" have no entries of their own, so they take 0640 plus
  // search bits: 0640 | 0110 = 0750, which the 022 mask leaves unchanged.
  ASSERT_TRUE(UntarFile(archive, dest_).has_value());

  fs::path out(dest_);
  EXPECT_EQ(ReadFile(out / "app/bin/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(ReadFile(out / "app/data.bin"), big);
  EXPECT_EQ(ReadFile(out / "app/empty"), "");
  EXPECT_EQ(ReadFile(out / "loose/deep/notes.txt"), "notes");
  struct {
    const char* path;
    mode_t mode;
  } modes[] = {
      {"app", S_IFDIR | 0750},           {"app/bin", S_IFDIR | 0700},
      {"app/bin/run.sh", S_IFREG | 0755}, {"app/suid", S_IFREG | 0755},
      {"app/data.bin", S_IFREG | 0600},  {"app/empty", S_IFREG | 0444},
      {"loose", S_IFDIR | 0750},         {"loose/deep", S_IFDIR | 0750},
      {"loose/deep/notes.txt", S_IFREG | 0640},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.path);
    EXPECT_EQ(ModeOf(out / m.path), m.mode);
  }
  // The log lines must match exactly, including the trailing newline of the first.
  EXPECT_TRUE(logs.Contains(fmt::format("Untar file {} to {}\n", archive, dest_)));
  EXPECT_TRUE(logs.Contains("Extraction completed."));
}

TEST_F(ArchiveTest, UnzipFileExtractsFilesDirectoriesAndPermissionBits) {
  LogCapture logs;
  std::string big = RandomBytes(3 << 20);
  std::string archive = Archive(Format::kZip, {
      {.name = "app/", .type = AE_IFDIR, .perm = 0700},
      {.name = "app/bin/run.sh", .perm = 0751, .content = "#!/bin/sh\n"},
      {.name = "app/suid", .perm = 06755, .content = "x"},
      {.name = "app/data.bin", .perm = 0600, .content = big},
      {.name = "loose/deep/notes.txt", .perm = 0640, .content = "notes"},
  });
  // Here both setuid and setgid are dropped from 06755. "app/bin" has no entry of its own, yet it
  // gets the same 0755 as "app".
  ASSERT_TRUE(UnzipFile(archive, dest_).has_value());

  fs::path out(dest_);
  EXPECT_EQ(ReadFile(out / "app/bin/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(ReadFile(out / "app/data.bin"), big);
  EXPECT_EQ(ReadFile(out / "loose/deep/notes.txt"), "notes");
  // Directories always get 0755 minus the mask, whatever the entry says.
  struct {
    const char* path;
    mode_t mode;
  } modes[] = {
      {"app", S_IFDIR | 0755},           {"app/bin", S_IFDIR | 0755},
      {"app/bin/run.sh", S_IFREG | 0751}, {"app/suid", S_IFREG | 0755},
      {"app/data.bin", S_IFREG | 0600},  {"loose/deep", S_IFDIR | 0755},
      {"loose/deep/notes.txt", S_IFREG | 0640},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.path);
    EXPECT_EQ(ModeOf(out / m.path), m.mode);
  }
  EXPECT_TRUE(logs.Contains(fmt::format("Unzipping file {} to {}", archive, dest_)));
  EXPECT_TRUE(logs.Contains("Unzipping completed."));
}

// The path-safety rule is shared by both formats.
TEST_F(ArchiveTest, EntriesOutsideTheDestinationAreRefused) {
  // A refused_target is the cleaned absolute path that the error message must name, with {dir} and
  // {dest} filled in later.
  struct Case {
    std::string name;
    std::string refused_target;  // empty: allowed, written at `written`
    std::string written;
  } cases[] = {
      {"../escape.txt", "{dir}/escape.txt", ""},
      {"a/../../escape.txt", "{dir}/escape.txt", ""},
      {"../outside/escape.txt", "{dir}/outside/escape.txt", ""},
      {"../out-evil/x.txt", "{dir}/out-evil/x.txt", ""},  // shares the destination's prefix
      {".", "{dest}", ""},
      {"./", "{dest}", ""},
      {"/abs/x.txt", "", "abs/x.txt"},
      {"/../../x.txt", "", "x.txt"},
      {"a/../b.txt", "", "b.txt"},
      {"./c//d.txt", "", "c/d.txt"},
  };
  // Only the first placeholder of each kind is replaced. The numbers 5 and 6 are the lengths of
  // "{dir}" and "{dest}".
  auto expand = [&](std::string s) {
    if (auto p = s.find("{dir}"); p != std::string::npos) s.replace(p, 5, dir_.path().string());
    if (auto p = s.find("{dest}"); p != std::string::npos) s.replace(p, 6, dest_);
    return s;
  };
  // Every case runs through both formats, and the expected messages are identical for the two.
  for (Format format : {Format::kTarGz, Format::kZip}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", testing::FormatName(format), c.name));
      // The destination is removed before each case, so Tree sees only what this extraction wrote.
      // The archive lies outside dest_ and survives.
      fs::remove_all(dest_);
      std::string archive = Archive(format, {
          {.name = "first.txt", .content = "1"},
          {.name = c.name, .content = "evil"},
          {.name = "last.txt", .content = "2"},
      });
      // The bad entry sits between two good ones. This shows whether extraction stops at it or
      // carries on past it.
      Status s = Extract(format, archive, dest_);
      if (c.refused_target.empty()) {
        ASSERT_TRUE(s.has_value()) << s.error().Message();
        EXPECT_EQ(ReadFile(fs::path(dest_) / c.written), "evil");
        EXPECT_EQ(ReadFile(fs::path(dest_) / "last.txt"), "2");
      } else {
        // As an example, "../out-evil/x.txt" resolves to {dir}/out-evil/x.txt. As a string this
        // starts with dest_ ({dir}/out), so the refusal proves containment is judged by whole path
        // elements. An absolute name such as "/../../x.txt" cleans to "/x.txt" and is rooted
        // inside the destination instead.
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().Message(), "invalid file path: " + expand(c.refused_target));
        // Entries before the refused one stay; nothing after it is written.
        EXPECT_EQ(Tree(dest_), std::vector<std::string>{"first.txt"});
      }
      // These checks run for allowed cases too, so no case may leave a trace outside dest_.
      EXPECT_TRUE(Tree(outside_).empty());
      EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
      EXPECT_FALSE(fs::exists(dir_.path() / "out-evil"));
    }
  }
}

TEST_F(ArchiveTest, UntarFileSkipsLinksDevicesAndFifos) {
  LogCapture logs;
  // The symbolic link points at outside_. If it were created, "link/evil.txt" would be written
  // there.
  std::string archive = Archive(Format::kTarGz, {
      {.name = "target.txt", .content = "t"},
      {.name = "link", .type = AE_IFLNK, .link = outside_},
      // Would land outside if the link above had been created.
      {.name = "link/evil.txt", .content = "evil"},
      {.name = "hard", .link = "target.txt", .hard_link = true},
      {.name = "null", .type = AE_IFCHR, .perm = 0666},
      {.name = "pipe", .type = AE_IFIFO},
      {.name = "after.txt", .content = "a"},
  });
  ASSERT_TRUE(UntarFile(archive, dest_).has_value());

  // Because the link was skipped, "link" exists only as a real directory, made as the parent of
  // "link/evil.txt". The hard link, device and fifo leave no file at all.
  EXPECT_EQ(Tree(dest_), (std::vector<std::string>{"after.txt", "link", "link/evil.txt",
                                                   "target.txt"}));
  EXPECT_TRUE(S_ISDIR(ModeOf(fs::path(dest_) / "link")));
  EXPECT_TRUE(Tree(outside_).empty());
  // Each skipped entry is logged by its name as given in the archive.
  for (const char* name : {"link", "hard", "null", "pipe"}) {
    EXPECT_TRUE(logs.Contains(fmt::format("Skipping unsupported file type: {}\n", name))) << name;
  }
}

TEST_F(ArchiveTest, UnzipFileWritesSymbolicLinkEntriesAsPlainFiles) {
  std::string archive = Archive(Format::kZip, {
      {.name = "link", .type = AE_IFLNK, .perm = 0777, .link = outside_},
      {.name = "link/evil.txt", .content = "evil"},
  });
  // The link entry is written as a regular file holding the target path. Extraction then fails
  // when it needs "link" as a parent directory.
  Status s = UnzipFile(archive, dest_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), fmt::format("mkdir {}/link: not a directory", dest_));
  // The entry's 0777 comes through as it stands, without the 022 mask, unlike the zip's
  // directories.
  EXPECT_EQ(ModeOf(fs::path(dest_) / "link"), S_IFREG | 0777);
  EXPECT_EQ(ReadFile(fs::path(dest_) / "link"), outside_);
  EXPECT_TRUE(Tree(outside_).empty());
}

TEST_F(ArchiveTest, ASymbolicLinkAlreadyInTheDestinationIsReplacedNotFollowed) {
  for (Format format : {Format::kTarGz, Format::kZip}) {
    SCOPED_TRACE(testing::FormatName(format));
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    WriteFile(fs::path(outside_) / "victim", "keep");
    // The destination already holds a link to a file outside.
    fs::create_symlink(fs::path(outside_) / "victim", fs::path(dest_) / "pkg.txt");

    std::string archive = Archive(format, {{.name = "pkg.txt", .perm = 0600, .content = "new"}});
    // The link must be replaced, not written through. A chmod through it would have left the
    // victim at 0600, and a write through it would have changed "keep".
    ASSERT_TRUE(Extract(format, archive, dest_).has_value());
    EXPECT_EQ(ModeOf(fs::path(dest_) / "pkg.txt"), S_IFREG | 0600);
    EXPECT_EQ(ReadFile(fs::path(dest_) / "pkg.txt"), "new");
    EXPECT_EQ(ReadFile(fs::path(outside_) / "victim"), "keep");
    EXPECT_EQ(ModeOf(fs::path(outside_) / "victim") & 0777, 0644u);
  }
}

TEST_F(ArchiveTest, EntryCapIsExactAndALongerEntryFailsWithoutAFile) {
  ExtractOptions options;
  // The cap is inclusive: an entry of exactly 1000 bytes passes and one of 1001 fails.
  options.max_entry_bytes = 1000;
  struct {
    Format format;
    const char* context;
  } formats[] = {{Format::kTarGz, "error copying file content"},
                 {Format::kZip, "error copying file"}};
  for (const auto& f : formats) {
    SCOPED_TRACE(testing::FormatName(f.format));
    fs::remove_all(dest_);
    // exact.bin comes first, so it is fully written before big.bin fails.
    std::string archive = Archive(f.format, {
        {.name = "exact.bin", .content = std::string(1000, 'e')},
        {.name = "big.bin", .content = std::string(1001, 'b')},
    });
    Status s = Extract(f.format, archive, dest_, options);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(),
              fmt::format("{}: entry big.bin is larger than 1000 bytes", f.context));
    EXPECT_EQ(ReadFile(fs::path(dest_) / "exact.bin"), std::string(1000, 'e'));
    // The oversized entry leaves no partial file behind.
    EXPECT_FALSE(fs::exists(fs::path(dest_) / "big.bin"));
  }
}

// Overwrites every occurrence of the little-endian 32-bit `from` at the size fields of the
// zip's local and central headers.
void PatchZipSizes(std::string& zip, uint32_t from, uint32_t to) {
  // Gives the four bytes of `v`, lowest first. For example, 100000 = 0x000186A0 gives A0 86 01 00.
  auto le = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                       static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  // Each signature pairs with the offset, from the start of that header, of the size field being
  // patched.
  struct {
    std::string signature;
    std::size_t size_offset;
  } headers[] = {{"PK\x03\x04", 22}, {"PK\x01\x02", 24}, {"PK\x07\x08", 12}};
  for (const auto& h : headers) {
    // Searching again from p + 1 finds every header with this signature, not only the first. A
    // field is rewritten only when it holds exactly `from`.
    for (auto p = zip.find(h.signature); p != std::string::npos; p = zip.find(h.signature, p + 1)) {
      if (zip.compare(p + h.size_offset, 4, le(from)) == 0) zip.replace(p + h.size_offset, 4, le(to));
    }
  }
}

// A bomb whose headers understate its size is still stopped at the cap while streaming.
TEST_F(ArchiveTest, EntryCapHoldsWhenTheDeclaredSizeLies) {
  // The entry is 100,000 bytes, but after patching the headers declare 10. The cap of 1000 lies
  // between the two values, so only a check on the bytes actually streamed can stop it.
  std::string archive = Archive(Format::kZip, {{.name = "bomb.bin",
                                                .content = std::string(100000, 'z')}});
  std::string bytes = ReadFile(archive);
  PatchZipSizes(bytes, 100000, 10);
  WriteFile(archive, bytes);
  ExtractOptions options;
  options.max_entry_bytes = 1000;
  Status s = UnzipFile(archive, dest_, options);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "error copying file: entry bomb.bin is larger than 1000 bytes");
  EXPECT_FALSE(fs::exists(fs::path(dest_) / "bomb.bin"));
}

TEST_F(ArchiveTest, DamagedArchivesFailWithTheReadersReason) {
  std::string content = RandomBytes(200000);
  struct Case {
    std::string name;
    Format format;
    std::function<void(std::string&)> damage;
    std::string context;
    // When `reason` is empty, the case accepts any non-empty reader text.
    std::string reason;  // empty: any non-empty text of the reader
  } cases[] = {
      {"tar.gz cut in the data", Format::kTarGz, [](std::string& b) { b.resize(b.size() / 2); },
       "error copying file content", ""},
      {"tar.gz cut in the header", Format::kTarGz, [](std::string& b) { b.resize(30); },
       "error reading tar header", ""},
      // Found by the gzip CRC at the end of the stream, once the entry has been read.
      {"tar.gz with a flipped byte", Format::kTarGz,
       [](std::string& b) { b[b.size() / 2] ^= 0x55; }, "error reading tar header",
       "gzip: incorrect data check"},
      {"no gzip", Format::kTarGz, [](std::string& b) { b = "not gzip at all"; },
       "error creating gzip reader", "gzip: invalid header"},
      {"empty file", Format::kTarGz, [](std::string& b) { b.clear(); },
       "error creating gzip reader", "EOF"},
      // Without its central directory a zip cannot be opened at all.
      {"zip cut", Format::kZip, [](std::string& b) { b.resize(b.size() / 2); },
       "zip: not a valid zip file", ""},
      {"zip with a flipped byte", Format::kZip, [](std::string& b) { b[100] ^= 0x55; },
       "error copying file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The content is 200,000 random bytes. These barely compress, so halving or flipping the file
    // lands inside the entry's data.
    std::string archive = Archive(c.format, {{.name = "blob.bin", .content = content}});
    std::string bytes = ReadFile(archive);
    c.damage(bytes);
    WriteFile(archive, bytes);
    Status s = Extract(c.format, archive, dest_);
    ASSERT_FALSE(s.has_value());
    // The reader's own explanation is the innermost cause, with the context added once.
    const std::string& reason = testing::Innermost(s.error()).Message();
    EXPECT_FALSE(reason.empty());
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason);
    }
    // This checks that the top message is exactly one context plus the reason, with no repeated or
    // nested context.
    EXPECT_EQ(s.error().Message(), c.context + ": " + reason);
  }
}

TEST_F(ArchiveTest, MissingArchiveFails) {
  std::string missing = dir_.Join("missing.tar.gz");
  Status tar = UntarFile(missing, dest_);
  ASSERT_FALSE(tar.has_value());
  // The tar path adds an "error opening file" context, while the zip path returns the open error
  // as it stands.
  EXPECT_EQ(tar.error().Message(),
            fmt::format("error opening file: open {}: no such file or directory", missing));
  Status zip = UnzipFile(missing, dest_);
  ASSERT_FALSE(zip.has_value());
  EXPECT_EQ(zip.error().Message(), fmt::format("open {}: no such file or directory", missing));
}

TEST_F(ArchiveTest, EmptyTarGzSucceeds) {
  // An archive with no entries at all is still a success.
  std::string archive = Archive(Format::kTarGz, {});
  EXPECT_TRUE(UntarFile(archive, dest_).has_value());
}

TEST_F(ArchiveTest, UncompressFileDispatchesOnTheExactExtension) {
  std::string tgz = dir_.Join("p.tar.gz");
  std::string zip = dir_.Join("p.zip");
  WriteArchive(tgz, Format::kTarGz, {{.name = "from-tar", .content = "t"}});
  WriteArchive(zip, Format::kZip, {{.name = "from-zip", .content = "z"}});
  // Both extractions go into the same destination, so their files accumulate.
  ASSERT_TRUE(UncompressFile(tgz, dest_, ".tar.gz").has_value());
  ASSERT_TRUE(UncompressFile(zip, dest_, ".zip").has_value());
  EXPECT_EQ(Tree(dest_), (std::vector<std::string>{"from-tar", "from-zip"}));

  // Matching is exact and case-sensitive. The extension is not normalised: ".ZIP", a missing dot,
  // an empty string and a trailing space are all refused, and the message echoes the value
  // verbatim.
  for (const char* ext : {".tgz", ".gz", ".ZIP", "zip", "", ".tar.gz "}) {
    SCOPED_TRACE(ext);
    Status s = UncompressFile(zip, dest_, ext);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), fmt::format("unsupported file extension: {}", ext));
  }
}

// Sleeps return at once and are recorded.
class RecordingClock : public base::FakeClock {
 public:
  // Nothing really sleeps. Moving fake time to the deadline means the wait's deadline has already
  // passed when the base wait runs.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, base::MonoTime deadline,
                 const std::function<bool()>& pred) override {
    // The delay is recorded before Advance. After it, deadline - SteadyNow() would be zero.
    sleeps.push_back(deadline - SteadyNow());
    Advance(deadline - SteadyNow());
    return base::FakeClock::WaitUntil(lock, cv, stop, deadline, pred);
  }
  std::vector<base::Duration> sleeps;
};

TEST_F(ArchiveTest, LockedFileIsRetriedWithBackOff) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    // Each listed message is returned by one attempt in turn, and any later attempt really opens
    // the file.
    std::vector<std::string> failures;  // one per failing attempt, then the real open
    std::vector<base::Duration> sleeps;
    std::string error;  // empty: success
  } cases[] = {
      {"two locks then free",
       {"open f: The process cannot access the file because it is being used by another process.",
        "open f: Access is denied."},
       {seconds(2), seconds(4)},
       ""},
      {"locked three times",
       {"open f: Access is denied.", "open f: Access is denied.", "open f: Access is denied."},
       {seconds(2), seconds(4)},
       "error creating file after 3 attempts: open f: Access is denied."},
      {"not a lock",
       {"open f: permission denied"},
       {},
       "error creating file after 1 attempts: open f: permission denied"},
  };
  // The archive is built once. Each case only clears the destination.
  std::string archive = Archive(Format::kZip, {{.name = "dir/agent.bin", .content = "data"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    LogCapture logs;
    RecordingClock clock;
    std::size_t attempts = 0;
    ExtractOptions options;
    options.clock = &clock;
    // Replaces the extractor's file opening. `attempts` counts every call, including the
    // successful one.
    options.open_file = [&](const std::string& path, mode_t mode) -> base::Result<int> {
      if (attempts < c.failures.size()) return base::Fail(base::Error(c.failures[attempts++]));
      ++attempts;
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    };
    // In "two locks then free", two lock messages lead to waits of 2 s and 4 s, and the third
    // attempt succeeds. In "locked three times", all three attempts fail and only the two gaps
    // between them sleep. The message "permission denied" is not taken for a lock, so it fails
    // after one attempt without sleeping.
    Status s = UnzipFile(archive, dest_, options);
    EXPECT_EQ(clock.sleeps, c.sleeps);
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_EQ(ReadFile(fs::path(dest_) / "dir/agent.bin"), "data");
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.error);
    }
    // Delays grow by 2 s per attempt: 2 * (i + 1) gives 2 s and then 4 s. The log names the entry
    // by its base name, agent.bin.
    for (std::size_t i = 0; i < c.sleeps.size(); ++i) {
      EXPECT_TRUE(logs.Contains(fmt::format(
          "File locked during extraction (agent.bin), retrying in {}s (attempt {}/3)",
          2 * (i + 1), i + 1)));
    }
  }
}

}  // namespace
}  // namespace tavik::utils
