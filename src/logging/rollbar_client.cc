#include "logging/rollbar_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "build_config.h"

namespace tavik::logging {

namespace {

constexpr std::string_view kNotifierName = "tavik-supervisor";

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "unknown";
  return buf;
}

void GlobalCurlInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

size_t DiscardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Aborts the transfer when the client is being destroyed.
int AbortOnStop(void* stop_token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(stop_token)->stop_requested() ? 1 : 0;
}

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
      endpoint_(options_.endpoint.value_or("")) {
  GlobalCurlInit();
}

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
      clock_.SteadyNow() < paused_until_) {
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
  cv_.wait(lock, [this] { return queue_.empty() && !in_flight_; });
}

RollbarClient::Stats RollbarClient::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::string RollbarClient::Endpoint() const {
  std::lock_guard lock(mu_);
  return endpoint_;
}

void RollbarClient::SendLoop(std::stop_token stop) {
  CURL* curl = curl_easy_init();  // one handle, so the connection is reused between items
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); }) || stop.stop_requested()) break;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (curl == nullptr || clock_.SteadyNow() < paused_until_) {
      ++stats_.dropped;
      cv_.notify_all();
      continue;
    }
    in_flight_ = true;
    lock.unlock();
    bool reached = Send(curl, item, stop);
    lock.lock();
    in_flight_ = false;
    if (!reached) paused_until_ = clock_.SteadyNow() + options_.outage_pause;
    cv_.notify_all();
  }
  // Items left behind at destruction are dropped; wake any Wait so it does not hang.
  stats_.dropped += queue_.size();
  queue_.clear();
  cv_.notify_all();
  lock.unlock();
  if (curl != nullptr) curl_easy_cleanup(curl);
}

bool RollbarClient::Send(void* handle, const Item& item, std::stop_token stop) {
  CURL* curl = static_cast<CURL*>(handle);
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
  // Invalid UTF-8 in a message is replaced rather than aborting the item.
  std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string token_header = "X-Rollbar-Access-Token: " + item.token;
  headers = curl_slist_append(headers, token_header.c_str());

  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, item.endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.transfer_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortOnStop);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);

  std::lock_guard lock(mu_);
  if (rc == CURLE_OK && status >= 200 && status < 300) {
    ++stats_.sent;
  } else {
    ++stats_.failed;
  }
  return rc == CURLE_OK;
}

}  // namespace tavik::logging
