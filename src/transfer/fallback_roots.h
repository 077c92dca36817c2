// The built-in trusted root certificates, used for TLS when the host provides no CA bundle.
#pragma once

#include <string_view>

namespace tavik::transfer {

// The PEM bundle embedded at build time from the build host's CA bundle (the build setting
// TAVIK_FALLBACK_CA_BUNDLE, Debian's ca-certificates by default). Never empty; lives for the
// whole process.
[[nodiscard]] std::string_view FallbackRootsPEM();

}  // namespace tavik::transfer
