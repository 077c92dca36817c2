#include "settings/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "build_config.h"
#include "logging/logger.h"

namespace tavik::settings {

namespace {

[[maybe_unused]] logging::Logger& log = logging::NewPackageLogger("settings", "Settings");

// The path the executable was started by: the first command-line argument.
std::string Argv0() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(in, arg0, '\0');
  return arg0;
}

}  // namespace

bool ContainsVersion(std::string_view name) {
  static const std::regex pattern(R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))");
  return std::regex_search(name.begin(), name.end(), pattern);
}

std::string HomeFromExecutablePath(std::string_view argv0, std::string_view cwd) {
  std::filesystem::path p(argv0);
  if (p.is_relative()) p = std::filesystem::path(cwd) / p;
  std::filesystem::path dir = p.lexically_normal().parent_path();
  if (ContainsVersion(dir.filename().string())) dir = dir.parent_path();
  return dir.string();
}

const base::Result<std::string>& SupervisorHome() {
  static const base::Result<std::string> home = []() -> base::Result<std::string> {
    const char* v = std::getenv("TAVIK_HOME");
    if (v != nullptr && *v != '\0') return std::string(v);
    std::string arg0 = Argv0();
    if (!arg0.empty() && arg0.front() == '/') return HomeFromExecutablePath(arg0, "/");
    char buf[4096];
    if (::getcwd(buf, sizeof(buf)) == nullptr) {
      return base::Fail(base::ErrnoError("getwd", errno));
    }
    return HomeFromExecutablePath(arg0, buf);
  }();
  return home;
}

base::Result<std::pair<std::string, std::string>> GetDiskStatePaths() {
  const auto& home = SupervisorHome();
  if (!home) return base::Fail(home.error());
  std::filesystem::path h(*home);
  return std::pair{(h / "db.local").string(), (h / "db.local.back").string()};
}

std::string_view OS() { return build::kPlatform; }

bool IsDocker() {
  static const bool docker = [] {
    const char* v = std::getenv("TAVIK_DOCKER");
    return v != nullptr && std::string_view(v) == "yes";
  }();
  return docker;
}

}  // namespace tavik::settings
