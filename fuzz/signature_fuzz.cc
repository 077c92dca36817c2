// Parses fuzzer-made public-key lists and signature files, and verifies every signature that
// parses against a fixed file and key. The first input byte picks the parser: 0 the public keys,
// anything else a signature file.
//
// Beside the sanitizers' findings it checks what the parsers promise: every key ID prints as 16
// hexadecimal digits, no trusted comment holds a line end, and a verification succeeds only for
// the signatures the minisign tool produced for the fixed file (the seeds in
// fuzz/corpus/signature/): a changed signature, comment or key that still verifies is a fault of
// the verifier.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "signing/minisign.h"

namespace {

using tavik::signing::ParsePublicKeys;
using tavik::signing::ParseSignature;
using tavik::signing::PublicKey;
using tavik::signing::Signature;

// The development release key and its two signatures (hashed and legacy) of kFile.
constexpr std::string_view kPublicKey = "RWQWL7N+k6HMKtn8E+EX7s6U5QdfqgtqbYYrj02LML5CgVOfholb7IzJ";
constexpr std::string_view kFile = "package\n";
constexpr std::string_view kSeeds[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUQWL7N+k6HMKsFJXFMwKk90TW+h4q5zNnYQJPRoOMg9qG++Ah0SZJsz/mN4xgOet4CCi9BttdjEN+/+nnoUds1B8UIul/"
    "SZdAQ=\n"
    "trusted comment: tavik-package agent 1.0.0 linux amd64\n"
    "EeKoMdEUUd6iX8VQvsAlV1hGyTNJbdVDMkQbc5O3F5P/mfx8UjLqdXdSNURULR/GwuZcpz0MCE0jMVwL54ETCw==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWQWL7N+k6HMKnxjk+Jeik7iyY74sK56qhzqsrK28MTBGs53JS1GEG5bDpdSeWdaVPRcZOZiLzaIjRz+2yWoBRYQ+"
    "B9y3ctVNQs=\n"
    "trusted comment: tavik-package agent 1.0.0 linux amd64\n"
    "Jsy6ihlAyMHI4AENQXI95GasT++ZII9UFHya0dx9PiHPvwIItC7bRiTMdUr9xL1rm3VQOGaIjAW0g9xjmHvSAQ==\n",
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "signature_fuzz: %s\n", what);
  std::abort();
}

struct Fixture {
  std::vector<PublicKey> trusted;
  std::vector<Signature> seeds;
  std::string file;

  Fixture() {
    auto keys = ParsePublicKeys(kPublicKey);
    if (!keys || keys->size() != 1) Die("the fixed key does not parse");
    trusted = *keys;
    for (auto text : kSeeds) {
      auto sig = ParseSignature(text);
      if (!sig) Die("a seed signature does not parse");
      seeds.push_back(*sig);
    }
    char path[] = "/tmp/signature_fuzz.XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0 || ::write(fd, kFile.data(), kFile.size()) != static_cast<ssize_t>(kFile.size())) {
      Die("cannot write the fixed file");
    }
    ::close(fd);
    file = path;
    for (const auto& s : seeds) {
      if (!VerifyFile(s, trusted, file)) Die("a seed signature does not verify");
    }
  }
  ~Fixture() { ::unlink(file.c_str()); }
};

bool SameAsASeed(const Fixture& f, const Signature& sig) {
  for (const auto& s : f.seeds) {
    if (s.prehashed == sig.prehashed && s.key_id == sig.key_id && s.signature == sig.signature &&
        s.trusted_comment == sig.trusted_comment && s.global_signature == sig.global_signature) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixture;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    auto keys = ParsePublicKeys(text);
    if (!keys) return 0;
    std::size_t commas = 0;
    for (char c : text) commas += c == ',';
    if (keys->size() > commas + 1) Die("more keys than list elements");
    for (const auto& k : *keys) {
      if (tavik::signing::KeyIDText(k.id).size() != 16) Die("a key ID is not 16 digits");
    }
    return 0;
  }
  auto sig = ParseSignature(text);
  if (!sig) return 0;
  if (sig->trusted_comment.find('\n') != std::string::npos) Die("a comment holds a line end");
  bool comment_ok = static_cast<bool>(tavik::signing::VerifyTrustedComment(*sig, fixture.trusted));
  bool file_ok = static_cast<bool>(VerifyFile(*sig, fixture.trusted, fixture.file));
  if (file_ok && !comment_ok) Die("a file verified without its comment");
  if (file_ok && !SameAsASeed(fixture, *sig)) Die("a changed signature verified");
  return 0;
}
