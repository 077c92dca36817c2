/*
 * Chooses the route of each request from the proxy variables and keeps proxy credentials out of
 * what is shown. SelectProxy parses the target URL and takes the scheme's proxy variable. It sends
 * loopback and NO_PROXY-exempt hosts direct, and otherwise turns the variable's value into a URL
 * libcurl takes. It records in a ProxyRoute why it chose that route, and Describe turns that
 * record into a sentence. libcurl's URL parser is used only to check a finished proxy URL; the
 * rest is local string and address parsing.
 */
#include "transfer/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"

namespace tavik::transfer {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The first non-empty value of the two variables, with its name.
std::pair<std::string, std::string> FirstSet(const ProxyEnvironment& env, std::string_view upper,
                                             std::string_view lower) {
  // The upper-case name is tried first, and an empty value counts as unset; with HTTPS_PROXY empty
  // and https_proxy set, the latter is returned.
  for (std::string_view name : {upper, lower}) {
    auto it = env.find(std::string(name));
    if (it != env.end() && !it->second.empty()) return {it->first, it->second};
  }
  return {};
}

// An address in the form it is compared in: IPv4 (also when written as an IPv4-mapped IPv6
// address) in the first four bytes, or IPv6.
struct IP {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<IP> ParseIP(const std::string& text) {
  IP ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), ip.bytes.begin())) {
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), ip.bytes.begin());
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
    ip.v4 = true;
  }
  return ip;
}

bool IsLoopback(const IP& ip) {
  // Any 127.x.x.x address, or ::1 alone.
  if (ip.v4) return ip.bytes[0] == 127;
  constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kOne;
}

bool SameIP(const IP& a, const IP& b) { return a.v4 == b.v4 && a.bytes == b.bytes; }

bool InRange(const IP& ip, const IP& net, int bits) {
  if (ip.v4 != net.v4) return false;
  // Whole bytes are compared until fewer than eight bits remain. For /20, bytes 0 and 1 are
  // compared fully and byte 2 under the mask 0xf0. Zero bits match every address of the same
  // family.
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((ip.bytes[static_cast<std::size_t>(i)] & mask) !=
        (net.bytes[static_cast<std::size_t>(i)] & mask)) {
      return false;
    }
  }
  return true;
}

// "<host>:<port>" or "[<v6>]:<port>" split as Go's net.SplitHostPort does: nullopt without a
// port separator, or with colons in an unbracketed host.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  // "[::1]:80" gives "::1" and "80"; "[::1]" has no port separator and gives nullopt.
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  // The last colon separates the port, so "host:80" splits. "::1" (a colon before the last one)
  // and "host" (no colon) give nullopt.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || s.substr(0, colon).find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

// A host and port from the authority of a URL (user information dropped, brackets of an IPv6
// address removed); nullopt when it has no host or a malformed one.
struct HostPort {
  std::string host;
  std::string port;  // "" when the URL names none
};

std::optional<HostPort> ParseAuthority(std::string_view authority) {
  // Everything up to the last '@' is user information, so a password holding '@' is dropped whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  HostPort hp;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      hp.port = rest.substr(1);
    }
  } else {
    // Unbracketed, the first colon starts the port and any further colon fails, which refuses a
    // bare IPv6 address. "host:" leaves the port empty, the same as naming none.
    auto colon = authority.find(':');
    hp.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hp.port = authority.substr(colon + 1);
      if (hp.port.find(':') != std::string::npos) return std::nullopt;
    }
  }
  if (hp.host.empty()) return std::nullopt;
  // Control characters, space, DEL and URL delimiters are refused in the host.
  for (char c : hp.host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f ||
        std::string_view("\"<>\\^`{|}/?#@").find(c) != std::string::npos) {
      return std::nullopt;
    }
  }
  if (!hp.port.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
    // The port must be all digits and in 1 to 65535, so "0", "+80" and "65536" fail.
    if (ec != std::errc() || end != hp.port.data() + hp.port.size() || port < 1 || port > 65535) {
      return std::nullopt;
    }
  }
  return hp;
}

// The scheme (lower case) and the authority of an absolute URL.
std::optional<std::pair<std::string, std::string_view>> SchemeAndAuthority(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  return std::pair{Lower(url.substr(0, sep)), rest.substr(0, rest.find_first_of("/?#"))};
}

