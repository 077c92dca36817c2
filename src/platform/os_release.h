// What the operating system says of itself: os-release(5) on Linux, sw_vers on macOS.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::platform {

// The assignments of os-release content ("KEY=value" lines; values in shell syntax: double
// quotes with backslash escapes, single quotes, or bare). Comments and lines without "=" are
// skipped; a later assignment wins, as when the file is sourced by a shell. Pure.
[[nodiscard]] std::map<std::string, std::string, std::less<>> ParseOSRelease(
    std::string_view content);

// The macOS product version from `sw_vers -productVersion`, trimmed; nullopt when the tool
// cannot be run, fails or prints nothing.
[[nodiscard]] std::optional<std::string> MacOSProductVersion();

}  // namespace tavik::platform
