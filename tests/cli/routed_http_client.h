// An HTTPClient for the credential and enrolment tests: answers by method and URL path suffix with
// preset results and records every request.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/http_client.h"

namespace tavik::cli {

class RoutedHTTPClient : public api::HTTPClient {
 public:
  base::Result<api::HTTPResponse> Do(const api::HTTPRequest& request, std::stop_token) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    for (const auto& [route, result] : routes_) {
      if (request.method == route.first && request.url.ends_with(route.second)) return result;
    }
    return api::HTTPResponse{404, "404 Not Found", R"({"detail":"Not found."})"};
  }

  // Answers `method` requests whose URL ends with `path_suffix` with `result` from now on.
  void Route(std::string method, std::string path_suffix, base::Result<api::HTTPResponse> result) {
    std::lock_guard lock(mu_);
    routes_.insert_or_assign({std::move(method), std::move(path_suffix)}, std::move(result));
  }

  std::vector<api::HTTPRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, base::Result<api::HTTPResponse>> routes_;
  std::vector<api::HTTPRequest> requests_;
};

}  // namespace tavik::cli
