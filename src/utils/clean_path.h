// Lexical path handling for slash-separated paths: no file-system access, no symbolic link
// resolution. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavik::utils {

// The shortest path naming the same file by purely lexical processing: repeated slashes become
// one, "." elements go, ".." elements remove the element before them (and are dropped at the
// root), and a trailing slash goes. An empty path becomes ".".
//   CleanPath("a//b/./../c/") == "a/c", CleanPath("/../x") == "/x", CleanPath("../a") == "../a"
[[nodiscard]] std::string CleanPath(std::string_view path);

// `a` and `b` joined with one "/" and cleaned; an empty element is ignored. An absolute `b` is
// joined below `a`: JoinPath("/d", "/etc/x") == "/d/etc/x".
[[nodiscard]] std::string JoinPath(std::string_view a, std::string_view b);

// The last element of the cleaned path ("." for an empty path, "/" for the root).
[[nodiscard]] std::string BaseName(std::string_view path);

// All but the last element of the cleaned path ("." when there is none).
[[nodiscard]] std::string DirName(std::string_view path);

}  // namespace tavik::utils
