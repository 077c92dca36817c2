/*
 * Masks credentials in arbitrary text before it is shown or sent. MaskSecrets first applies URL
 * credential masking and MaskSensitive. It then runs four in-place passes in a fixed order: PEM
 * private key bodies, quoted JSON members with secret names, NAME=value assignments, and Bearer
 * tokens. Each pass scans with find, and all but the key pass replace just the value range with
 * MaskKeepLast5.
 */
#include "utils/mask_secrets.h"

#include <algorithm>
#include <cctype>

#include "transfer/proxy.h"
#include "utils/masking.h"

namespace tavik::utils {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A case-insensitive substring test, so "apiKey", "DB_PASSWORD" and also "monkey" all count as
// secret names.
bool SecretName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {"token", "secret", "password", "passwd", "key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// Replaces s[begin, end) by MaskKeepLast5 of it.
void MaskRange(std::string& s, std::size_t begin, std::size_t end) {
  std::string masked = MaskKeepLast5(std::string_view(s).substr(begin, end - begin));
  s.replace(begin, end - begin, masked);
}

// JSON members "<secret name>": "<value>".
void MaskSecretMembers(std::string& s) {
  std::size_t pos = 0;
  while ((pos = s.find('"', pos)) != std::string::npos) {
    // The next quote closes the name; escaped quotes inside names are not recognised.
    std::size_t close = s.find('"', pos + 1);
    if (close == std::string::npos) return;
    std::string_view name = std::string_view(s).substr(pos + 1, close - pos - 1);
    std::size_t i = close + 1;
    while (i < s.size() && IsBlank(s[i])) ++i;
    // Only a quoted string followed by ":" is a member name. Candidates spanning a newline or a
    // brace are skipped, because these are usually a value's closing quote paired with the next
    // opening quote.
    if (i >= s.size() || s[i] != ':' || !SecretName(name) ||
        name.find_first_of("\n{}") != std::string_view::npos) {
      pos = close;
      continue;
    }
    ++i;
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size() || s[i] != '"') {
      // A non-string value such as a number or object is left as it is.
      pos = i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
    // The escape step can overshoot by one when the value ends in a backslash at the end of the
    // text.
    end = std::min(end, s.size());
    MaskRange(s, i + 1, end);
    pos = end + 1;
  }
}

// NAME=value assignments (environment lines, command lines, query strings) with a secret name.
void MaskSecretAssignments(std::string& s) {
  std::size_t pos = 0;
  while ((pos = s.find('=', pos)) != std::string::npos) {
    std::size_t start = pos;
    while (start > 0 && NameChar(s[start - 1])) --start;
    std::size_t end = pos + 1;
    while (end < s.size() && std::string_view(" \t\r\n\"',;&").find(s[end]) == std::string::npos) {
      ++end;
    }
    // Both the name and the value must be non-empty; "=x" or "TOKEN=" is left alone.
    if (start < pos && end > pos + 1 &&
        SecretName(std::string_view(s).substr(start, pos - start))) {
      MaskRange(s, pos + 1, end);
      pos = end;
    } else {
      ++pos;  // the value may hold an assignment of its own ("Environment=API_TOKEN=...")
    }
  }
}

void MaskBearer(std::string& s) {
  constexpr std::string_view kBearer = "Bearer ";
  std::size_t pos = 0;
  while ((pos = s.find(kBearer, pos)) != std::string::npos) {
    std::size_t begin = pos + kBearer.size();
    std::size_t end = begin;
    while (end < s.size() && !IsBlank(s[end]) && s[end] != '"' && s[end] != '\'') ++end;
    if (end > begin) MaskRange(s, begin, end);
    pos = end;
  }
}

void MaskPrivateKeys(std::string& s) {
  std::size_t pos = 0;
  while ((pos = s.find("-----BEGIN ", pos)) != std::string::npos) {
    // Offset 11 is the length of "-----BEGIN ".
    std::size_t header_end = s.find("-----", pos + 11);
    if (header_end == std::string::npos) return;
    std::string_view label = std::string_view(s).substr(pos + 11, header_end - pos - 11);
    std::size_t body = header_end + 5;
    // Only labels containing "PRIVATE KEY" are masked; certificates and public keys pass through.
    if (label.find("PRIVATE KEY") == std::string_view::npos) {
      pos = body;
      continue;
    }
    std::size_t end = s.find("-----END ", body);
    // A key with no END line is masked through to the end of the text.
    if (end == std::string::npos) end = s.size();
    // The BEGIN and END lines stay, so the kind of key remains visible.
    s.replace(body, end - body, "\n(masked)\n");
    pos = body;
  }
}

}  // namespace

std::string MaskSecrets(std::string_view s) {
  std::string out = MaskSensitive(transfer::MaskURLCredentials(s));
  MaskPrivateKeys(out);
  MaskSecretMembers(out);
  MaskSecretAssignments(out);
  MaskBearer(out);
  return out;
}

}  // namespace tavik::utils
