// The hand-off to the error-tracking service: the logger forwards entries at or above the
// forwarding level, and crash reports, through this interface.
#pragma once

#include <string>
#include <string_view>

namespace tavik::logging {

// An error-tracking client. Implementations queue items and deliver them on their own thread;
// delivery failures stay inside the client and never reach the caller. All operations are
// thread-safe.
class ErrorTracker {
 public:
  virtual ~ErrorTracker() = default;

  // The access token sent with every item from now on. A secret: never logged.
  virtual void SetToken(std::string token) = 0;
  // The environment name sent with every item from now on ("production", "development").
  virtual void SetEnvironment(std::string environment) = 0;
  // Queues one item. `level` is the level text as the caller names it ("ERROR", "critical").
  // Returns without waiting for the delivery; may drop the item when the client is overloaded.
  virtual void Log(std::string_view level, std::string_view message) = 0;
  // Blocks until every item queued so far has been delivered or given up.
  virtual void Wait() = 0;
};

}  // namespace tavik::logging
