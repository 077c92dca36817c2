// Signed request headers: a JSON Web Token (HS256) that proves the request comes from a
// supervisor, sent as a bearer token beside the supervisor's version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_client.h"
#include "base/clock.h"
#include "base/error.h"
#include "logging/logger.h"
#include "secrets/secrets.h"

namespace tavik::api {

// The version header of the supervisor's own requests (registration, status, configuration, log
// upload).
inline constexpr std::string_view kSupervisorVersionHeader = "X-Tavik-Supervisor-Version";
// The version header of the agent's association with the supervisor. Sent in canonical form, as
// "Tavik_supervisor_version".
inline constexpr std::string_view kAgentSupervisorVersionHeader = "TAVIK_SUPERVISOR_VERSION";
inline constexpr std::string_view kAuthorizationHeader = "Authorization";

// The JWS compact serialisation of the request token: header {"alg":"HS256","typ":"JWT"}, claims
// {"iat":<iat>,"name":"supervisor","sub":"api"} (members in this order, no expiry), each
// Base64url-encoded without padding, signed with HMAC-SHA-256 under the bytes of `key` as written
// (the text, not what it decodes to; an empty key is used as it is). Fails only when the HMAC
// cannot be computed. Pure.
[[nodiscard]] base::Result<std::string> SignRequestToken(std::string_view key, int64_t iat);

// The headers of a signed request: `version_header` with `version`, and "Authorization" with
// "Bearer <token>" for a fresh token whose "iat" is clock.Now() in whole seconds. Logs on `log`
// "JWT Signing Key loaded: <key masked with MaskKeepLast5, or INVALID_KEY when empty>". Fails with
// "failed to sign jwt: <cause>". Thread-safe.
[[nodiscard]] base::Result<Headers> CreateReqHeaders(
    logging::Logger& log, std::string_view version_header, std::string_view version,
    const base::Clock& clock, std::string_view signing_key = secrets::JwtSigningKey());

// Base64url (RFC 4648 section 5) without trailing padding. Pure.
[[nodiscard]] std::string Base64URLEncode(std::string_view data);

}  // namespace tavik::api
