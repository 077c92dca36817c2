// Requests to the backend API: the base URL and SendRequest, through which every exchange with the
// backend goes.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "api/http_client.h"
#include "base/error.h"

namespace tavik::api {

// The environment variable whose value, when set and not empty, replaces the API base URL. It is
// read anew at every request.
inline constexpr std::string_view kBaseURLEnvVar = "TAVIK_API_BASE_URL";

// The API base URL for the environment name `env`: TAVIK_API_BASE_URL when set and not empty,
// otherwise the development base URL when `env` is exactly "DEV", otherwise the production base
// URL (both build settings). Thread-safe as long as nobody changes the environment concurrently.
[[nodiscard]] std::string BaseURL(std::string_view env);

// The process-wide client that SendRequest uses without an explicit one: transfer's default
// client, shared with downloads and error tracking. The first call logs when the host has no
// trusted roots and the built-in set is used. Thread-safe.
[[nodiscard]] HTTPClient& DefaultHTTPClient();

// Sends a JSON request through `client`. `url` is either a full URL ("http://..." or
// "https://...") or a path appended directly to BaseURL(env). Logs the full URL, the method and
// the body with its secrets masked (the body sent is not masked). Sends "Accept" and
// "Content-Type" as "application/json", then `headers` with their names in canonical form
// (CanonicalMIMEHeaderKey), replacing a default header of the same name.
// Returns the response whatever its status. Fails with "error while creating request: <cause>"
// when the method or the URL is not valid, and otherwise with the client's error unchanged
// (transport, TLS, time-out, cancellation through `stop`). Thread-safe.
[[nodiscard]] base::Result<HTTPResponse> SendRequest(HTTPClient& client, std::stop_token stop,
                                                     std::string_view env, std::string_view method,
                                                     std::string_view url, std::string_view body,
                                                     const Headers& headers);

// SendRequest through DefaultHTTPClient().
[[nodiscard]] base::Result<HTTPResponse> SendRequest(std::stop_token stop, std::string_view env,
                                                     std::string_view method, std::string_view url,
                                                     std::string_view body, const Headers& headers);

}  // namespace tavik::api
