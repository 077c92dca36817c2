/*
 * Resolves backend URLs and sends JSON requests. SendRequest completes a path against BaseURL,
 * logs the request, validates the method and URL, and merges default and caller headers. It then
 * hands the request to the given client or to the shared default client, which is set up on first
 * use.
 */
#include "api/send_request.h"

#include <cstdlib>

#include "api/api_log.h"
#include "api/canonical_header.h"
#include "build_config.h"
#include "transfer/curl_http_client.h"
#include "utils/masking.h"

namespace tavik::api {

namespace {

using base::Error;
using base::Result;

// Fails when the request cannot be sent as it stands: a method that is no token, or a URL that
// does not parse.
Result<void> ValidateRequest(std::string_view method, const std::string& url) {
  if (!IsToken(method)) {
    return base::Fail(base::Errorf("invalid method {:?}", method));
  }
  return transfer::ValidateURL(url);
}

}  // namespace

std::string BaseURL(std::string_view env) {
  // Read on every call, so a change to the variable applies to the next request.
  const char* override_url = std::getenv(std::string(kBaseURLEnvVar).c_str());
  if (override_url != nullptr && *override_url != '\0') return override_url;
  if (env == "DEV") return std::string(build::kAPIBaseURLDev);
  return std::string(build::kAPIBaseURLProd);
}

HTTPClient& DefaultHTTPClient() {
  // A function-local static runs this lambda once, even when first calls race, so the
  // fallback-roots warning is logged at most once per process.
  static HTTPClient& client = []() -> HTTPClient& {
    transfer::CurlHTTPClient& c = transfer::DefaultHTTPClient();
    if (c.UsesFallbackRoots()) {
      APILog().Warning("No trusted root certificates found on this host, using the built-in set");
    }
    return c;
  }();
  return client;
}

Result<HTTPResponse> SendRequest(HTTPClient& client, std::stop_token stop, std::string_view env,
                                 std::string_view method, std::string_view url,
                                 std::string_view body, const Headers& headers) {
  HTTPRequest request;
  // Only these two lowercase prefixes count as full URLs. Anything else, such as "/agent/config/",
  // is appended to the base URL with no separator added.
  if (url.starts_with("http://") || url.starts_with("https://")) {
    request.url = url;
  } else {
    request.url = BaseURL(env) + std::string(url);
  }
  // Logged before validation, so an invalid request still appears in the log.
  APILog().Info("Sending request to {} with method {} and body {}", request.url, method,
                utils::MaskSensitive(body));

  if (Result<void> ok = ValidateRequest(method, request.url); !ok) {
    return base::Fail(base::Wrap("error while creating request", ok.error()));
  }
  request.method = method;
  request.body = body;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  // Canonical names let a caller's "content-type" replace the default Content-Type instead of
  // adding a second entry.
  for (const auto& [name, value] : headers) request.headers[CanonicalMIMEHeaderKey(name)] = value;

  return client.Do(request, std::move(stop));
}

Result<HTTPResponse> SendRequest(std::stop_token stop, std::string_view env,
                                 std::string_view method, std::string_view url,
                                 std::string_view body, const Headers& headers) {
  return SendRequest(DefaultHTTPClient(), std::move(stop), env, method, url, body, headers);
}

}  // namespace tavik::api
