// The secrets of the development executable (dev/TavikSupervisorService): fixed development
// values that only tavik-devbackend accepts, and the development release keys it signs packages
// with, so that tests and the demo run the real executable against it. Replaces src/secrets/secrets.cc in that executable only; it must define the same
// functions and nothing else.
#include "secrets/secrets.h"

namespace tavik::secrets {

std::string_view JwtSigningKey() { return TAVIK_DEV_JWT_SIGNING_KEY; }

std::string_view RollbarToken() { return TAVIK_DEV_ROLLBAR_TOKEN; }

std::string_view ReleasePublicKeys() { return TAVIK_DEV_RELEASE_PUBLIC_KEYS; }

}  // namespace tavik::secrets
