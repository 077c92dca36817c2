/*
 * Checks CleanPath, a purely lexical normaliser that drops empty and "." elements, resolves ".."
 * against preceding elements and clamps it at the root, and returns "." for an empty result. It
 * also checks JoinPath, BaseName and DirName, whose results are cleaned paths.
 */
#include "utils/clean_path.h"

#include <gtest/gtest.h>

namespace tavik::utils {
namespace {

TEST(CleanPathTest, CleansLexically) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},           {"/", "/"},           {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"},  {"a/b/../c", "a/c"},  {"a/../..", ".."},    {"../../a", "../../a"},
      {"/../a", "/a"},     {"/a/../../b", "/b"}, {"a/..", "."},        {"./", "."},
      {"abc/..d/e", "abc/..d/e"},  // ".." only as a whole element
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(CleanPathTest, JoinBaseAndDir) {
  EXPECT_EQ(JoinPath("/d", "/etc/x"), "/d/etc/x");
  // The joined path is cleaned afterwards, so ".." can climb out of the base: "/d" + "../x" gives
  // "/x".
  EXPECT_EQ(JoinPath("/d", "../x"), "/x");
  EXPECT_EQ(JoinPath("/d/", "."), "/d");
  // An empty base leaves just the cleaned second part.
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(BaseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(BaseName("b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(DirName("/a/b.txt"), "/a");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("a"), ".");
}

}  // namespace
}  // namespace tavik::utils
