// Failures injected per exchange through the admin API: the next requests of an exchange are
// answered with a chosen status instead of being handled, or misbehave in one of the ways a real
// peer or network does (a stall, a reset connection, a cut or garbage body, a huge or endless
// body, a clock far off).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::devbackend {

// What a fault does to a request of its exchange.
enum class FaultKind {
  kStatus,    // answers `status` with `body` (after `delay_ms`); the request is not handled
  kStall,     // waits `delay_ms`, then handles the request
  kReset,     // waits `delay_ms`, then resets the connection without an answer
  kTruncate,  // handles the request, sends the headers and `size` bytes of the body (default:
              // half), then closes the connection
  kGarbage,   // answers 200 with `size` random bytes (default 4096)
  kHuge,      // answers 200 with a JSON object of `size` bytes (default 320 MiB), streamed
  kEndless,   // answers 200 and streams a body that never ends, until the client gives up
  kClock,     // handles the request with the backend's clock `offset_s` off: the Date header
              // shows that clock, and a token issued more than kClockSkew from it is refused (401)
};

// The longest a stall may be asked for.
constexpr std::int64_t kMaxFaultDelayMs = 600000;
// How far a token's "iat" may be from the backend's clock while a clock fault is set.
constexpr std::int64_t kClockSkewSeconds = 300;

// "status", "stall", ...; nullopt for another word.
[[nodiscard]] std::optional<FaultKind> ParseFaultKind(std::string_view word);
[[nodiscard]] std::string_view FaultKindName(FaultKind kind);

struct Fault {
  std::string endpoint;          // the exchange's name, as in RecordedRequest::endpoint
  FaultKind kind = FaultKind::kStatus;
  int status = 500;              // the status answered (kStatus)
  std::optional<int> remaining;  // how many requests still fail; none: until cleared
  std::string body;              // the answer's body (kStatus); a JSON "detail" text when empty
  std::int64_t delay_ms = 0;     // the wait before anything happens
  std::optional<std::uint64_t> size;  // body bytes (kTruncate, kGarbage, kHuge)
  std::int64_t offset_s = 0;     // the backend clock's offset (kClock)

  // {"endpoint", "kind", "status", "remaining" (null when unlimited), "body", "delay_ms",
  // "size" (null when the default), "offset_s"}.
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
