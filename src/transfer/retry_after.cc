#include "transfer/retry_after.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

namespace tavik::transfer {

namespace {

// About 31 years: far beyond any bound a caller keeps, and far from overflowing a nanosecond
// duration.
constexpr int64_t kMaxSeconds = 1'000'000'000;

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;

  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t seconds = 0;
    for (char c : value) {
      seconds = std::min(kMaxSeconds, seconds * 10 + (c - '0'));
    }
    return std::chrono::seconds(seconds);
  }

  // An HTTP date. Its longest form is 30 characters; a longer value is not one.
  constexpr std::size_t kLongestDate = 64;
  if (value.size() > kLongestDate) return std::nullopt;
  // Dates start with a day name: this keeps curl's lenient parser from reading other numbers.
  if (!std::isalpha(static_cast<unsigned char>(value.front()))) return std::nullopt;
  std::string text(value);
  time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  // In whole seconds: a date past 2262 does not fit the clock's nanoseconds. Rounded up: the
  // date is a whole second, so the wait is its distance from the second `now` is in.
  int64_t from = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t wait = static_cast<int64_t>(when) - from;
  return std::chrono::seconds(std::clamp<int64_t>(wait, 0, kMaxSeconds));
}

}  // namespace tavik::transfer
