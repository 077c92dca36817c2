/*
 * Reads minisign public keys and signature files and verifies files with OpenSSL's Ed25519 and
 * BLAKE2b-512. The text parsers turn base64 into fixed-size arrays through the strict
 * DecodeBase64. VerifyTrustedComment checks the global signature over the signature bytes followed
 * by the trusted comment. VerifyFile runs that check first and only then opens the file, verifying
 * either its BLAKE2b-512 digest (prehashed) or its mapped bytes. The OpenSSL failure paths clear
 * the thread's error queue so that a later failure does not report a stale reason.
 */
#include "signing/minisign.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace tavik::signing {

namespace {

using base::Fail;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two algorithm bytes, an 8-byte key ID and a 32-byte key make 42 bytes, which base64 writes as 56
// characters without padding.
constexpr std::size_t kPublicKeySize = 2 + 8 + 32;
// Two algorithm bytes, the key ID and a 64-byte signature make 74 bytes, which base64 writes as
// 100 characters ending in one '='.
constexpr std::size_t kSignatureSize = 2 + 8 + 64;
// Buffer size for each read while hashing a file.
constexpr std::size_t kReadChunk = 256 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with padding, nothing else in it. OpenSSL's decoder alone would skip blanks and
// count the padding as zero bytes.
base::Result<std::string> DecodeBase64(std::string_view text) {
  // Only whole 4-character groups are accepted. An empty text is refused here instead of decoding
  // to no bytes.
  if (text.empty() || text.size() % 4 != 0) {
    return Fail(base::Errorf("not base64 (length {})", text.size()));
  }
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (!IsBase64Char(text[i])) return Fail(base::Errorf("not base64 (character {})", i + 1));
  }
  // EVP_DecodeBlock writes 3 bytes for every group, padding included, as zero bytes. Example:
  // "QUI=" fills 3 bytes and is then cut to 2 by the resize below.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // A negative result means the library rejected the input. Any other count than the full buffer
  // is refused too.
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) {
    ERR_clear_error();
    return Fail(base::Errorf("not base64"));
  }
  out.resize(out.size() - pad);
  return out;
}

template <std::size_t N>
void CopyBytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  // Reads exactly N bytes from `from`. The callers pass slices whose sizes were checked
  // beforehand: 8 and 32 of 42 bytes, 8 and 64 of 74 bytes, or a 64-byte global signature.
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

// The library's reason for the last failure, and an empty queue after it.
std::string OpenSSLReason() {
  // ERR_get_error takes the oldest queued code. Clearing the queue drops any others, so the next
  // OpenSSL call starts from an empty queue.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Deleters that let unique_ptr release the OpenSSL objects on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// 1 when `sig` is `key`'s Ed25519 signature of `msg`, 0 when not; an error when the library
// fails.
base::Result<bool> Ed25519Verify(const PublicKey& key, const std::uint8_t* sig,
                                 const std::uint8_t* msg, std::size_t size) {
  // Wraps the raw 32-byte key. For Ed25519, DigestVerifyInit takes no digest, and the message goes
  // to EVP_DigestVerify in one call.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return Fail(base::Errorf("loading Ed25519 key: {}", OpenSSLReason()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return Fail(base::Errorf("Ed25519 verification: {}", OpenSSLReason()));
  }
  // An empty message still needs a valid pointer.
  static const std::uint8_t kEmpty = 0;
  // The signature length is fixed at 64. For a prehashed signature, msg is the 64-byte BLAKE2b
  // digest rather than the file.
  int rc = EVP_DigestVerify(ctx.get(), sig, 64, size == 0 ? &kEmpty : msg, size);
  ERR_clear_error();  // a mismatch leaves a reason queued; it says no more than rc
  // Only rc == 1 counts as a match. Any other return value comes back as false, not as an error.
  return rc == 1;
}

// Owns one descriptor and closes it on destruction. Copying is deleted so that it is closed only
// once. A negative value from a failed open is kept but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

