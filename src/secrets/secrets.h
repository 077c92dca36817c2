// Secrets that the supervisor is built with. They come from build settings and never appear as
// literals in the source.
#pragma once

#include <string_view>

namespace tavik::secrets {

// The shared key that signs every request token: the 44-character Base64 text given by the build
// setting TAVIK_JWT_SIGNING_KEY, used as text (its bytes are the HMAC key). Empty when the build
// set none. Never log it in clear. Thread-safe; the view lives for the whole process.
[[nodiscard]] std::string_view JwtSigningKey();

// The error-tracking access token (32 lowercase hexadecimal characters) given by the build setting
// TAVIK_ROLLBAR_TOKEN. Empty when the build set none. Never log it. Thread-safe; the view lives for
// the whole process.
[[nodiscard]] std::string_view RollbarToken();

// The release keys that downloaded packages must be signed with: the comma-separated minisign
// public keys of the build setting TAVIK_RELEASE_PUBLIC_KEYS (not secret, but like the two above
// a setting that the development executable replaces). Empty when the build set none.
// Thread-safe; the view lives for the whole process.
[[nodiscard]] std::string_view ReleasePublicKeys();

}  // namespace tavik::secrets
