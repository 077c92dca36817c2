/*
 * Answers process-wide questions from build constants and environment variables, and derives a
 * home directory from the path an executable was started with. Only IsDocker caches its answer, in
 * a function-local static set at its first call; the other functions read the environment at each
 * call.
 */
#include "settings/settings.h"

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "build_config.h"

namespace tavik::settings {

bool ContainsVersion(std::string_view name) {
  // The static regex is built once, at the first call. regex_search matches anywhere in the name,
  // so "tavik-1.2.3" counts, while "1.02.3" has no match.
  static const std::regex pattern(R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))");
  return std::regex_search(name.begin(), name.end(), pattern);
}

std::string HomeFromExecutablePath(std::string_view argv0, std::string_view cwd) {
  std::filesystem::path p(argv0);
  if (p.is_relative()) p = std::filesystem::path(cwd) / p;
  std::filesystem::path dir = p.lexically_normal().parent_path();
  // Example: argv0 "bin/1.4.0/tavik" in cwd "/opt/t" gives dir "/opt/t/bin/1.4.0", whose last name
  // holds a version, so the home becomes "/opt/t/bin".
  if (ContainsVersion(dir.filename().string())) dir = dir.parent_path();
  return dir.string();
}

std::string_view OS() { return build::kPlatform; }

bool IsLocalMode() {
  const char* v = std::getenv("TAVIK_LOCAL");
  return v != nullptr && std::string_view(v) == "yes";
}

std::optional<base::Duration> TestDuration(const char* name) {
  std::string v = TestSetting(name);
  if (v.empty()) return std::nullopt;
  char* end = nullptr;
  long long ms = std::strtoll(v.c_str(), &end, 10);
  // strtoll leaves end at the first character it did not use, so "50ms", "0" or "-5" all yield
  // nullopt.
  if (*end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::string TestSetting(const char* name) {
  if (!build::kTestSettings) return {};
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool IsDocker() {
  static const bool docker = [] {
    const char* v = std::getenv("TAVIK_DOCKER");
    return v != nullptr && std::string_view(v) == "yes";
  }();
  return docker;
}

}  // namespace tavik::settings
