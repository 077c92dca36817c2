// The request tokens of the supervisor: JSON Web Tokens signed with HMAC-SHA-256 (JWS compact
// form), made and checked here the way the backend sees them. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::devbackend {

// Base64url without padding.
[[nodiscard]] std::string Base64URLEncode(std::string_view data);
// Decodes unpadded Base64url; nullopt for any other character (padding included) or a length
// that no encoding produces.
[[nodiscard]] std::optional<std::string> Base64URLDecode(std::string_view text);

// A token as the supervisor makes it: header {"alg":"HS256","typ":"JWT"}, claims
// {"iat":<iat>,"name":"supervisor","sub":"api"}, signed with the bytes of `key` as written.
[[nodiscard]] std::string SignJWT(std::string_view key, std::int64_t iat);

// Checks a token against `key`: three parts, header alg "HS256" and typ "JWT", a signature that
// matches (compared in constant time), and claims with an integer "iat", "name" "supervisor" and
// "sub" "api". Answers the "iat" claim; fails with a lower-case reason such as "bad signature".
[[nodiscard]] base::Result<std::int64_t> VerifyJWT(std::string_view token, std::string_view key);

}  // namespace tavik::devbackend
