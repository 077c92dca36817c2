/*
 * Puts HTTP header names in canonical letter case, word by word.
 */
#include "api/canonical_header.h"

namespace tavik::api {

std::string CanonicalMIMEHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Only a '-' makes the next letter upper case; an underscore or digit makes it lower, so "a_b"
    // becomes "A_b".
    upper = c == '-';
  }
  return out;
}

}  // namespace tavik::api
