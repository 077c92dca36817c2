// SHA-256 checks of downloaded packages and installers.
#pragma once

#include <string>
#include <string_view>

namespace tavik::utils {

// True when the SHA-256 of the file's content, as 64 lower-case hexadecimal characters, equals
// `expected_checksum` byte for byte (case-sensitive: an upper-case digest never matches). The file
// is read in a streaming fashion. A file that cannot be opened or read gives false after an ERROR
// log line. Both checksums reach the log masked. Thread-safe; blocks for the time of the read.
[[nodiscard]] bool ValidateChecksum(const std::string& file_path,
                                    std::string_view expected_checksum);

}  // namespace tavik::utils
