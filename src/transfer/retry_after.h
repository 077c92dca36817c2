// The Retry-After field of an HTTP answer: how long the server asks the client to wait before it
// tries again.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tavik::transfer {

// The wait that a Retry-After value asks for, counted from `now` (the time the answer came).
// The value is either delay-seconds (digits only: "120") or an HTTP date in any of its three
// forms ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6
// 08:49:37 1994"); spaces around it are ignored. A date is rounded up to the next whole second
// from `now`, and one in the past asks for no wait (zero). Very long waits are kept up to about
// 31 years (callers put their own bound on them). Anything else (empty, signs, fractions, units,
// garbage) is no request: nothing. Pure apart from the date parser; thread-safe.
[[nodiscard]] std::optional<std::chrono::seconds> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace tavik::transfer
