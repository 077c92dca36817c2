#include "utils/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace tavik::utils {
namespace {

namespace fs = std::filesystem;
using tavik::testing::TempDir;
using tavik::testing::WriteFile;

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(PrivateFilesTest, OwnerAndModeAreSetExactly) {
  TempDir dir;
  WriteFile(dir.Join("exe"), "#!/bin/sh\n");
  ::chmod(dir.Join("exe").c_str(), 04755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.Join("exe").c_str(), 65534, 65534), 0);  // another user's file
  }
  ASSERT_TRUE(RestrictAccess(dir.Join("exe"), 0700));
  struct stat st = Stat(dir.Join("exe"));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());

  // A new folder and an existing one end up alike.
  ASSERT_TRUE(MakePrivateDir(dir.Join("1.7.0"), 0750));
  fs::create_directory(dir.Join("1.7.1"));
  ::chmod(dir.Join("1.7.1").c_str(), 0777);
  ASSERT_TRUE(MakePrivateDir(dir.Join("1.7.1"), 0750));
  for (const char* name : {"1.7.0", "1.7.1"}) {
    EXPECT_EQ(Stat(dir.Join(name)).st_mode & 07777, 0750u) << name;
  }
}

TEST(PrivateFilesTest, LinksAndSpecialFilesAreRefused) {
  TempDir dir;
  WriteFile(dir.Join("target"), "x");
  ::chmod(dir.Join("target").c_str(), 0644);
  fs::create_symlink(dir.Join("target"), dir.Join("link"));
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0644), 0);
  auto link = RestrictAccess(dir.Join("link"), 0700);
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Message().starts_with("open " + dir.Join("link")))
      << link.error().Message();
  EXPECT_EQ(Stat(dir.Join("target")).st_mode & 07777, 0644u);  // the link was not followed
  auto fifo = RestrictAccess(dir.Join("fifo"), 0700);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(),
            dir.Join("fifo") + " is neither a regular file nor a directory");
  EXPECT_FALSE(MakePrivateDir(dir.Join("missing/sub"), 0750));
}

}  // namespace
}  // namespace tavik::utils
