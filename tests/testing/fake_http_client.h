// The one fake of the HTTP seam: records every request and answers it from a script, with no
// server. Answers are chosen, in this order, by a handler, by routes (method and URL suffix), or
// by the preset result (200 with "{}" unless set). Bodies go through the caller's sink under the
// same rules as the real client's (body limit, refused statuses), so downloads through the seam
// write their files. Header-only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "transfer/http_client.h"

namespace tavik::testing {

// An answer with the status text the HTTP layer would give ("503 Service Unavailable").
inline transfer::HTTPResponse Respond(int code, std::string body = "") {
  const char* reason = "";
  switch (code) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 204: reason = "No Content"; break;
    case 302: reason = "Found"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 409: reason = "Conflict"; break;
    case 500: reason = "Internal Server Error"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  std::string status = *reason != '\0' ? fmt::format("{} {}", code, reason) : fmt::format("{}", code);
  return transfer::HTTPResponse{code, std::move(status), std::move(body)};
}

class FakeHTTPClient : public transfer::HTTPClient {
 public:
  using Handler =
      std::function<base::Result<transfer::HTTPResponse>(const transfer::HTTPRequest&)>;

  FakeHTTPClient() = default;
  explicit FakeHTTPClient(Handler handler) : handler_(std::move(handler)) {}

  // Answers every request through `handler` from now on (null: routes and the preset result).
  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // Answers `method` requests whose URL ends with `url_suffix` with `result` from now on.
  void Route(std::string method, std::string url_suffix,
             base::Result<transfer::HTTPResponse> result) {
    std::lock_guard lock(mu_);
    routes_.insert_or_assign({std::move(method), std::move(url_suffix)}, std::move(result));
  }
  // What requests that no route matches get from now on.
  void SetResult(base::Result<transfer::HTTPResponse> result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }

  std::vector<transfer::HTTPRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 protected:
  base::Result<transfer::HTTPResponse> Exchange(const transfer::HTTPRequest& request,
                                                transfer::BodySink& sink,
                                                std::stop_token stop) override {
    auto result = Answer(request);
    if (!result) return result;
    if (stop.stop_requested()) {
      return base::Fail(transfer::RequestError(request, base::KindError(base::kCanceled)));
    }
    transfer::HTTPResponse response = *std::move(result);
    std::string body = std::exchange(response.body, {});
    if (!sink.Accept(response.status_code)) return response;
    if (auto st = sink.Write(body); !st) {
      return base::Fail(transfer::RequestError(request, st.error()));
    }
    return response;
  }

 private:
  base::Result<transfer::HTTPResponse> Answer(const transfer::HTTPRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      handler = handler_;
      if (!handler) {
        for (const auto& [route, result] : routes_) {
          if (request.method == route.first && request.url.ends_with(route.second)) return result;
        }
        if (!routes_.empty()) return Respond(404, R"({"detail":"Not found."})");
        return result_;
      }
    }
    return handler(request);
  }

  mutable std::mutex mu_;
  Handler handler_;
  std::map<std::pair<std::string, std::string>, base::Result<transfer::HTTPResponse>> routes_;
  base::Result<transfer::HTTPResponse> result_ = Respond(200, "{}");
  std::vector<transfer::HTTPRequest> requests_;
};

}  // namespace tavik::testing
