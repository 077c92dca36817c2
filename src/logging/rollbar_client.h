// The error-tracking client of the product: sends items as JSON to the Rollbar item API through
// the program's HTTP seam (transfer policy and all), on a sender thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "logging/error_tracker.h"
#include "transfer/http_client.h"

namespace tavik::logging {

// The item endpoint used when forwarding is switched on: TAVIK_ROLLBAR_ENDPOINT when set and not
// empty, otherwise the build setting.
[[nodiscard]] std::string RollbarEndpointFromEnvironment();

// Items are queued in memory (bounded) and POSTed one by one, in order, as
//   {"access_token": ..., "data": {"environment", "level", "body": {"message": {"body"}},
//    "timestamp", "platform", "language": "c++", "server": {"host"}, "code_version",
//    "notifier"}}
// with the token also in the X-Rollbar-Access-Token header. The level is sent in lower case, as
// the API expects ("ERROR" becomes "error").
//
// Log never blocks on the network: when the queue is full the new item is dropped. A transfer
// that fails to reach the server pauses delivery for `outage_pause`; items logged or queued
// during the pause are dropped, so that Wait stays short while the service is unreachable. A
// rejected item (an HTTP status other than 2xx) is counted and not retried. The server's answer
// is read up to transfer::kMaxErrorTrackingBody bytes and discarded; a longer one fails the item.
// Nothing is logged about deliveries (a log line would be forwarded again), and the token never
// appears in any output. Once StopWithin's grace has passed, nothing more is sent. Thread-safe.
class RollbarClient final : public ErrorTracker {
 public:
  struct Options {
    // Fixed endpoint; when empty the endpoint is RollbarEndpointFromEnvironment(), read when the
    // token is set (forwarding is switched on).
    std::optional<std::string> endpoint;
    std::size_t queue_capacity = 100;
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds transfer_timeout{10000};
    std::chrono::milliseconds outage_pause{60000};
    // Time of the items and of the outage pause; RealClock() when null. Must outlive the client.
    base::Clock* clock = nullptr;
    // Where items are sent; transfer::DefaultHTTPClient() when null, taken at the first send.
    // Must outlive the client.
    transfer::HTTPClient* http = nullptr;
  };

  struct Stats {
    uint64_t sent = 0;     // accepted by the server
    uint64_t failed = 0;   // attempted and not accepted (transport error or HTTP status)
    uint64_t dropped = 0;  // never attempted: queue full, no token, or during an outage pause
  };

  RollbarClient();
  explicit RollbarClient(Options options);
  // Stops the sender: a transfer in progress is aborted and queued items are dropped. Call Wait
  // first to deliver them.
  ~RollbarClient() override;
  RollbarClient(const RollbarClient&) = delete;
  RollbarClient& operator=(const RollbarClient&) = delete;

  void SetToken(std::string token) override;
  void SetEnvironment(std::string environment) override;
  void Log(std::string_view level, std::string_view message) override;
  void Wait() override;
  void StopWithin(std::chrono::milliseconds grace) override;

  [[nodiscard]] Stats GetStats() const;
  // The endpoint items are sent to (empty before the token is set, unless fixed).
  [[nodiscard]] std::string Endpoint() const;

 private:
  struct Item {
    std::string level;
    std::string message;
    int64_t timestamp;
    std::string token;
    std::string environment;
    std::string endpoint;
  };

  void SendLoop(std::stop_token stop);
  // Returns true when the server was reached (whatever it answered).
  bool Send(transfer::HTTPClient& http, const Item& item, std::stop_token stop);
  // True once the grace given by StopWithin has passed. Called with mu_ held.
  [[nodiscard]] bool Stopped() const;

  const Options options_;
  base::Clock& clock_;
  const std::string host_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // queue or in_flight_ changed
  std::string token_;
  std::string environment_;
  std::string endpoint_;
  std::deque<Item> queue_;
  bool in_flight_ = false;
  base::MonoTime paused_until_{};
  std::optional<base::MonoTime> stop_at_;  // set by StopWithin
  // Aborts every transfer, the one in flight included: requested when the grace has passed and
  // when the sender stops.
  std::stop_source abort_;
  Stats stats_;
  std::jthread sender_;  // started with the first item; last member, so it stops first
};

}  // namespace tavik::logging
