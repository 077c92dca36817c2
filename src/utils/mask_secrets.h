// The masking of texts that come from outside the supervisor's own log lines: libraries' errors
// and the files a support bundle gathers. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavik::utils {

// Everything a text from outside (a library's error, a file gathered for support) is masked with
// before it is logged or shown: MaskSensitive; the user name and password of every URL in it
// (transfer::MaskURLCredentials); with MaskKeepLast5 the string value of every JSON member and
// the value of every NAME=value assignment whose name holds "token", "secret", "password",
// "passwd" or "key" (any case; the value of an assignment ends at a space, quote, ",", ";", "&"
// or the line's end); what follows "Bearer "; and the body of every PEM private key block. It
// masks too much rather than too little.
[[nodiscard]] std::string MaskSecrets(std::string_view s);

}  // namespace tavik::utils
