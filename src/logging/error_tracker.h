// The hand-off to the error-tracking service: the logger forwards entries at or above the
// forwarding level, and crash reports, through this interface.
#pragma once

#include <chrono>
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
  // The process is stopping: what is queued or in flight may still be delivered for `grace`;
  // after that nothing more is sent: Wait gives up what is left (the transfer in flight is
  // aborted, queued items are dropped) and returns, and Log drops every item. A second call never
  // extends the time. Returns at once. Nothing to do for a tracker whose Wait never waits for a
  // network, hence the default.
  virtual void StopWithin(std::chrono::milliseconds /*grace*/) {}
};

}  // namespace tavik::logging
