// Extracts fuzzer-made archives into a fresh directory and checks that nothing appeared outside
// it and that no link or special file was created inside it.
//
// The first input byte picks the form of the rest: 0 a .tar.gz file as it is, 1 a tar stream
// that is gzip-compressed here first (so that mutations reach the tar reader), 2 a .zip file.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "utils/archive.h"

namespace {

namespace fs = std::filesystem;

class NullWriter : public tavik::logging::Writer {
 public:
  tavik::base::Status Write(std::string_view) override { return {}; }
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "archive_fuzz: %s\n", what.c_str());
  std::abort();
}

std::string Gzip(const uint8_t* data, size_t size) {
  std::vector<char> out(size + size / 8 + 4096);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) Die("gzip open");
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "raw");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  if (archive_write_header(a, e) != ARCHIVE_OK) Die("gzip header");
  if (size > 0 && archive_write_data(a, data, size) != static_cast<la_ssize_t>(size)) {
    Die("gzip data");
  }
  archive_entry_free(e);
  if (archive_write_close(a) != ARCHIVE_OK) Die("gzip close");
  archive_write_free(a);
  return std::string(out.data(), used);
}

void Check(const fs::path& parent, const fs::path& dest) {
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(parent)) top.insert(e.path().filename().string());
  for (const auto& name : top) {
    if (name != "dest" && name != "input") Die("written outside the destination: " + name);
  }
  if (!fs::exists(dest)) return;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) Die("walk: " + ec.message());
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) Die("lstat " + it->path().string());
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      Die("special file created: " + it->path().string());
    }
    if ((st.st_mode & 07000) != 0) Die("setuid/setgid/sticky bit: " + it->path().string());
    // Directories without search permission could not be walked or removed by a non-root user.
    if (S_ISDIR(st.st_mode)) ::chmod(it->path().c_str(), 0700);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialized = [] {
    tavik::logging::SetLoggerDest(std::make_shared<NullWriter>());
    return true;
  }();
  (void)initialized;
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  std::string payload = mode == 1 ? Gzip(data + 1, size - 1)
                                  : std::string(reinterpret_cast<const char*>(data + 1), size - 1);

  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/archive-fuzz-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  fs::path parent = tmpl;
  fs::path dest = parent / "dest";
  fs::path input = parent / "input";
  {
    std::ofstream out(input, std::ios::binary);
    out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
    if (!out) Die("write input");
  }

  tavik::utils::ExtractOptions options;
  options.max_entry_bytes = 1 << 20;  // keeps decompression bombs cheap
  auto result = mode == 2 ? tavik::utils::UnzipFile(input.string(), dest.string(), options)
                          : tavik::utils::UntarFile(input.string(), dest.string(), options);
  if (!result && result.error().Message().empty()) Die("error without a message");

  Check(parent, dest);
  std::error_code ec;
  fs::remove_all(parent, ec);
  if (ec) Die("cleanup: " + ec.message());
  return 0;
}
