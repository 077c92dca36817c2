// Downloads of packages and installers over HTTP(S), streamed to disk through the HTTP seam.
#pragma once

#include <chrono>
#include <concepts>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/logger.h"
#include "transfer/http_client.h"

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
// The exchange goes through `client` (transfer::DefaultHTTPClient() in the overload without one)
// and so follows the program's one transfer policy; the body is streamed to the file, at most
// transfer::kMaxDownloadBody bytes. Returns the file's full path.
//
// Fails with "download location is empty" (nothing created), "error creating file before
// download: ...", "error creating request for URL <url>: ...", "error downloading file at URL
// <url>: ..." (no answer, or an answer whose status is not 2xx: no error page is kept as the
// package) or "error copying file after download: ..." (the body broke off or grew over the
// limit; the partial file stays). Cancelling `ctx` or exceeding `timeout` ends the transfer
// promptly with an error whose chain is base::kCanceled or base::kTimeout. Thread-safe; blocks
// the calling thread.
[[nodiscard]] base::Result<std::string> DownloadFile(transfer::HTTPClient& client,
                                                     std::stop_token ctx,
                                                     std::string_view download_url,
                                                     std::string_view d_filename,
                                                     const std::string& download_location,
                                                     std::chrono::milliseconds timeout =
                                                         kDownloadTimeout);
[[nodiscard]] base::Result<std::string> DownloadFile(std::stop_token ctx,
                                                     std::string_view download_url,
                                                     std::string_view d_filename,
                                                     const std::string& download_location,
                                                     std::chrono::milliseconds timeout =
                                                         kDownloadTimeout);

struct FetchOptions {
  std::chrono::milliseconds timeout = kDownloadTimeout;  // whole exchange, body included
  bool (*accept)(int status) = nullptr;                  // null: any 2xx
};

// One GET of `url` through `client`, the body of an accepted answer streamed into the open file
// `fd` (`path` names it in errors). Returns the final answer's status; nothing of a refused
// answer reaches the file. Fails with "error creating request for URL <url>: ..." (the URL does
// not parse; nothing was sent), "error copying file after download: ..." once an accepted body
// had started, otherwise "error downloading file at URL <url>: ...".
[[nodiscard]] base::Result<int> FetchToFile(transfer::HTTPClient& client, std::stop_token ctx,
                                            const std::string& url, int fd,
                                            const std::string& path,
                                            const FetchOptions& options = {});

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
