/*
 * Whole-file reads, replace-by-rename writes and SHA-256 digests, built on raw POSIX calls and
 * OpenSSL's EVP interface. Each descriptor is held in an Fd, so it is closed on every return path.
 * Reads loop in 64 KiB chunks until read returns 0, retrying on EINTR. Sha256File streams those
 * chunks into a digest context instead of keeping the whole file.
 */
#include "devbackend/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace tavik::devbackend {
namespace {

// Formats "<what> <path>: <system text>"; err is passed in because calls made after the failure
// may overwrite errno.
base::Error SysError(std::string_view what, const std::filesystem::path& path, int err) {
  return base::Errorf("{} {}: {}", what, path.string(), std::strerror(err));
}

// Holds one descriptor, where -1 means none, so a failed open or mkstemp stored here is never
// closed.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Two lowercase hex digits per byte, e.g. the bytes 0x0a 0xff give "0aff".
std::string HexOf(const unsigned char* data, unsigned int len) {
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

}  // namespace

base::Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return base::Fail(SysError("cannot open", path, errno));
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("cannot read", path, errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

base::Status WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                                 mode_t mode) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::Fail(base::Errorf("cannot create {}: {}", path.parent_path().string(),
                                         ec.message()));
  // mkstemp needs a writable buffer ending in XXXXXX and fills those characters in place; keeping
  // the file in the target's directory keeps the rename on one file system.
  std::string tmp = (path.parent_path() / ".tmp-XXXXXX").string();
  Fd f{::mkstemp(tmp.data())};
  if (f.fd < 0) return base::Fail(SysError("cannot create temporary file for", path, errno));
  auto fail = [&](std::string_view what) {
    // errno is saved before unlink, which may change it, so the error reports the reason for the
    // step that failed.
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(SysError(what, path, err));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than asked, so done advances by what it took until all of content
    // is written.
    ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(f.fd, mode) != 0) return fail("cannot set permissions of");
  // The data is synced before the rename, so the renamed file's content has already reached the
  // disk.
  if (::fsync(f.fd) != 0) return fail("cannot sync");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("cannot replace");
  return {};
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return HexOf(md.data(), len);
}

base::Result<std::string> Sha256File(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return base::Fail(SysError("cannot open", path, errno));
  DigestCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail(base::Errorf("cannot start sha-256"));
  }
  std::array<char, 65536> buf{};
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("cannot read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  return HexOf(md.data(), len);
}

}  // namespace tavik::devbackend
