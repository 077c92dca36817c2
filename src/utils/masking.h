// Masking of secrets and checksums before they reach a log line. Only the logged copy is masked.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavik::utils {

// "*" for every byte but the last five; texts of five bytes or fewer become all "*".
// The result has the input's length.
[[nodiscard]] std::string MaskKeepLast5(std::string_view s);

// Masks, with MaskKeepLast5, the string value of every JSON member named "secret_key",
// "agent_secret_key", "deployment_key" or "checksum" (exact, case-sensitive). Equivalent to
// replacing every match of ("(?:secret_key|agent_secret_key|deployment_key|checksum)"\s*:\s*")
// ([^"]*)("|$) by group 1, the masked group 2 and group 3. A value that the text cuts before
// its closing quote (a truncated file) is masked whole, to the end of the text. Everything else
// is copied unchanged. The result has the input's length.
[[nodiscard]] std::string MaskSensitive(std::string_view s);

// Removes every space, line feed and carriage return (tabs stay).
[[nodiscard]] std::string RemoveSpacesAndNewlines(std::string_view input);

}  // namespace tavik::utils
