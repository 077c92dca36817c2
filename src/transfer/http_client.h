// The HTTP seam of the whole program: a request, its response, where the answer's body goes, and
// the client interface that runs one exchange. API calls, package and installer downloads and
// error tracking all go through it; the product's implementation is CurlHTTPClient, tests
// substitute their own (tests/testing/fake_http_client.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::transfer {

// Header name to its one value.
using Headers = std::map<std::string, std::string>;

// The answer-body limits of the program's three kinds of exchange.
inline constexpr std::size_t kMaxAPIBody = std::size_t{4} << 20;          // backend API answers
inline constexpr std::size_t kMaxErrorTrackingBody = std::size_t{64} << 10;  // item receipts
inline constexpr std::size_t kMaxDownloadBody = std::size_t{1} << 30;     // packages, installers

// A body over its request's limit ends the exchange with an error of this kind.
inline constexpr base::ErrorKind kBodyTooLarge{"response body too large"};

struct HTTPRequest {
  // "GET", "POST", "PATCH", "DELETE", ...
  std::string method;
  // The full URL, "http://" or "https://".
  std::string url;
  // Sent as the request body when not empty (and always, possibly empty, for POST, PUT, PATCH).
  std::string body;
  // Sent exactly as given: names already canonical, one value each.
  Headers headers;
  // The most answer-body bytes accepted; one more fails the exchange (kBodyTooLarge), and an
  // answer that announces a larger body is refused before any of it is read.
  std::size_t max_body = kMaxAPIBody;
  // Limit on the whole exchange (connection, request, answer, redirects); zero: the client's own.
  std::chrono::milliseconds timeout{0};
  // Limit on connecting alone; zero: only `timeout` applies.
  std::chrono::milliseconds connect_timeout{0};
  // Bytes read from the network at a time; zero: the client's default. Large for bulk downloads.
  std::size_t receive_buffer = 0;
};

struct HTTPResponse {
  int status_code = 0;
  // The code followed by the reason phrase, such as "404 Not Found" (the status line without its
  // protocol version).
  std::string status;
  // The whole body, for HTTPClient::Do; empty for Send, whose sink received it.
  std::string body;
  // The final answer's Retry-After field as sent (see ParseRetryAfter); empty without one.
  std::string retry_after;
};

// Receives the body of the final answer (redirects and interim answers never reach it).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once with the final answer's status code, before its first body byte (or at the end
  // for an empty body). False refuses the body: the exchange ends without reading it and the
  // answer is returned with that status and nothing written.
  virtual bool Accept(int status_code) = 0;
  // The next piece of the body, in order. A failure ends the exchange with that error.
  [[nodiscard]] virtual base::Status Write(std::string_view data) = 0;
};

// Keeps the body in memory.
class StringSink final : public BodySink {
 public:
  bool Accept(int) override { return true; }
  [[nodiscard]] base::Status Write(std::string_view data) override;
  [[nodiscard]] std::string& body() { return body_; }

 private:
  std::string body_;
};

// Writes the body to an open file descriptor (not owned); `path` names the file in errors
// ("write <path>: no space left on device"). Only statuses that `accept` allows are written (any
// 2xx when null).
class FileSink final : public BodySink {
 public:
  FileSink(int fd, std::string path, bool (*accept)(int status) = nullptr)
      : fd_(fd), path_(std::move(path)), accept_(accept) {}
  bool Accept(int status_code) override;
  [[nodiscard]] base::Status Write(std::string_view data) override;
  // True once an accepted answer's body began to arrive.
  [[nodiscard]] bool started() const { return started_; }

 private:
  int fd_;
  std::string path_;
  bool (*accept_)(int);
  bool started_ = false;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // Runs `request` and returns the answer with its body, whatever its status code.
  [[nodiscard]] base::Result<HTTPResponse> Do(const HTTPRequest& request, std::stop_token stop);

  // Runs `request` with the body of the final answer streamed into `sink`; the returned answer's
  // body is empty.
  //
  // Both fail on a connection, TLS, protocol or time-out failure (a time-out is base::kTimeout),
  // on a refused scheme or redirect, on an invalid header, on a body over request.max_body
  // (kBodyTooLarge), on a failure of the sink, and when `stop` is requested before the exchange
  // ends (base::kCanceled). The error reads like `Post "https://host/path": <cause>` (see
  // RequestError). Thread-safe: several requests may run at once.
  [[nodiscard]] base::Result<HTTPResponse> Send(const HTTPRequest& request, BodySink& sink,
                                                std::stop_token stop);

 protected:
  // The implementation's exchange. Send has already wrapped `sink` so that the body limit holds
  // for every implementation; errors are made with RequestError.
  [[nodiscard]] virtual base::Result<HTTPResponse> Exchange(const HTTPRequest& request,
                                                            BodySink& sink,
                                                            std::stop_token stop) = 0;
};

// True when `s` is an RFC 7230 token: not empty, and only token characters (letters, digits and
// !#$%&'*+-.^_`|~). Header names and methods are tokens. Pure.
[[nodiscard]] bool IsToken(std::string_view s);

// The error of a failed exchange: `<Method> "<url>": <cause>`, with the method written as an
// operation ("POST" reads "Post"). Keeps `cause` and its kind.
[[nodiscard]] base::Error RequestError(const HTTPRequest& request, base::Error cause);

// Fails when `url` does not parse as a URL ("parse \"<url>\": <reason>"). Any scheme parses;
// clients refuse those they cannot speak when they send.
[[nodiscard]] base::Status ValidateURL(const std::string& url);

}  // namespace tavik::transfer
