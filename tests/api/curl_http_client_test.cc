/*
 * Drives CurlHTTPClient against real httplib servers on loopback, plain and TLS, and checks both
 * sides. TestServer records each request under a mutex for TakeSeen to drain, echoes method and
 * path on most routes, and keeps routes for fixed statuses, redirects and a "/slow" reply held
 * until Release. The fixture clears the proxy variables and owns one server; the HTTPS fixture
 * adds a self-signed certificate and a TLS server.
 */
#include "api/curl_http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/send_request.h"
#include "testing/scoped_env.h"
#include "testing/self_signed_cert.h"
#include "testing/temp_dir.h"

namespace tavik::api {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// What a test server saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  // Header names exactly as they arrived.
  std::vector<std::pair<std::string, std::string>> headers;
  // The client's source port; equal ports across requests show one kept-alive connection.
  int remote_port = 0;

  [[nodiscard]] std::string Header(std::string_view exact_name) const {
    for (const auto& [k, v] : headers) {
      if (k == exact_name) return v;
    }
    return "<none>";
  }
};

// An httplib server on 127.0.0.1, port 0, serving on its own thread until destroyed.
class TestServer {
 public:
  // A plain HTTP server, or an HTTPS one with the given certificate.
  explicit TestServer(const testing::SelfSignedCert* cert = nullptr) {
    if (cert != nullptr) {
      server_ =
          std::make_unique<httplib::SSLServer>(cert->cert_file.c_str(), cert->key_file.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    EXPECT_TRUE(server_->is_valid());
    // Idle kept-alive connections are closed after one second.
    server_->set_keep_alive_timeout(1);
    // Drops the peer and local address entries httplib adds to req.headers, which no client sent;
    // locks mu_ because handlers run on httplib's worker threads.
    auto record = [this](const httplib::Request& req) {
      Seen seen{req.method, req.target, req.body, {}, req.remote_port};
      for (const auto& [k, v] : req.headers) {
        if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
          seen.headers.emplace_back(k, v);
        }
      }
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
    };
    // The echo uses the path without the query, so "/agent/x/?a=1" echoes "/agent/x/".
    auto echo = [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("echo " + req.method + " " + req.path, "text/plain");
    };
    server_->Get("/status/500", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 500;
      res.set_content(R"({"error":"oops"})", "application/json");
    });
    server_->Post("/status/201", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 201;
    });
    for (int code : {302, 303, 307}) {
      server_->Post(fmt::format("/redirect/{}", code),
                    [record, code](const httplib::Request& req, httplib::Response& res) {
                      record(req);
                      res.set_redirect("/moved", code);
                    });
    }
    // Holds its worker for up to 10 s until Release sets released_; the predicate also covers
    // Release arriving before the wait.
    server_->Get("/slow", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::unique_lock lock(mu_);
      release_cv_.wait_for(lock, 10s, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // httplib tries the routes in the order they were added.
    server_->Get(".*", echo);
    server_->Post(".*", echo);
    server_->Patch(".*", echo);
    server_->Put(".*", echo);
    server_->Delete(".*", echo);
    // Binds to a port the system picks and keeps it for URL; a failed bind returns a value not
    // above 0.
    port_ = server_->bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is lost on a server that has not started listening yet, and httplib offers nothing
    // to wait on.
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }

  // Release first, so a handler still waiting on "/slow" returns and stop() and join need not wait
  // out the 10 s bound.
  ~TestServer() {
    Release();
    server_->stop();
    thread_.join();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string URL(std::string_view scheme, std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }
  std::vector<Seen> TakeSeen() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  // Lets "/slow" answer.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    release_cv_.notify_all();
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable release_cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
};

// Keeps the host's proxy settings away from loopback tests.
class CurlHTTPClientTest : public ::testing::Test {
 protected:
  // Each entry gives one proxy variable no value, in lower- and upper-case spellings, for the
  // fixture's lifetime.
  ScopedEnv proxies_[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                           {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                           {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                           {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
  // Declared before the clients so that clients close their connections first.
  TestServer server_;
};

TEST_F(CurlHTTPClientTest, DeliversMethodBodyAndCanonicalHeaders) {
  CurlHTTPClient client;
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
    // Header names go in as "TAVIK_AGENT_KEY" and "x-tavik-supervisor-version" and must arrive as
    // "Tavik_agent_key" and "X-Tavik-Supervisor-Version".
    auto r = SendRequest(client, {}, "", c.method, server_.URL("http", "/agent/x/?a=1"), c.body,
                         {{"TAVIK_AGENT_KEY", "k"}, {"x-tavik-supervisor-version", "1.6.6"}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_EQ(r->body, "echo " + c.method + " /agent/x/");
    auto seen = server_.TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, "/agent/x/?a=1");
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].Header("Content-Length"), c.want_length);
    EXPECT_EQ(seen[0].Header("Accept"), "application/json");
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].Header("Tavik_agent_key"), "k");
    EXPECT_EQ(seen[0].Header("X-Tavik-Supervisor-Version"), "1.6.6");
    // No Expect header even for the 1100000-byte body, so the client never waits for a 100
    // Continue.
    EXPECT_EQ(seen[0].Header("Expect"), "<none>");
  }
}

// A 500 and a 201 come back as values, not errors; status joins code and reason phrase.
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

// 302 and 303 turn the POST into a bodiless GET at "/moved", while 307 repeats the POST with its
// body; seen[1] is the redirected request.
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

// Three sequential GETs must share one source port; then four threads send five POSTs each through
// one client at once, and all 20 must echo their own path.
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
    // The jthreads join when this block ends, so ok is final before it is read.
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

// Default timeout is 50 s; with 300 ms against "/slow", the call must fail with kTimeout and the
// "Get "<url>": " prefix well under 5 s.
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

// Stop is requested after 100 ms while the client waits on "/slow"; the call must end early with
// kCanceled and exactly "Get "<url>": canceled".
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
    // Destroyed at the end of this scope, leaving its port with nothing listening.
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
  // A method holding CR LF would add request lines; it must be refused, with the control bytes
  // shown escaped in the message.
  r = client.Do({"GET /b HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", server_.URL("http", "/a"), "", {}},
                {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().Message().ends_with("invalid method \"GET /b HTTP/1.1\\r\\nX-Injected: "
                                    "1\\r\\n\\r\\nGET\""))
      << r.error().Message();
  // Schemes other than http and https must be refused.
  for (std::string scheme_url : {"ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(scheme_url);
    EXPECT_FALSE(client.Do({"GET", scheme_url, "", {}}, {}).has_value());
  }
  EXPECT_TRUE(server_.TakeSeen().empty());
}

// Through the proxy, a request for the unresolvable .invalid host arrives in absolute form: the
// target is the full URL and Host names the origin.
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

// SendRequest without a client must use the override base URL, so "/api/v1" prefixes
// "/agent/install/7/key/".
TEST_F(CurlHTTPClientTest, DefaultClientSendsToTheOverrideBaseURL) {
  ScopedEnv base(std::string(kBaseURLEnvVar), server_.URL("http", "/api/v1"));
  auto r = SendRequest({}, "DEV", "GET", "/agent/install/7/key/", "",
                       {{"TAVIK_SUPERVISOR_VERSION", "1.6.6"}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto seen = server_.TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/agent/install/7/key/");
  EXPECT_EQ(seen[0].Header("Tavik_supervisor_version"), "1.6.6");
}

// Built in order: a temporary directory, a self-signed certificate written there, then a TLS
// server using it.
class CurlHTTPSTest : public CurlHTTPClientTest {
 protected:
  testing::TempDir dir_;
  testing::SelfSignedCert cert_ = testing::MakeSelfSignedCert(dir_.path().string());
  TestServer tls_server_{&cert_};
};

// Trusting the certificate file through ca_file succeeds; the default client must fail the
// handshake, so only one request reaches the server.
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

// A missing and an empty bundle file both count as absent, so fallback_roots decides trust.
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
    // The embedded bundle lacks the test certificate, so the handshake fails.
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

// The count of BEGIN CERTIFICATE markers must equal the certificates OpenSSL reads, and there must
// be at least 100.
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
  // Reading stops at the end or at the first unparsable block, so a bad entry leaves parsed short
  // of markers.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++parsed;
    X509_free(cert);
  }
  BIO_free(bio);
  EXPECT_GE(parsed, 100u);
  EXPECT_EQ(parsed, markers);
}

}  // namespace
}  // namespace tavik::api
