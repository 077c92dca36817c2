/*
 * Turns recorded requests into JSON, selects them with a filter, and keeps them in a capped deque
 * under one mutex. Add stamps each request with the next sequence number and wakes every thread
 * blocked in Wait. Wait counts the matches again on each wake-up until enough match, the deadline
 * passes or a stop is requested, then copies the matches while still holding the lock.
 */
#include "devbackend/request_log.h"

namespace tavik::devbackend {

nlohmann::json RecordedRequest::ToJSON() const {
  nlohmann::json headers_json = nlohmann::json::object();
  for (const auto& [name, value] : headers) {
    if (headers_json.contains(name)) {
      // Names are compared exactly, so "Accept" and "accept" stay separate keys. A repeated name
      // is appended to the earlier value: values a then b give "a, b".
      headers_json[name] = headers_json[name].get<std::string>() + ", " + value;
    } else {
      headers_json[name] = value;
    }
  }
  nlohmann::json j = {{"seq", seq},
                      {"time", time},
                      {"scheme", scheme},
                      {"method", method},
                      {"path", path},
                      {"endpoint", endpoint},
                      {"query", query},
                      {"headers", std::move(headers_json)},
                      {"body", body},
                      {"status", status},
                      {"response_body", response_body}};
  if (!body.empty()) {
    // With exceptions off, text that is not valid JSON yields a discarded value instead of
    // throwing, and no "json" member is added.
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) j["json"] = std::move(parsed);
  }
  return j;
}

bool RequestFilter::Matches(const RecordedRequest& r) const {
  // since is exclusive: since 5 skips seq 5 and keeps 6 onward.
  if (r.seq <= since) return false;
  if (!endpoint.empty() && r.endpoint != endpoint) return false;
  if (!method.empty() && r.method != method) return false;
  if (path && !std::regex_match(r.path, *path)) return false;
  return true;
}

RequestLog::RequestLog(base::Clock& clock, std::size_t capacity)
    : clock_(clock), capacity_(capacity) {}

std::uint64_t RequestLog::Add(RecordedRequest r) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = next_seq_++;
    r.seq = seq;
    requests_.push_back(std::move(r));
    while (requests_.size() > capacity_) requests_.pop_front();
  }
  // Waiters are notified after the lock is released, so they do not wake only to block on mu_
  // again.
  cv_.notify_all();
  return seq;
}

std::vector<RecordedRequest> RequestLog::MatchesLocked(const RequestFilter& filter) const {
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (filter.Matches(r)) out.push_back(r);
  }
  return out;
}

RequestLog::QueryResult RequestLog::Wait(const RequestFilter& filter, std::size_t min_count,
                                         base::Duration timeout, std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto enough = [&] {
    std::size_t n = 0;
    for (const auto& r : requests_) {
      // Counting stops as soon as min_count is reached. With min_count 0 the check is true at
      // once, so Wait returns immediately.
      if (filter.Matches(r) && ++n >= min_count) return true;
    }
    return n >= min_count;
  };
  QueryResult result;
  result.complete = clock_.WaitUntil(lock, cv_, stop, clock_.SteadyNow() + timeout, enough);
  result.matches = MatchesLocked(filter);
  // This is 0 when nothing has been added yet. Passing it back as since selects only requests
  // added later.
  result.last_seq = next_seq_ - 1;
  return result;
}

void RequestLog::Clear() {
  std::lock_guard lock(mu_);
  // next_seq_ is left alone, so sequence numbers are not reused after a clear.
  requests_.clear();
}

}  // namespace tavik::devbackend
