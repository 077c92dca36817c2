#include "utils/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>

#include "utils/clean_path.h"
#include "utils/scoped_fd.h"
#include "utils/utils_log.h"

namespace tavik::utils {

namespace {

using base::Error;
using base::Fail;

constexpr std::string_view kDownloadExtensions[] = {".sh", ".zip", ".tar.gz"};
constexpr long kMaxRedirects = 10;
// Larger receive chunks mean fewer write(2) calls per megabyte of package.
constexpr long kReceiveBufferSize = 256 * 1024;

void EnsureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks share with FetchToFile while one transfer runs on the calling thread.
struct TransferState {
  CURL* easy = nullptr;
  int fd = -1;
  std::string path;
  std::stop_token stop;
  bool (*accept)(long) = nullptr;
  bool body_started = false;  // the final response's headers have arrived with an accepted status
  long bad_status = 0;
  std::optional<Error> write_error;
};

long ResponseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool IsSuccess(long code) { return code >= 200 && code < 300; }

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<TransferState*>(user);
  size_t len = size * count;
  // The empty line ends a header block; redirects and interim answers have their own blocks.
  if ((len == 2 && data[0] == '\r') || (len == 1 && data[0] == '\n')) {
    if (st->accept(ResponseCode(st->easy))) st->body_started = true;
  }
  return len;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<TransferState*>(user);
  size_t len = size * count;
  long code = ResponseCode(st->easy);
  if (!st->accept(code)) {
    // An error page is not the file asked for: stop before a byte of it reaches the file.
    st->bad_status = code;
    return CURL_WRITEFUNC_ERROR;
  }
  if (auto s = WriteAll(st->fd, data, len, st->path); !s) {
    st->write_error = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int ProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TransferState*>(user)->stop.stop_requested() ? 1 : 0;
}

// The response: the easy handle and the multi handle that drives it.
class CurlResponse {
 public:
  explicit CurlResponse(logging::Logger& log)
      : log_(log), easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;
  ~CurlResponse() { CloseBody(log_, *this); }

  [[nodiscard]] bool ok() const { return easy_ != nullptr && multi_ != nullptr; }
  [[nodiscard]] CURL* easy() const { return easy_; }
  [[nodiscard]] CURLM* multi() const { return multi_; }
  void set_attached() { attached_ = true; }

  base::Status Close() {
    base::Status result;
    if (attached_) {
      CURLMcode mc = curl_multi_remove_handle(multi_, easy_);
      if (mc != CURLM_OK) result = Fail(Error(curl_multi_strerror(mc)));
      attached_ = false;
    }
    if (easy_ != nullptr) curl_easy_cleanup(std::exchange(easy_, nullptr));
    if (multi_ != nullptr) curl_multi_cleanup(std::exchange(multi_, nullptr));
    return result;
  }

 private:
  logging::Logger& log_;
  CURL* easy_;
  CURLM* multi_;
  bool attached_ = false;
};

Error CurlError(CURLcode code, const char* detail) {
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  const base::ErrorKind* kind = code == CURLE_OPERATION_TIMEDOUT ? &base::kTimeout : nullptr;
  return Error(std::move(text), kind);
}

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
  logging::Logger& log = UtilsLog();
  std::string name = DownloadFileName(download_url, d_filename);
  if (download_location.empty()) return Fail(Error("download location is empty"));
  log.Info("DOWNLOAD LOCATION: {}", download_location);

  std::string path = JoinPath(download_location, name);
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) {
    Error err = PathError("open", path, errno);
    return Fail(base::Wrapf(err, "error creating file before download: {}", err));
  }
  ScopedFd file(raw, path);

  const std::string url(download_url);
  auto fetched = FetchToFile(ctx, url, file.get(), path,
                             {.timeout = timeout, .receive_buffer = kReceiveBufferSize}, log);
  if (!fetched) return Fail(FetchError(fetched.error(), url));
  return path;
}

base::Error FetchError(const FetchFailure& failure, const std::string& url) {
  if (failure.step == FetchFailure::Step::kRequest) {
    return base::Wrapf(failure.cause, "error creating request for URL {}: {}", url, failure.cause);
  }
  if (failure.body_started) {
    return base::Wrapf(failure.cause, "error copying file after download: {}", failure.cause);
  }
  return base::Wrapf(failure.cause, "error downloading file at URL {}: {}", url, failure.cause);
}

std::expected<void, FetchFailure> FetchToFile(std::stop_token ctx, const std::string& url, int fd,
                                              const std::string& path,
                                              const FetchOptions& options, logging::Logger& log) {
  using Step = FetchFailure::Step;
  auto failed = [](Step step, Error cause, long status = 0, bool body_started = false) {
    return std::unexpected(FetchFailure{step, std::move(cause), status, body_started});
  };
  EnsureCurlInitialized();
  {
    // Any scheme parses here; only http and https are allowed to transfer below.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    CURLUcode uc = parsed ? curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                         CURLU_NON_SUPPORT_SCHEME)
                          : CURLUE_OUT_OF_MEMORY;
    if (uc != CURLUE_OK) return failed(Step::kRequest, Error(curl_url_strerror(uc)));
  }
  CurlResponse response(log);
  if (!response.ok()) return failed(Step::kRequest, Error("cannot create a curl handle"));

  TransferState st;
  st.easy = response.easy();
  st.fd = fd;
  st.path = path;
  st.stop = ctx;
  st.accept = options.accept != nullptr ? options.accept : IsSuccess;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  CURL* easy = response.easy();
  // Proxy settings stay at libcurl's defaults, which honour http_proxy, https_proxy and no_proxy
  // from the environment. Peer and host verification stay on (the defaults).
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (options.receive_buffer > 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, options.receive_buffer);
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &st);

  CURLMcode mc = curl_multi_add_handle(response.multi(), easy);
  if (mc != CURLM_OK) return failed(Step::kRequest, Error(curl_multi_strerror(mc)));
  response.set_attached();

  bool canceled = false;
  CURLcode result = CURLE_OK;
  {
    // Cancellation wakes the poll at once; the progress callback then aborts the transfer even
    // in the middle of a burst of data.
    CURLM* multi = response.multi();
    std::stop_callback wake(ctx, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    for (;;) {
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      if (ctx.stop_requested()) {
        canceled = true;
        break;
      }
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
  }

  if (canceled || (result == CURLE_ABORTED_BY_CALLBACK && ctx.stop_requested())) {
    return failed(Step::kTransfer, base::KindError(base::kCanceled), 0, st.body_started);
  }
  if (st.bad_status != 0 ||
      (result == CURLE_OK && mc == CURLM_OK && !st.accept(ResponseCode(easy)))) {
    long code = st.bad_status != 0 ? st.bad_status : ResponseCode(easy);
    return failed(Step::kStatus, base::Errorf("unexpected status code {}", code), code);
  }
  if (st.write_error) return failed(Step::kWrite, *st.write_error, 0, st.body_started);
  if (mc != CURLM_OK) {
    return failed(Step::kTransfer, Error(curl_multi_strerror(mc)), 0, st.body_started);
  }
  if (result != CURLE_OK) {
    return failed(Step::kTransfer, CurlError(result, errbuf.data()), 0, st.body_started);
  }
  return {};
}

}  // namespace tavik::utils
