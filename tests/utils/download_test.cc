/*
 * Tests DownloadFile against a loopback cpp-httplib server run on its own thread by the
 * DownloadTest fixture. Slow routes block on a shared flag, guarded by a mutex and condition
 * variable, until the test or TearDown releases them. The tests check file naming, streaming into
 * the named file, redirects, proxies taken from the environment, staged error messages,
 * cancellation and timeout, and refusal of an untrusted TLS certificate. Proxy variables are
 * cleared for each test by ScopedEnv members, and TearDown releases held handlers before stopping
 * the server. The file also checks that DownloadFileName picks names only for known extensions,
 * and that CloseBody logs a failing close.
 */
#include "utils/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "utils/transfer_test_helpers.h"

namespace tavik::utils {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using tavik::testing::ReadFile;
using tavik::testing::TempDir;
using tavik::testing::WriteFile;
using testing::LogCapture;

// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  // Only the pointer to `name` is kept, so it must outlive the object. String literals are used
  // throughout.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv, which can invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the earlier value, or unsets the variable if it was not set before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A loopback HTTP server whose slow handlers hold until released.
class DownloadTest : public ::testing::Test {
 protected:
  // The package is 3 MiB of seeded random bytes, so content comparisons catch any truncation or
  // reordering.
  void SetUp() override {
    package_.resize(3 << 20);
    std::mt19937 gen(3);
    for (auto& c : package_) c = static_cast<char>(gen());

    server_.Get("/pkg/agent.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/zip");
    });
    // The redirect target has a known extension, but the requested path "latest" does not.
    server_.Get("/pkg/latest", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/pkg/agent.zip", 302);
    });
    server_.Get("/missing.zip", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html>not found</html>", "text/html");
    });
    server_.Get("/broken.zip", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html>oops</html>", "text/html");
    });
    // The redirect points at a non-HTTP scheme, which must be refused even though it arrives
    // through a redirect.
    server_.Get("/to-file.zip", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname", 302);
    });
    // Announces 10000 bytes, sends 1000 and hangs up.
    server_.Get("/short.zip", [](const httplib::Request&, httplib::Response& res) {
      // Returning false after 1000 of the 10,000 announced bytes aborts the response, so the
      // client sees a body that breaks off.
      res.set_content_provider(10000, "application/zip",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(std::string(1000, 's').data(), 1000);
                                 return false;
                               });
    });
    // Sends 1000 bytes, then nothing until released.
    server_.Get("/stall.zip", [this](const httplib::Request&, httplib::Response& res) {
      // Holds the response open for up to Await's 10 s limit after its first chunk.
      res.set_chunked_content_provider("application/zip", [this](size_t, httplib::DataSink& sink) {
        sink.write(std::string(1000, 'p').data(), 1000);
        // Tests wait on this flag, so they act only once the body has begun.
        Notify(&first_bytes_sent_);
        HoldUntilReleased();
        sink.done();
        return true;
      });
    });
    // Answers only when released.
    server_.Get("/silent.zip", [this](const httplib::Request&, httplib::Response& res) {
      HoldUntilReleased();
      res.set_content("late", "application/zip");
    });
    // Anything else: what a proxy in front of the server would see.
    server_.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      // Under a proxy, the request target is the absolute URL, and the echoed Host shows which
      // host was asked for.
      res.set_content("proxied " + req.get_header_value("Host") + " " + req.target, "text/plain");
    });
    // One request per connection: the process-wide client keeps connections open, and a kept
    // one would hold stop() up.
    server_.set_keep_alive_max_count(1);
    // Binds to an ephemeral port, and URL() reads the chosen port back.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so TearDown must not overtake it.
    ASSERT_TRUE(tavik::testing::WaitFor([this] { return server_.is_running(); }));
  }

  // Handlers are released first, so any still holding can finish before stop() and join() wait on
  // them.
  void TearDown() override {
    Notify(&released_);
    server_.stop();
    thread_.join();
  }

  std::string URL(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  void Notify(bool* flag) {
    std::lock_guard lock(mu_);
    *flag = true;
    cv_.notify_all();
  }
  // Returns the flag's value. It returns false if 10 s pass without a Notify.
  bool Await(bool* flag) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return *flag; });
  }
  void HoldUntilReleased() { Await(&released_); }

  TempDir dir_;
  std::string package_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool first_bytes_sent_ = false;
  // These members clear the proxy variables for every test, so a proxy in the caller's environment
  // cannot intercept loopback requests. Their destructors restore the variables after TearDown.
  ScopedEnv no_http_proxy_{"http_proxy", std::nullopt};
  ScopedEnv no_all_proxy_{"ALL_PROXY", std::nullopt};
  ScopedEnv no_all_proxy_lower_{"all_proxy", std::nullopt};
};