base::Result<std::array<std::uint8_t, 64>> Blake2b512(int fd, const std::string& path) {
  // The digest is fetched by name from the default library context. A null md, a null ctx or a
  // failed init all report the queued reason.
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1) {
    return Fail(base::Errorf("BLAKE2b-512: {}", OpenSSLReason()));
  }
  std::vector<char> buf(kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than failing the hash.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
      return Fail(base::Errorf("BLAKE2b-512: {}", OpenSSLReason()));
    }
  }
  std::array<std::uint8_t, 64> digest{};
  unsigned int len = 0;
  // A successful final must still produce exactly 64 bytes.
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size()) {
    return Fail(base::Errorf("BLAKE2b-512: {}", OpenSSLReason()));
  }
  return digest;
}

// Verifies a legacy signature over the whole file. Ed25519 cannot take its message in pieces, so
// the file is mapped: the kernel pages it in as the check reads it.
base::Result<bool> VerifyWholeFile(const PublicKey& key, const Signature& sig, int fd,
                                   const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(base::PathError("stat", path, errno));
  auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a zero length, so an empty file is verified directly against an empty message.
  if (size == 0) return Ed25519Verify(key, sig.signature.data(), nullptr, 0);
  // The mapping is read-only and private. It is unmapped after verification whatever the result,
  // and the Result is returned only after that.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return Fail(base::PathError("mmap", path, errno));
  auto ok = Ed25519Verify(key, sig.signature.data(), static_cast<const std::uint8_t*>(map), size);
  ::munmap(map, size);
  return ok;
}

}  // namespace

