#include "logging/rollbar_client.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "transfer/curl_http_client.h"

namespace tavik::logging {

namespace {

constexpr std::string_view kNotifierName = "tavik-supervisor";

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "unknown";
  return buf;
}

// Counts the answer's body and keeps none of it.
class DiscardSink final : public transfer::BodySink {
 public:
  bool Accept(int) override { return true; }
  base::Status Write(std::string_view) override { return {}; }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string RollbarEndpointFromEnvironment() {
  const char* v = std::getenv("TAVIK_ROLLBAR_ENDPOINT");
  if (v != nullptr && *v != '\0') return v;
  return std::string(build::kRollbarEndpoint);
}

RollbarClient::RollbarClient() : RollbarClient(Options{}) {}

RollbarClient::RollbarClient(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::RealClock()),
      host_(HostName()),
      endpoint_(options_.endpoint.value_or("")) {}

RollbarClient::~RollbarClient() {
  if (sender_.joinable()) {
    sender_.request_stop();
    sender_.join();
  }
}

void RollbarClient::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  if (!options_.endpoint) endpoint_ = RollbarEndpointFromEnvironment();
}

void RollbarClient::SetEnvironment(std::string environment) {
  std::lock_guard lock(mu_);
  environment_ = std::move(environment);
}

void RollbarClient::Log(std::string_view level, std::string_view message) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch());
  std::lock_guard lock(mu_);
  if (token_.empty() || queue_.size() >= options_.queue_capacity ||
      clock_.SteadyNow() < paused_until_ || Stopped()) {
    ++stats_.dropped;
    return;
  }
  queue_.push_back(Item{std::string(level), std::string(message), now.count(), token_,
                        environment_, endpoint_});
  if (!sender_.joinable()) {
    sender_ = std::jthread([this](std::stop_token stop) { SendLoop(stop); });
  }
  cv_.notify_all();
}

void RollbarClient::Wait() {
  std::unique_lock lock(mu_);
  auto idle = [this] { return queue_.empty() && !in_flight_; };
  // Until the process stops, as long as delivery takes; once it stops, until the grace ends.
  cv_.wait(lock, [&] { return idle() || stop_at_.has_value(); });
  if (idle() || clock_.WaitUntil(lock, cv_, {}, *stop_at_, idle)) return;
  stats_.dropped += queue_.size();
  queue_.clear();
  cv_.notify_all();
  lock.unlock();
  // The transfer in flight ends on its own thread; this one does not wait for it.
  abort_.request_stop();
}

void RollbarClient::StopWithin(std::chrono::milliseconds grace) {
  std::lock_guard lock(mu_);
  base::MonoTime at = clock_.SteadyNow() + grace;
  if (!stop_at_ || at < *stop_at_) stop_at_ = at;
  cv_.notify_all();
}

bool RollbarClient::Stopped() const { return stop_at_ && clock_.SteadyNow() >= *stop_at_; }

RollbarClient::Stats RollbarClient::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::string RollbarClient::Endpoint() const {
  std::lock_guard lock(mu_);
  return endpoint_;
}

void RollbarClient::SendLoop(std::stop_token stop) {
  // The client is taken here, on the sender thread, so that a process that never forwards an
  // item never sets up a transfer client for it.
  transfer::HTTPClient& http =
      options_.http != nullptr ? *options_.http : transfer::DefaultHTTPClient();
  std::stop_callback stopping(stop, [this] { abort_.request_stop(); });
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); }) || stop.stop_requested()) break;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (clock_.SteadyNow() < paused_until_ || Stopped()) {
      ++stats_.dropped;
      cv_.notify_all();
      continue;
    }
    in_flight_ = true;
    lock.unlock();
    bool reached = Send(http, item, abort_.get_token());
    lock.lock();
    in_flight_ = false;
    if (!reached) paused_until_ = clock_.SteadyNow() + options_.outage_pause;
    cv_.notify_all();
  }
  // Items left behind at destruction are dropped; wake any Wait so it does not hang.
  stats_.dropped += queue_.size();
  queue_.clear();
  cv_.notify_all();
}

bool RollbarClient::Send(transfer::HTTPClient& http, const Item& item, std::stop_token stop) {
  nlohmann::json body = {
      {"access_token", item.token},
      {"data",
       {
           {"environment", item.environment},
           {"level", Lower(item.level)},
           {"body", {{"message", {{"body", item.message}}}}},
           {"timestamp", item.timestamp},
           {"platform", std::string(build::kPlatform)},
           {"language", "c++"},
           {"server", {{"host", host_}}},
           {"code_version", std::string(build::kVersion)},
           {"notifier", {{"name", kNotifierName}, {"version", std::string(build::kVersion)}}},
       }},
  };
  transfer::HTTPRequest request;
  request.method = "POST";
  request.url = item.endpoint;
  // Invalid UTF-8 in a message is replaced rather than aborting the item.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Rollbar-Access-Token", item.token}};
  request.max_body = transfer::kMaxErrorTrackingBody;
  request.timeout = options_.transfer_timeout;
  request.connect_timeout = options_.connect_timeout;

  DiscardSink sink;
  auto response = http.Send(request, sink, std::move(stop));

  std::lock_guard lock(mu_);
  if (response && response->status_code >= 200 && response->status_code < 300) {
    ++stats_.sent;
  } else {
    ++stats_.failed;
  }
  // An answer that broke the body limit came from a server all the same.
  return response.has_value() || response.error().Is(transfer::kBodyTooLarge);
}

}  // namespace tavik::logging
