#include "transfer/curl_http_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "testing/http_test_server.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/self_signed_cert.h"
#include "testing/temp_dir.h"
#include "transfer/connection_probe.h"

extern char** environ;

namespace tavik::transfer {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using TestServer = testing::HTTPTestServer;

// Keeps the host's proxy settings away from loopback tests.
class CurlHTTPClientTest : public ::testing::Test {
 protected:
  ScopedEnv proxies_[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                           {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                           {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                           {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
  // Declared before the clients so that clients close their connections first.
  TestServer server_;
};

TEST_F(CurlHTTPClientTest, ReturnsEveryStatusAsAResponse) {
  CurlHTTPClient client;
  auto r = client.Do({"GET", server_.URL("http", "/status/500"), "", {}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status_code, 500);
  EXPECT_EQ(r->status, "500 Internal Server Error");
  EXPECT_EQ(r->body, R"({"error":"oops"})");

  r = client.Do({"POST", server_.URL("http", "/status/201"), "{}", {}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, "201 Created");
  EXPECT_EQ(r->body, "");
}

// The final answer's Retry-After comes with the response, whatever the case of its name; one on
// a redirect does not.
TEST_F(CurlHTTPClientTest, KeepsTheFinalAnswersRetryAfter) {
  TestServer server(nullptr, [](httplib::Server& s) {
    s.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_header("retry-after", "Wed, 21 Oct 2015 07:28:00 GMT");
    });
    s.Get("/hop", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Retry-After", "999");
      res.set_redirect("/plain", 302);
    });
  });
  CurlHTTPClient client;
  struct Case {
    std::string path;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"/busy", 503, "Wed, 21 Oct 2015 07:28:00 GMT"}, {"/hop", 200, ""}, {"/plain", 200, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.Do({"GET", server.URL("http", c.path), "", {}}, {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status_code, c.status);
    EXPECT_EQ(r->retry_after, c.want);
  }
}

TEST_F(CurlHTTPClientTest, FollowsRedirects) {
  CurlHTTPClient client;
  struct Case {
    int code;
    std::string want_method;
    std::string want_body;
  } cases[] = {{302, "GET", ""}, {303, "GET", ""}, {307, "POST", "{\"a\":1}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = client.Do(
        {"POST", server_.URL("http", fmt::format("/redirect/{}", c.code)), "{\"a\":1}", {}}, {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_EQ(r->body, fmt::format("echo {} /moved", c.want_method));
    auto seen = server_.TakeSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].body, c.want_body);
  }
}

TEST_F(CurlHTTPClientTest, ReusesConnectionsAndServesThreadsAtOnce) {
  CurlHTTPClient client;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Do({"GET", server_.URL("http", "/a"), "", {}}, {}));
  }
  auto seen = server_.TakeSeen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
  EXPECT_EQ(seen[2].remote_port, seen[0].remote_port);

  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          std::string path = fmt::format("/t{}/{}", t, i);
          auto r = client.Do({"POST", server_.URL("http", path), path, {}}, {});
          if (r && r->body == "echo POST " + path) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(server_.TakeSeen().size(), 20u);
}

TEST_F(CurlHTTPClientTest, TimeOutCoversTheWholeExchange) {
  EXPECT_EQ(CurlHTTPClientOptions{}.timeout, 50s);
  CurlHTTPClientOptions options;
  options.timeout = 300ms;
  CurlHTTPClient client(options);
  auto start = std::chrono::steady_clock::now();
  auto r = client.Do({"GET", server_.URL("http", "/slow"), "", {}}, {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kTimeout));
  EXPECT_TRUE(
      r.error().Message().starts_with(fmt::format(R"(Get "{}": )", server_.URL("http", "/slow"))))
      << r.error().Message();
  EXPECT_LT(took, 5s);
}

TEST_F(CurlHTTPClientTest, StopTokenCancelsARequestInFlight) {
  CurlHTTPClient client;
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.Do({"GET", server_.URL("http", "/slow"), "", {}}, stop.get_token());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  EXPECT_EQ(r.error().Message(),
            fmt::format(R"(Get "{}": canceled)", server_.URL("http", "/slow")));
  EXPECT_LT(took, 5s);

  // A request whose stop is already requested is not sent.
  server_.TakeSeen();
  r = client.Do({"GET", server_.URL("http", "/a"), "", {}}, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  EXPECT_TRUE(server_.TakeSeen().empty());
}

TEST_F(CurlHTTPClientTest, FailuresBeforeAResponse) {
  CurlHTTPClient client;
  int closed_port = 0;
  {
    TestServer gone;
    closed_port = gone.port();
  }
  std::string url = fmt::format("http://127.0.0.1:{}/x", closed_port);
  auto r = client.Do({"POST", url, "{}", {}}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with(fmt::format(R"(Post "{}": )", url)))
      << r.error().Message();
  EXPECT_FALSE(r.error().Is(base::kTimeout));

  // Header text that would add lines to the request, or a name that is no header name.
  struct Case {
    Headers headers;
    std::string want;
  } cases[] = {
      {{{"X-A", "v\r\nX-Injected: 1"}}, R"(invalid header field value for "X-A")"},
      {{{"X-A", std::string("v\0w", 3)}}, R"(invalid header field value for "X-A")"},
      {{{"X A", "v"}}, R"(invalid header field name "X A")"},
      {{{"", "v"}}, R"(invalid header field name "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    r = client.Do({"GET", server_.URL("http", "/a"), "", c.headers}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              fmt::format(R"(Get "{}": {})", server_.URL("http", "/a"), c.want));
  }
  r = client.Do({"GET /b HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", server_.URL("http", "/a"), "", {}},
                {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().Message().ends_with("invalid method \"GET /b HTTP/1.1\\r\\nX-Injected: "
                                    "1\\r\\n\\r\\nGET\""))
      << r.error().Message();
  for (std::string scheme_url : {"ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(scheme_url);
    EXPECT_FALSE(client.Do({"GET", scheme_url, "", {}}, {}).has_value());
  }
  EXPECT_TRUE(server_.TakeSeen().empty());
}

TEST_F(CurlHTTPClientTest, UsesProxyFromTheEnvironment) {
  ScopedEnv proxy("http_proxy", server_.URL("http", ""));
  CurlHTTPClient client;
  auto r = client.Do({"GET", "http://backend.tavik-test.invalid/agent/key/", "", {}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto seen = server_.TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://backend.tavik-test.invalid/agent/key/");
  EXPECT_EQ(seen[0].Header("Host"), "backend.tavik-test.invalid");
}

// Upper-case HTTP_PROXY counts for http URLs (libcurl alone reads only http_proxy), the client's
// own variables replace the environment's, and loopback servers are reached directly.
TEST_F(CurlHTTPClientTest, ChoosesTheProxyFromTheVariablesAsGoDoes) {
  const std::string proxy = server_.URL("http", "");
  {
    ScopedEnv upper("HTTP_PROXY", proxy);
    CurlHTTPClient client;
    auto r = client.Do({"GET", "http://backend.tavik-test.invalid/a", "", {}}, {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto seen = server_.TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "http://backend.tavik-test.invalid/a");
  }
  CurlHTTPClientOptions options;
  options.proxy_environment = ProxyEnvironment{{"HTTP_PROXY", proxy}};
  ScopedEnv other("http_proxy", "http://127.0.0.1:1");
  CurlHTTPClient client(options);
  auto r = client.Do({"GET", "http://backend.tavik-test.invalid/b", "", {}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  r = client.Do({"GET", server_.URL("http", "/status/200"), "", {}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto seen = server_.TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "http://backend.tavik-test.invalid/b");
  EXPECT_EQ(seen[1].target, "/status/200");
}

// Each hop of a redirect goes the way its own URL goes: a server reached directly (here a loopback
// one) that sends the request on to an outside name hands it to the proxy, and the credentials of
// the request go to neither the proxy nor the outside server.
TEST_F(CurlHTTPClientTest, ChoosesTheRouteAgainForEveryRedirect) {
  TestServer mirror(nullptr, [](httplib::Server& s) {
    s.Get("/package", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://cdn.tavik-test.invalid/package", 302);
    });
  });
  CurlHTTPClientOptions options;
  options.proxy_environment = ProxyEnvironment{{"HTTP_PROXY", server_.URL("http", "")}};
  CurlHTTPClient client(options);
  auto r = client.Do({.method = "GET",
                      .url = mirror.URL("http", "/package"),
                      .headers = {{"Authorization", "Bearer t0ken"}, {"X-Kept", "1"}}},
                     {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "echo GET http://cdn.tavik-test.invalid/package");
  auto seen = server_.TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://cdn.tavik-test.invalid/package");
  EXPECT_EQ(seen[0].Header("Authorization"), "<none>");
  EXPECT_EQ(seen[0].Header("X-Kept"), "1");
}

// A proxy variable libcurl would reject (its error text would quote the whole URL) fails the
// exchange naming the variable; neither the password nor the user appears in the error.
TEST_F(CurlHTTPClientTest, RefusesAnUnusableProxyWithoutShowingIt) {
  for (const char* value : {"http://bob:pa ss@proxy.corp:3128", "http://bob:s3cret@pro$xy:3128"}) {
    SCOPED_TRACE(value);
    CurlHTTPClientOptions options;
    options.proxy_environment = ProxyEnvironment{{"HTTPS_PROXY", value}};
    CurlHTTPClient client(options);
    auto r = client.Do({"GET", "https://api.tavik-test.invalid/x", "", {}}, {});
    ASSERT_FALSE(r.has_value());
    const std::string& message = r.error().Message();
    EXPECT_THAT(message, ::testing::HasSubstr("the proxy variable HTTPS_PROXY cannot be used"));
    for (const char* secret : {"pa ss", "s3cret", "bob"}) {
      EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr(secret)));
    }
  }
  // Through the probe, which hands libcurl the proxy as it is, libcurl's own text is masked.
  TLSProbe tls = ProbeTLS("https://api.tavik-test.invalid/", "http://bob:pa ss@proxy.corp:3128",
                          {"", FallbackRootsPEM()}, 2s);
  EXPECT_THAT(tls.error, ::testing::HasSubstr("****:****@proxy.corp"));
  EXPECT_THAT(tls.error, ::testing::Not(::testing::HasSubstr("pa ss")));
}

class CurlHTTPSTest : public CurlHTTPClientTest {
 protected:
  testing::TempDir dir_;
  testing::SelfSignedCert cert_ = testing::MakeSelfSignedCert(dir_.path().string());
  TestServer tls_server_{&cert_};
};

TEST_F(CurlHTTPSTest, VerifiesTheServerAgainstTheTrustedRoots) {
  std::string url = tls_server_.URL("https", "/agent/supervisor/");
  {
    CurlHTTPClientOptions options;
    options.ca_file = cert_.cert_file;
    CurlHTTPClient client(options);
    auto r = client.Do({"POST", url, "{}", {}}, {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->body, "echo POST /agent/supervisor/");
  }
  {
    // The system's roots do not know the test certificate.
    CurlHTTPClient client;
    auto r = client.Do({"POST", url, "{}", {}}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("certificate"), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(tls_server_.TakeSeen().size(), 1u);
}

TEST_F(CurlHTTPSTest, FallbackRootsServeWhenTheHostHasNone) {
  std::string url = tls_server_.URL("https", "/x");
  CurlHTTPClientOptions options;
  options.system_bundle_files = {dir_.Join("missing.pem"), dir_.Join("empty.pem")};
  testing::WriteFile(dir_.Join("empty.pem"), "");
  {
    options.fallback_roots = cert_.cert_pem;
    CurlHTTPClient client(options);
    auto r = client.Do({"GET", url, "", {}}, {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  {
    options.fallback_roots = FallbackRootsPEM();
    CurlHTTPClient client(options);
    EXPECT_FALSE(client.Do({"GET", url, "", {}}, {}).has_value());
  }
  {
    // A system bundle, once present, is used instead of the fallback.
    options.system_bundle_files.push_back(cert_.cert_file);
    CurlHTTPClient client(options);
    EXPECT_TRUE(client.Do({"GET", url, "", {}}, {}).has_value());
  }
}

TEST(FallbackRootsTest, EmbedsAParsableBundle) {
  std::string_view pem = FallbackRootsPEM();
  std::size_t markers = 0;
  for (std::size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;
       ++at) {
    ++markers;
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  ASSERT_NE(bio, nullptr);
  std::size_t parsed = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++parsed;
    X509_free(cert);
  }
  BIO_free(bio);
  EXPECT_GE(parsed, 100u);
  EXPECT_EQ(parsed, markers);
}


// Resident memory of this process, in bytes.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Answers of any size: "/announced/<n>" announces and sends n bytes; "/chunked/<n>" sends n bytes
// without announcing a length; "/endless" never ends. The server sends from one buffer, so that
// only the client's memory shows in this process's.
void SizedRoutes(httplib::Server& s) {
  static const std::string kChunk(64 << 10, 'x');
  s.Get(R"(/announced/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = std::stoull(req.matches[1]);
    res.set_content_provider(n, "application/octet-stream",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               return sink.write(kChunk.data(), std::min(length, kChunk.size()));
                             });
  });
  s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    auto left = std::make_shared<std::size_t>(std::stoull(req.matches[1]));
    res.set_chunked_content_provider("application/octet-stream",
                                     [left](size_t, httplib::DataSink& sink) {
                                       if (*left == 0) {
                                         sink.done();
                                         return true;
                                       }
                                       std::size_t n = std::min(*left, kChunk.size());
                                       *left -= n;
                                       return sink.write(kChunk.data(), n);
                                     });
  });
  s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t, httplib::DataSink& sink) {
                                       return sink.write(kChunk.data(), kChunk.size());
                                     });
  });
}

class CurlHTTPClientLimitTest : public CurlHTTPClientTest {
 protected:
  TestServer sized_{nullptr, SizedRoutes};
};

TEST_F(CurlHTTPClientLimitTest, BodiesOverTheLimitFailTheExchange) {
  CurlHTTPClient client;
  constexpr std::size_t kLimit = 256 << 10;
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/announced/262144", true},   // exactly the limit
      {"/chunked/262144", true},
      {"/announced/262145", false},  // refused on the announced length
      {"/chunked/262145", false},    // refused while it arrives
      {"/endless", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HTTPRequest request{.method = "GET", .url = sized_.URL("http", c.path), .max_body = kLimit};
    auto start = std::chrono::steady_clock::now();
    auto r = client.Do(request, {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->body.size(), kLimit);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kBodyTooLarge));
    EXPECT_EQ(r.error().Message(),
              fmt::format(R"(Get "{}": response body exceeds the limit of 262144 bytes)",
                          request.url));
  }
}

// A huge or endless answer to an API call is cut at the API's limit: memory stays flat instead
// of growing with the answer until the time-out.
TEST_F(CurlHTTPClientLimitTest, MemoryStaysFlatOnHugeAnswers) {
  CurlHTTPClient client;
  ASSERT_TRUE(client.Do({.method = "GET", .url = sized_.URL("http", "/chunked/1000")}, {}));
  for (std::string path : {"/announced/335544320", "/chunked/335544320", "/endless"}) {
    SCOPED_TRACE(path);
    std::size_t before = ResidentBytes();
    auto r = client.Do({.method = "GET", .url = sized_.URL("http", path)}, {});
    std::size_t after = ResidentBytes();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kBodyTooLarge)) << r.error().Message();
    RecordProperty("resident_kib" + path, fmt::format("{} -> {}", before >> 10, after >> 10));
    // Well over the limit itself: a sanitizer build keeps freed buffers in quarantine.
    EXPECT_LT(after, before + 16 * kMaxAPIBody)
        << "resident memory grew from " << before << " to " << after << " bytes";
  }
}

// Records what reaches it, refusing statuses other than `accepted` or failing its writes.
class RecordingSink : public BodySink {
 public:
  explicit RecordingSink(int accepted, bool fail_writes = false)
      : accepted_(accepted), fail_writes_(fail_writes) {}
  bool Accept(int status_code) override {
    statuses.push_back(status_code);
    return status_code == accepted_;
  }
  base::Status Write(std::string_view data) override {
    if (fail_writes_) return base::Fail(base::Error("disk full"));
    body.append(data);
    return {};
  }
  std::vector<int> statuses;
  std::string body;

 private:
  int accepted_;
  bool fail_writes_;
};

TEST_F(CurlHTTPClientTest, SinksHearOnlyTheFinalAnswer) {
  CurlHTTPClient client;
  RecordingSink accepting(200);
  auto r = client.Send({.method = "POST", .url = server_.URL("http", "/redirect/302")}, accepting,
                       {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(accepting.statuses, std::vector<int>{200});
  EXPECT_EQ(accepting.body, "echo GET /moved");

  // A refused status is returned as an answer, with nothing of its body written.
  RecordingSink refusing(200);
  r = client.Send({.method = "GET", .url = server_.URL("http", "/status/500")}, refusing, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status_code, 500);
  EXPECT_EQ(refusing.statuses, std::vector<int>{500});
  EXPECT_EQ(refusing.body, "");

  // An empty body is still announced; a failing sink fails the exchange with its error.
  RecordingSink empty(201);
  ASSERT_TRUE(client.Send({.method = "POST", .url = server_.URL("http", "/status/201")}, empty, {}));
  EXPECT_EQ(empty.statuses, std::vector<int>{201});
  RecordingSink failing(200, true);
  std::string url = server_.URL("http", "/a");
  r = client.Send({.method = "GET", .url = url}, failing, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), fmt::format(R"(Get "{}": disk full)", url));
}

// A redirect from https may only lead to https: a 307 or 308 would resend the request's body,
// secrets and all, in clear.
TEST_F(CurlHTTPSTest, NeverFollowsARedirectFromHTTPSToHTTP) {
  TestServer redirecting(&cert_, [this](httplib::Server& s) {
    s.Post("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.URL("http", "/moved"), 307);
    });
    s.Post("/to-https", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/moved", 307);
    });
  });
  CurlHTTPClientOptions options;
  options.ca_file = cert_.cert_file;
  CurlHTTPClient client(options);

  auto r = client.Do({"POST", redirecting.URL("https", "/to-https"), R"({"secret":1})", {}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "echo POST /moved");

  r = client.Do({"POST", redirecting.URL("https", "/to-http"), R"({"secret":1})", {}}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with(
      fmt::format(R"(Post "{}": )", redirecting.URL("https", "/to-http"))))
      << r.error().Message();
  EXPECT_TRUE(server_.TakeSeen().empty());  // the plain server never saw the body

  // From http, a redirect to https is an upgrade and is followed.
  TestServer upgrading(nullptr, [&](httplib::Server& s) {
    s.Get("/up", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(redirecting.URL("https", "/moved"), 302);
    });
  });
  r = client.Do({"GET", upgrading.URL("http", "/up"), "", {}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "echo GET /moved");
}

// The descriptors of this process that are sockets of the client: every Unix socket (the test
// servers have none) and every TCP socket whose local port is not one of `server_ports`.
std::vector<int> ClientSockets(const std::vector<int>& server_ports) {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family == AF_INET) {
      int port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
      if (std::find(server_ports.begin(), server_ports.end(), port) != server_ports.end()) {
        continue;
      }
    }
    fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// No socket of the client may reach a program that another thread starts meanwhile.
TEST_F(CurlHTTPClientTest, EverySocketIsCloseOnExec) {
  CurlHTTPClient client;
  auto all_close_on_exec = [&](const char* when) {
    auto fds = ClientSockets({server_.port()});
    for (int fd : fds) {
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket " << fd << " " << when;
    }
    return fds.size();
  };
  std::size_t before = all_close_on_exec("before");
  std::jthread slow([&] { (void)client.Do({"GET", server_.URL("http", "/slow"), "", {}}, {}); });
  ASSERT_TRUE(server_.AwaitSeen(1));
  EXPECT_GT(all_close_on_exec("during an exchange"), before);
  server_.Release();
  slow.join();
  all_close_on_exec("with a kept connection");
}

// Tests that need a host of their own (its name resolution, a server of Debian's) run this
// executable again in a namespace sandbox, where only the "DISABLED_InSandbox" test `name` runs.
constexpr char kInSandboxVariable[] = "TAVIK_TRANSFER_TEST_IN_SANDBOX";

bool InSandbox() { return std::getenv(kInSandboxVariable) != nullptr; }

// Runs `setup` (bash, as root in the sandbox), then the test `name` of this executable there.
void RunInSandbox(const std::string& setup, const std::string& name) {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  testing::Sandbox sb(setup +
                          "\nexec \"$TEST_BIN\" --gtest_also_run_disabled_tests "
                          "--gtest_filter='*.DISABLED_InSandbox" +
                          name + "'\n",
                      {"TEST_BIN=" + self, std::string(kInSandboxVariable) + "=1"});
  auto status = sb.Wait(120s);
  ASSERT_TRUE(status.has_value()) << "timed out\n" << sb.Output();
  EXPECT_EQ(*status, 0) << sb.Output();
  EXPECT_NE(sb.Output().find("[  PASSED  ] 1 test"), std::string::npos) << sb.Output();
  // The inner test's figures.
  std::istringstream lines(sb.Output());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("measured: ")) std::cout << line << '\n';
  }
}

bool NGHTTPDAvailable(std::string* why) {
  if (!testing::Sandbox::Available(why)) return false;
  if (::access("/usr/sbin/nghttpd", X_OK) != 0 && ::access("/usr/bin/nghttpd", X_OK) != 0) {
    *why = "nghttpd is missing (scripts/install-deps.sh installs nghttp2-server)";
    return false;
  }
  return true;
}

// A name lookup that never gets an answer ends neither a time-out nor a stop late: curl's resolver
// thread is left to finish on its own.
TEST_F(CurlHTTPClientTest, StopAndTimeOutEndWithinASecondOfALookupThatNeverAnswers) {
  std::string why;
  if (!testing::Sandbox::Available(&why)) GTEST_SKIP() << why;
  // The name server answers nothing; the resolver would wait 5 s for it.
  RunInSandbox(R"(set -e
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:1\n' > "$SANDBOX_DIR/resolv.conf"
printf 'hosts: dns\n' > "$SANDBOX_DIR/nsswitch.conf"
mount --bind "$SANDBOX_DIR/resolv.conf" /etc/resolv.conf
mount --bind "$SANDBOX_DIR/nsswitch.conf" /etc/nsswitch.conf
set +e)",
               "LookupThatNeverAnswers");
}

TEST_F(CurlHTTPClientTest, DISABLED_InSandboxLookupThatNeverAnswers) {
  if (!InSandbox()) GTEST_SKIP() << "runs in the sandbox of its outer test";
  // The name server of the sandbox's resolv.conf: it takes the queries and never answers.
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dns, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  // Waits until a query for a name whose first label is `label` arrived (the lookup is running).
  auto await_query = [dns](std::string_view label) {
    std::string wire = std::string(1, static_cast<char>(label.size())) + std::string(label);
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end;) {
      pollfd p{dns, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::recv(dns, buf, sizeof buf, 0);
      if (n > 0 &&
          std::string_view(buf, static_cast<std::size_t>(n)).find(wire) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  CurlHTTPClient client;

  auto start = std::chrono::steady_clock::now();
  auto r = client.Do(
      {.method = "GET", .url = "http://timed-out.tavik-test.example/", .timeout = 300ms}, {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kTimeout)) << r.error().Message();
  EXPECT_LT(took, 1s);
  std::cout << "measured: a 300 ms time-out ended after " << took / 1ms << " ms\n";

  // The stop comes once the query reached the name server.
  std::stop_source stop;
  std::chrono::steady_clock::time_point stopped_at;
  std::jthread canceller([&] {
    if (!await_query("stopped")) return;
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  r = client.Do({.method = "GET", .url = "http://stopped.tavik-test.example/"}, stop.get_token());
  auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_TRUE(stop.stop_requested()) << "the lookup never reached the name server";
  took = ended - stopped_at;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().Message();
  EXPECT_LT(took, 1s);
  std::cout << "measured: a stop ended the exchange after " << took / 1ms << " ms\n";
  ::close(dns);
}

// HTTP/2 status lines carry no reason phrase; the answer's status text is the one of its code, as
// over HTTP/1.1. The server is Debian's nghttpd, which speaks nothing but HTTP/2.
TEST_F(CurlHTTPClientTest, HTTP2AnswersCarryTheStatusTextOfTheirCode) {
  std::string why;
  if (!NGHTTPDAvailable(&why)) GTEST_SKIP() << why;
  RunInSandbox("", "HTTP2");
}

TEST_F(CurlHTTPClientTest, DISABLED_InSandboxHTTP2) {
  if (!InSandbox()) GTEST_SKIP() << "runs in the sandbox of its outer test";
  testing::TempDir dir;
  testing::SelfSignedCert cert = testing::MakeSelfSignedCert(dir.path().string());
  testing::WriteFile(dir.path() / "docs/present.txt", "here");
  // The sandbox's network is its own: the port is free.
  std::string docs = "--htdocs=" + dir.Join("docs");
  const char* argv[] = {"nghttpd", "--address=127.0.0.1", docs.c_str(),
                        "8443",    cert.key_file.c_str(), cert.cert_file.c_str(),
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t server = -1;
  ASSERT_EQ(
      ::posix_spawnp(&server, "nghttpd", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{server};
  auto listening = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8443);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!listening() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(listening()) << "nghttpd did not start";

  CurlHTTPClientOptions options;
  options.ca_file = cert.cert_file;
  CurlHTTPClient client(options);
  struct Case {
    std::string path;
    int code;
    std::string status;
  } cases[] = {{"/present.txt", 200, "200 OK"}, {"/missing", 404, "404 Not Found"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.Do({.method = "GET", .url = "https://127.0.0.1:8443" + c.path}, {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status_code, c.code);
    EXPECT_EQ(r->status, c.status);
    // The connection check reads its answers' status lines the same way.
    HTTPProbe probe = ProbeHTTP("GET", "https://127.0.0.1:8443" + c.path, {},
                                {cert.cert_file, {}}, 10s);
    EXPECT_EQ(probe.error, "");
    EXPECT_EQ(probe.status, c.status);
  }
}

}  // namespace
}  // namespace tavik::transfer
