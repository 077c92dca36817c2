/*
 * Converts system times to a seconds-plus-nanoseconds record, formats such records as RFC 3339
 * text, and parses that text back. Formatting and parsing share the same civil-calendar helpers
 * built on std::chrono days. Parsing accepts only instants that fall within the years 0000..9999
 * in UTC. Elapsed measures from a stored record to a system time and saturates at the int64
 * nanosecond limits instead of overflowing.
 */
#include "state/stored_time.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace tavik::state {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Rounds toward negative infinity rather than toward zero, so FloorDiv(-1, 1'000'000'000) is -1,
  // not 0.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // Counts days since 1970-01-01 in the proleptic Gregorian calendar, so DaysFromCivil(1970, 1, 1)
  // is 0 and earlier dates are negative.
  return sys_days(year_month_day(year(y), month(m), day(d))).time_since_epoch().count();
}

// The first and last whole second of the years 0000..9999 in UTC.
const int64_t kMinSeconds = DaysFromCivil(0, 1, 1) * kSecondsPerDay;
const int64_t kMaxSeconds = DaysFromCivil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

// Reads `n` decimal digits at s[pos]; -1 when any is not a digit.
int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  // A run that would reach past the end of the text also yields -1.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

base::Error ParseError(std::string_view text, std::string_view reason) {
  return base::Errorf("parsing time \"{}\" as RFC 3339: {}", text, reason);
}

}  // namespace

StoredTime StoredTime::FromSysTime(base::SysTime t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floor division keeps the nanoseconds in [0, 1e9): one nanosecond before the epoch becomes
  // seconds -1 and nanos 999,999,999.
  int64_t secs = FloorDiv(ns, kNanosPerSecond);
  return StoredTime{secs, static_cast<int32_t>(ns - secs * kNanosPerSecond)};
}

base::Duration Elapsed(StoredTime t, base::SysTime now) {
  StoredTime n = StoredTime::FromSysTime(now);
  // Both second counts lie within the years 0000..9999, so their difference cannot overflow;
  // only its conversion to nanoseconds can.
  int64_t ds = n.seconds - t.seconds;
  int64_t dn = int64_t{n.nanos} - t.nanos;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Each bound keeps one second of headroom, so adding dn, which is less than a second in
  // magnitude, cannot overflow.
  if (ds > kMax / kNanosPerSecond - 1) return base::Duration(kMax);
  if (ds < kMin / kNanosPerSecond + 1) return base::Duration(kMin);
  return base::Duration(ds * kNanosPerSecond + dn);
}

std::string FormatRFC3339(StoredTime t, int utc_offset_seconds) {
  using namespace std::chrono;
  // ±HH:MM can only express whole minutes, so any other offset is written as UTC.
  int offset = utc_offset_seconds % 60 == 0 ? utc_offset_seconds : 0;
  int64_t local = t.seconds + offset;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  year_month_day ymd{sys_days(sys_days::duration(days))};
  if (int y = static_cast<int>(ymd.year()); y < 0 || y > 9999) {
    // If the shifted date leaves the years 0000..9999, the same instant is formatted again in UTC.
    if (offset != 0) return FormatRFC3339(t, 0);
  }
  // Lies in [0, 86400) because days was floor-divided.
  int64_t sod = local - days * kSecondsPerDay;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                sod / 3600, sod % 3600 / 60, sod % 60);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    // Trailing zeros are dropped: 500,000,000 nanoseconds becomes ".5".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    int a = std::abs(offset);
    // For example, an offset of -19800 is written as "-05:30".
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return out;
}

int LocalUTCOffset(StoredTime t) {
  time_t tt = static_cast<time_t>(t.seconds);
  struct tm tm {};
  // If localtime_r fails, the offset falls back to 0 (UTC); tm_gmtoff gives seconds east of UTC.
  if (::localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

base::Result<StoredTime> ParseRFC3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS is 19 bytes; the shortest zone is "Z".
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return base::Fail(ParseError(text, "bad layout"));
  }
  int y = Digits(text, 0, 4);
  int mo = Digits(text, 5, 2);
  int d = Digits(text, 8, 2);
  int h = Digits(text, 11, 2);
  int mi = Digits(text, 14, 2);
  int s = Digits(text, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) {
    return base::Fail(ParseError(text, "bad layout"));
  }
  using namespace std::chrono;
  // Rejects month 00, day 00, February 30, and February 29 in non-leap years.
  if (!year_month_day(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d)))
           .ok()) {
    return base::Fail(ParseError(text, "day out of range"));
  }
  // A leap second such as :60 is rejected.
  if (h > 23 || mi > 59 || s > 59) return base::Fail(ParseError(text, "time out of range"));

  std::size_t pos = 19;
  int32_t nanos = 0;
  // Position 19 exists because the length check requires at least 20 bytes.
  if (text[pos] == '.') {
    ++pos;
    std::size_t begin = pos;
    // After the ninth digit the scale reaches 0, so further digits are accepted but truncated:
    // ".1234567891" gives 123456789.
    int32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += static_cast<int32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == begin) return base::Fail(ParseError(text, "bad fraction"));
  }

  int offset = 0;
  std::string_view zone = text.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = Digits(zone, 1, 2);
    int om = Digits(zone, 4, 2);
    if (oh < 0 || om < 0) return base::Fail(ParseError(text, "bad time zone"));
    if (oh > 23 || om > 59) return base::Fail(ParseError(text, "time zone out of range"));
    // "+05:30" gives 19800, which is subtracted below to reach UTC.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return base::Fail(ParseError(text, "bad time zone"));
  }

  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) *
                     kSecondsPerDay +
                 h * 3600 + mi * 60 + s - offset;
  // The range check runs after the offset is applied, so "0000-01-01T00:30:00+01:00" fails because
  // it falls before year 0 in UTC.
  if (secs < kMinSeconds || secs > kMaxSeconds) {
    return base::Fail(ParseError(text, "year outside of range [0,9999]"));
  }
  return StoredTime{secs, nanos};
}

}  // namespace tavik::state
