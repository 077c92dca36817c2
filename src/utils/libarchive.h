// libarchive, loaded when the first archive is opened instead of at process start: an idle
// service never maps it, nor the libraries it pulls in (libxml2, ICU, the compressors).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.h"

namespace tavik::utils::libarchive {

// The functions this package uses, under their own names.
#define TAVIK_LIBARCHIVE_FUNCTIONS(X)         \
  X(archive_error_string)                     \
  X(archive_set_error)                        \
  X(archive_read_new)                         \
  X(archive_read_free)                        \
  X(archive_read_close)                       \
  X(archive_read_open1)                       \
  X(archive_read_next_header)                 \
  X(archive_read_data_block)                  \
  X(archive_read_support_format_tar)          \
  X(archive_read_support_format_empty)        \
  X(archive_read_support_format_zip_seekable) \
  X(archive_read_set_read_callback)           \
  X(archive_read_set_seek_callback)           \
  X(archive_read_set_skip_callback)           \
  X(archive_read_set_callback_data)           \
  X(archive_entry_pathname)                   \
  X(archive_entry_pathname_utf8)              \
  X(archive_entry_symlink)                    \
  X(archive_entry_symlink_utf8)               \
  X(archive_entry_hardlink)                   \
  X(archive_entry_filetype)                   \
  X(archive_entry_perm)                       \
  X(archive_entry_size)                       \
  X(archive_entry_size_is_set)                \
  X(archive_entry_sparse_count)               \
  X(archive_write_new)                        \
  X(archive_write_free)                       \
  X(archive_write_close)                      \
  X(archive_write_add_filter_gzip)            \
  X(archive_write_set_format_pax_restricted)  \
  X(archive_write_open_fd)                    \
  X(archive_write_header)                     \
  X(archive_write_data)                       \
  X(archive_entry_new)                        \
  X(archive_entry_free)                       \
  X(archive_entry_set_pathname)               \
  X(archive_entry_set_size)                   \
  X(archive_entry_set_filetype)               \
  X(archive_entry_set_perm)                   \
  X(archive_entry_set_mtime)

struct Functions {
#define TAVIK_LIBARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  TAVIK_LIBARCHIVE_FUNCTIONS(TAVIK_LIBARCHIVE_MEMBER)
#undef TAVIK_LIBARCHIVE_MEMBER
};

// Loads the library and its functions once per process; every call returns the outcome of the
// first ("dlopen libarchive.so.13: ...", "dlsym archive_read_new: ..."). Thread-safe.
[[nodiscard]] base::Result<const Functions*> Load();

// The loaded functions. Only for code that runs after a successful Load().
[[nodiscard]] const Functions& Loaded();

}  // namespace tavik::utils::libarchive
