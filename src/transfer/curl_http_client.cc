#include "transfer/curl_http_client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace tavik::transfer {

namespace {

using base::Error;
using base::Result;

bool NonEmptyFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0 &&
         !ec;
}

// What the callbacks share with Exchange while one transfer runs.
struct Transfer {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  const std::stop_token* stop = nullptr;
  std::string status_line;
  bool began = false;     // the sink was asked to accept the final answer
  bool refused = false;   // ... and refused it
  bool redirect = false;  // the answer is a redirect that is followed: its body is dropped
  std::optional<base::Error> sink_error;
};

long ResponseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (!t->began && !t->redirect && !internal::RedirectTarget(t->easy).empty()) {
    // The body of an answer that is followed is nobody's.
    t->redirect = true;
  }
  if (t->redirect) return t->stop->stop_requested() ? CURL_WRITEFUNC_ERROR : size * n;
  if (!t->began) {
    t->began = true;
    t->refused = !t->sink->Accept(static_cast<int>(ResponseCode(t->easy)));
  }
  if (t->refused || t->stop->stop_requested()) return CURL_WRITEFUNC_ERROR;
  if (auto st = t->sink->Write(std::string_view(data, size * n)); !st) {
    t->sink_error = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

// Keeps the status line of the last answer: with redirects and interim answers curl reports
// several, and the final one is what the caller gets.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    static_cast<Transfer*>(userp)->status_line = line;
  }
  return size * n;
}

// Called by curl during the transfer; a non-zero return aborts it (within a burst of data too).
int OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(clientp)->stop->stop_requested() ? 1 : 0;
}

// The final answer's Retry-After field (curl keeps the headers of the last request after
// redirects, apart from interim answers'); empty without one.
std::string RetryAfterField(CURL* easy) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      header == nullptr || header->value == nullptr) {
    return {};
  }
  return header->value;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::vector<std::string> SystemBundleFiles() {
  internal::GlobalInit();
  std::vector<std::string> files;
  if (CURL* h = curl_easy_init()) {
    char* cainfo = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo != nullptr) {
      files.emplace_back(cainfo);
    }
    curl_easy_cleanup(h);
  }
  for (const char* f : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
                        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    if (std::find(files.begin(), files.end(), f) == files.end()) files.emplace_back(f);
  }
  return files;
}

// Idle transfer slots: an easy handle with the multi handle that drives it and keeps its
// connections. Slots are taken last-in first-out, so sequential requests reuse one slot and its
// open connections; concurrent requests each get a slot of their own. (libcurl does not support
// one connection cache used by concurrent threads, so only DNS results and TLS sessions go
// through the share handle.)
class CurlHTTPClient::Pool {
 public:
  struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  Pool() {
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Pool() {
    for (Slot& s : idle_) Destroy(s);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A slot whose easy handle has default options and the share attached; handles are null when
  // curl cannot make them.
  Slot Take() {
    Slot s;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        s = idle_.back();
        idle_.pop_back();
      }
    }
    if (s.easy == nullptr) {
      s.multi = internal::NewMultiHandle();
      s.easy = curl_easy_init();
      if (s.multi == nullptr || s.easy == nullptr) {
        Destroy(s);
        return {};
      }
    }
    if (share_ != nullptr) curl_easy_setopt(s.easy, CURLOPT_SHARE, share_);
    return s;
  }

  // Takes back a slot whose easy handle is no longer attached to its multi handle.
  void Give(Slot s) {
    curl_easy_reset(s.easy);
    std::unique_lock lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(s);
      return;
    }
    lock.unlock();
    Destroy(s);
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;

