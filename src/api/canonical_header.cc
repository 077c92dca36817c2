#include "api/canonical_header.h"

#include <algorithm>
#include <cstring>

namespace tavik::api {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string CanonicalMIMEHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); })) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

}  // namespace tavik::api
