// Text forms that the log lines and messages of this system use: Go-style durations ("1m0s",
// "12.5s", "3h2m5.25s"), bracketed lists ("[1 2 3]"), booleans ("true") and fixed fractions;
// and trimming of white space.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavik::base {

// A duration in the compact form: "0s", "1.5ms", "2s", "1m0s", "3h2m5.25s", "-2s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// A boolean as "true" or "false".
[[nodiscard]] inline std::string_view FormatBool(bool b) { return b ? "true" : "false"; }

// A number with one decimal ("%0.1f").
[[nodiscard]] inline std::string FormatFixed1(double v) { return fmt::format("{:.1f}", v); }

// A number with six decimals ("%f").
[[nodiscard]] inline std::string FormatFixed6(double v) { return fmt::format("{:.6f}", v); }

// A range as "[a b c]", each element in its fmt form.
template <typename Range>
[[nodiscard]] std::string FormatList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

// `s` without the white space (space, tab, CR, LF, VT, FF) at either end.
[[nodiscard]] inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace tavik::base