  static void Destroy(Slot& s) {
    if (s.easy != nullptr) curl_easy_cleanup(std::exchange(s.easy, nullptr));
    if (s.multi != nullptr) curl_multi_cleanup(std::exchange(s.multi, nullptr));
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Pool*>(userp)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Pool*>(userp)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::vector<Slot> idle_;
};

CurlHTTPClient::CurlHTTPClient() : CurlHTTPClient(CurlHTTPClientOptions{}) {}

CurlHTTPClient::CurlHTTPClient(CurlHTTPClientOptions options) : options_(std::move(options)) {
  internal::GlobalInit();
  if (!options_.ca_file.empty()) {
    trust_file_ = options_.ca_file;
  } else {
    for (const std::string& f : options_.system_bundle_files) {
      if (NonEmptyFile(f)) {
        trust_file_ = f;
        break;
      }
    }
  }
  pool_ = std::make_unique<Pool>();
}

CurlHTTPClient::~CurlHTTPClient() = default;

Result<HTTPResponse> CurlHTTPClient::Exchange(const HTTPRequest& request, BodySink& sink,
                                              std::stop_token stop) {
  auto failure = [&](Error cause) { return base::Fail(RequestError(request, std::move(cause))); };

  if (!IsToken(request.method)) {
    return failure(base::Errorf("invalid method {:?}", request.method));
  }
  // A name or value that is not a valid field would let the caller's text add header lines or
  // break the request, so it is refused before anything is sent.
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  // The same without the credentials, for a redirect to another server (as Go's client and
  // libcurl have it: Authorization and Cookie go only where the request was sent).
  std::unique_ptr<curl_slist, SlistDeleter> foreign_list;
  bool has_content_type = false;
  bool has_expect = false;
  auto append_to = [](std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
    curl_slist* l = curl_slist_append(list.get(), line.c_str());
    if (l == nullptr) return false;
    (void)list.release();
    list.reset(l);
    return true;
  };
  auto append = [&](const std::string& line, bool credential = false) {
    return append_to(header_list, line) && (credential || append_to(foreign_list, line));
  };
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) {
      return failure(base::Errorf("invalid header field name {:?}", name));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return failure(base::Errorf("invalid header field value for {:?}", name));
    }
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    has_content_type = has_content_type || lower == "content-type";
    has_expect = has_expect || lower == "expect";
    // "Name;" is curl's way of sending a header with an empty value.
    const bool credential = lower == "authorization" || lower == "cookie";
    if (!append(value.empty() ? name + ";" : name + ": " + value, credential)) {
      return failure(Error("out of memory"));
    }
  }
  // No form content type of curl's own, and no "Expect: 100-continue" round trip for large bodies.
  if ((!has_content_type && !append("Content-Type:")) || (!has_expect && !append("Expect:"))) {
    return failure(Error("out of memory"));
  }

  if (stop.stop_requested()) return failure(base::KindError(base::kCanceled));

  Pool::Slot slot = pool_->Take();
  if (slot.easy == nullptr) return failure(Error("cannot create a curl handle"));
  CURL* h = slot.easy;
  Transfer transfer;
  transfer.easy = h;
  transfer.sink = &sink;
  transfer.stop = &stop;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  const ProxyEnvironment environment =
      options_.proxy_environment ? *options_.proxy_environment : ProxyEnvironmentFromProcess();

  // An empty exception list keeps libcurl from reading the environment itself (it reads only
  // http_proxy for http); the route is chosen here, for every request and every hop alike.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed below, one hop at a time.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The path is sent as the caller wrote it: no removal of "." and ".." segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  auto timeout = request.timeout.count() > 0 ? request.timeout : options_.timeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  // No signals from curl's time-outs: requests run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends (time-out, cancellation) during a name lookup leaves curl's resolver
  // thread to finish on its own instead of joining it: a lookup that never answers would hold the
  // caller for the resolver's whole time-out.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &internal::OpenSocket);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  // An announced length over the limit is refused before the body is read; the sink counts the
  // rest (chunked or endless answers).
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  if (request.receive_buffer > 0) {
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_blob roots{const_cast<char*>(options_.fallback_roots.data()),
                  options_.fallback_roots.size(), CURL_BLOB_NOCOPY};
  if (!trust_file_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, trust_file_.c_str());
    // A file of the caller's choice is the only trust; the system's bundle keeps curl's
    // default directory beside it.
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  // POST, PUT and PATCH always carry a body (possibly empty, with "Content-Length: 0"); other
  // methods only when they have one.
  std::string method = request.method;
  bool send_body = !request.body.empty() || method == "POST" || method == "PUT" ||
                   method == "PATCH";
  auto set_method = [&] {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    if (method == "GET" && !send_body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD" && !send_body) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (send_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  };
  set_method();

  std::string url = request.url;
  CURLcode rc = CURLE_OK;
  CURLMcode mc = CURLM_OK;
  bool canceled = false;
  for (int hop = 0;; ++hop) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Each hop goes the way its own URL goes: an internal mirror in NO_PROXY may send the
    // request on to an outside server that only the proxy reaches.
    const ProxyRoute route = SelectProxy(url, environment);
    if (route.reason == "invalid") {
      // A proxy variable the client cannot use is refused by its name; its value (credentials
      // and all) is never shown.
      pool_->Give(slot);
      return failure(Error(fmt::format("the proxy variable {} cannot be used: {}",
                                       route.variable, route.match)));
    }
    curl_easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
    // An https proxy is trusted as the servers are.
    if (!route.proxy.empty()) {
      if (!trust_file_.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, trust_file_.c_str());
      } else {
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      pool_->Give(slot);
      return failure(Error(fmt::format("no answer within {} ms", timeout.count()),
                           &base::kTimeout));
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    transfer.status_line.clear();
    transfer.began = false;
    transfer.refused = false;
    transfer.redirect = false;
    errbuf[0] = '\0';

    rc = CURLE_OK;
    mc = curl_multi_add_handle(slot.multi, h);
    if (mc == CURLM_OK) {
      // Cancellation wakes the wait at once; the progress and body callbacks abort the transfer
      // even in the middle of a burst of data.
      CURLM* multi = slot.multi;
      std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
      int running = 1;
      rc = CURLE_FAILED_INIT;
      for (;;) {
        mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK || running == 0) break;
        if (stop.stop_requested()) {
          canceled = true;
          break;
        }
        mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      }
      curl_multi_remove_handle(multi, h);
    }
    if (canceled || mc != CURLM_OK || rc != CURLE_OK || transfer.sink_error) break;
    std::string next = internal::RedirectTarget(h);
    if (next.empty()) break;
    if (hop == internal::kMaxRedirects) {
      pool_->Give(slot);
      return failure(
          Error(fmt::format("stopped after {} redirects", internal::kMaxRedirects)));
    }
    // Once on https, a redirect may not leave it: a 307 or 308 would resend the body in clear.
    if (internal::IsHTTPS(url) && !internal::IsHTTPS(next)) {
      pool_->Give(slot);
      return failure(Error("refused a redirect from https to another scheme"));
    }
    if (auto from = SplitURL(request.url), to = SplitURL(next);
        !from || !to || from->scheme != to->scheme || from->host != to->host ||
        from->port != to->port) {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, foreign_list.get());
    }
    // As Go's client: 301, 302 and 303 go on as GET (HEAD stays HEAD) without the body; 307 and
    // 308 repeat the request as it was.
    long code = ResponseCode(h);
    if ((code == 301 || code == 302 || code == 303) && method != "HEAD") {
      method = "GET";
      send_body = false;
      set_method();
    }
    url = std::move(next);
  }
  long code = ResponseCode(h);
  std::string retry_after = RetryAfterField(h);
  pool_->Give(slot);

  if (canceled || (stop.stop_requested() && rc != CURLE_OK)) {
    return failure(base::KindError(base::kCanceled));
  }
  if (mc != CURLM_OK) return failure(Error(curl_multi_strerror(mc)));
  if (transfer.sink_error) return failure(*std::move(transfer.sink_error));
  if (rc == CURLE_OK && !transfer.began) {
    // An empty body: the sink still hears the status.
    transfer.began = true;
    transfer.refused = !sink.Accept(static_cast<int>(code));
  }
  if (rc != CURLE_OK && !transfer.refused) {
    if (rc == CURLE_FILESIZE_EXCEEDED) {
      return failure(Error(
          fmt::format("response body exceeds the limit of {} bytes", request.max_body),
          &kBodyTooLarge));
    }
    // libcurl quotes URLs in its texts, a proxy's credentials included: they are masked before
    // the text becomes an error that is logged, shown or uploaded.
    std::string detail = MaskURLCredentials(errbuf[0] != '\0' ? std::string_view(errbuf.data())
                                                              : curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) return failure(Error(detail, &base::kTimeout));
    return failure(Error(detail));
  }

  HTTPResponse response;
  response.status_code = static_cast<int>(code);
  response.status = internal::StatusText(transfer.status_line, code);
  response.retry_after = std::move(retry_after);
  return response;
}

CurlHTTPClient& DefaultHTTPClient() {
  static CurlHTTPClient* client = new CurlHTTPClient();
  return *client;
}

}  // namespace tavik::transfer
