// The HTTP seam of the backend API client: a request, its response and the client interface that
// sends one. The product uses CurlHTTPClient; tests substitute their own implementation.
#pragma once

#include <map>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace tavik::api {

// Header name to its one value.
using Headers = std::map<std::string, std::string>;

struct HTTPRequest {
  // "GET", "POST", "PATCH", "DELETE", ...
  std::string method;
  // The full URL, "http://" or "https://".
  std::string url;
  // Sent as the request body when not empty (and always, possibly empty, for POST, PUT, PATCH).
  std::string body;
  // Sent exactly as given: names already canonical, one value each.
  Headers headers;
};

struct HTTPResponse {
  int status_code = 0;
  // The code followed by the reason phrase, such as "404 Not Found" (the status line without its
  // protocol version).
  std::string status;
  // The whole response body.
  std::string body;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // Sends `request` and returns the response, whatever its status code. Fails on a connection,
  // TLS, protocol or time-out failure, on an invalid header, and when `stop` is requested before
  // the exchange ends (an error of kind base::kCanceled; a time-out is base::kTimeout). The error
  // reads like `Post "https://host/path": <cause>`. Thread-safe: several requests may run at once.
  [[nodiscard]] virtual base::Result<HTTPResponse> Do(const HTTPRequest& request,
                                                      std::stop_token stop) = 0;
};

}  // namespace tavik::api
