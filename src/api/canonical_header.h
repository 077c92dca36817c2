// Canonical form of HTTP header names, as the backend API client writes them on the wire.
#pragma once

#include <string>
#include <string_view>

#include "transfer/http_client.h"

namespace tavik::api {

// When every byte of `name` is an HTTP token character (RFC 7230: letters, digits and
// !#$%&'*+-.^_`|~), returns it with its first letter and every letter after a '-' in upper case
// and all other letters in lower case ("content-TYPE" -> "Content-Type"; an underscore is no
// separator: "TAVIK_SUPERVISOR_VERSION" -> "Tavik_supervisor_version"). Any other name, and the
// empty name, is returned unchanged. Pure.
[[nodiscard]] std::string CanonicalMIMEHeaderKey(std::string_view name);

using transfer::IsToken;

}  // namespace tavik::api
