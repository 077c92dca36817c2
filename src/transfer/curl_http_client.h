// The product's HTTP client, on libcurl: the one transfer policy of the program.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/fallback_roots.h"
#include "transfer/http_client.h"
#include "transfer/proxy.h"

namespace tavik::transfer {

// Where the host keeps its trusted roots as one PEM file: libcurl's built-in default first, then
// the usual locations of the common Linux distributions and macOS.
[[nodiscard]] std::vector<std::string> SystemBundleFiles();

struct CurlHTTPClientOptions {
  // Limit on a whole exchange when the request names none: connection, request, answer headers
  // and body, redirects included.
  std::chrono::milliseconds timeout = std::chrono::seconds(50);
  // When not empty, the PEM file of the only trusted roots (a private CA, or a test's own).
  std::string ca_file;
  // Candidate system bundles; the first non-empty regular file is used.
  std::vector<std::string> system_bundle_files = SystemBundleFiles();
  // Trusted roots (PEM) used when no candidate system bundle exists; must stay valid for the
  // client's life.
  std::string_view fallback_roots = FallbackRootsPEM();
  // The proxy variables that choose each request's route (SelectProxy); nullopt: this process's
  // own, read at every exchange.
  std::optional<ProxyEnvironment> proxy_environment;
};

// Runs exchanges with libcurl under one policy: http and https only; redirects followed (at most
// 10), never from https to anything but https (a 307/308 would resend the body in clear), 301 to
// 303 as GET, Authorization and Cookie only to the request's own server; TLS 1.2 at least, server
// certificates and host names verified against the host's trusted roots or the built-in set; the
// proxy of the request and of each redirect's hop chosen by SelectProxy (transfer/proxy.h) for
// that hop's URL from the options' variables or the environment, never by libcurl's own reading
// of it; a proxy variable it cannot use fails the exchange, naming the variable, never its value;
// the total time bounds all hops; every socket close-on-exec;
// the request's body limit checked against the announced length before the body is read.
// Cancellation through the stop token ends an exchange at once, also while it waits for the
// network. Connections and TLS sessions are reused between requests. Thread-safe; must outlive the
// requests it runs.
class CurlHTTPClient : public HTTPClient {
 public:
  CurlHTTPClient();
  explicit CurlHTTPClient(CurlHTTPClientOptions options);
  ~CurlHTTPClient() override;
  CurlHTTPClient(const CurlHTTPClient&) = delete;
  CurlHTTPClient& operator=(const CurlHTTPClient&) = delete;

  // True when the host has no trusted roots of its own and the built-in set is used.
  [[nodiscard]] bool UsesFallbackRoots() const { return trust_file_.empty(); }
  // The PEM file of the trusted roots in use; empty when the built-in set is used.
  [[nodiscard]] const std::string& TrustFile() const { return trust_file_; }

 protected:
  [[nodiscard]] base::Result<HTTPResponse> Exchange(const HTTPRequest& request, BodySink& sink,
                                                    std::stop_token stop) override;

 private:
  class Pool;

  CurlHTTPClientOptions options_;
  // The CA file given to libcurl; empty when the fallback roots are used.
  std::string trust_file_;
  std::unique_ptr<Pool> pool_;
};

// The process-wide client of the product, shared by API calls, downloads and error tracking: a
// CurlHTTPClient with its defaults, made on first use and never destroyed (requests may still run
// on other threads while the process exits).
[[nodiscard]] CurlHTTPClient& DefaultHTTPClient();

}  // namespace tavik::transfer
