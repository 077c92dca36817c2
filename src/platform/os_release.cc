/*
 * Parses os-release text line by line into a map from trimmed keys to unquoted values, and asks
 * sw_vers for the macOS version through RunCommand. Unquote applies shell quoting only to quotes
 * that enclose the whole value.
 */
#include "platform/os_release.h"

#include "base/format.h"
#include "platform/command.h"

namespace tavik::platform {

namespace {

// Single quotes are stripped with no escape handling, as in the shell. Inside double quotes a
// backslash is dropped and the next character kept, so "a\"b" gives a"b, and a lone trailing
// backslash stays. Unquoted values and unbalanced quotes are returned unchanged.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::map<std::string, std::string, std::less<>> ParseOSRelease(std::string_view content) {
  std::map<std::string, std::string, std::less<>> values;
  while (!content.empty()) {
    std::size_t nl = content.find('\n');
    std::string_view line = base::TrimSpace(content.substr(0, nl));
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    std::size_t eq = line.find('=');
    // Lines are trimmed first, so indented comments and blank lines are skipped too; a line "=x"
    // stores x under the empty key.
    if (line.starts_with('#') || eq == std::string_view::npos) continue;
    // Assignment overwrites, so a repeated key keeps its last value.
    values[std::string(base::TrimSpace(line.substr(0, eq)))] =
        Unquote(base::TrimSpace(line.substr(eq + 1)));
  }
  return values;
}

std::optional<std::string> MacOSProductVersion() {
  auto result = RunCommand({"sw_vers", "-productVersion"});
  // A command that cannot be started and one that exits non-zero both give nullopt.
  if (!result || !result->Success()) return std::nullopt;
  std::string version(base::TrimSpace(result->stdout_text));
  if (version.empty()) return std::nullopt;
  return version;
}

}  // namespace tavik::platform
