// The minisign formats of release signing: the public key (the base64 line of a minisign ".pub"
// file) and the signature file ("<file>.minisig"), with the verification of a file against them
// through OpenSSL's Ed25519 and BLAKE2b-512. Releases are signed with the minisign tool itself;
// this side only reads and checks.
//
//   public key:  base64("Ed" | key id (8 bytes) | Ed25519 public key (32 bytes))
//   signature:   "untrusted comment: <text>"
//                base64("Ed" or "ED" | key id (8) | signature (64))
//                "trusted comment: <text>"
//                base64(global signature (64))
//
// "Ed" signs the file's bytes themselves (minisign's legacy signatures), "ED" their BLAKE2b-512
// digest (its hashed ones). The global signature covers the signature bytes followed by the
// trusted comment, so that the comment cannot be changed without the secret key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::signing {

// The most bytes a signature file may have: minisign's own are about 300 with a short comment.
inline constexpr std::size_t kMaxSignatureSize = 4096;

using KeyID = std::array<std::uint8_t, 8>;

// The key ID as minisign prints it: the 8 bytes read as a little-endian number, in 16
// upper-case hexadecimal digits.
[[nodiscard]] std::string KeyIDText(const KeyID& id);

struct PublicKey {
  KeyID id{};
  std::array<std::uint8_t, 32> key{};
};

// Parses the base64 line of a minisign public key (surrounding blanks allowed). Fails with
// "invalid public key: <reason>".
[[nodiscard]] base::Result<PublicKey> ParsePublicKey(std::string_view text);

// Parses a comma-separated list of public keys (blanks around each allowed); an empty or blank
// text is no key. Fails with the first key that does not parse ("public key <n>: ...") or one
// given twice.
[[nodiscard]] base::Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view text);

struct Signature {
  bool prehashed = false;  // "ED": the signature is over BLAKE2b-512 of the file
  KeyID key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Parses the text of a signature file (at most kMaxSignatureSize bytes; lines end with "\n" or
// "\r\n"; a last line without its end is accepted). Fails with "invalid signature file:
// <reason>".
[[nodiscard]] base::Result<Signature> ParseSignature(std::string_view text);

// Why a verification failed, as an error kind of the result's error.
inline constexpr base::ErrorKind kUntrustedKey{"signed by a key that is not trusted"};
inline constexpr base::ErrorKind kBadSignature{"signature does not verify"};

// Finds the key of `trusted` whose ID the signature names and verifies the global signature over
// the trusted comment with it, without the signed file. Returns that key. Fails with kUntrustedKey
// ("signed by key <ID>, which is not trusted") or kBadSignature ("the trusted comment's signature
// does not verify with key <ID>"). Thread-safe.
[[nodiscard]] base::Result<PublicKey> VerifyTrustedComment(const Signature& sig,
                                                           const std::vector<PublicKey>& trusted);

// Verifies the file at `path` against `sig` with the one key of `trusted` whose ID the signature
// names, the signature first, then the global signature over the trusted comment. The file is
// streamed through BLAKE2b-512 for hashed signatures and mapped, not read into memory, for legacy
// ones. Returns that key. Fails with kUntrustedKey ("signed by key <ID>, which is not trusted"),
// kBadSignature ("the signature of <path> does not verify with key <ID>" or "the trusted comment's
// signature does not verify with key <ID>") or the error of reading the file. Thread-safe.
[[nodiscard]] base::Result<PublicKey> VerifyFile(const Signature& sig,
                                                 const std::vector<PublicKey>& trusted,
                                                 const std::string& path);

}  // namespace tavik::signing
