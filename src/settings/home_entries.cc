/*
 * Checks whether a name from outside may become a path element under the home. Reserved entry
 * names are compared without regard to ASCII case. Names beginning with the hidden prefix are
 * always treated as reserved. CheckOutsideName checks the characters first and the reserved names
 * second.
 */
#include "settings/home_entries.h"

#include <algorithm>

namespace tavik::settings {

namespace {

// Lowers ASCII letters only, independent of locale. Every other byte is returned unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsPlainChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

}  // namespace

bool IsHomeEntry(std::string_view name) {
  // Any leading dot counts, which covers "." and ".." as well.
  if (!name.empty() && name.front() == kHiddenPrefix) return true;
  return std::any_of(kHomeEntries.begin(), kHomeEntries.end(),
                     [name](std::string_view entry) { return EqualIgnoringCase(name, entry); });
}

base::Status CheckOutsideName(std::string_view name) {
  // For example, "1.2.3" passes, "../x" fails on '/', and "Apps" fails as a home entry.
  if (name.empty() || name == "." || name == ".." ||
      !std::all_of(name.begin(), name.end(), IsPlainChar)) {
    return base::Fail(base::Error("not a plain directory name"));
  }
  if (IsHomeEntry(name)) {
    return base::Fail(base::Error("names one of the home directory's own entries"));
  }
  return {};
}

}  // namespace tavik::settings
