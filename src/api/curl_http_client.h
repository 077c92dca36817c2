// The product's HTTP client, on libcurl.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/fallback_roots.h"
#include "api/http_client.h"

namespace tavik::api {

// Where the host keeps its trusted roots as one PEM file: libcurl's built-in default first, then
// the usual locations of the common Linux distributions and macOS.
[[nodiscard]] std::vector<std::string> SystemBundleFiles();

struct CurlHTTPClientOptions {
  // Limit on a whole exchange: connection, request, response headers and body, redirects included.
  std::chrono::milliseconds timeout = std::chrono::seconds(50);
  // When not empty, the PEM file of the only trusted roots (a private CA, or a test's own).
  std::string ca_file;
  // Candidate system bundles; the first non-empty regular file is used.
  std::vector<std::string> system_bundle_files = SystemBundleFiles();
  // Trusted roots (PEM) used when no candidate system bundle exists; must stay valid for the
  // client's life.
  std::string_view fallback_roots = FallbackRootsPEM();
};

// Sends requests with libcurl: redirects followed (at most 10, http and https only), TLS server
// certificates and host names verified, proxies taken from the usual environment variables
// (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY), TLS 1.2 at least, connections and TLS sessions
// reused between requests. Thread-safe; must outlive the requests it runs.
class CurlHTTPClient : public HTTPClient {
 public:
  CurlHTTPClient();
  explicit CurlHTTPClient(CurlHTTPClientOptions options);
  ~CurlHTTPClient() override;
  CurlHTTPClient(const CurlHTTPClient&) = delete;
  CurlHTTPClient& operator=(const CurlHTTPClient&) = delete;

  [[nodiscard]] base::Result<HTTPResponse> Do(const HTTPRequest& request,
                                              std::stop_token stop) override;

 private:
  class Pool;

  CurlHTTPClientOptions options_;
  // The CA file given to libcurl; empty when the fallback roots are used.
  std::string trust_file_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tavik::api
