/*
 * Each accessor returns a view of a constant from the generated build configuration; nothing is
 * read at run time.
 */
#include "secrets/secrets.h"

#include "build_config.h"

namespace tavik::secrets {

std::string_view JwtSigningKey() { return build::kJWTSigningKey; }

std::string_view RollbarToken() { return build::kRollbarToken; }

std::string_view ReleasePublicKeys() { return build::kReleasePublicKeys; }

}  // namespace tavik::secrets
