// Which way a request goes, straight to its server or through a proxy, as the usual environment
// variables say. They are read the way Go's net/http reads them, which is what operators of the
// agent's other programs know: for http URLs HTTP_PROXY, else http_proxy; for https URLs
// HTTPS_PROXY, else https_proxy (upper case wins, an empty value counts as unset; nothing else,
// ALL_PROXY included, names a proxy); NO_PROXY, else no_proxy, lists the exceptions; localhost and
// loopback addresses are never proxied. Pure functions, any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::transfer {

// The variables, in the order they are written and shown: upper case before lower case.
inline constexpr std::array<std::string_view, 6> kProxyVariables = {
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};

// Name → value of those of kProxyVariables that are set and not empty.
using ProxyEnvironment = std::map<std::string, std::string>;

// The proxy variables of this process's environment (set and not empty). Reads the environment:
// safe while nobody changes it.
[[nodiscard]] ProxyEnvironment ProxyEnvironmentFromProcess();

// The way one URL goes.
struct ProxyRoute {
  // The proxy as libcurl takes it: "<scheme>://[<user>:<password>@]<host>:<port>" with the port
  // always given (80, 443, 1080 by scheme when the variable names none; socks5 as socks5h, so that
  // the proxy resolves names, as Go's client has it do). Empty: straight to the server.
  std::string proxy;
  // The variable that named the proxy, or that holds the exception (NO_PROXY or no_proxy); empty
  // when none decided.
  std::string variable;
  // Why the request goes straight to its server: "loopback", "no_proxy" (`match` holds the entry),
  // "unset" (no variable for the URL's scheme), "url" (the URL itself does not parse). Empty when
  // through a proxy. "invalid": the variable's value is not a proxy URL the client can use (libcurl
  // would refuse it); `match` holds why, never the value, and the request is refused rather than
  // sent another way.
  std::string reason;
  std::string match;

  [[nodiscard]] bool Direct() const { return proxy.empty(); }
  // "via http://proxy.corp:3128 (HTTPS_PROXY)", "direct (NO_PROXY: .corp.example)", "direct (no
  // HTTPS_PROXY or https_proxy)", ... with credentials masked (RedactProxyURL).
  [[nodiscard]] std::string Describe() const;
};

// The way `url` goes under `env`. Pure.
//
// NO_PROXY entries are separated by commas, trimmed and compared without regard to case:
// "*" matches every host; "10.0.0.0/8" or "fd00::/8" a range; "192.0.2.7" or "[2001:db8::1]" an
// address; "example.com" the name and every name below it; ".example.com" and "*.example.com" only
// the names below it; any entry but "*" may end in ":<port>", and then matches only that port (the
// URL's, or 80/443 by its scheme).
[[nodiscard]] ProxyRoute SelectProxy(std::string_view url, const ProxyEnvironment& env);

// The parts of an absolute URL a connection needs.
struct URLHost {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 address
  int port = 0;        // the URL's, else 80 (http), 443 (https) or 1080 (socks5, socks5h)
};
// Nullopt when `url` has no scheme, no valid host, a bad port, or no port and a scheme without a
// default one.
[[nodiscard]] std::optional<URLHost> SplitURL(std::string_view url);

// True when the proxy URL `value` carries a user name or password.
[[nodiscard]] bool HasCredentials(std::string_view value);

// `value` with its user name and password each replaced by "****" ("http://****:****@proxy:3128");
// unchanged when it carries none. For logs and reports.
[[nodiscard]] std::string RedactProxyURL(std::string_view value);

// `text` (an error text of libcurl's, a log line) with the user name and password of every URL in
// it replaced as RedactProxyURL does: after each "://", everything up to the last "@" before the
// authority ends (at "/", "?", "#", a quote, "<", ">", a line break or the end) is taken for
// them, spaces included, since a malformed URL is exactly what shows in an error text. Masks too
// much rather than too little.
[[nodiscard]] std::string MaskURLCredentials(std::string_view text);

}  // namespace tavik::transfer
