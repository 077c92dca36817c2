/*
 * Computes the SHA-256 of a file with OpenSSL's EVP digest interface, reading it in 1 MiB chunks,
 * and compares the lower-case hexadecimal result with an expected string. ValidateChecksum is the
 * exported entry point: it calls calculateChecksum, turns any failure into false after logging,
 * and logs both values through MaskKeepLast5. Every OpenSSL failure goes through OpenSSLError,
 * which empties the thread's OpenSSL error queue.
 */
#include "utils/checksum.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/error.h"
#include "platform/scoped_fd.h"
#include "utils/masking.h"
#include "utils/utils_log.h"

namespace tavik::utils {

namespace {

// Large reads keep the syscall count negligible next to the hashing itself.
constexpr std::size_t kReadBufferSize = 1 << 20;

base::Error OpenSSLError(std::string_view what) {
  // Only the earliest queued code is reported; the rest are cleared so a later failure on this
  // thread does not pick up a stale code. With an empty queue the message stays "unknown error".
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return base::Errorf("{}: {}", what, buf);
}

// Lower-case hexadecimal SHA-256 of the file's content. Open and read failures are returned
// as they come ("open <path>: <reason>").
base::Result<std::string> calculateChecksum(const std::string& file_path) {
  int raw = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return base::Fail(base::PathError("open", file_path, errno));
  platform::ScopedFd fd(raw, file_path);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // The deleter frees the context on every early return below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail(OpenSSLError("sha256 init"));
  }
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kReadBufferSize);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kReadBufferSize);
    if (n < 0) {
      // An interrupted read is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", file_path, errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1) {
      return base::Fail(OpenSSLError("sha256 update"));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return base::Fail(OpenSSLError("sha256 final"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  // Each digest byte gives two characters, high nibble first: 0xA7 becomes "a7". SHA-256 gives len
  // 32, so 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace

bool ValidateChecksum(const std::string& file_path, std::string_view expected_checksum) {
  logging::Logger& log = UtilsLog();
  log.Info("Validating checksum of file '{}'", file_path);
  auto calculated = calculateChecksum(file_path);
  if (!calculated) {
    log.Error("Error while calculating checksum: {}, ", calculated.error());
    return false;
  }
  log.Info("Calculated checksum: {}, Expected checksum: {}", MaskKeepLast5(*calculated),
           MaskKeepLast5(expected_checksum));
  bool valid = *calculated == expected_checksum;
  log.Info("Checksum validity = {}", valid);
  return valid;
}

}  // namespace tavik::utils
