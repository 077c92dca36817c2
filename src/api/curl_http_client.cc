#include "api/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "api/api_log.h"
#include "api/canonical_header.h"

namespace tavik::api {

namespace {

using base::Error;
using base::Result;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reason phrases of the standard status codes, for responses whose status line carries none
// (HTTP/2 and later, or a terse HTTP/1.x server).
std::string_view StatusText(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// "POST" -> "Post", as the operation in a transport error.
std::string OperationName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

bool NonEmptyFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0 &&
         !ec;
}

struct Transfer {
  std::string body;
  std::string status_line;
  const std::stop_token* stop = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  static_cast<Transfer*>(userp)->body.append(data, size * n);
  return size * n;
}

// Keeps the status line of the last response: with redirects and interim responses curl reports
// several, and the final one is what the caller gets.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t space = line.find(' ');
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    t->status_line = line;
  }
  return size * n;
}

// Called by curl during the transfer (also while it waits for the network, at least about once a
// second); a non-zero return aborts the transfer.
int OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(clientp)->stop->stop_requested() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::vector<std::string> SystemBundleFiles() {
  GlobalInit();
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

// Idle easy handles, each keeping its own connection cache. Handles are taken last-in first-out,
// so sequential requests reuse one handle and its open connections; concurrent requests each get
// a handle of their own. (libcurl does not support one connection cache used by concurrent
// threads, so only DNS results and TLS sessions go through the share handle.)
class CurlHTTPClient::Pool {
 public:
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
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A handle with default options and the share attached, or nullptr when curl cannot make one.
  CURL* Take() {
    CURL* h = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        h = idle_.back();
        idle_.pop_back();
      }
    }
    if (h == nullptr) h = curl_easy_init();
    if (h != nullptr && share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    return h;
  }

  void Give(CURL* h) {
    curl_easy_reset(h);  // keeps the handle's live connections
    std::unique_lock lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    lock.unlock();
    curl_easy_cleanup(h);
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Pool*>(userp)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Pool*>(userp)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

CurlHTTPClient::CurlHTTPClient() : CurlHTTPClient(CurlHTTPClientOptions{}) {}

CurlHTTPClient::CurlHTTPClient(CurlHTTPClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  if (!options_.ca_file.empty()) {
    trust_file_ = options_.ca_file;
  } else {
    for (const std::string& f : options_.system_bundle_files) {
      if (NonEmptyFile(f)) {
        trust_file_ = f;
        break;
      }
    }
    if (trust_file_.empty()) {
      APILog().Warning("No trusted root certificates found on this host, using the built-in set");
    }
  }
  pool_ = std::make_unique<Pool>();
}

CurlHTTPClient::~CurlHTTPClient() = default;

Result<HTTPResponse> CurlHTTPClient::Do(const HTTPRequest& request, std::stop_token stop) {
  auto failure = [&](Error cause) {
    std::string msg =
        fmt::format("{} {:?}: {}", OperationName(request.method), request.url, cause.Message());
    const base::ErrorKind* kind = cause.Kind();
    return base::Fail(Error(std::move(msg), std::move(cause), kind));
  };

  if (!IsToken(request.method)) {
    return failure(base::Errorf("invalid method {:?}", request.method));
  }
  // A name or value that is not a valid field would let the caller's text add header lines or
  // break the request, so it is refused before anything is sent.
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  bool has_content_type = false;
  bool has_expect = false;
  auto append = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(header_list.get(), line.c_str());
    if (l == nullptr) return false;
    (void)header_list.release();
    header_list.reset(l);
    return true;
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
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return failure(Error("out of memory"));
    }
  }
  // No form content type of curl's own, and no "Expect: 100-continue" round trip for large bodies.
  if ((!has_content_type && !append("Content-Type:")) || (!has_expect && !append("Expect:"))) {
    return failure(Error("out of memory"));
  }

  if (stop.stop_requested()) return failure(base::KindError(base::kCanceled));

  CURL* h = pool_->Take();
  if (h == nullptr) return failure(Error("cannot create a curl handle"));
  Transfer transfer;
  transfer.stop = &stop;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // The path is sent as the caller wrote it: no removal of "." and ".." segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // No signals from curl's time-outs: requests run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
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
  if (!trust_file_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, trust_file_.c_str());
    // A file of the caller's choice is the only trust; the system's bundle keeps curl's
    // default directory beside it.
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
    curl_blob blob{const_cast<char*>(options_.fallback_roots.data()),
                   options_.fallback_roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  // POST, PUT and PATCH always carry a body (possibly empty, with "Content-Length: 0"); other
  // methods only when they have one.
  const std::string& m = request.method;
  bool send_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "GET" && !send_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD" && !send_body) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (send_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  pool_->Give(h);

  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
      return failure(base::KindError(base::kCanceled));
    }
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) return failure(Error(detail, &base::kTimeout));
    return failure(Error(detail));
  }

  HTTPResponse response;
  response.status_code = static_cast<int>(code);
  response.status = std::move(transfer.status_line);
  if (response.status.find(' ') == std::string::npos) {
    std::string_view text = StatusText(code);
    response.status = fmt::format("{}", code);
    if (!text.empty()) response.status += fmt::format(" {}", text);
  }
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace tavik::api
