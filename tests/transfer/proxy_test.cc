#include "transfer/proxy.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace tavik::transfer {
namespace {

struct Case {
  const char* url;
  ProxyEnvironment env;
  const char* proxy;   // the route's proxy, "" for direct
  const char* reason;  // for direct routes
};

TEST(SelectProxyTest, ReadsTheVariablesAsGoDoes) {
  const ProxyEnvironment both = {{"HTTP_PROXY", "http://upper:1"},
                                 {"http_proxy", "http://lower:2"},
                                 {"HTTPS_PROXY", "http://upper-tls:3"},
                                 {"https_proxy", "http://lower-tls:4"}};
  const Case cases[] = {
      // The scheme's own variables, upper case first; no other variable names a proxy.
      {"http://api.example/x", both, "http://upper:1", ""},
      {"https://api.example/x", both, "http://upper-tls:3", ""},
      {"http://api.example/x", {{"http_proxy", "http://lower:2"}}, "http://lower:2", ""},
      {"HTTPS://api.example/x", {{"https_proxy", "http://lower-tls:4"}}, "http://lower-tls:4", ""},
      {"https://api.example/", {{"HTTP_PROXY", "http://p:1"}}, "", "unset"},
      {"http://api.example/", {{"HTTPS_PROXY", "http://p:1"}}, "", "unset"},
      {"https://api.example/", {{"ALL_PROXY", "http://p:1"}}, "", "unset"},
      {"https://api.example/", {}, "", "unset"},
      // Forms of the value: no scheme is http; default ports by scheme; path dropped; credentials
      // kept for libcurl; socks5 resolves names at the proxy.
      {"https://a.example/", {{"HTTPS_PROXY", "proxy.corp:3128"}}, "http://proxy.corp:3128", ""},
      {"https://a.example/", {{"HTTPS_PROXY", "http://proxy.corp"}}, "http://proxy.corp:80", ""},
      {"https://a.example/",
       {{"HTTPS_PROXY", "https://proxy.corp/"}},
       "https://proxy.corp:443",
       ""},
      {"https://a.example/", {{"HTTPS_PROXY", "socks5://10.1.1.1"}}, "socks5h://10.1.1.1:1080", ""},
      {"https://a.example/",
       {{"HTTPS_PROXY", "http://u%40x:p%3Aw@proxy.corp:8080"}},
       "http://u%40x:p%3Aw@proxy.corp:8080",
       ""},
      {"https://a.example/",
       {{"HTTPS_PROXY", "[2001:db8::7]:3128"}},
       "http://[2001:db8::7]:3128",
       ""},
      // What is not a proxy URL the client can use is refused (libcurl's own parser judges).
      {"https://a.example/", {{"HTTPS_PROXY", "ftp://proxy.corp:21"}}, "", "invalid"},
      {"https://a.example/", {{"HTTPS_PROXY", "http://bob:pa ss@proxy.corp:3128"}}, "", "invalid"},
      {"https://a.example/", {{"HTTPS_PROXY", "http://bob:pass@pro$xy.corp:3128"}}, "", "invalid"},
      {"https://a.example/", {{"HTTPS_PROXY", "http://proxy.corp:99999"}}, "", "invalid"},
      {"https://a.example/", {{"HTTPS_PROXY", "http://:3128"}}, "", "invalid"},
      // Never through a proxy: localhost and loopback addresses, whatever NO_PROXY says.
      {"https://localhost:8443/", {{"HTTPS_PROXY", "http://p:1"}}, "", "loopback"},
      {"http://LocalHost/", {{"HTTP_PROXY", "http://p:1"}}, "", "loopback"},
      {"https://127.0.0.1:8443/", {{"HTTPS_PROXY", "http://p:1"}}, "", "loopback"},
      {"https://127.10.0.3/", {{"HTTPS_PROXY", "http://p:1"}}, "", "loopback"},
      {"https://[::1]:8443/", {{"HTTPS_PROXY", "http://p:1"}}, "", "loopback"},
      {"https://[::ffff:127.0.0.1]/", {{"HTTPS_PROXY", "http://p:1"}}, "", "loopback"},
      {"https://localhost.example/", {{"HTTPS_PROXY", "http://p:1"}}, "http://p:1", ""},
      {"https://user@127.0.0.1/", {{"HTTPS_PROXY", "http://p:1"}}, "", "loopback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + std::string(" ") + (c.env.empty() ? "" : c.env.begin()->second));
    ProxyRoute r = SelectProxy(c.url, c.env);
    EXPECT_EQ(r.proxy, c.proxy);
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(SelectProxyTest, NoProxyForms) {
  struct NoProxyCase {
    const char* url;
    const char* no_proxy;
    bool direct;
  } cases[] = {
      {"https://api.example.com/", "*", true},
      {"https://api.example.com/", "other.org, *", true},
      // A name: itself and everything below it.
      {"https://example.com/", "example.com", true},
      {"https://api.example.com/", "example.com", true},
      {"https://api.EXAMPLE.com/", " Example.COM ", true},
      {"https://badexample.com/", "example.com", false},
      // A leading dot or "*.": only the names below it.
      {"https://api.example.com/", ".example.com", true},
      {"https://example.com/", ".example.com", false},
      {"https://a.b.example.com/", "*.example.com", true},
      {"https://example.com/", "*.example.com", false},
      // Ports: the URL's, or its scheme's.
      {"https://api.example.com/", "example.com:443", true},
      {"https://api.example.com:8443/", "example.com:443", false},
      {"http://api.example.com/", "api.example.com:80", true},
      {"https://api.example.com:8443/", "api.example.com:8443", true},
      // Addresses and ranges.
      {"https://192.0.2.7/", "192.0.2.7", true},
      {"https://192.0.2.8/", "192.0.2.7", false},
      {"https://192.0.2.7:8443/", "192.0.2.7:8443", true},
      {"https://192.0.2.7/", "192.0.2.7:8443", false},
      {"https://10.20.30.40/", "10.0.0.0/8", true},
      {"https://11.20.30.40/", "10.0.0.0/8", false},
      {"https://[::ffff:10.1.2.3]/", "10.0.0.0/8", true},
      {"https://[2001:db8::1]/", "2001:db8::/32", true},
      {"https://[2001:db9::1]/", "2001:db8::/32", false},
      {"https://[2001:db8::1]/", "2001:db8::1", true},
      {"https://[2001:db8::1]:8443/", "[2001:db8::1]:8443", true},
      {"https://[2001:db8::1]/", "[2001:db8::1]", true},
      // A range never matches a name; empty and host-less entries are skipped.
      {"https://api.example.com/", "10.0.0.0/8", false},
      {"https://api.example.com/", ",, :443 ,", false},
      {"https://api.example.com/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " NO_PROXY=" + c.no_proxy);
    ProxyRoute r = SelectProxy(c.url, {{"HTTPS_PROXY", "http://proxy:3128"},
                                       {"HTTP_PROXY", "http://proxy:3128"},
                                       {"NO_PROXY", c.no_proxy}});
    EXPECT_EQ(r.Direct(), c.direct) << r.Describe();
    if (c.direct) {
      EXPECT_EQ(r.reason, "no_proxy");
      EXPECT_EQ(r.variable, "NO_PROXY");
    }
  }
  // Upper case wins; the lower-case list applies when the upper one is unset or empty.
  ProxyEnvironment env = {
      {"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}};
  EXPECT_FALSE(SelectProxy("https://api.example.com/", env).Direct());
  env.erase("NO_PROXY");
  ProxyRoute r = SelectProxy("https://api.example.com/", env);
  EXPECT_TRUE(r.Direct());
  EXPECT_EQ(r.variable, "no_proxy");
  EXPECT_EQ(r.Describe(), "direct (no_proxy: example.com)");
}

TEST(SelectProxyTest, DescribesTheRouteWithCredentialsMasked) {
  ProxyRoute r =
      SelectProxy("https://api.example/", {{"HTTPS_PROXY", "http://alice:s3cret@proxy.corp:3128"}});
  EXPECT_EQ(r.proxy, "http://alice:s3cret@proxy.corp:3128");
  EXPECT_EQ(r.Describe(), "via http://****:****@proxy.corp:3128 (HTTPS_PROXY)");
  EXPECT_EQ(SelectProxy("https://api.example/", {}).Describe(),
            "direct (no HTTPS_PROXY or https_proxy)");
  EXPECT_EQ(SelectProxy("http://127.0.0.1/", {{"http_proxy", "p:1"}}).Describe(),
            "direct (localhost and loopback addresses are never proxied)");
  EXPECT_EQ(SelectProxy("https://a/", {{"https_proxy", "gopher://p"}}).Describe(),
            "refused (https_proxy cannot be used: unsupported proxy scheme \"gopher\")");
}

// libcurl's error texts quote the URL they reject, malformed as it is: whatever surrounds it, the
// user name and password do not survive.
TEST(MaskURLCredentialsTest, MasksCredentialsInLibraryTexts) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Unsupported proxy syntax in 'http://bob:pa ss@proxy.corp:3128': Malformed input to a URL "
       "function",
       "Unsupported proxy syntax in 'http://****:****@proxy.corp:3128': Malformed input to a URL "
       "function"},
      {"Unsupported proxy syntax in 'http://bob:s3cret@pro$xy.corp:3128': Bad hostname",
       "Unsupported proxy syntax in 'http://****:****@pro$xy.corp:3128': Bad hostname"},
      {"via \"socks5h://alice@10.0.0.1:1080\" and https://x:y@a/b@c then ftp://a:b@c\nnext@line",
       "via \"socks5h://****@10.0.0.1:1080\" and https://****:****@a/b@c then ftp://****:****@c\n"
       "next@line"},
      {"Failed to connect to proxy.corp port 3128: Connection refused",
       "Failed to connect to proxy.corp port 3128: Connection refused"},
      {"http://host/path?mail=a@b.example", "http://host/path?mail=a@b.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLCredentials(c.in), c.out) << c.in;
}

TEST(RedactProxyURLTest, MasksUserAndPasswordWherever) {
  struct {
    const char* in;
    const char* out;
    bool credentials;
  } cases[] = {
      {"http://proxy:3128", "http://proxy:3128", false},
      {"http://alice:pw@proxy:3128", "http://****:****@proxy:3128", true},
      {"http://alice@proxy:3128/", "http://****@proxy:3128/", true},
      {"alice:pw@proxy:3128", "****:****@proxy:3128", true},
      // A password with an unescaped "/" or "@": everything up to the last "@" goes.
      {"http://alice:p/w@proxy:3128", "http://****:****@proxy:3128", true},
      {"http://alice:p@w@proxy:3128", "http://****:****@proxy:3128", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactProxyURL(c.in), c.out);
    EXPECT_EQ(HasCredentials(c.in), c.credentials);
  }
}

TEST(ProxyEnvironmentTest, TakesTheSetAndNonEmptyVariables) {
  testing::ScopedEnv a("HTTPS_PROXY", "http://p:1");
  testing::ScopedEnv b("https_proxy", "");
  testing::ScopedEnv c("no_proxy", ".corp");
  testing::ScopedEnv d("HTTP_PROXY", std::nullopt);
  testing::ScopedEnv e("http_proxy", std::nullopt);
  testing::ScopedEnv f("NO_PROXY", std::nullopt);
  EXPECT_EQ(ProxyEnvironmentFromProcess(),
            (ProxyEnvironment{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".corp"}}));
}

}  // namespace
}  // namespace tavik::transfer
