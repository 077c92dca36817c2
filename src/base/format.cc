#include "base/format.h"

#include <cstdint>

namespace tavik::base {

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a lone point) dropped.
std::string FormatFrac(uint64_t v, int prec, uint64_t* rest) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  *rest = v;
  return digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negate in unsigned arithmetic so that the most negative value is handled.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below one second: the largest fitting unit with a fraction.
    int prec;
    std::string unit;
    if (u < 1'000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t whole;
    std::string frac = FormatFrac(u, prec, &whole);
    out = fmt::format("{}{}{}", whole, frac, unit);
  } else {
    uint64_t secs;
    std::string frac = FormatFrac(u, 9, &secs);
    uint64_t s = secs % 60;
    uint64_t mins = secs / 60;
    out = fmt::format("{}{}s", s, frac);
    if (mins > 0) {
      uint64_t m = mins % 60;
      uint64_t h = mins / 60;
      out = fmt::format("{}m{}", m, out);
      if (h > 0) out = fmt::format("{}h{}", h, out);
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tavik::base
