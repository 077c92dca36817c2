#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "build_config.h"
#include "logging/logger.h"
#include "logging/rollbar_client.h"

namespace tavik::logging {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Records what the logger hands to the error-tracking client.
class FakeTracker : public ErrorTracker {
 public:
  struct Item {
    std::string level, message;
  };
  void SetToken(std::string t) override {
    std::lock_guard lock(mu);
    token = std::move(t);
  }
  void SetEnvironment(std::string e) override {
    std::lock_guard lock(mu);
    environment = std::move(e);
  }
  void Log(std::string_view level, std::string_view message) override {
    std::lock_guard lock(mu);
    items.push_back({std::string(level), std::string(message)});
  }
  void Wait() override {}
  std::mutex mu;
  std::string token, environment;
  std::vector<Item> items;
};

// Collects the log lines, so that tests can check what reached the output.
class Lines : public Writer {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
    return {};
  }
  std::mutex mu;
  std::string text;
};

class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = std::make_shared<Lines>();
    SetLoggerDest(lines_);
  }
  void TearDown() override {
    SetErrorTracker(nullptr);  // a fresh product client, forwarding off
    Wait();
    SetLoggerDest(StdoutWriter());
    unsetenv("TAVIK_ROLLBAR_ENDPOINT");
  }
  std::shared_ptr<Lines> lines_;
};

TEST_F(ForwardingTest, EmptyTokenIsRefusedAndChangesNothing) {
  auto fake = std::make_shared<FakeTracker>();
  SetErrorTracker(fake);
  auto st = RollbarEnable("", "production", LogLevel::kWarning);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errInvalidRollbarToken));
  EXPECT_EQ(st.error().Message(), "invalid rollbar token");
  EXPECT_FALSE(isRollbarEnabled(LogLevel::kCritical));
  GetLogger("fwd").Error("not forwarded");
  EXPECT_TRUE(fake->items.empty());
  EXPECT_TRUE(fake->token.empty());
}

TEST_F(ForwardingTest, EntriesAtOrAboveTheLevelAreForwardedWithoutHeader) {
  auto fake = std::make_shared<FakeTracker>();
  SetErrorTracker(fake);
  ASSERT_TRUE(RollbarEnable(kToken, "production", LogLevel::kError));
  EXPECT_EQ(fake->token, kToken);
  EXPECT_EQ(fake->environment, "production");
  EXPECT_FALSE(isRollbarEnabled(LogLevel::kWarning));
  EXPECT_TRUE(isRollbarEnabled(LogLevel::kError));
  EXPECT_TRUE(isRollbarEnabled(LogLevel::kCritical));

  Logger& log = NewPackageLogger("fwd", "Fwd");
  log.Info("info");
  log.Warning("warning {}", 1);
  log.Error("disk {} is full", "/var");
  log.Error("100%");
  ASSERT_EQ(fake->items.size(), 2u);
  EXPECT_EQ(fake->items[0].level, "ERROR");
  EXPECT_EQ(fake->items[0].message, "disk /var is full");
  EXPECT_EQ(fake->items[1].message, "100%");

  // Replacing the client switches forwarding off until it is enabled again.
  SetErrorTracker(std::make_shared<FakeTracker>());
  EXPECT_FALSE(isRollbarEnabled(LogLevel::kCritical));
}

// A failure that repeats is forwarded once per 30 s, however often it is logged meanwhile; other
// entries are not held back by it.
TEST_F(ForwardingTest, AnEntryRepeatedWithin30SecondsIsForwardedOnce) {
  base::FakeClock clock;
  SetForwardingClock(&clock);
  auto fake = std::make_shared<FakeTracker>();
  SetErrorTracker(fake);
  ASSERT_TRUE(RollbarEnable(kToken, "production", LogLevel::kError));
  Logger& log = GetLogger("fwd");
  for (int i = 0; i < 5; ++i) log.Error("could not save state: no space left on device");
  log.Error("another failure");
  clock.Advance(std::chrono::milliseconds(29'999));
  log.Error("could not save state: no space left on device");
  clock.Advance(std::chrono::milliseconds(1));
  log.Error("could not save state: no space left on device");
  SetForwardingClock(nullptr);

  std::vector<std::string> got;
  for (const auto& item : fake->items) got.push_back(item.level + " " + item.message);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ERROR could not save state: no space left on device",
                     "ERROR another failure",
                     "ERROR could not save state: no space left on device",
                 }));
  // The log itself keeps every line.
  Wait();
  std::lock_guard lock(lines_->mu);
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = lines_->text.find("no space left", pos)) != std::string::npos; ++pos) ++n;
  EXPECT_EQ(n, 7u);
}

