/*
 * Produces the signed headers for backend requests. CreateReqHeaders reads the clock, and
 * SignRequestToken builds the JWT signing input from two ordered JSON objects and signs it with
 * HMAC-SHA-256. Base64URLEncode encodes every part. OpenSSL failures become error text taken from
 * OpenSSL's error queue.
 */
#include "api/request_headers.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "utils/masking.h"

namespace tavik::api {

namespace {

std::string OpenSSLError() {
  // Only the oldest queued error is taken; a zero code means the queue was empty.
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown openssl error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This is the padded Base64 size, an upper bound for the unpadded output; 5 bytes reserve 8
  // characters and produce 7.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    // Going through unsigned char stops bytes above 0x7F from sign-extending into the high bits of
    // v.
    return static_cast<uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One trailing byte gives 12 meaningful bits and so two characters, and two bytes give 18 bits
  // and three characters; no '=' padding is added.
  if (data.size() - i == 1) {
    uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (data.size() - i == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

base::Result<std::string> SignRequestToken(std::string_view key, int64_t iat) {
  // ordered_json keeps the members in the order written here.
  nlohmann::ordered_json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::ordered_json claims = {{"iat", iat}, {"name", "supervisor"}, {"sub", "api"}};
  std::string signing_input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(claims.dump());

  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  // HMAC needs a valid pointer even for an empty key.
  static constexpr unsigned char kEmpty[1] = {0};
  const void* key_data = key.empty() ? static_cast<const void*>(kEmpty) : key.data();
  // HMAC sets mac_len to the digest length, 32 bytes for SHA-256, which encodes to 43 Base64url
  // characters.
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(),
           mac.data(), &mac_len) == nullptr) {
    return base::Fail(base::Error(OpenSSLError()));
  }
  return signing_input + "." +
         Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac_len));
}

base::Result<Headers> CreateReqHeaders(logging::Logger& log, std::string_view version_header,
                                       std::string_view version, const base::Clock& clock,
                                       std::string_view signing_key) {
  // The masked key is logged on every call, so every signed request adds this line.
  log.Info("JWT Signing Key loaded: {}",
           signing_key.empty() ? std::string("INVALID_KEY") : utils::MaskKeepLast5(signing_key));
  // floor, not truncation, so a time before the epoch still rounds down to the earlier whole
  // second.
  int64_t iat = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  base::Result<std::string> token = SignRequestToken(signing_key, iat);
  if (!token) return base::Fail(base::Wrap("failed to sign jwt", token.error()));
  return Headers{{std::string(version_header), std::string(version)},
                 {std::string(kAuthorizationHeader), fmt::format("Bearer {}", *token)}};
}

}  // namespace tavik::api