// A proxy variable's value as libcurl takes it, or why it is not a proxy URL. A value without a
// scheme is an http proxy ("proxy.corp:3128").
std::optional<std::string> CurlProxyURL(std::string_view value, std::string* why) {
  value = base::TrimSpace(value);
  std::string scheme = "http";
  std::string_view rest = value;
  // Without "://" the whole value is the authority of an http proxy.
  if (auto sep = value.find("://"); sep != std::string_view::npos) {
    scheme = Lower(value.substr(0, sep));
    rest = value.substr(sep + 3);
  }
  std::string port;
  if (scheme == "http") {
    port = "80";
  } else if (scheme == "https") {
    port = "443";
  } else if (scheme == "socks5" || scheme == "socks5h") {
    // socks5 is written as socks5h, so the proxy resolves host names.
    scheme = "socks5h";
    port = "1080";
  } else {
    *why = fmt::format("unsupported proxy scheme \"{}\"", scheme);
    return std::nullopt;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto hp = ParseAuthority(authority);
  if (!hp) {
    *why = "no valid host and port in it";
    return std::nullopt;
  }
  std::string userinfo;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(authority.substr(0, at)) + "@";
  }
  std::string host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
  std::string url =
      fmt::format("{}://{}{}:{}", scheme, userinfo, host, hp->port.empty() ? port : hp->port);
  // What libcurl itself refuses (a space in the password, a character it does not take in a host
  // name) is refused here, by its parser, before the value can reach libcurl's error texts.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) {
    *why = "out of memory";
    return std::nullopt;
  }
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
      rc != CURLUE_OK) {
    *why = fmt::format("not a proxy URL libcurl takes: {}", curl_url_strerror(rc));
    return std::nullopt;
  }
  return url;
}

// The NO_PROXY entry that exempts `host` (lower case, no brackets) on `port`; nullopt when none.
std::optional<std::string> NoProxyMatch(std::string_view list, const std::string& host,
                                        const std::string& port) {
  const std::optional<IP> ip = ParseIP(host);
  std::size_t start = 0;
  // The <= lets the entry after the final comma be read, and an empty list makes one empty pass.
  // Entries are trimmed and lowered, and empty ones are skipped.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = Lower(base::TrimSpace(list.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return entry;

    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIP(entry.substr(0, slash));
      std::string_view len_text = std::string_view(entry).substr(slash + 1);
      int bits = -1;
      auto [end, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), bits);
      if (net && ec == std::errc() && end == len_text.data() + len_text.size() && bits >= 0 &&
          bits <= (net->v4 ? 32 : 128)) {
        if (ip && InRange(*ip, *net, bits)) return entry;
        continue;
      }
    }

    std::string entry_host = entry;
    std::string entry_port;
    // "host:port" and "[v6]:port" limit the entry to that port, and a bracketed entry without a
    // port loses its brackets.
    if (auto split = SplitHostPort(entry)) {
      if (split->first.empty()) continue;  // ":80": no host, ignored
      entry_host = split->first;
      entry_port = split->second;
    } else if (entry.starts_with('[') && entry.ends_with(']')) {
      entry_host = entry.substr(1, entry.size() - 2);
    }
    auto port_ok = [&] { return entry_port.empty() || entry_port == port; };

    // An IP entry matches only the same address, with IPv4-mapped forms folded first.
    if (auto entry_ip = ParseIP(entry_host)) {
      if (ip && SameIP(*ip, *entry_ip) && port_ok()) return entry;
      continue;
    }
    if (entry_host.empty()) continue;
    // "*.example.com" is read as ".example.com", which matches subdomains only. "example.com" gets
    // a leading dot too but also matches the host itself. So "a.example.com" and "example.com"
    // match it, and "badexample.com" does not.
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    bool match_self = entry_host[0] != '.';
    if (match_self) entry_host.insert(0, ".");
    if ((host.ends_with(entry_host) ||
         (match_self && std::string_view(host) == std::string_view(entry_host).substr(1))) &&
        port_ok()) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace

ProxyEnvironment ProxyEnvironmentFromProcess() {
  ProxyEnvironment env;
  for (std::string_view name : kProxyVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    // Only the names in kProxyVariables are read, and an empty value is left out as if unset.
    if (value != nullptr && *value != '\0') env.emplace(name, value);
  }
  return env;
}

