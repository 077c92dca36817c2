#include "apps/chromium/host_info.h"

#include <sstream>

#include "platform/command.h"
#include "settings/settings.h"
#include "utils/files.h"

namespace tavik::apps::chromium {

namespace {

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

std::string DarwinVersion() {
  auto r = platform::RunCommand({"sw_vers", "-productVersion"});
  if (!r || !r->Success()) return "unknown";
  std::string v = Trim(r->stdout_text);
  return v.empty() ? "unknown" : v;
}

}  // namespace

base::Result<HostInfo> ReadOSRelease(const std::string& path) {
  auto content = utils::ReadFromFile(path);
  if (!content) return base::Fail(content.error());
  HostInfo info;
  std::string id_like;
  std::istringstream in(*content);
  for (std::string line; std::getline(in, line);) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Unquote(Trim(line.substr(eq + 1)));
    if (key == "ID") info.platform = value;
    if (key == "ID_LIKE") id_like = value;
    if (key == "VERSION_ID") info.platform_version = value;
  }
  if (info.platform.empty()) return base::Fail(base::Errorf("no ID in {}", path));
  // Amazon Linux names itself "amzn"; the installer table knows it by its full name.
  if (info.platform == "amzn") info.platform = "amazon";
  std::string first_like = id_like.substr(0, id_like.find(' '));
  info.family = first_like.empty() ? info.platform : first_like;
  return info;
}

base::Result<HostInfo> GetHostInfo() {
  if (settings::OS() == "darwin") return HostInfo{"darwin", "darwin", DarwinVersion()};
  auto info = ReadOSRelease("/etc/os-release");
  if (info) return info;
  if (auto fallback = ReadOSRelease("/usr/lib/os-release"); fallback) return fallback;
  return info;
}

}  // namespace tavik::apps::chromium