// An item endpoint on 127.0.0.1 that records what it receives.
class ItemServer {
 public:
  struct Request {
    std::string header_token;
    nlohmann::json body;
  };
  ItemServer() {
    server_.Post("/api/1/item/", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return open_; });
      requests_.push_back({req.get_header_value("X-Rollbar-Access-Token"),
                           nlohmann::json::parse(req.body, nullptr, false)});
      res.status = status_;
      res.set_content(R"({"err":0})", "application/json");
    });
    // One request per connection, so that stopping does not wait for an idle keep-alive client.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ItemServer() {
    Open();
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/api/1/item/", port_); }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  // While closed, requests wait in the handler.
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int status_ = 200;
  std::vector<Request> requests_;
};

TEST_F(ForwardingTest, ProductClientPostsErrorItemsToTheConfiguredEndpoint) {
  ItemServer server;
  setenv("TAVIK_ROLLBAR_ENDPOINT", server.URL().c_str(), 1);
  SetErrorTracker(nullptr);
  ASSERT_TRUE(RollbarEnable(kToken, "staging", LogLevel::kError));

  Logger& log = NewPackageLogger("fwd", "Fwd");
  auto before = std::chrono::system_clock::now();
  log.Warning("only a warning");
  log.Error("disk {} is full", "/var");
  Wait();  // waits for the client first, so the item has arrived

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& body = requests[0].body;
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(requests[0].header_token, kToken);
  EXPECT_EQ(body["access_token"], kToken);
  const auto& data = body["data"];
  EXPECT_EQ(data["environment"], "staging");
  EXPECT_EQ(data["level"], "error");
  EXPECT_EQ(data["body"]["message"]["body"], "disk /var is full");
  EXPECT_EQ(data["language"], "c++");
  EXPECT_EQ(data["platform"], std::string(build::kPlatform));
  EXPECT_FALSE(data["server"]["host"].get<std::string>().empty());
  auto ts = data["timestamp"].get<int64_t>();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(ts, secs);
  EXPECT_LE(ts, secs + 60);

  // The token is a secret: it never reaches the log.
  std::lock_guard lock(lines_->mu);
  EXPECT_NE(lines_->text.find("disk /var is full"), std::string::npos);
  EXPECT_EQ(lines_->text.find(kToken), std::string::npos);
}

TEST(RollbarClientTest, DeliveryFailuresStayInsideTheClient) {
  ItemServer server;
  RollbarClient::Options opts;
  opts.endpoint = server.URL();
  RollbarClient client(opts);
  client.SetToken(std::string(kToken));

  // A rejected item is counted and the next one is still sent.
  server.SetStatus(500);
  client.Log("ERROR", "rejected");
  client.Wait();
  server.SetStatus(200);
  client.Log("ERROR", "accepted");
  client.Wait();
  auto stats = client.GetStats();
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_EQ(stats.sent, 1u);
  EXPECT_EQ(server.Requests().size(), 2u);

  // An unreachable endpoint pauses delivery, so that Wait stays short during an outage.
  RollbarClient::Options down;
  down.endpoint = "http://127.0.0.1:1/api/1/item/";
  RollbarClient unreachable(down);
  unreachable.SetToken(std::string(kToken));
  unreachable.Log("ERROR", "first");
  unreachable.Wait();
  unreachable.Log("ERROR", "second");
  unreachable.Wait();
  stats = unreachable.GetStats();
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_EQ(stats.dropped, 1u);
}

