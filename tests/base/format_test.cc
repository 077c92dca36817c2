/*
 * Checks the text helpers. FormatDuration writes durations the way Go's time.Duration prints them,
 * and FormatList writes elements separated by spaces inside brackets. FormatBool writes true or
 * false, and FormatFixed1 and FormatFixed6 write one and six decimals.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavik::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, DurationsPrintLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1500us, "1.5ms"},
      {2s, "2s"},
      {60s, "1m0s"},
      {12500ms, "12.5s"},
      {3h + 2min + 5250ms, "3h2m5.25s"},
      {300s, "5m0s"},
      {24h, "24h0m0s"},
      {-2s, "-2s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // The INT64_MIN case covers the most negative count, whose magnitude of 9223372036854775808 ns
  // has no positive int64.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(FormatTest, ListsBoolsAndFractions) {
  // Elements are separated by single spaces, with no commas.
  EXPECT_EQ(FormatList(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
  EXPECT_EQ(FormatFixed1(2.25), "2.2");  // round half to even, as printf does
  // 0.06 rounds up to one decimal, giving "0.1".
  EXPECT_EQ(FormatFixed1(0.06), "0.1");
  EXPECT_EQ(FormatFixed6(1.5), "1.500000");
}

}  // namespace
}  // namespace tavik::base