std::string KeyIDText(const KeyID& id) {
  std::uint64_t v = 0;
  // The loop goes from the last byte down, so byte 0 ends up as the lowest. Example: bytes 01 02
  // 00 00 00 00 00 00 give 0x0201, printed "0000000000000201".
  for (std::size_t i = id.size(); i-- > 0;) v = (v << 8) | id[i];
  return fmt::format("{:016X}", v);
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  // Every failure below carries the same "invalid public key" prefix.
  auto invalid = [](const base::Error& e) { return Fail(base::Wrap("invalid public key", e)); };
  auto raw = DecodeBase64(Trim(text));
  if (!raw) return invalid(raw.error());
  if (raw->size() != kPublicKeySize) {
    return invalid(base::Errorf("{} bytes, {} expected", raw->size(), kPublicKeySize));
  }
  // Checked after the length, so a wrong-size text reports its size rather than its algorithm.
  if (!raw->starts_with("Ed")) return invalid(base::Errorf("not an Ed25519 key"));
  PublicKey key;
  CopyBytes(key.id, std::string_view(*raw).substr(2, 8));
  CopyBytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

base::Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  // A blank text is an empty list, not an error.
  if (Trim(text).empty()) return keys;
  std::size_t n = 0;
  for (;;) {
    ++n;
    // On the last piece, comma is npos and substr takes the rest. A trailing comma, as in "K,",
    // leaves an empty second piece, which fails as "public key 2: invalid public key: not base64
    // (length 0)".
    std::size_t comma = text.find(',');
    auto key = ParsePublicKey(text.substr(0, comma));
    if (!key) return Fail(base::Wrapf(key.error(), "public key {}", n));
    // Only the IDs are compared, so two different keys that share an ID are refused as well.
    for (const auto& k : keys) {
      if (k.id == key->id) {
        return Fail(base::Errorf("public key {}: key ID {} given twice", n, KeyIDText(k.id)));
      }
    }
    keys.push_back(*key);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

base::Result<Signature> ParseSignature(std::string_view text) {
  auto invalid = [](const base::Error& e) {
    return Fail(base::Wrap("invalid signature file", e));
  };
  // The size limit is checked before any splitting, so an oversized input is never scanned.
  if (text.size() > kMaxSignatureSize) {
    return invalid(base::Errorf("larger than {} bytes", kMaxSignatureSize));
  }
  std::vector<std::string_view> lines;
  // A final newline ends the loop with no extra line: "a\nb\nc\nd\n" gives 4 lines. A blank line
  // after it gives 5, which is refused.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (lines.size() != 4) return invalid(base::Errorf("{} lines, 4 expected", lines.size()));
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return invalid(base::Errorf("the first line is not an untrusted comment"));
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return invalid(base::Errorf("the third line is not a trusted comment"));
  }
  // The untrusted comment is checked only for its prefix; its text is neither kept nor verified.
  auto raw = DecodeBase64(Trim(lines[1]));
  if (!raw) return invalid(base::Wrap("signature", raw.error()));
  if (raw->size() != kSignatureSize) {
    return invalid(base::Errorf("signature of {} bytes, {} expected", raw->size(), kSignatureSize));
  }
  Signature sig;
  // "ED" marks a signature over the BLAKE2b-512 digest and "Ed" one over the file bytes. Any other
  // prefix is refused.
  if (raw->starts_with("ED")) {
    sig.prehashed = true;
  } else if (!raw->starts_with("Ed")) {
    return invalid(base::Errorf("unknown signature algorithm"));
  }
  CopyBytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  CopyBytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // The text after the prefix is kept untrimmed. Surrounding blanks are part of what the global
  // signature covers and of what CheckComment compares.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  // A 64-byte global signature is 88 base64 characters ending in two '='.
  auto global = DecodeBase64(Trim(lines[3]));
  if (!global) return invalid(base::Wrap("global signature", global.error()));
  if (global->size() != 64) {
    return invalid(base::Errorf("global signature of {} bytes, 64 expected", global->size()));
  }
  CopyBytes(sig.global_signature, *global);
  return sig;
}

base::Result<PublicKey> VerifyTrustedComment(const Signature& sig,
                                             const std::vector<PublicKey>& trusted) {
  // Takes the first key with the signature's ID. A list from ParsePublicKeys holds each ID at most
  // once.
  auto key = std::find_if(trusted.begin(), trusted.end(),
                          [&](const PublicKey& k) { return k.id == sig.key_id; });
  if (key == trusted.end()) {
    return Fail(base::Error(
        fmt::format("signed by key {}, which is not trusted", KeyIDText(sig.key_id)),
        &kUntrustedKey));
  }
  // The signed message is the 64 signature bytes followed by the comment's bytes, matching what
  // the global signature covers.
  std::string signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment += sig.trusted_comment;
  auto ok = Ed25519Verify(*key, sig.global_signature.data(),
                          reinterpret_cast<const std::uint8_t*>(signed_comment.data()),
                          signed_comment.size());
  // A library failure passes up unchanged, without an error kind.
  if (!ok) return Fail(ok.error());
  if (!*ok) {
    return Fail(base::Error(fmt::format("the trusted comment's signature does not verify with "
                                        "key {}",
                                        KeyIDText(key->id)),
                            &kBadSignature));
  }
  return *key;
}

base::Result<PublicKey> VerifyFile(const Signature& sig, const std::vector<PublicKey>& trusted,
                                   const std::string& path) {
  // The trusted comment is checked first, so an unknown key or a bad comment is refused before the
  // file is opened.
  auto key = VerifyTrustedComment(sig, trusted);
  if (!key) return key;

  // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(base::PathError("open", path, errno));
  base::Result<bool> ok = false;
  if (sig.prehashed) {
    auto digest = Blake2b512(fd.get(), path);
    if (!digest) return Fail(digest.error());
    // For a prehashed signature, Ed25519 runs over the 64-byte digest rather than the file.
    ok = Ed25519Verify(*key, sig.signature.data(), digest->data(), digest->size());
  } else {
    ok = VerifyWholeFile(*key, sig, fd.get(), path);
  }
  if (!ok) return Fail(ok.error());
  if (!*ok) {
    return Fail(base::Error(fmt::format("the signature of {} does not verify with key {}", path,
                                        KeyIDText(key->id)),
                            &kBadSignature));
  }
  return key;
}

}  // namespace tavik::signing