TEST(RollbarClientTest, LogNeverBlocksOnASlowServer) {
  ItemServer server;
  server.Close();  // the first item hangs in the server
  RollbarClient::Options opts;
  opts.endpoint = server.URL();
  opts.queue_capacity = 3;
  RollbarClient client(opts);
  client.SetToken(std::string(kToken));

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) client.Log("ERROR", fmt::format("item {}", i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  server.Open();
  client.Wait();
  auto stats = client.GetStats();
  // At most one item in flight plus a full queue were kept; the rest were dropped, not blocked on.
  EXPECT_GE(stats.dropped, 6u);
  EXPECT_EQ(stats.sent + stats.dropped, 10u);
  EXPECT_EQ(server.Requests().size(), stats.sent);
}


// A receipt over the error-tracking limit ends the item at once instead of holding the sender
// until the transfer time-out; the server was reached, so delivery goes on without a pause.
TEST(RollbarClientTest, AnEndlessAnswerIsCutShort) {
  httplib::Server server;
  server.Post("/api/1/item/", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      std::string chunk(16 << 10, ' ');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  server.set_keep_alive_max_count(1);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  RollbarClient::Options opts;
  opts.endpoint = fmt::format("http://127.0.0.1:{}/api/1/item/", port);
  RollbarClient client(opts);
  client.SetToken(std::string(kToken));
  auto start = std::chrono::steady_clock::now();
  client.Log("ERROR", "first");
  client.Wait();
  client.Log("ERROR", "second");
  client.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, opts.transfer_timeout / 2);
  auto stats = client.GetStats();
  EXPECT_EQ(stats.failed, 2u);
  EXPECT_EQ(stats.dropped, 0u);
  server.stop();
  thread.join();
}

// Holds every exchange until it is cancelled.
class HangingHTTPClient : public transfer::HTTPClient {
 public:
  bool AwaitExchanges(int started, int cancelled) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return started_ >= started && cancelled_ >= cancelled; });
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 protected:
  base::Result<transfer::HTTPResponse> Exchange(const transfer::HTTPRequest& request,
                                                transfer::BodySink&,
                                                std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, stop, [] { return false; });
    ++cancelled_;
    cv_.notify_all();
    return base::Fail(transfer::RequestError(request, base::KindError(base::kCanceled)));
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int started_ = 0;
  int cancelled_ = 0;
};

// A stopping service gives a silent tracking service its grace and no more: Wait then gives up
// the item in flight and the queued ones, and nothing is sent afterwards.
TEST(RollbarClientTest, AStopEndsDeliveryOnceItsGraceHasPassed) {
  base::FakeClock clock;
  HangingHTTPClient http;
  RollbarClient::Options opts;
  opts.endpoint = "http://127.0.0.1:1/api/1/item/";
  opts.clock = &clock;
  opts.http = &http;
  RollbarClient client(opts);
  client.SetToken(std::string(kToken));
  client.Log("ERROR", "in flight");
  client.Log("ERROR", "queued");
  ASSERT_TRUE(http.AwaitExchanges(1, 0));

  client.StopWithin(std::chrono::seconds(1));
  client.StopWithin(std::chrono::seconds(5));    // never later than the first
  client.Log("ERROR", "logged while stopping");  // still taken during the grace
  EXPECT_EQ(client.GetStats().dropped, 0u);
  std::atomic<bool> waited{false};
  std::jthread waiter([&] {
    client.Wait();
    waited = true;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::milliseconds(999));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(waited);
  clock.Advance(std::chrono::milliseconds(1));
  waiter.join();
  EXPECT_TRUE(http.AwaitExchanges(1, 1));  // the transfer in flight was aborted

  client.Log("ERROR", "after the grace");
  client.Wait();  // at once
  EXPECT_EQ(client.GetStats().dropped, 3u);
  EXPECT_EQ(http.Started(), 1);
}

}  // namespace
}  // namespace tavik::logging