// Only the last element after "/" is used, and only when it ends in ".zip", ".sh" or ".tar.gz"
// with that exact case.
TEST(DownloadFileNameTest, UsesTheLastURLElementOnlyForKnownExtensions) {
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://dl.example/agent/1.2.3/agent-darwin.zip", "agent-darwin.zip"},
      {"https://dl.example/x/install.sh", "install.sh"},
      {"https://dl.example/x/pkg.tar.gz", "pkg.tar.gz"},
      {"https://dl.example/x/pkg.tgz", "fallback.bin"},
      {"https://dl.example/x/agent.zip?sig=abc", "fallback.bin"},
      {"https://dl.example/get?file=agent.zip", "get?file=agent.zip"},  // no URL parsing
      {"https://dl.example/x/", "fallback.bin"},
      {"https://dl.example/x/agent.ZIP", "fallback.bin"},
      {"agent.zip", "agent.zip"},
      {"", "fallback.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(DownloadFileName(c.url, "fallback.bin"), c.want);
  }
}

TEST_F(DownloadTest, StreamsTheBodyIntoTheNamedFile) {
  // With mask 027, a file requested as 0666 comes out as 0640, which the mode check below relies
  // on.
  mode_t old_umask = ::umask(027);
  LogCapture logs;
  std::string dir = dir_.path().string();
  // The pre-existing 5 MiB file is longer than the download, so a leftover tail would show if the
  // file were not truncated.
  WriteFile(dir_.path() / "agent.zip", std::string(5 << 20, 'o'));  // longer: truncated
  auto path = DownloadFile({}, URL("/pkg/agent.zip"), "fallback.zip", dir);
  ::umask(old_umask);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, dir + "/agent.zip");
  // EXPECT_TRUE is used rather than EXPECT_EQ so that a failure does not print 3 MiB of bytes.
  EXPECT_TRUE(ReadFile(*path) == package_);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(logs.Contains("DOWNLOAD LOCATION: " + dir));
}

TEST_F(DownloadTest, FollowsRedirectsAndUsesTheFallbackName) {
  // The name comes from the requested URL, not from the redirect target. "latest" has no known
  // extension, so the fallback "agent.zip" is used.
  auto path = DownloadFile({}, URL("/pkg/latest"), "agent.zip", dir_.path().string());
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, dir_.Join("agent.zip"));
  EXPECT_TRUE(ReadFile(*path) == package_);
}

TEST_F(DownloadTest, TakesTheProxyFromTheEnvironment) {
  // The proxy is the test server itself. The host ends in ".invalid", so it cannot resolve, and
  // success proves the request went through the proxy.
  ScopedEnv proxy("http_proxy", URL(""));
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  auto path = DownloadFile({}, "http://downloads.tavik.invalid/pkg/agent.zip", "fallback",
                           dir_.path().string());
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(ReadFile(*path),
            "proxied downloads.tavik.invalid http://downloads.tavik.invalid/pkg/agent.zip");
}

