// An HTTPClient that records the requests it is given and answers with a preset result.
#pragma once

#include <mutex>
#include <vector>

#include "api/http_client.h"

namespace tavik::api {

class FakeHTTPClient : public HTTPClient {
 public:
  base::Result<HTTPResponse> Do(const HTTPRequest& request, std::stop_token) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    return result_;
  }

  // What every following Do returns.
  void SetResult(base::Result<HTTPResponse> result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  std::vector<HTTPRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<HTTPRequest> requests_;
  base::Result<HTTPResponse> result_ = HTTPResponse{200, "200 OK", "{}"};
};

}  // namespace tavik::api
