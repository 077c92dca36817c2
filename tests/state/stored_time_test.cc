/*
 * Tests the stored-time helpers: FormatRFC3339 writes a StoredTime (whole seconds plus
 * nanoseconds) at a UTC offset given in seconds, ParseRFC3339 reads such text back, and Elapsed
 * measures the span from a stored time to a clock time. The cases cover fraction trimming, signed
 * offsets, the year 0000 and 9999 bounds, round trips through a half-hour offset, rejected inputs
 * with a message quoting them, and saturation of Elapsed at the Duration limits.
 */
#include "state/stored_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavik::state {
namespace {

using std::chrono::seconds;

TEST(StoredTimeTest, FormatsWithOffsetAndTrimmedFraction) {
  // 2023-11-14T22:13:20Z
  constexpr int64_t kT = 1'700'000'000;
  // Each case is a time, an offset in seconds east of UTC and the expected text; 7200 moves
  // 22:13:20 past midnight to 00:13:20 on the next day and prints +02:00, and 120'000 ns prints as
  // .00012 because trailing zeros of the fraction are dropped.
  struct Case {
    StoredTime t;
    // An offset with a nonzero seconds part, or one that would move the local date below year
    // 0000, is replaced by Z with the UTC fields.
    int offset;
    const char* want;
  } cases[] = {
      {{kT, 0}, 0, "2023-11-14T22:13:20Z"},
      {{kT, 500'000'000}, 0, "2023-11-14T22:13:20.5Z"},
      {{kT, 120'000}, 7200, "2023-11-15T00:13:20.00012+02:00"},
      {{kT, 1}, -34200, "2023-11-14T12:43:20.000000001-09:30"},
      {{kT, 999'999'999}, 3600, "2023-11-14T23:13:20.999999999+01:00"},
      // Offsets with seconds (historical local mean time) cannot be written; UTC keeps the moment.
      {{kT, 0}, 3601, "2023-11-14T22:13:20Z"},
      {{-62'167'219'200, 0}, -3600, "0000-01-01T00:00:00Z"},  // would fall into year -1
      {{253'402'300'799, 0}, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.want);
  }
}

TEST(StoredTimeTest, ParsesWhatItWritesAndOtherOffsets) {
  struct Case {
    const char* text;
    // The leap day 2024-02-29 is accepted here, while 2023-02-29 is rejected in the next test.
    StoredTime want;
  } cases[] = {
      {"2023-11-14T22:13:20Z", {1'700'000'000, 0}},
      {"2023-11-15T00:13:20.00012+02:00", {1'700'000'000, 120'000}},
      {"2023-11-14T12:43:20.000000001-09:30", {1'700'000'000, 1}},
      {"2023-11-14T22:13:20.1234567891234Z", {1'700'000'000, 123'456'789}},  // extra digits dropped
      {"2024-02-29T00:00:00Z", {1'709'164'800, 0}},
      {"0001-01-01T00:00:00Z", {-62'135'596'800, 0}},
      {"9999-12-31T23:59:59.999999999Z", {253'402'300'799, 999'999'999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(*t, c.want);
    // Reformatting at a half-hour offset and parsing again must give back the same seconds and
    // nanoseconds, so offset handling and trimming lose nothing.
    EXPECT_EQ(*ParseRFC3339(FormatRFC3339(*t, 19800)), c.want);  // +05:30
  }
}

// Each string breaks one rule: date only, wrong or lowercase separator, no zone, offset without
// colon, empty fraction, impossible day, month, hour, minute or second, a 24-hour offset, trailing
// text, a local year 0000 time whose UTC moment falls in year -1, and a signed year.
TEST(StoredTimeTest, RejectsMalformedAndImpossibleTimes) {
  for (const char* bad : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20",
                          "2023-11-14T22:13:20+0200", "2023-11-14T22:13:20.Z", "2023-02-29T00:00:00Z",
                          "2023-13-01T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:60:00Z",
                          "2023-11-14T22:13:60Z", "2023-11-14T22:13:20+24:00", "2023-11-14T22:13:20Zjunk",
                          "0000-01-01T00:00:00+01:00", "+023-11-14T22:13:20Z", "2023-11-14t22:13:20Z"}) {
    SCOPED_TRACE(bad);
    auto t = ParseRFC3339(bad);
    ASSERT_FALSE(t);
    // The message starts with `parsing time "` and the whole input, so the caller sees which text
    // was refused.
    EXPECT_THAT(t.error().Message(), ::testing::StartsWith(std::string("parsing time \"") + bad));
  }
}

// Elapsed returns now minus the stored time: a time 250 ms after now gives -250ms, and spans too
// long for a Duration clamp to max (year 0001) or min (year 9999).
TEST(StoredTimeTest, ElapsedSaturatesLikeADuration) {
  base::SysTime now{seconds(1'700'000'000)};
  EXPECT_EQ(Elapsed({1'700'000'000 - 86'400, 0}, now), std::chrono::hours(24));
  EXPECT_EQ(Elapsed({1'700'000'000, 250'000'000}, now), std::chrono::milliseconds(-250));
  EXPECT_EQ(Elapsed(*ParseRFC3339("0001-01-01T00:00:00Z"), now), base::Duration::max());
  EXPECT_EQ(Elapsed(*ParseRFC3339("9999-01-01T00:00:00Z"), now), base::Duration::min());
  // FromSysTime floors to whole seconds, so -1 ns becomes second -1 plus 999'999'999 ns and the
  // nanoseconds stay in [0, 1e9).
  EXPECT_EQ(StoredTime::FromSysTime(base::SysTime(std::chrono::nanoseconds(-1))),
            (StoredTime{-1, 999'999'999}));
}

}  // namespace
}  // namespace tavik::state
