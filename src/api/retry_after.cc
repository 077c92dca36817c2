/*
 * Takes the backend's requested wait from a 429 or 503 answer by passing its Retry-After value to
 * the transfer parser.
 */
#include "api/retry_after.h"

#include "transfer/retry_after.h"

namespace tavik::api {

std::optional<std::chrono::seconds> RequestedWait(const HTTPResponse& response,
                                                  std::chrono::system_clock::time_point now) {
  if (response.status_code != 429 && response.status_code != 503) return std::nullopt;
  return transfer::ParseRetryAfter(response.retry_after, now);
}

}  // namespace tavik::api