// In each case the file exists before the request fails, and it keeps only what the body wrote. An
// error page's HTML is never written.
TEST_F(DownloadTest, FailuresNameTheirStageAndKeepNoErrorPage) {
  struct Case {
    std::string url;
    std::string file;     // the file created before the request
    std::string message;  // expected message, or its prefix when `prefix` is set
    bool prefix = false;
    std::string content;  // what the file holds afterwards
  } cases[] = {
      {URL("/missing.zip"), "missing.zip",
       fmt::format("error downloading file at URL {}: unexpected status code 404",
                   URL("/missing.zip"))},
      {URL("/broken.zip"), "broken.zip",
       fmt::format("error downloading file at URL {}: unexpected status code 500",
                   URL("/broken.zip"))},
      // Only http and https, also through redirects.
      {URL("/to-file.zip"), "to-file.zip",
       fmt::format("error downloading file at URL {}: ", URL("/to-file.zip")), true},
      {"file:///etc/hostname", "fallback", "error downloading file at URL file:///etc/hostname: ",
       true},
      {"http://127.0.0.1:1/x.zip", "x.zip", "error downloading file at URL http://127.0.0.1:1/x.zip: ",
       true},
      {"http://[::1/x.zip", "x.zip", "error creating request for URL http://[::1/x.zip: ", true},
      // The body broke off: the partial file stays.
      {URL("/short.zip"), "short.zip", "error copying file after download: ", true,
       std::string(1000, 's')},
  };
  // When `prefix` is set, some text must follow it. Port 1 on loopback is expected to refuse
  // connections. The unclosed "[" makes the URL fail before any request is made, yet x.zip is
  // still created.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto path = DownloadFile({}, c.url, "fallback", dir_.path().string());
    ASSERT_FALSE(path.has_value());
    if (c.prefix) {
      EXPECT_THAT(path.error().Message(), StartsWith(c.message));
      EXPECT_GT(path.error().Message().size(), c.message.size());
    } else {
      EXPECT_EQ(path.error().Message(), c.message);
    }
    EXPECT_TRUE(fs::exists(dir_.path() / c.file));
    EXPECT_EQ(ReadFile(dir_.path() / c.file), c.content);
  }
}

TEST_F(DownloadTest, BadLocationsFailBeforeAnyRequest) {
  // An empty location fails before any file is created, including one in the working directory.
  auto empty = DownloadFile({}, URL("/pkg/agent.zip"), "fallback", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "download location is empty");
  EXPECT_FALSE(fs::exists("agent.zip"));

  std::string missing = dir_.Join("no-such-dir");
  auto absent = DownloadFile({}, URL("/pkg/agent.zip"), "fallback", missing);
  ASSERT_FALSE(absent.has_value());
  // The missing directory is not created; the open fails inside it.
  EXPECT_EQ(absent.error().Message(),
            fmt::format("error creating file before download: open {}/agent.zip: no such file "
                        "or directory",
                        missing));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(DownloadTest, CancellationStopsTheTransferPromptly) {
  std::stop_source stop;
  auto download = std::async(std::launch::async, [&] {
    return DownloadFile(stop.get_token(), URL("/stall.zip"), "fallback", dir_.path().string());
  });
  // The first wait shows the server has sent bytes; the second shows they reached the file. Only
  // then does cancellation fall in the copy stage.
  ASSERT_TRUE(Await(&first_bytes_sent_));
  // The body has started once its first bytes are in the file.
  fs::path file = dir_.path() / "stall.zip";
  ASSERT_TRUE(tavik::testing::WaitFor([&] { return ReadFile(file).size() >= 1000; }));
  auto started = std::chrono::steady_clock::now();
  stop.request_stop();
  // get() returns once DownloadFile returns, which must happen long before the server's 10 s hold
  // ends.
  auto path = download.get();
  // Far below the 10 s the server holds the transfer open.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().Is(base::kCanceled));
  EXPECT_EQ(path.error().Message(),
            fmt::format(R"(error copying file after download: Get "{}": canceled)",
                        URL("/stall.zip")));
  EXPECT_EQ(ReadFile(file), std::string(1000, 'p'));

  // A token already stopped fails at the request stage, with a different context but the same
  // kCanceled kind.
  std::stop_source already;
  already.request_stop();
  auto early = DownloadFile(already.get_token(), URL("/pkg/agent.zip"), "f", dir_.path().string());
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(base::kCanceled));
  EXPECT_EQ(early.error().Message(),
            fmt::format(R"(error downloading file at URL {0}: Get "{0}": canceled)",
                        URL("/pkg/agent.zip")));
}

