/*
 * Works out which operating system the host runs, for choosing an installer. On darwin it asks for
 * the macOS product version; elsewhere it parses an os-release file into platform, family and
 * version.
 */
#include "apps/chromium/host_info.h"

#include "platform/os_release.h"
#include "settings/settings.h"
#include "utils/files.h"

namespace tavik::apps::chromium {

namespace {

std::string DarwinVersion() { return platform::MacOSProductVersion().value_or("unknown"); }

}  // namespace

base::Result<HostInfo> ReadOSRelease(const std::string& path) {
  auto content = utils::ReadFromFile(path);
  if (!content) return base::Fail(content.error());
  auto values = platform::ParseOSRelease(*content);
  auto value = [&values](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  HostInfo info;
  info.platform = value("ID");
  info.platform_version = value("VERSION_ID");
  std::string id_like = value("ID_LIKE");
  // Checked after the lookups, so a file without ID fails whatever else it holds.
  if (info.platform.empty()) return base::Fail(base::Errorf("no ID in {}", path));
  // Amazon Linux names itself "amzn"; the installer table knows it by its full name.
  if (info.platform == "amzn") info.platform = "amazon";
  // With ID_LIKE "rhel centos fedora" the family is "rhel". With no space, find gives npos and
  // substr takes the whole text. An empty ID_LIKE falls back to the ID.
  std::string first_like = id_like.substr(0, id_like.find(' '));
  info.family = first_like.empty() ? info.platform : first_like;
  return info;
}

base::Result<HostInfo> GetHostInfo() {
  if (settings::OS() == "darwin") return HostInfo{"darwin", "darwin", DarwinVersion()};
  auto info = ReadOSRelease("/etc/os-release");
  if (info) return info;
  // When both files fail, the error for /etc/os-release is returned, not the fallback's.
  if (auto fallback = ReadOSRelease("/usr/lib/os-release"); fallback) return fallback;
  return info;
}

}  // namespace tavik::apps::chromium
