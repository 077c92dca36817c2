/*
 * Shared libcurl helpers: one-time global set-up, multi handles and sockets made close-on-exec,
 * redirect targets, scheme tests and status text. NewMultiHandle finds the descriptors
 * curl_multi_init opened by comparing the process's sockets before and after, using OpenSockets on
 * /proc/self/fd. Perform drives one easy handle on such a multi handle, so every descriptor of a
 * single transfer is close-on-exec. StatusText falls back to ReasonPhrase when the status line
 * carries no reason phrase.
 */
#include "transfer/curl_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

namespace tavik::transfer::internal {

namespace {

// The reason phrases of the standard status codes, for responses whose status line carries none
// (HTTP/2 and later, or a terse HTTP/1.x server).
std::string_view ReasonPhrase(long code) {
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
    // Codes not listed, such as 418 or 599, give "", and StatusText then shows the bare number.
    default: return "";
  }
}

// The descriptors of this process that are sockets.
std::set<int> OpenSockets() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  // Without /proc the set is empty, so NewMultiHandle marks nothing.
  if (dir == nullptr) return fds;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", and the directory's own descriptor, which is open only while it is being
    // read.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode)) {
      fds.insert(static_cast<int>(fd));
    }
  }
  ::closedir(dir);
  return fds;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init must not run on two threads at once; call_once makes any concurrent caller
  // wait until the first call has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLM* NewMultiHandle() {
  // The snapshot limits the change below to descriptors that appeared during curl_multi_init.
  std::set<int> before = OpenSockets();
  CURLM* multi = curl_multi_init();
  for (int fd : OpenSockets()) {
    if (before.contains(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    // A negative result means the descriptor has closed since it was listed, so it is left alone.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  // Adding SOCK_CLOEXEC to the type sets the flag in the same call that creates the socket,
  // leaving no gap before a separate fcntl.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string RedirectTarget(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // Any other code, such as 300 or 304, means there is nothing to follow, even when a Location
  // header is present.
  if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return {};
  char* location = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr) {
    return {};
  }
  return location;
}

bool IsHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

std::string StatusText(std::string_view status_line, long code) {
  std::size_t space = status_line.find(' ');
  std::string_view text =
      space == std::string_view::npos ? std::string_view() : status_line.substr(space + 1);
  // HTTP/2's line ("HTTP/2 500 ") ends in a space.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // A space left after trimming means a reason phrase follows the code. For example, "HTTP/1.1 404
  // Not Found\r\n" becomes "404 Not Found" and is returned as it is.
  if (text.find(' ') != std::string_view::npos) return std::string(text);
  std::string_view reason = ReasonPhrase(code);
  // "HTTP/2 500 " trims to "500", which has no space, so the result is "500 Internal Server
  // Error". An empty line also ends here, built from `code`.
  return reason.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, reason);
}

CURLcode Perform(CURL* easy) {
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  std::unique_ptr<CURLM, MultiDeleter> multi(NewMultiHandle());
  // A null multi handle, or a failure to attach the easy handle, returns CURLE_FAILED_INIT without
  // starting a transfer.
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // The easy handle's own time-out ends the transfer.
  CURLcode rc = CURLE_FAILED_INIT;
  int running = 1;
  while (curl_multi_perform(multi.get(), &running) == CURLM_OK && running != 0) {
    // The wait lasts at most 1000 ms, so curl_multi_perform runs again at least once a second.
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    // rc stays CURLE_FAILED_INIT unless a completion message for this easy handle arrives.
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
  }
  // The easy handle is detached before the unique_ptr destroys the multi handle, so the caller can
  // still read its results and reuse it.
  curl_multi_remove_handle(multi.get(), easy);
  return rc;
}

}  // namespace tavik::transfer::internal
