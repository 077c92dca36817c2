// The record of every request the development backend answered (admin requests excepted), for
// tests that wait for and inspect what the supervisor sent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace tavik::devbackend {

struct RecordedRequest {
  std::uint64_t seq = 0;  // assigned by RequestLog::Add, from 1 upwards
  std::string time;       // UTC, RFC 3339 with milliseconds
  std::string scheme;     // "http" or "https"
  std::string method;
  std::string path;      // as received, percent-decoded
  std::string endpoint;  // the exchange's name ("registration", ...), empty for unknown paths
  std::string query;     // the raw query string, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  int status = 0;
  std::string response_body;  // empty for downloads

  // {"seq", "time", "scheme", "method", "path", "endpoint", "query", "headers": {name: value},
  //  "body", "json" (the body parsed, when it is JSON), "status", "response_body"}. A header sent
  // twice shows its values joined by ", ". Bytes that are not UTF-8 are replaced.
  [[nodiscard]] nlohmann::json ToJSON() const;
};

// What a query selects; empty members match everything.
struct RequestFilter {
  std::string endpoint;
  std::string method;
  std::optional<std::regex> path;  // must match the whole path
  std::uint64_t since = 0;         // only requests with a larger sequence number
  [[nodiscard]] bool Matches(const RecordedRequest& r) const;
};

// Thread-safe. Keeps the newest `capacity` requests; sequence numbers keep counting after Clear.
class RequestLog {
 public:
  explicit RequestLog(base::Clock& clock, std::size_t capacity = 10000);

  // Stores `r` with the next sequence number, wakes waiters and returns the number.
  std::uint64_t Add(RecordedRequest r);

  struct QueryResult {
    std::vector<RecordedRequest> matches;
    bool complete = false;       // at least the asked number matched
    std::uint64_t last_seq = 0;  // the newest sequence number handed out so far
  };
  // The requests that match `filter`, oldest first, once at least `min_count` match, or what
  // matches when `timeout` has passed or `stop` is requested (complete is false then).
  [[nodiscard]] QueryResult Wait(const RequestFilter& filter, std::size_t min_count,
                                 base::Duration timeout, std::stop_token stop);

  // Forgets every stored request.
  void Clear();

 private:
  std::vector<RecordedRequest> MatchesLocked(const RequestFilter& filter) const;

  base::Clock& clock_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<RecordedRequest> requests_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace tavik::devbackend
