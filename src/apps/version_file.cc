/*
 * Reads the installed version from an application folder's version file. It tells a missing file
 * apart from a read failure.
 */
#include "apps/version_file.h"

#include <filesystem>

#include "base/format.h"
#include "utils/files.h"

namespace tavik::apps {

std::string ReadVersionFile(logging::Logger& log, std::string_view app,
                            const std::string& folder) {
  std::string path = (std::filesystem::path(folder) / kVersionFileName).string();
  auto content = utils::ReadFromFile(path);
  if (!content) {
    // Only a not-found error means nothing is installed. Any other error returns "unknown", so
    // callers can tell the two cases apart.
    if (content.error().Is(base::kNotFound)) {
      log.Info("No {} installed, no version file found at {}", app, path);
      return "";
    }
    log.Warning("Error while reading version file: {}", content.error());
    return "unknown";
  }
  // Trimming drops a trailing newline, and a file holding only white space gives "".
  std::string version(base::TrimSpace(*content));
  log.Info("Version file found: {}", version);
  return version;
}

}  // namespace tavik::apps
