// Failures injected per exchange through the admin API: the next requests of an exchange are
// answered with a chosen status instead of being handled, or held for a while (then answered with
// the status, or handled as usual when no status was chosen).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::devbackend {

struct Fault {
  std::string endpoint;          // the exchange's name, as in RecordedRequest::endpoint
  int status = 500;              // the status answered
  std::optional<int> remaining;  // how many requests still fail; none: until cleared
  std::string body;              // the answer's body; a JSON "detail" text when empty
  int hold_ms = 0;               // how long the request is held before it is answered
  bool handle = false;           // after the hold, handled as usual instead of failed

  // {"endpoint", "status", "remaining" (null when unlimited), "body", "hold_ms", "handle"}.
  [[nodiscard]] nlohmann::json ToJSON() const;
};

// Thread-safe.
class FaultTable {
 public:
  // Replaces the fault of `f.endpoint`.
  void Set(Fault f);
  // Removes the fault of `endpoint`, or every fault when `endpoint` is empty.
  void Clear(const std::string& endpoint);
  // The fault that applies to one request of `endpoint`, counting it against `remaining`.
  [[nodiscard]] std::optional<Fault> Take(const std::string& endpoint);
  [[nodiscard]] std::vector<Fault> List() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Fault> faults_;
};

}  // namespace tavik::devbackend
