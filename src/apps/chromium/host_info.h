// What the browser's installer choice needs to know of the host.
#pragma once

#include <string>

#include "base/error.h"

namespace tavik::apps::chromium {

struct HostInfo {
  std::string platform;          // "debian", "ubuntu", "fedora", "amzn", ..., or "darwin"
  std::string family;            // the distribution family (only logged)
  std::string platform_version;  // "12", "22.04", "14.5", ...
};

// The host as the product flavour sees it: in the darwin flavour "darwin" with the version that
// `sw_vers -productVersion` prints ("unknown" when it cannot); in the linux flavour the
// distribution from /etc/os-release (else /usr/lib/os-release), see ReadOSRelease. Fails with
// the reading error of the file. Thread-safe.
[[nodiscard]] base::Result<HostInfo> GetHostInfo();

// The distribution described by an os-release file: ID as the platform ("amzn" reads as
// "amazon"), the first word of ID_LIKE as the family (else the ID), VERSION_ID as the version;
// values may be quoted. Fails
// with "error while reading file <path>: ..." or "no ID in <path>".
[[nodiscard]] base::Result<HostInfo> ReadOSRelease(const std::string& path);

}  // namespace tavik::apps::chromium
