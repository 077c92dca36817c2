#include "transfer/retry_after.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tavik::transfer {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

TEST(RetryAfterTest, SecondsAndDatesAreWaitsAnythingElseIsNot) {
  // Sun, 06 Nov 1994 08:48:37.5 GMT: one minute and a half second before the dates below.
  const auto now = std::chrono::system_clock::from_time_t(784111777) - 60s + 500ms;
  struct Case {
    std::string value;
    std::optional<seconds> want;
  };
  const Case cases[] = {
      {"120", 120s},
      {"0", 0s},
      {" 45\t", 45s},
      {"00300", 300s},
      {"99999999999999999999999999", seconds(1'000'000'000)},  // kept far from overflowing
      // The three forms of a date, a minute ahead (the wait counts from the second now is in).
      {"Sun, 06 Nov 1994 08:49:37 GMT", 60s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 60s},
      {"Sun Nov  6 08:49:37 1994", 60s},
      {"Sun, 06 Nov 1994 08:48:37 GMT", 0s},  // the second now is in
      {"Sun, 06 Nov 1994 07:00:00 GMT", 0s},  // past: no wait
      {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(1'000'000'000)},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"12s", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {std::string("Sun, 06 Nov 1994 08:49:37 GMT") + std::string(80, ' ') + "x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
}

}  // namespace
}  // namespace tavik::transfer
