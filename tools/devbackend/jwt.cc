/*
 * Encodes and checks HS256 JSON Web Tokens. SignJWT dumps a fixed header and claims object,
 * base64url-encodes each part and appends an HMAC-SHA-256 over the two encoded parts joined by a
 * dot. VerifyJWT splits a token at its two dots, decodes the parts and checks the header. It then
 * recomputes the HMAC over the received signing input, and only after that parses and checks the
 * claims. Both directions share kAlphabet, where each character's index is its 6-bit value.
 */
#include "devbackend/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

namespace tavik::devbackend {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the raw MAC bytes, not hex, so they can be base64url-encoded or compared byte for byte.
std::string HMACSHA256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // HMAC accepts an empty key; a null pointer with length 0 is what it expects then.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // Only the low bits of acc matter: bits shifted past 32 drop out and the 0x3f mask ignores the
    // rest. For "ab" (0x61 0x62) the 16 bits split as 011000 010110 with 0010 left over, which is
    // padded to 001000, giving "YWI".
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // A lone trailing character holds only 6 bits, too few for a byte, so such a length cannot come
  // from an encoder.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    // Each full byte is emitted as soon as 8 bits have gathered; bits left at the end, such as the
    // 2 extra bits of "YWI", are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string SignJWT(std::string_view key, std::int64_t iat) {
  // nlohmann::json orders members by name, which is also the order the supervisor writes.
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::json claims = {{"iat", iat}, {"name", "supervisor"}, {"sub", "api"}};
  std::string signing_input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(claims.dump());
  return signing_input + "." + Base64URLEncode(HMACSHA256(key, signing_input));
}

base::Result<std::int64_t> VerifyJWT(std::string_view token, std::string_view key) {
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::Fail(base::Errorf("token does not have three parts"));
  }
  // The signature covers the header and claims text as received, so it is checked over those bytes
  // rather than over a re-encoding.
  std::string_view signing_input = token.substr(0, second);
  auto header_text = Base64URLDecode(token.substr(0, first));
  auto claims_text = Base64URLDecode(token.substr(first + 1, second - first - 1));
  auto signature = Base64URLDecode(token.substr(second + 1));
  if (!header_text || !claims_text || !signature) {
    return base::Fail(base::Errorf("token part is not unpadded base64url"));
  }

  nlohmann::json header = nlohmann::json::parse(*header_text, nullptr, false);
  if (!header.is_object()) return base::Fail(base::Errorf("token header is not a json object"));
  // value() yields JSON null for a missing member, which never equals the string, so an absent alg
  // fails too.
  if (header.value("alg", nlohmann::json()) != "HS256") {
    return base::Fail(base::Errorf("token algorithm is not HS256"));
  }
  if (header.value("typ", nlohmann::json()) != "JWT") {
    return base::Fail(base::Errorf("token type is not JWT"));
  }

  std::string want = HMACSHA256(key, signing_input);
  if (signature->size() != want.size() ||
      CRYPTO_memcmp(signature->data(), want.data(), want.size()) != 0) {
    return base::Fail(base::Errorf("bad signature"));
  }

  nlohmann::json claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (!claims.is_object()) return base::Fail(base::Errorf("token claims are not a json object"));
  // An unsigned integer above the int64 range is rejected here, so the final get<std::int64_t>
  // cannot wrap.
  if (!claims.contains("iat") || !claims["iat"].is_number_integer() ||
      (claims["iat"].is_number_unsigned() &&
       claims["iat"].get<std::uint64_t>() >
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return base::Fail(base::Errorf("claim iat is not an integer"));
  }
  if (claims.value("name", nlohmann::json()) != "supervisor") {
    return base::Fail(base::Errorf("claim name is not \"supervisor\""));
  }
  if (claims.value("sub", nlohmann::json()) != "api") {
    return base::Fail(base::Errorf("claim sub is not \"api\""));
  }
  return claims["iat"].get<std::int64_t>();
}

}  // namespace tavik::devbackend
