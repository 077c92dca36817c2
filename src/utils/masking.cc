#include "utils/masking.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tavik::utils {

namespace {

constexpr std::array<std::string_view, 4> kSensitiveKeys = {"secret_key", "agent_secret_key",
                                                             "deployment_key", "checksum"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Matches the sensitive-member pattern at s[pos] (which holds a double quote). On success sets
// the value's [begin, end) (end is the closing quote, or the end of `s` for a value cut before
// it) and returns true.
bool MatchAt(std::string_view s, std::size_t pos, std::size_t* value_begin,
             std::size_t* value_end) {
  std::string_view rest = s.substr(pos + 1);
  for (std::string_view key : kSensitiveKeys) {
    if (rest.size() <= key.size() || !rest.starts_with(key) || rest[key.size()] != '"') continue;
    std::size_t i = pos + 1 + key.size() + 1;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    *value_begin = i;
    *value_end = std::min(s.find('"', i), s.size());
    return true;
  }
  return false;
}

}  // namespace

std::string MaskKeepLast5(std::string_view s) {
  if (s.size() <= 5) return std::string(s.size(), '*');
  std::string out(s.size() - 5, '*');
  out.append(s.substr(s.size() - 5));
  return out;
}

std::string MaskSensitive(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;  // s[0, copied) is already in out
  std::size_t pos = 0;
  while (pos < s.size()) {
    const void* q = std::memchr(s.data() + pos, '"', s.size() - pos);
    if (q == nullptr) break;
    pos = static_cast<std::size_t>(static_cast<const char*>(q) - s.data());
    std::size_t vb = 0;
    std::size_t ve = 0;
    if (!MatchAt(s, pos, &vb, &ve)) {
      ++pos;
      continue;
    }
    out.append(s.substr(copied, vb - copied));
    std::size_t len = ve - vb;
    if (ve == s.size()) {
      // Cut before its closing quote: where the value ends is unknown, so none of it is shown.
      out.append(len, '*');
    } else if (len > 5) {
      out.append(len - 5, '*');
      out.append(s.substr(ve - 5, 5));
    } else {
      out.append(len, '*');
    }
    copied = ve;  // the closing quote is copied with what follows
    pos = ve + 1;
  }
  out.append(s.substr(copied));
  return out;
}

std::string RemoveSpacesAndNewlines(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != ' ' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace tavik::utils
