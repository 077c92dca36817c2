#include "utils/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "platform/scoped_fd.h"
#include "utils/clean_path.h"
#include "utils/libarchive.h"
#include "utils/utils_log.h"

namespace tavik::utils {

namespace {

using base::Error;
using base::Fail;
using base::Status;

// Size of each read from the archive file. Large reads keep the syscall count low; libarchive
// hands entry data out of its own buffers, so this is the only copy on the read side.
constexpr std::size_t kReadBlockSize = 1 << 20;

constexpr base::Duration kLockBackOff = std::chrono::seconds(2);
constexpr std::string_view kLockTexts[] = {"being used by another process", "Access is denied"};

// Marks the failure of an entry that is longer than the cap, so that its partial file goes.
constexpr base::ErrorKind kEntryTooLarge{"entry too large"};

// libarchive's functions; UntarFile and UnzipFile load them before anything below runs.
const libarchive::Functions& la() { return libarchive::Loaded(); }

Status LoadLibArchive() {
  auto loaded = libarchive::Load();
  if (!loaded) return Fail(base::Wrap("error loading libarchive", loaded.error()));
  return {};
}

// ---- Reading the archive file -------------------------------------------------------------

struct Source {
  platform::ScopedFd fd;
  std::unique_ptr<char[]> block;
};

la_ssize_t ReadCallback(struct archive* a, void* client, const void** buffer) {
  auto* src = static_cast<Source*>(client);
  for (;;) {
    ssize_t n = ::read(src->fd.get(), src->block.get(), kReadBlockSize);
    if (n >= 0) {
      *buffer = src->block.get();
      return n;
    }
    if (errno == EINTR) continue;
    la().archive_set_error(a, errno, "read %s: %s", src->fd.path().c_str(),
                           base::ErrnoText(errno).c_str());
    return -1;
  }
}

la_int64_t SeekCallback(struct archive* a, void* client, la_int64_t offset, int whence) {
  auto* src = static_cast<Source*>(client);
  off_t r = ::lseek(src->fd.get(), offset, whence);
  if (r < 0) {
    la().archive_set_error(a, errno, "seek %s: %s", src->fd.path().c_str(),
                           base::ErrnoText(errno).c_str());
    return ARCHIVE_FATAL;
  }
  return r;
}

la_int64_t SkipCallback(struct archive*, void* client, la_int64_t request) {
  auto* src = static_cast<Source*>(client);
  // Returning 0 makes libarchive read over the bytes instead.
  off_t before = ::lseek(src->fd.get(), 0, SEEK_CUR);
  if (before < 0 || request <= 0) return 0;
  off_t after = ::lseek(src->fd.get(), request, SEEK_CUR);
  if (after < 0) return 0;
  return after - before;
}

// The decompressed content of a gzip file, for libarchive's tar reader. zlib checks each
// member's CRC-32 and length, so a damaged or truncated package fails instead of extracting
// altered content. Concatenated members are read as one stream, as gzip does; bytes after the
// last member that do not start another member are ignored.
class GzipSource {
 public:
  explicit GzipSource(platform::ScopedFd fd)
      : fd_(std::move(fd)),
        in_(std::make_unique_for_overwrite<unsigned char[]>(kReadBlockSize)),
        out_(std::make_unique_for_overwrite<unsigned char[]>(kReadBlockSize)) {}
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  ~GzipSource() {
    if (initialized_) inflateEnd(&zs_);
  }

  [[nodiscard]] Status Init() {
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) return Fail(Error("gzip: cannot initialise zlib"));
    initialized_ = true;
    return {};
  }

  static la_ssize_t Read(struct archive* a, void* client, const void** buffer) {
    return static_cast<GzipSource*>(client)->Next(a, buffer);
  }