ProxyRoute SelectProxy(std::string_view url, const ProxyEnvironment& env) {
  ProxyRoute route;
  auto parts = SchemeAndAuthority(url);
  std::optional<HostPort> target = parts ? ParseAuthority(parts->second) : std::nullopt;
  // Anything but an http or https URL with a valid authority gets no proxy and the reason "url".
  if (!target || (parts->first != "http" && parts->first != "https")) {
    route.reason = "url";
    return route;
  }
  const bool https = parts->first == "https";
  auto [name, value] = https ? FirstSet(env, "HTTPS_PROXY", "https_proxy")
                             : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (value.empty()) {
    route.reason = "unset";
    route.match = https ? "HTTPS_PROXY or https_proxy" : "HTTP_PROXY or http_proxy";
    return route;
  }

  const std::string host = Lower(target->host);
  const std::string port = target->port.empty() ? (https ? "443" : "80") : target->port;
  // Loopback is checked before NO_PROXY and before the value is parsed. So localhost, 127.x and
  // ::1 never get a proxy, even when the variable is unusable. Only the exact name localhost
  // counts, in any case.
  if (auto ip = ParseIP(host); host == "localhost" || (ip && IsLoopback(*ip))) {
    route.reason = "loopback";
    return route;
  }
  auto [no_name, no_value] = FirstSet(env, "NO_PROXY", "no_proxy");
  if (auto entry = NoProxyMatch(no_value, host, port)) {
    route.reason = "no_proxy";
    route.variable = no_name;
    route.match = *entry;
    return route;
  }

  // The variable is recorded before the value is checked, so a refused route names it; match then
  // holds CurlProxyURL's reason, which Describe shows.
  std::string why;
  auto proxy = CurlProxyURL(value, &why);
  route.variable = name;
  if (!proxy) {
    route.reason = "invalid";
    route.match = why;
    return route;
  }
  route.proxy = *proxy;
  return route;
}

std::string ProxyRoute::Describe() const {
  // The proxy is shown through RedactProxyURL, so its credentials appear as ****.
  if (!Direct()) return fmt::format("via {} ({})", RedactProxyURL(proxy), variable);
  if (reason == "loopback") return "direct (localhost and loopback addresses are never proxied)";
  if (reason == "no_proxy") return fmt::format("direct ({}: {})", variable, match);
  if (reason == "unset") return fmt::format("direct (no {})", match);
  if (reason == "invalid") {
    return fmt::format("refused ({} cannot be used: {})", variable, match);
  }
  return "direct (the URL does not parse)";
}

std::optional<URLHost> SplitURL(std::string_view url) {
  auto parts = SchemeAndAuthority(url);
  if (!parts) return std::nullopt;
  auto hp = ParseAuthority(parts->second);
  if (!hp) return std::nullopt;
  URLHost out{.scheme = parts->first, .host = hp->host};
  if (!hp->port.empty()) {
    // stoi cannot fail here, since ParseAuthority accepted only 1 to 65535.
    out.port = std::stoi(hp->port);
  } else if (out.scheme == "http") {
    out.port = 80;
  } else if (out.scheme == "https") {
    out.port = 443;
  } else if (out.scheme == "socks5" || out.scheme == "socks5h") {
    out.port = 1080;
  } else {
    return std::nullopt;
  }
  return out;
}

bool HasCredentials(std::string_view value) {
  auto sep = value.find("://");
  std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  auto at = value.rfind('@');
  return at != std::string_view::npos && at >= start;
}

std::string RedactProxyURL(std::string_view value) {
  if (!HasCredentials(value)) return std::string(value);
  auto sep = value.find("://");
  std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  std::size_t at = value.rfind('@');
  std::string_view userinfo = value.substr(start, at - start);
  return fmt::format("{}{}{}", value.substr(0, start),
                     userinfo.find(':') == std::string_view::npos ? "****" : "****:****",
                     value.substr(at));
}

std::string MaskURLCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    const std::size_t start = pos + 3;
    const std::size_t end = std::min(text.find_first_of("/?#'\"`<>\r\n", start), text.size());
    const std::size_t at = text.substr(start, end - start).rfind('@');
    pos = start;
    // Without an '@', the search resumes just after this "://".
    if (at == std::string_view::npos) continue;
    std::string_view userinfo = text.substr(start, at);
    out.append(text.substr(copied, start - copied));
    out.append(userinfo.find(':') == std::string_view::npos ? "****" : "****:****");
    copied = start + at;  // the "@" is copied with what follows
    pos = copied;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tavik::transfer
