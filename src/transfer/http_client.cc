/*
 * Implements the shared parts of the HTTP seam: the two stock sinks, the body limit that Send
 * wraps around every implementation's sink, and the helpers that check tokens and URLs and shape a
 * failed exchange's error. Do and Send both end in the implementation's Exchange. Do collects the
 * body in a StringSink and moves it into the answer, while Send streams it into the caller's sink
 * through a LimitedSink.
 */
#include "transfer/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tavik::transfer {

namespace {

// Passes the body on while it stays within the request's limit.
class LimitedSink final : public BodySink {
 public:
  LimitedSink(BodySink& inner, std::size_t limit) : inner_(inner), limit_(limit) {}
  bool Accept(int status_code) override { return inner_.Accept(status_code); }
  base::Status Write(std::string_view data) override {
    // received_ never exceeds limit_, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes received, a 3-byte piece fails and a 2-byte one passes. A failing piece is not passed
    // on, and nothing after it is counted.
    if (data.size() > limit_ - received_) {
      return base::Fail(base::Error(
          fmt::format("response body exceeds the limit of {} bytes", limit_), &kBodyTooLarge));
    }
    received_ += data.size();
    return inner_.Write(data);
  }

 private:
  BodySink& inner_;
  std::size_t limit_;
  std::size_t received_ = 0;
};

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The zero check keeps strchr from matching the terminator of its own string.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// "POST" -> "Post", as the operation in a transport error.
std::string OperationName(std::string_view method) {
  std::string op(method);
  // The first letter is kept as given and only the rest is lowered.
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

}  // namespace

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

base::Status StringSink::Write(std::string_view data) {
  body_.append(data);
  return {};
}

bool FileSink::Accept(int status_code) {
  // started_ records the decision itself, so it stays false when the status is refused.
  started_ = accept_ != nullptr ? accept_(status_code) : status_code >= 200 && status_code < 300;
  return started_;
}

base::Status FileSink::Write(std::string_view data) {
  // write may take only part of the data. The loop resumes after what was written and retries a
  // call cut short by a signal.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string reason = base::ErrnoText(errno);
      if (!reason.empty()) {
        // The errno text's first letter is lowered so that it reads inside the message.
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      }
      return base::Fail(base::Errorf("write {}: {}", path_, reason));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& request, std::stop_token stop) {
  StringSink sink;
  auto response = Send(request, sink, std::move(stop));
  // On failure whatever body arrived is dropped along with the sink.
  if (response) response->body = std::move(sink.body());
  return response;
}

base::Result<HTTPResponse> HTTPClient::Send(const HTTPRequest& request, BodySink& sink,
                                            std::stop_token stop) {
  LimitedSink limited(sink, request.max_body);
  return Exchange(request, limited, std::move(stop));
}

base::Error RequestError(const HTTPRequest& request, base::Error cause) {
  std::string msg =
      fmt::format("{} {:?}: {}", OperationName(request.method), request.url, cause.Message());
  const base::ErrorKind* kind = cause.Kind();
  return base::Error(std::move(msg), std::move(cause), kind);
}

base::Status ValidateURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return base::Fail(base::Error("out of memory"));
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return base::Fail(base::Errorf("parse {:?}: {}", url, curl_url_strerror(rc)));
  }
  return {};
}

}  // namespace tavik::transfer
