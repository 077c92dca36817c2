#pragma once

// What the product's client and the connection check share of libcurl: its one-time set-up, the
// descriptors it makes, the URLs it may follow and the status line it reports.

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace tavik::transfer::internal {

void GlobalInit();

// A multi handle whose own descriptors (libcurl's wake-up socket pair, made without
// close-on-exec) are close-on-exec.
CURLM* NewMultiHandle();

// For CURLOPT_OPENSOCKETFUNCTION: every connection socket is close-on-exec from its creation, so
// that no child started by another thread inherits it.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address);

// Whether `url`'s scheme is https, in any case.
bool IsHTTPS(std::string_view url);

// Where the answer `easy` just received sends the request on: the absolute URL of its Location
// when its status is 301, 302, 303, 307 or 308 (libcurl resolves a relative one); "" otherwise.
// Redirects are followed by the caller, hop by hop, so that each hop gets its own route.
std::string RedirectTarget(CURL* easy);

// The most redirects one request follows.
inline constexpr int kMaxRedirects = 10;

// The status line of an answer ("HTTP/1.1 404 Not Found\r\n"): what follows the version, and for
// an answer without a reason phrase (HTTP/2 and later, a terse server) the code's own text
// ("404 Not Found").
std::string StatusText(std::string_view status_line, long code);

// Runs `easy` to its end on a multi handle of its own (so that every descriptor is close-on-exec,
// which curl_easy_perform's hidden one is not); the easy handle keeps its results after.
CURLcode Perform(CURL* easy);

}  // namespace tavik::transfer::internal
