// Fuzzes the reading of a Retry-After value: whatever the server sends, the wait is nothing or a
// number of seconds between zero and the reader's own bound of about 31 years, and the same
// value read twice asks for the same wait.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.h"
#include "transfer/retry_after.h"

using tavik::fuzz::Die;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto wait = tavik::transfer::ParseRetryAfter(value, now);
  if (!wait) return 0;
  constexpr auto kBound = std::chrono::seconds(32LL * 366 * 24 * 3600);
  if (*wait < std::chrono::seconds(0) || *wait > kBound) Die("wait out of range", value);
  if (tavik::transfer::ParseRetryAfter(value, now) != wait) Die("not deterministic", value);
  return 0;
}
