// An HTTPClient whose answers a test scripts per request: a handler sees each request (already
// recorded) and returns the result. Header-only; the includer links tavik_api.
#pragma once

#include <functional>
#include <string>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/http_client.h"

namespace tavik::testing {

class ScriptedHTTPClient : public api::HTTPClient {
 public:
  using Handler = std::function<base::Result<api::HTTPResponse>(const api::HTTPRequest&)>;

  // Without a handler every request is answered 200 with "{}".
  explicit ScriptedHTTPClient(Handler handler = nullptr) : handler_(std::move(handler)) {}

  base::Result<api::HTTPResponse> Do(const api::HTTPRequest& request, std::stop_token) override {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      handler = handler_;
    }
    if (!handler) return api::HTTPResponse{200, "200 OK", "{}"};
    return handler(request);
  }

  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  std::vector<api::HTTPRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<api::HTTPRequest> requests_;
};

// A response with the status text the HTTP layer would give ("503 Service Unavailable").
inline api::HTTPResponse Respond(int code, std::string body = "") {
  const char* reason = "";
  switch (code) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 400: reason = "Bad Request"; break;
    case 404: reason = "Not Found"; break;
    case 409: reason = "Conflict"; break;
    case 500: reason = "Internal Server Error"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  return api::HTTPResponse{code, fmt::format("{} {}", code, reason), std::move(body)};
}

}  // namespace tavik::testing
