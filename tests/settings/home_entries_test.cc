/*
 * Drives CheckOutsideName through a table of names and requires either success or a failure whose
 * message equals one of two fixed texts: one for a name that is not a single plain directory name,
 * one for a name that collides with the home directory's own entries.
 */
#include "settings/home_entries.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik::settings {
namespace {

TEST(HomeEntriesTest, OnlyPlainNamesOfNoHomeEntryPass) {
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  };
  const char* kNotPlain = "not a plain directory name";
  const char* kOwn = "names one of the home directory's own entries";
  // A trailing dot passes, but whitespace, control characters, an embedded NUL (kept by building
  // the six-byte string with an explicit length), a backslash and a non-ASCII letter fail; own
  // entries match regardless of case, and any name with a leading dot counts as an own entry.
  const Case cases[] = {
      {"1.6.6", nullptr},
      {"2.0.0-rc.1+build_7", nullptr},
      {"agent", nullptr},
      {"chromium", nullptr},
      {"1.6.6.", nullptr},
      {"", kNotPlain},
      {".", kNotPlain},
      {"..", kNotPlain},
      {"../1.6.6", kNotPlain},
      {"a/b", kNotPlain},
      {"/tmp", kNotPlain},
      {"1.6.6 ", kNotPlain},
      {"1.6.6\n", kNotPlain},
      {std::string("1.6\0.6", 6), kNotPlain},
      {"1.6.6\\x", kNotPlain},
      {"versión", kNotPlain},
      {"apps", kOwn},
      {"logs", kOwn},
      {"watched_files", kOwn},
      {"db.local", kOwn},
      {"db.local.back", kOwn},
      {"db.local.lock", kOwn},
      {"supervisor.lock", kOwn},
      {"prev_supervisor_version.txt", kOwn},
      {"TavikSupervisorService", kOwn},
      {"agent-override.zip", kOwn},
      {"tavik-quarel-data.db", kOwn},
      {"status.json", kOwn},
      {"APPS", kOwn},  // case-insensitive file systems
      {"Logs", kOwn},
      {".tmp-123", kOwn},  // the atomic writer's temporary files
      {".TavikSupervisorService.new", kOwn},
      {".1.6.6", kOwn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckOutsideName(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavik::settings
