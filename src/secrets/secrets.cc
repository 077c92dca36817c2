#include "secrets/secrets.h"

#include "build_config.h"

namespace tavik::secrets {

std::string_view JwtSigningKey() { return build::kJWTSigningKey; }

}  // namespace tavik::secrets
