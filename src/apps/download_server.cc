/*
 * Gives the download server's base URL: a non-empty environment variable overrides the build's
 * default.
 */
#include "apps/download_server.h"

#include <cstdlib>

#include "build_config.h"

namespace tavik::apps {

std::string DownloadBaseURL() {
  const char* v = std::getenv(std::string(kDownloadBaseURLEnvVar).c_str());
  if (v != nullptr && *v != '\0') return v;
  return std::string(build::kDownloadBaseURL);
}

}  // namespace tavik::apps
