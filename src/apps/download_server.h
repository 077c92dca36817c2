// The download server that agent packages, browser archives and supervisor installers come from.
#pragma once

#include <string>
#include <string_view>

namespace tavik::apps {

// The environment variable that replaces the build setting for the download server's base URL.
inline constexpr std::string_view kDownloadBaseURLEnvVar = "TAVIK_DOWNLOAD_BASE_URL";

// The download server's base URL, without a trailing slash: TAVIK_DOWNLOAD_BASE_URL when set and
// not empty (read at every call), else the build setting. Thread-safe while nobody changes the
// environment.
[[nodiscard]] std::string DownloadBaseURL();

}  // namespace tavik::apps