 private:
  la_ssize_t Next(struct archive* a, const void** buffer) {
    for (;;) {
      if (done_) return 0;
      if (zs_.avail_in == 0 && !eof_in_) {
        ssize_t n = ::read(fd_.get(), in_.get(), kReadBlockSize);
        if (n < 0) {
          if (errno == EINTR) continue;
          la().archive_set_error(a, errno, "read %s: %s", fd_.path().c_str(),
                                 base::ErrnoText(errno).c_str());
          return -1;
        }
        eof_in_ = n == 0;
        zs_.next_in = in_.get();
        zs_.avail_in = static_cast<uInt>(n);
      }
      if (member_ended_) {
        if (zs_.avail_in == 0) {
          done_ = eof_in_;
          continue;
        }
        if (zs_.next_in[0] != 0x1f) {
          done_ = true;
          continue;
        }
        inflateReset(&zs_);
        member_ended_ = false;
      }
      zs_.next_out = out_.get();
      zs_.avail_out = static_cast<uInt>(kReadBlockSize);
      int ret = inflate(&zs_, Z_NO_FLUSH);
      std::size_t produced = kReadBlockSize - zs_.avail_out;
      if (ret == Z_STREAM_END) {
        member_ended_ = true;
      } else if (ret == Z_OK || ret == Z_BUF_ERROR) {
        if (produced == 0 && zs_.avail_in == 0 && eof_in_) {
          la().archive_set_error(a, EINVAL, "unexpected EOF");
          return -1;
        }
      } else {
        la().archive_set_error(a, EINVAL, "gzip: %s",
                               zs_.msg != nullptr ? zs_.msg : "corrupt input");
        return -1;
      }
      if (produced > 0) {
        *buffer = out_.get();
        return static_cast<la_ssize_t>(produced);
      }
    }
  }

  platform::ScopedFd fd_;
  std::unique_ptr<unsigned char[]> in_;
  std::unique_ptr<unsigned char[]> out_;
  z_stream zs_{};
  bool initialized_ = false;
  bool eof_in_ = false;
  bool member_ended_ = false;
  bool done_ = false;
};

Error ArchiveError(struct archive* a) {
  const char* text = la().archive_error_string(a);
  return Error(text != nullptr ? text : "unknown archive error");
}

struct ArchiveCloser {
  void operator()(struct archive* a) const {
    if (la().archive_read_close(a) != ARCHIVE_OK) {
      UtilsLog().Warning("Error closing file: {}", ArchiveError(a));
    }
    la().archive_read_free(a);
  }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

// Opens `src` as an archive of the formats `a` was set up for. `src` must outlive the archive.
Status OpenArchive(struct archive* a, Source* src) {
  la().archive_read_set_read_callback(a, ReadCallback);
  la().archive_read_set_seek_callback(a, SeekCallback);
  la().archive_read_set_skip_callback(a, SkipCallback);
  la().archive_read_set_callback_data(a, src);
  if (la().archive_read_open1(a) != ARCHIVE_OK) return Fail(ArchiveError(a));
  return {};
}

base::Result<Source> OpenSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::PathError("open", path, errno));
  Source src{platform::ScopedFd(fd, path), std::make_unique_for_overwrite<char[]>(kReadBlockSize)};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return src;
}

// The entry's name as stored; names that cannot be shown in the current locale fall back to
// their UTF-8 form.
base::Result<std::string> EntryName(struct archive_entry* entry) {
  if (const char* name = la().archive_entry_pathname(entry)) return std::string(name);
  if (const char* name = la().archive_entry_pathname_utf8(entry)) return std::string(name);
  return Fail(Error("archive entry without a readable name"));
}

// ---- Writing below the destination ------------------------------------------------------------

// The target of entry `name` below `dest`, or "invalid file path: <target>" when it is not
// strictly inside the destination.
base::Result<std::string> SafeTarget(const std::string& dest, const std::string& name) {
  std::string clean_dest = CleanPath(dest);
  std::string target = JoinPath(clean_dest, CleanPath(name));
  if (!target.starts_with(clean_dest + "/")) {
    return Fail(base::Errorf("invalid file path: {}", target));
  }
  return target;
}

