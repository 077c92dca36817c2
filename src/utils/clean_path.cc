/*
 * Cleans slash-separated paths lexically by splitting them into a stack of elements and rebuilding
 * the string. JoinPath, BaseName and DirName all pass their input through CleanPath, so they work
 * on one canonical form.
 */
#include "utils/clean_path.h"

#include <vector>

namespace tavik::utils {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // Using <= lets the text after the last slash be handled. A trailing slash yields an empty part,
  // which is skipped. For example, "a//b/./../c/" gives parts a, b, then ".." pops b, then c,
  // giving "a/c".
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels only a real element. After another ".." it stacks, so "../../a" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Only a relative path can end up empty here, as in "a/..". A rooted one is at least "/".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Both empty gives an empty string, not ".".
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  std::string clean = CleanPath(path);
  if (clean == "/") return clean;
  std::size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string DirName(std::string_view path) {
  std::string clean = CleanPath(path);
  std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  // A slash at index 0 means a child of the root: "/x" gives "/".
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

}  // namespace tavik::utils
