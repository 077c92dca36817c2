/*
 * Exercises SendRequest, which picks a base URL from the environment name or an override variable,
 * adds JSON headers and canonicalises the caller's headers. It also logs the body with secrets
 * masked and hands the request to an HTTP client. The first fixture records requests in a fake
 * client. The second sends them through the curl client to a loopback test server to see what
 * arrives on the wire.
 */
#include "api/send_request.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "testing/fake_http_client.h"
#include "testing/http_test_server.h"
#include "transfer/curl_http_client.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"

namespace tavik::api {
namespace {

using testing::ScopedEnv;

// Copied into std::string so the tests can build expected URLs with +.
const std::string kProd(build::kAPIBaseURLProd);
const std::string kDev(build::kAPIBaseURLDev);

class SendRequestTest : public ::testing::Test {
 protected:
  // Calls SendRequest with the fake client first and an empty second argument, so client_ records
  // every call.
  base::Result<HTTPResponse> Send(std::string_view env, std::string_view method,
                                  std::string_view url, std::string_view body = "",
                                  const Headers& headers = {}) {
    return SendRequest(client_, {}, env, method, url, body, headers);
  }
  std::string LastURL() {
    auto requests = client_.Requests();
    return requests.empty() ? "" : requests.back().url;
  }

  // Unsets the override for every test, so the base URL follows the environment name unless a test
  // sets the variable.
  ScopedEnv no_override_{std::string(kBaseURLEnvVar), std::nullopt};
  testing::FakeHTTPClient client_;
};

TEST_F(SendRequestTest, BaseURLFollowsTheEnvironmentName) {
  ASSERT_NE(kProd, kDev);
  struct Case {
    std::string env;
    std::string want;
  } cases[] = {{"DEV", kDev},   {"", kProd},     {"dev", kProd},
               {" DEV", kProd}, {"DEV ", kProd}, {"PROD", kProd}};
  // Only the exact text "DEV" selects the development URL. Case and surrounding spaces are not
  // normalised, and any other name, including an empty one, gives production.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    EXPECT_EQ(BaseURL(c.env), c.want);
    ASSERT_TRUE(Send(c.env, "POST", "/agent/supervisor/config/"));
    EXPECT_EQ(LastURL(), c.want + "/agent/supervisor/config/");
  }
}

// The variable is read on each call, so setting it after the fixture is built still takes effect.
// A non-empty value wins over any environment name, and an empty value falls back to the name.
TEST_F(SendRequestTest, OverrideIsReadAtEveryRequest) {
  {
    ScopedEnv env(std::string(kBaseURLEnvVar), "http://127.0.0.1:8080/api");
    for (std::string_view name : {"DEV", ""}) {
      ASSERT_TRUE(Send(name, "GET", "/agent/key/"));
      EXPECT_EQ(LastURL(), "http://127.0.0.1:8080/api/agent/key/");
    }
  }
  {
    // Plain concatenation: a trailing slash gives a doubled one.
    ScopedEnv env(std::string(kBaseURLEnvVar), "http://127.0.0.1:8080/api/");
    ASSERT_TRUE(Send("", "GET", "/agent/key/"));
    EXPECT_EQ(LastURL(), "http://127.0.0.1:8080/api//agent/key/");
  }
  {
    ScopedEnv env(std::string(kBaseURLEnvVar), "");
    ASSERT_TRUE(Send("DEV", "GET", "/agent/key/"));
    EXPECT_EQ(LastURL(), kDev + "/agent/key/");
  }
}

TEST_F(SendRequestTest, FullURLsAreSentUnchanged) {
  ScopedEnv env(std::string(kBaseURLEnvVar), "http://127.0.0.1:8080/api");
  // Both URLs carry a scheme and are sent exactly as given, doubled slash included, even with the
  // override set.
  for (std::string url : {"https://example.test/x?y=1", "http://example.test:81//a"}) {
    ASSERT_TRUE(Send("DEV", "GET", url));
    EXPECT_EQ(LastURL(), url);
  }
}

TEST_F(SendRequestTest, SendsJSONHeadersAndCanonicalCallerHeaders) {
  ASSERT_TRUE(Send("", "PATCH", "/agent/supervisor/1/", R"({"a":1})",
                   {{"TAVIK_SUPERVISOR_VERSION", "1.6.6"},
                    {"authorization", "Bearer t"},
                    {"content-type", "text/plain"}}));
  auto requests = client_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  // Names are canonicalised: the first letter and each letter after a dash are upper-cased and the
  // rest lower-cased. Underscores do not separate words, so "TAVIK_SUPERVISOR_VERSION" becomes
  // "Tavik_supervisor_version". The caller's Content-Type replaces the JSON default, and Accept is
  // added.
  Headers want = {{"Accept", "application/json"},
                  {"Authorization", "Bearer t"},
                  {"Content-Type", "text/plain"},
                  {"Tavik_supervisor_version", "1.6.6"}};
  EXPECT_EQ(requests[0].headers, want);
}

TEST_F(SendRequestTest, LogsTheBodyMaskedAndSendsItUnmasked) {
  testing::LogCapture capture;
  const std::string secret = "abcdefghijklmnopqrstuvwxyz123456";
  const std::string body = R"({"secret_key":")" + secret + R"(","name":"x"})";
  ASSERT_TRUE(Send("DEV", "POST", "/agent/deploy/", body));
  EXPECT_EQ(client_.Requests().back().body, body);
  auto lines = capture.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" api INF "), std::string::npos) << lines[0];
  // The 32-character secret is logged as 27 stars followed by its last five characters, while the
  // other members stay readable.
  EXPECT_TRUE(lines[0].ends_with(
      fmt::format("api: Sending request to {}/agent/deploy/ with method POST and body "
                  "{{\"secret_key\":\"{}23456\",\"name\":\"x\"}}",
                  kDev, std::string(27, '*'))))
      << lines[0];
}