TEST_F(DownloadTest, TimeOutCoversTheWholeExchange) {
  auto started = std::chrono::steady_clock::now();
  // The 300 ms limit covers the whole exchange. /silent.zip sends no response until released, so
  // only this limit can end the call early.
  auto path = DownloadFile({}, URL("/silent.zip"), "fallback", dir_.path().string(),
                           std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().Is(base::kTimeout));
  EXPECT_THAT(path.error().Message(),
              StartsWith(fmt::format("error downloading file at URL {}: ", URL("/silent.zip"))));
}

// Writes a fresh self-signed certificate for 127.0.0.1 and its key as PEM files.
void WriteSelfSignedCertificate(const std::string& cert_path, const std::string& key_path) {
  // The certificate is valid from one hour ago to one hour ahead, so clock skew cannot be the
  // reason it is refused.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  ASSERT_TRUE(cert);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is set equal to the subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  FILE* c = std::fopen(cert_path.c_str(), "w");
  FILE* k = std::fopen(key_path.c_str(), "w");
  // An ASSERT in a void helper returns only from the helper, so the calling test goes on.
  ASSERT_TRUE(c != nullptr && k != nullptr);
  EXPECT_EQ(PEM_write_X509(c, cert.get()), 1);
  EXPECT_EQ(PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(c);
  std::fclose(k);
}

// Peers are verified: a server whose certificate no trusted authority signed gets no request.
TEST(DownloadTLSTest, RefusesAnUntrustedCertificate) {
  TempDir dir;
  std::string cert = dir.Join("cert.pem");
  std::string key = dir.Join("key.pem");
  WriteSelfSignedCertificate(cert, key);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  // The counter is atomic because the handler runs on the server thread.
  std::atomic<int> requests{0};
  server.Get("/agent.zip", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("package", "application/zip");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  ASSERT_TRUE(tavik::testing::WaitFor([&] { return server.is_running(); }));

  std::string url = fmt::format("https://127.0.0.1:{}/agent.zip", port);
  auto path = DownloadFile({}, url, "fallback", dir.path().string());
  // The server is stopped and joined before any ASSERT can return early from the test.
  server.stop();
  thread.join();
  ASSERT_FALSE(path.has_value());
  EXPECT_THAT(path.error().Message(),
              StartsWith(fmt::format(
                  R"(error downloading file at URL {0}: Get "{0}": SSL certificate problem)", url)));
  // Zero requests means the handshake failed before any HTTP request was sent. The file created
  // beforehand stays empty.
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(ReadFile(dir.path() / "agent.zip"), "");
}

// Stands in for a response body. Close returns the stored result and counts its calls.
struct FakeBody {
  base::Status result;
  int closed = 0;
  base::Status Close() {
    ++closed;
    return result;
  }
};

TEST(CloseBodyTest, LogsAFailureThroughTheCallersLogger) {
  logging::Logger& caller = logging::GetLogger("caller");
  LogCapture logs;
  FakeBody ok;
  CloseBody(caller, ok);
  // Only the failing close should log, and it should do so as exactly one ERR line under the
  // caller's logger name.
  FakeBody failing{base::Fail(base::Error("connection reset"))};
  CloseBody(caller, failing);
  EXPECT_EQ(ok.closed, 1);
  EXPECT_EQ(failing.closed, 1);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(^ *caller ERR .*)"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("unable to close body of send request: connection reset"));
}

}  // namespace
}  // namespace tavik::utils
