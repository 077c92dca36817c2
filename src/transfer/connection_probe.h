// One connection taken apart, for the connection diagnosis (-check): name resolution, the TCP
// connection, the proxy's tunnel with the TLS handshake and what the server presented, and one
// HTTP exchange with the headers a diagnosis reads. Each step has a time bound and is tried once.
// They go the way the product's client goes: the proxy given (a ProxyRoute's), the same trusted
// roots, TLS 1.2 at least, every socket close-on-exec. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/proxy.h"

namespace tavik::transfer {

struct ResolveResult {
  std::vector<std::string> addresses;  // numeric, IPv4 and IPv6, in the resolver's order
  std::string error;                   // why there are none; "" when there are
};
// Looks `host` up (names and numeric addresses) through the system's resolver.
[[nodiscard]] ResolveResult Resolve(const std::string& host, std::chrono::milliseconds timeout);

struct ConnectResult {
  std::string address;  // the one that accepted; "" when none did
  std::chrono::milliseconds elapsed{0};
  std::string error;  // each address's failure, "" on success
};
// Connects to `port` of the addresses until one accepts, then closes the connection. The
// families take turns (the first address's first), and each attempt has 250 ms alone before the
// next starts beside it, so that an address that drops the connection silently does not take the
// whole time from the others. `timeout` bounds all of it; the error names each address's failure.
[[nodiscard]] ConnectResult ConnectTCP(const std::vector<std::string>& addresses, int port,
                                       std::chrono::milliseconds timeout);

// The trusted roots: a PEM file, or when it is empty the PEM text `fallback_roots`.
struct ProbeTrust {
  std::string trust_file;
  std::string_view fallback_roots;
};

struct Certificate {
  std::string subject;  // "O=Example, CN=api.example.com"
  std::string issuer;
  std::string not_after;  // "Jan 17 09:00:00 2027 GMT"
};

struct TLSProbe {
  std::string error;      // the connection, the tunnel or the handshake failed; "" when it ended
  int tunnel_status = 0;  // the proxy's answer to CONNECT; 0 without a tunnel or an answer
  std::string protocol;   // "TLSv1.3"
  std::vector<Certificate> chain;  // as the server sent it, its own certificate first
  // The chain checked against the trusted roots and the URL's host, as the product's client
  // checks it: 0 (X509_V_OK) when it passes, else OpenSSL's code and text.
  long verify_code = -1;
  std::string verify_error;
  // The chain leads to no trusted root (unknown issuer, self-signed, untrusted root).
  bool untrusted_root = false;
};
// Connects to the host of the https `url` (through `proxy` when not empty: libcurl's form, see
// ProxyRoute), completes the TLS handshake whatever the certificate, and reports it.
[[nodiscard]] TLSProbe ProbeTLS(const std::string& url, const std::string& proxy,
                                const ProbeTrust& trust, std::chrono::milliseconds timeout);

struct HTTPProbe {
  std::string error;      // no answer came; "" when one did
  int tunnel_status = 0;  // as for TLSProbe
  int status_code = 0;
  std::string status;  // "200 OK" (the reason phrase when the server sent one)
  std::string date;    // the Date header of the final answer; "" when none
  std::optional<std::uint64_t> content_length;
  std::chrono::milliseconds elapsed{0};
};
// Sends `method` ("GET" or "HEAD") to `url` as the product's client would (redirects followed,
// each hop through the proxy `environment` chooses for its own URL, the server verified), reads
// the final answer's status and headers and stops before its body.
[[nodiscard]] HTTPProbe ProbeHTTP(const std::string& method, const std::string& url,
                                  const ProxyEnvironment& environment, const ProbeTrust& trust,
                                  std::chrono::milliseconds timeout);

// True for OpenSSL verification codes that mean the chain leads to no trusted root.
[[nodiscard]] bool IsUntrustedRoot(long verify_code);

}  // namespace tavik::transfer