// Creates `path` and its missing parents with `mode` (minus the file-creation mask); an existing
// directory is fine, an existing non-directory fails with "mkdir <path>: Not a directory".
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(base::PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another writer may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(base::PathError("mkdir", path, err));
  }
  return {};
}

base::Result<int> OpenForWriting(const std::string& path, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, mode);
  if (fd < 0 && errno == ELOOP) {
    // A symbolic link left in the destination by an earlier installation: replace it by the
    // file instead of writing through it, wherever it points.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) == 0) {
      fd = ::open(path.c_str(), kFlags | O_EXCL, mode);
    } else {
      errno = ELOOP;
    }
  }
  if (fd < 0) return Fail(base::PathError("open", path, errno));
  return fd;
}

base::Result<int> OpenTarget(const ExtractOptions& options, const std::string& path, mode_t mode) {
  return options.open_file ? options.open_file(path, mode) : OpenForWriting(path, mode);
}

Error TooLarge(const std::string& name, std::uint64_t cap) {
  return Error(fmt::format("entry {} is larger than {} bytes", name, cap), &kEntryTooLarge);
}

// Copies the current entry's data into `fd`. Fails (kEntryTooLarge) instead of writing past `cap`.
Status CopyEntryData(struct archive* a, struct archive_entry* entry, const platform::ScopedFd& fd,
                     const std::string& name, std::uint64_t cap) {
  std::uint64_t end = 0;
  for (;;) {
    const void* data = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = la().archive_read_data_block(a, &data, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    auto off = static_cast<std::uint64_t>(offset);
    // The cap comes first: a bomb that also lies about its size is reported as too large.
    if (r >= ARCHIVE_WARN && offset >= 0 && (off > cap || size > cap - off)) {
      return Fail(TooLarge(name, cap));
    }
    // A warning here is a damaged entry (wrong size, bad CRC): its content cannot be trusted.
    if (r != ARCHIVE_OK || offset < 0) return Fail(ArchiveError(a));
    if (off != end && ::lseek(fd.get(), offset, SEEK_SET) < 0) {  // a hole of a sparse entry
      return Fail(base::PathError("seek", fd.path(), errno));
    }
    if (auto s = platform::WriteAll(fd.get(), data, size, fd.path()); !s) return s;
    end = off + size;
  }
  if (la().archive_entry_sparse_count(entry) > 0 && la().archive_entry_size_is_set(entry) &&
      static_cast<std::uint64_t>(la().archive_entry_size(entry)) > end &&
      ::ftruncate(fd.get(), la().archive_entry_size(entry)) != 0) {
    return Fail(base::PathError("truncate", fd.path(), errno));
  }
  return {};
}

bool DeclaredTooLarge(struct archive_entry* entry, std::uint64_t cap) {
  return la().archive_entry_size_is_set(entry) && la().archive_entry_size(entry) > 0 &&
         static_cast<std::uint64_t>(la().archive_entry_size(entry)) > cap;
}

// Copies the entry into the open file; an entry over the cap leaves no file behind.
Status WriteEntry(struct archive* a, struct archive_entry* entry, platform::ScopedFd& fd,
                  const std::string& name, std::uint64_t cap) {
  auto copied = CopyEntryData(a, entry, fd, name, cap);
  if (!copied && copied.error().Is(kEntryTooLarge)) {
    fd.CloseLogged();
    ::unlink(fd.path().c_str());
  }
  return copied;
}

bool IsLocked(const Error& err) {
  for (std::string_view text : kLockTexts) {
    if (err.Message().find(text) != std::string::npos) return true;
  }
  return false;
}

// ---- tar.gz -------------------------------------------------------------------------------

// Go-style gzip header check, so that a file that is no gzip stream fails before any tar
// parsing: "gzip: invalid header", or "EOF"/"unexpected EOF" for a short file.
Status CheckGzipHeader(const Source& src) {
  unsigned char header[10];
  ssize_t n = 0;
  do {
    n = ::pread(src.fd.get(), header, sizeof(header), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(base::PathError("read", src.fd.path(), errno));
  if (n == 0) return Fail(Error("EOF"));
  if (static_cast<std::size_t>(n) < sizeof(header)) return Fail(Error("unexpected EOF"));
  if (header[0] != 0x1f || header[1] != 0x8b || header[2] != 8) {
    return Fail(Error("gzip: invalid header"));
  }
  return {};
}

Status untarRegularFile(struct archive* a, struct archive_entry* entry, const std::string& name,
                        const std::string& target, mode_t mode, const ExtractOptions& options) {
  if (DeclaredTooLarge(entry, options.max_entry_bytes)) {
    Error err = TooLarge(name, options.max_entry_bytes);
    return Fail(base::Wrap("error copying file content", err));
  }
  // Parent directories need search permission to be usable; give it wherever the file's bits
  // grant reading.
  mode_t dir_mode = mode | ((mode & 0444) >> 2);
  if (auto s = MkdirAll(DirName(target), dir_mode); !s) {
    return Fail(base::Wrap("error creating parent directories", s.error()));
  }
  auto raw = OpenTarget(options, target, mode);
  if (!raw) return Fail(base::Wrap("error creating file", raw.error()));
  platform::ScopedFd fd(*raw, target);
  if (auto s = WriteEntry(a, entry, fd, name, options.max_entry_bytes); !s) {
    return Fail(base::Wrap("error copying file content", s.error()));
  }
  if (::fchmod(fd.get(), mode) != 0) {
    Error err = base::PathError("chmod", target, errno);
    return Fail(base::Wrapf(err, "error setting permissions on file {}", target));
  }
  return {};
}

// ---- zip ----------------------------------------------------------------------------------

base::Result<int> createWithRetry(const ExtractOptions& options, const std::string& target,
                                  mode_t mode) {
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();
  for (int attempt = 1;; ++attempt) {
    auto fd = OpenTarget(options, target, mode);
    if (fd) return fd;
    if (IsLocked(fd.error()) && attempt < kLockRetries) {
      base::Duration delay = kLockBackOff * attempt;
      UtilsLog().Warning("File locked during extraction ({}), retrying in {} (attempt {}/{})",
                         BaseName(target), base::FormatDuration(delay), attempt, kLockRetries);
      clock.Sleep(delay);
      continue;
    }
    return Fail(base::Wrapf(fd.error(), "error creating file after {} attempts", attempt));
  }
}

// One zip entry. Every entry that is not a directory becomes a regular file: a symbolic link's
// target text becomes its content, so no link is ever created.
Status extractFile(struct archive* a, struct archive_entry* entry, const std::string& unzip_path,
                   const ExtractOptions& options) {
  auto name = EntryName(entry);
  if (!name) return Fail(name.error());
  auto target = SafeTarget(unzip_path, *name);
  if (!target) return Fail(target.error());

  if (la().archive_entry_filetype(entry) == AE_IFDIR) return MkdirAll(*target, 0755);

  std::string link_text;
  if (la().archive_entry_filetype(entry) == AE_IFLNK) {
    const char* link = la().archive_entry_symlink(entry);
    if (link == nullptr) link = la().archive_entry_symlink_utf8(entry);
    if (link != nullptr) link_text = link;
  }
  if (DeclaredTooLarge(entry, options.max_entry_bytes) ||
      link_text.size() > options.max_entry_bytes) {
    Error err = TooLarge(*name, options.max_entry_bytes);
    return Fail(base::Wrap("error copying file", err));
  }
  if (auto s = MkdirAll(DirName(*target), 0755); !s) return s;

  const mode_t mode = la().archive_entry_perm(entry) & 0777;
  auto raw = createWithRetry(options, *target, mode);
  if (!raw) return Fail(raw.error());
  platform::ScopedFd fd(*raw, *target);
  Status copied = link_text.empty()
                      ? WriteEntry(a, entry, fd, *name, options.max_entry_bytes)
                      : platform::WriteAll(fd.get(), link_text.data(), link_text.size(), *target);
  if (!copied) return Fail(base::Wrap("error copying file", copied.error()));
  if (::fchmod(fd.get(), mode) != 0) {
    Error err = base::PathError("chmod", *target, errno);
    return Fail(base::Wrapf(err, "error changing permission on file {}", *name));
  }
  return {};
}

}  // namespace

Status UncompressFile(const std::string& zip_file_path, const std::string& unzip_path,
                      std::string_view ext, const ExtractOptions& options) {
  if (ext == ".zip") return UnzipFile(zip_file_path, unzip_path, options);
  if (ext == ".tar.gz") return UntarFile(zip_file_path, unzip_path, options);
  return Fail(base::Errorf("unsupported file extension: {}", ext));
}

Status UntarFile(const std::string& zip_file_path, const std::string& unzip_path,
                 const ExtractOptions& options) {
  logging::Logger& log = UtilsLog();
  log.Info("Untar file {} to {}\n", zip_file_path, unzip_path);
  if (auto s = LoadLibArchive(); !s) return s;

  auto src = OpenSource(zip_file_path);
  if (!src) return Fail(base::Wrap("error opening file", src.error()));
  if (auto s = CheckGzipHeader(*src); !s) {
    return Fail(base::Wrap("error creating gzip reader", s.error()));
  }
  GzipSource gzip(std::move(src->fd));
  if (auto s = gzip.Init(); !s) {
    return Fail(base::Wrap("error creating gzip reader", s.error()));
  }
  ArchivePtr a(la().archive_read_new());
  la().archive_read_support_format_tar(a.get());
  la().archive_read_support_format_empty(a.get());  // a gzip stream holding nothing is an empty tar
  la().archive_read_set_read_callback(a.get(), GzipSource::Read);
  la().archive_read_set_callback_data(a.get(), &gzip);
  if (la().archive_read_open1(a.get()) != ARCHIVE_OK) {
    Error err = ArchiveError(a.get());
    return Fail(base::Wrap("error reading tar header", err));
  }

  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = la().archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      Error err = ArchiveError(a.get());
      return Fail(base::Wrap("error reading tar header", err));
    }
    auto name = EntryName(entry);
    if (!name) return Fail(base::Wrap("error reading tar header", name.error()));
    auto target = SafeTarget(unzip_path, *name);
    if (!target) return Fail(target.error());

    const mode_t mode = la().archive_entry_perm(entry) & 0777;
    const bool hard_link = la().archive_entry_hardlink(entry) != nullptr;
    switch (hard_link ? 0 : la().archive_entry_filetype(entry)) {
      case AE_IFREG:
        if (auto s = untarRegularFile(a.get(), entry, *name, *target, mode, options); !s) return s;
        break;
      case AE_IFDIR:
        if (auto s = MkdirAll(*target, mode); !s) {
          return Fail(base::Wrap("error creating directory", s.error()));
        }
        break;
      default:
        log.Info("Skipping unsupported file type: {}\n", *name);
        break;
    }
  }
  log.Info("Extraction completed.");
  return {};
}

Status UnzipFile(const std::string& zip_file_path, const std::string& unzip_path,
                 const ExtractOptions& options) {
  logging::Logger& log = UtilsLog();
  log.Info("Unzipping file {} to {}", zip_file_path, unzip_path);
  if (auto s = LoadLibArchive(); !s) return s;

  auto src = OpenSource(zip_file_path);
  if (!src) return Fail(src.error());
  ArchivePtr a(la().archive_read_new());
  // The seekable reader walks the central directory, which is authoritative for names, sizes
  // and modes.
  la().archive_read_support_format_zip_seekable(a.get());
  if (auto s = OpenArchive(a.get(), &*src); !s) {
    return Fail(base::Wrap("zip: not a valid zip file", s.error()));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = la().archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      Error err = ArchiveError(a.get());
      return Fail(base::Wrap("zip", err));
    }
    if (auto s = extractFile(a.get(), entry, unzip_path, options); !s) return s;
  }
  log.Info("Unzipping completed.");
  return {};
}

}  // namespace tavik::utils
