// Downloads of packages and installers over HTTP(S), streamed to disk.
#pragma once

#include <chrono>
#include <concepts>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/logger.h"

namespace tavik::utils {

// Whole HTTP exchange of DownloadFile, body included.
inline constexpr std::chrono::seconds kDownloadTimeout{280};

// The file name DownloadFile writes to: the text after the last "/" of `download_url` (no URL
// parsing, so a query string stays part of it) when it ends in ".sh", ".zip" or ".tar.gz",
// otherwise `fallback`.
[[nodiscard]] std::string DownloadFileName(std::string_view download_url,
                                           std::string_view fallback);

// Downloads `download_url` with GET into `download_location`/<name> (name per DownloadFileName),
// which is created or truncated with 0666 minus the file-creation mask; the directory must exist.
// Redirects are followed, proxies come from the environment (http_proxy, https_proxy, no_proxy),
// TLS peers are verified, and the body is streamed to the file. Returns the file's full path.
//
// Fails with "download location is empty" (nothing created), "error creating file before
// download: ...", "error creating request for URL <url>: ...", "error downloading file at URL
// <url>: ..." (no answer, or an answer whose status is not 2xx: no error page is kept as the
// package) or "error copying file after download: ..." (the body broke off; the partial file
// stays). Cancelling `ctx` or exceeding `timeout` ends the transfer promptly with an error whose
// chain is base::kCanceled or base::kTimeout. Thread-safe; blocks the calling thread.
[[nodiscard]] base::Result<std::string> DownloadFile(std::stop_token ctx,
                                                     std::string_view download_url,
                                                     std::string_view d_filename,
                                                     const std::string& download_location,
                                                     std::chrono::milliseconds timeout =
                                                         kDownloadTimeout);

// How FetchToFile went wrong. `step` tells which part failed:
//   kRequest   the request could not be made (bad URL, no handle); nothing was sent;
//   kStatus    the final answer's status `status` was refused; none of its body reached the file;
//   kWrite     writing the body to the file failed;
//   kTransfer  the exchange itself failed (no answer, broken off, timed out: base::kTimeout, or
//              cancelled: base::kCanceled).
// `body_started` is true once the headers of an accepted final answer had arrived.
struct FetchFailure {
  enum class Step { kRequest, kStatus, kWrite, kTransfer };
  Step step;
  base::Error cause;
  long status = 0;
  bool body_started = false;
};

struct FetchOptions {
  std::chrono::milliseconds timeout = kDownloadTimeout;  // whole exchange, body included
  bool (*accept)(long status) = nullptr;                 // null: any 2xx
  long receive_buffer = 0;                               // bytes per chunk; 0: libcurl's
};

// One GET of `url` on the calling thread, its body streamed into the open file `fd` (`path` names
// it in errors). Redirects (http and https only) are followed, proxies come from the environment,
// TLS peers are verified. Cancelling `ctx` ends the transfer promptly. A failure to release the
// transfer is logged through `log`.
[[nodiscard]] std::expected<void, FetchFailure> FetchToFile(std::stop_token ctx,
                                                            const std::string& url, int fd,
                                                            const std::string& path,
                                                            const FetchOptions& options,
                                                            logging::Logger& log);

// The error for a failed fetch of `url`: "error creating request for URL <url>: ..." (kRequest),
// "error copying file after download: ..." once an accepted body had started, otherwise "error
// downloading file at URL <url>: ..." (a refused status reads "unexpected status code <n>").
[[nodiscard]] base::Error FetchError(const FetchFailure& failure, const std::string& url);

// Anything holding an HTTP response body that must be released.
template <typename T>
concept ClosableBody = requires(T& body) {
  { body.Close() } -> std::convertible_to<base::Status>;
};

// Closes `body`; a failure is logged at ERROR "unable to close body of send request: %w" through
// the caller's `log`, so the line carries the caller's namespace. Never fails.
template <ClosableBody Body>
void CloseBody(logging::Logger& log, Body& body) {
  base::Status closed = body.Close();
  if (!closed) log.Error("unable to close body of send request: {}", closed.error());
}

}  // namespace tavik::utils