// An empty method, a method containing a space, and a URL with an unclosed bracketed host all fail
// while the request is built, so nothing reaches the client.
TEST_F(SendRequestTest, RequestThatCannotBeBuiltFailsBeforeSending) {
  struct Case {
    std::string method;
    std::string url;
    std::string want_prefix;
  } cases[] = {
      {"BAD METHOD", "http://127.0.0.1/x",
       R"(error while creating request: invalid method "BAD METHOD")"},
      {"", "http://127.0.0.1/x", R"(error while creating request: invalid method "")"},
      {"GET", "http://[::1/x", R"(error while creating request: parse "http://[::1/x": )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto r = Send("", c.method, c.url);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix)) << r.error().Message();
  }
  EXPECT_TRUE(client_.Requests().empty());
}

TEST_F(SendRequestTest, ReturnsClientResultsUnchanged) {
  // A 500 answer is a successful result: HTTP error statuses are not turned into failures.
  client_.SetResult(HTTPResponse{500, "500 Internal Server Error", "oops"});
  auto r = Send("", "GET", "/x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status_code, 500);
  EXPECT_EQ(r->status, "500 Internal Server Error");
  EXPECT_EQ(r->body, "oops");

  // A transport failure comes back with its message and its kTimeout kind unchanged.
  client_.SetResult(base::Fail(base::Error(R"(Get "http://x/": timed out)", &base::kTimeout)));
  r = Send("", "GET", "/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), R"(Get "http://x/": timed out)");
  EXPECT_TRUE(r.error().Is(base::kTimeout));
}

// SendRequest through the product's client to a loopback server, with the host's proxy settings
// kept away.
class SendRequestOverHTTPTest : public ::testing::Test {
 protected:
  // Both spellings of each proxy variable are unset, so curl connects straight to the loopback
  // server.
  ScopedEnv proxies_[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                           {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                           {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                           {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
  testing::HTTPTestServer server_;
};

TEST_F(SendRequestOverHTTPTest, DeliversMethodBodyAndCanonicalHeaders) {
  transfer::CurlHTTPClient client;
  struct Case {
    std::string method;
    std::string body;
    std::string want_length;
  } cases[] = {
      {"POST", R"({"mac_address":"aa:bb"})", "23"},
      {"POST", "", "0"},
      {"POST", std::string(1100000, 'x'), "1100000"},  // over curl's threshold for "Expect"
      {"PATCH", R"({"status":1})", "12"},
      {"GET", "", "<none>"},
      {"DELETE", "", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} with {} bytes", c.method, c.body.size()));
    auto r = SendRequest(client, {}, "", c.method, server_.URL("http", "/agent/x/?a=1"), c.body,
                         {{"TAVIK_AGENT_KEY", "k"}, {"x-tavik-supervisor-version", "1.6.6"}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->status, "200 OK");
    // The server echoes the method and the path without its query, which shows the request reached
    // it.
    EXPECT_EQ(r->body, "echo " + c.method + " /agent/x/");
    auto seen = server_.TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, "/agent/x/?a=1");
    EXPECT_EQ(seen[0].body, c.body);
    // An empty POST still sends Content-Length 0, while GET and DELETE send none; no case, not
    // even the large body, may carry an Expect header.
    EXPECT_EQ(seen[0].Header("Content-Length"), c.want_length);
    EXPECT_EQ(seen[0].Header("Accept"), "application/json");
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].Header("Tavik_agent_key"), "k");
    EXPECT_EQ(seen[0].Header("X-Tavik-Supervisor-Version"), "1.6.6");
    EXPECT_EQ(seen[0].Header("Expect"), "<none>");
  }
}

// The overload without a client argument sends through the default client, and the override's path
// "/api/v1" is kept in front of the request path.
TEST_F(SendRequestOverHTTPTest, DefaultClientSendsToTheOverrideBaseURL) {
  ScopedEnv base(std::string(kBaseURLEnvVar), server_.URL("http", "/api/v1"));
  auto r = SendRequest({}, "DEV", "GET", "/agent/install/7/key/", "",
                       {{"TAVIK_SUPERVISOR_VERSION", "1.6.6"}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto seen = server_.TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/agent/install/7/key/");
  EXPECT_EQ(seen[0].Header("Tavik_supervisor_version"), "1.6.6");
}

}  // namespace
}  // namespace tavik::api
