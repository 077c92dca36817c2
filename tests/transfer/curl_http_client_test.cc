#include "transfer/curl_http_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testing/http_test_server.h"
#include "testing/scoped_env.h"
#include "testing/self_signed_cert.h"
#include "testing/temp_dir.h"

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

}  // namespace
}  // namespace tavik::transfer
