// Waiting on a condition in real time, for tests whose code under test runs on its own threads or
// processes: the one poll-until helper of the suite.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavik::testing {

// Polls `pred` (2 ms apart) for up to `timeout`; true when it held.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tavik::testing
