/*
 * Downloads a URL into a file: DownloadFile picks the file name, creates the file and hands its
 * descriptor to FetchToFile. FetchToFile validates the URL, builds a GET request and a
 * transfer::FileSink, and runs them through an HTTPClient. The overload without a client uses
 * transfer::DefaultHTTPClient(). FetchToFile returns the final status even when the sink refused
 * the body; DownloadFile then turns a non-2xx status into an error. The sink's started() state
 * decides which error message a failed exchange gets.
 */
#include "utils/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/scoped_fd.h"
#include "transfer/curl_http_client.h"
#include "utils/clean_path.h"
#include "utils/utils_log.h"

namespace tavik::utils {

namespace {

using base::Error;
using base::Fail;

constexpr std::string_view kDownloadExtensions[] = {".sh", ".zip", ".tar.gz"};
// Larger receive chunks mean fewer write(2) calls per megabyte of package.
constexpr std::size_t kReceiveBufferSize = 256 * 1024;

// Accepts 200 through 299 inclusive.
bool IsSuccess(int code) { return code >= 200 && code < 300; }

}  // namespace

std::string DownloadFileName(std::string_view download_url, std::string_view fallback) {
  std::size_t slash = download_url.rfind('/');
  std::string_view last =
      slash == std::string_view::npos ? download_url : download_url.substr(slash + 1);
  for (std::string_view ext : kDownloadExtensions) {
    if (last.ends_with(ext)) return std::string(last);
  }
  return std::string(fallback);
}

base::Result<std::string> DownloadFile(std::stop_token ctx, std::string_view download_url,
                                       std::string_view d_filename,
                                       const std::string& download_location,
                                       std::chrono::milliseconds timeout) {
  return DownloadFile(transfer::DefaultHTTPClient(), std::move(ctx), download_url, d_filename,
                      download_location, timeout);
}

base::Result<std::string> DownloadFile(transfer::HTTPClient& client, std::stop_token ctx,
                                       std::string_view download_url, std::string_view d_filename,
                                       const std::string& download_location,
                                       std::chrono::milliseconds timeout) {
  logging::Logger& log = UtilsLog();
  std::string name = DownloadFileName(download_url, d_filename);
  // Checked before anything is opened, so this failure creates no file.
  if (download_location.empty()) return Fail(Error("download location is empty"));
  log.Info("DOWNLOAD LOCATION: {}", download_location);

  std::string path = JoinPath(download_location, name);
  // The file is created and truncated before the request is sent, so a failed exchange can leave
  // it empty.
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) {
    Error err = base::PathError("open", path, errno);
    return Fail(base::Wrap("error creating file before download", err));
  }
  platform::ScopedFd file(raw, path);

  const std::string url(download_url);
  // With no accept function, the sink accepts exactly the statuses IsSuccess accepts, so a refused
  // answer comes back as a status, not an error, and is caught just below.
  auto status = FetchToFile(client, ctx, url, file.get(), path, {.timeout = timeout});
  if (!status) return Fail(status.error());
  if (!IsSuccess(*status)) {
    // An error page is not the file asked for: none of it reached the file.
    return Fail(
        base::Errorf("error downloading file at URL {}: unexpected status code {}", url, *status));
  }
  return path;
}

base::Result<int> FetchToFile(transfer::HTTPClient& client, std::stop_token ctx,
                              const std::string& url, int fd, const std::string& path,
                              const FetchOptions& options) {
  if (auto valid = transfer::ValidateURL(url); !valid) {
    return Fail(base::Wrapf(valid.error(), "error creating request for URL {}", url));
  }
  transfer::HTTPRequest request{.method = "GET",
                                .url = url,
                                .max_body = transfer::kMaxDownloadBody,
                                .timeout = options.timeout,
                                .receive_buffer = kReceiveBufferSize};
  // A null accept pointer falls back to IsSuccess.
  transfer::FileSink sink(fd, path, options.accept != nullptr ? options.accept : IsSuccess);
  auto response = client.Send(request, sink, std::move(ctx));
  if (!response) {
    // Once the sink has begun taking an accepted body, the failure is reported as a copy error
    // rather than a download error.
    if (sink.started()) {
      return Fail(base::Wrap("error copying file after download", response.error()));
    }
    return Fail(base::Wrapf(response.error(), "error downloading file at URL {}", url));
  }
  return response->status_code;
}

}  // namespace tavik::utils
