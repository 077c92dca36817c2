// Moments as the state file stores them: RFC 3339 date-times ("2024-05-01T10:20:30.5+02:00").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavik::state {

// A moment in the years 0000 to 9999 (UTC) with nanosecond precision. Wider than base::SysTime,
// whose nanosecond count covers only the years 1678 to 2262, so that any date-time the file can
// hold is kept as it is.
struct StoredTime {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0..999'999'999

  static StoredTime FromSysTime(base::SysTime t);
  friend bool operator==(const StoredTime&, const StoredTime&) = default;
};

// `now` minus `t`, saturated to the range of a nanosecond count.
[[nodiscard]] base::Duration Elapsed(StoredTime t, base::SysTime now);

// The moment as "YYYY-MM-DDTHH:MM:SS[.fraction]<offset>" shown at `utc_offset_seconds` from UTC:
// the fraction has up to nine digits with trailing zeros dropped (none when zero), the offset is
// "Z" for 0 and "+HH:MM"/"-HH:MM" otherwise. An offset that is not a whole number of minutes, or
// that would move the date outside the years 0000 to 9999, is replaced by UTC.
[[nodiscard]] std::string FormatRFC3339(StoredTime t, int utc_offset_seconds);

// The local time zone's offset from UTC at the moment `t`, in seconds.
[[nodiscard]] int LocalUTCOffset(StoredTime t);

// Parses "YYYY-MM-DDTHH:MM:SS[.digits](Z|+HH:MM|-HH:MM)" (digits beyond nine are dropped).
// Fails on any other form, an impossible date or time, or a moment outside the years 0000 to 9999
// in UTC.
[[nodiscard]] base::Result<StoredTime> ParseRFC3339(std::string_view text);

}  // namespace tavik::state
