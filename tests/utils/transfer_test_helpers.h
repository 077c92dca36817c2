// Test helpers for the download, checksum and archive tests: a writer of small fixture archives.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/log_capture.h"

namespace tavik::utils::testing {

// The one log capture of the tests (testing/log_capture.h).
using LogCapture = tavik::testing::LogCapture;

// One entry of a fixture archive.
struct FixtureEntry {
  std::string name;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
  unsigned perm = 0644;
  std::string content;   // regular files
  std::string link;      // symbolic link target, or the name a hard link refers to
  bool hard_link = false;
};

enum class Format { kTarGz, kZip };

inline const char* FormatName(Format f) { return f == Format::kTarGz ? "tar.gz" : "zip"; }

// Writes an archive with exactly these entries (names are stored as given).
inline void WriteArchive(const std::string& path, Format format,
                         const std::vector<FixtureEntry>& entries) {
  struct archive* a = archive_write_new();
  if (format == Format::kTarGz) {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  } else {
    archive_write_set_format_zip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.perm);
    archive_entry_set_mtime(ae, 1700000000, 0);
    if (e.hard_link) archive_entry_set_hardlink(ae, e.link.c_str());
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(ae, makedev(1, 3));
    bool has_data = e.type == AE_IFREG && !e.hard_link;
    archive_entry_set_size(ae, has_data ? static_cast<la_int64_t>(e.content.size()) : 0);
    ASSERT_GE(archive_write_header(a, ae), ARCHIVE_WARN) << e.name << ": " << archive_error_string(a);
    if (has_data && !e.content.empty()) {
      ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()),
                static_cast<la_ssize_t>(e.content.size()));
    }
    archive_entry_free(ae);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
}

// The innermost cause of an error chain.
inline const base::Error& Innermost(const base::Error& err) {
  const base::Error* e = &err;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

}  // namespace tavik::utils::testing
