// The backend's request to wait before the next request: the Retry-After field of an answer that
// says the backend is overloaded or unavailable.
#pragma once

#include <chrono>
#include <optional>

#include "api/http_client.h"

namespace tavik::api {

// The wait that `response` asks for, counted from `now` (when it came): its Retry-After field
// (transfer::ParseRetryAfter) when its status is 429 (too many requests) or 503 (unavailable).
// Nothing for another status, without the field or when the field is not a wait.
[[nodiscard]] std::optional<std::chrono::seconds> RequestedWait(
    const HTTPResponse& response, std::chrono::system_clock::time_point now);

}  // namespace tavik::api
